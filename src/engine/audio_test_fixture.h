#pragma once
// Test fixtures of the audio backend tests: a scripted device system, fresh process records
// and the log lines an operation wrote.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/audio.h"
#include "engine/audio_drivers.h"
#include "platform/fake_audio.h"

namespace vt::audio::testing {

struct Lines {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Log log() const {
    return [l = lines](std::string_view line) { l->emplace_back(line); };
  }
  std::vector<std::string> take() const { return std::exchange(*lines, {}); }
};

struct Rig {
  std::shared_ptr<fake_audio::FakeSystem> system = std::make_shared<fake_audio::FakeSystem>();
  Lines lines;
  DeviceEnv env{system, std::make_shared<DeviceRecords>(), lines.log()};
};

}  // namespace vt::audio::testing
