#pragma once
// Helpers of the recorder's tests: a recorder on a folder with its log lines kept, blocks fed
// the way the two callbacks feed a take, soxi's reading of a file and raw WAV reading.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/record/record_take.h"
#include "engine/rt/record_feed_test_fixture.h"
#include "engine/util/snapshot.h"

namespace vt::record::testing {

struct Member {
  std::uint16_t id = 0;
  std::uint8_t channels = 1;
  float value = 0.0f;
};

struct Recorder {
  snapshot::SharedCell<record_feed::RecordShared> live;
  std::mutex lock;
  std::vector<std::string> lines;
  RecordState state{live, Limits{.min_free_bytes = 0}};  // last: released first, while its log still works

  Recorder() {
    state.log = [this](std::string_view line) {
      std::lock_guard hold(lock);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> log() {
    std::lock_guard hold(lock);
    return lines;
  }

  // One output block of n frames (after one input call of as many frames of `own`): the
  // members into their tracks and into the mix at unity. Waits, bounded, for room in the
  // rings, so a test faster than real time loses nothing.
  void block(std::size_t n, float own, const std::vector<Member>& members = {}) {
    const auto take = live.load();
    if (!take || take->control->failed.load()) return;  // an ended writer drains nothing
    for (int i = 0; i < 5000; ++i) {
      bool room = true;
      for (auto& r : take->rings->ring) room = room && r->free_frames() >= n;
      if (room || take->control->failed.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (record_feed::begin_input(*take)) {
      std::size_t pushed = 0;
      bool refused = false;
      for (std::size_t i = 0; i < n; ++i) (take->own_ring.stage(own, own) ? ++pushed : (refused = true, 0));
      record_feed::end_input(*take, pushed, refused);
    }
    if (!record_feed::begin_block(*take, n)) return;
    std::vector<float> signal(n);
    for (const Member& m : members) {
      std::fill(signal.begin(), signal.end(), m.value);
      record_feed::add_member(*take, m.id, m.channels, signal, signal);
      record_feed::add_source(*take, record_feed::kMixTrack, signal, signal, 1.0f, 1.0f);
    }
    record_feed::end_block(*take, n);
  }
  void seconds(double s, float own, const std::vector<Member>& members = {}) {
    const auto blocks = static_cast<std::size_t>(s * 48000 / 480);
    for (std::size_t b = 0; b < blocks; ++b) block(480, own, members);
  }
};

// soxi's answer for one switch (-r rate, -b bits, -c channels, -s samples), trimmed.
inline std::string soxi(const std::filesystem::path& file, const char* what) {
  const std::string command = std::string("soxi ") + what + " '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

inline std::vector<std::string> wav_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The one take folder inside `root`.
inline std::filesystem::path take_folder(const std::filesystem::path& root) {
  std::filesystem::path only;
  for (const auto& e : std::filesystem::directory_iterator(root)) only = e.path();
  return only;
}

}  // namespace vt::record::testing
