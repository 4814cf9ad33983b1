#pragma once
// Test fixtures of the audio backend tests: a scripted device system, fresh process records
// and the log lines an operation wrote.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/audio/audio_drivers.h"
#include "platform/audio/fake_audio.h"

namespace vt::audio::testing {

// A real device's watch thread may log while the test reads, so the lines are locked.
struct Lines {
  struct Kept {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Kept> kept = std::make_shared<Kept>();
  Log log() const {
    return [k = kept](std::string_view line) {
      std::lock_guard hold(k->lock);
      k->lines.emplace_back(line);
    };
  }
  std::vector<std::string> take() const {
    std::lock_guard hold(kept->lock);
    return std::exchange(kept->lines, {});
  }
  // A copy of what was logged so far, leaving it in place.
  std::vector<std::string> seen() const {
    std::lock_guard hold(kept->lock);
    return kept->lines;
  }
};

struct Rig {
  std::shared_ptr<fake_audio::FakeSystem> system = std::make_shared<fake_audio::FakeSystem>();
  Lines lines;
  DeviceEnv env{system, std::make_shared<DeviceRecords>(), lines.log()};
};

}  // namespace vt::audio::testing
