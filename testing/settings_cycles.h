#pragma once
// Concurrent read-change-write cycles on one settings file, for the settings tests and their
// thread-sanitizer run: each writer thread counts its own entry of pending_looks up once per
// cycle while reader threads load the file over and over.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/app.h"

namespace vt::testing {

struct CycleOutcome {
  std::vector<std::string> counts;  // each writer's entry afterwards ("" when missing)
  std::size_t failed_cycles = 0;    // update_settings errors and unwritten cycles
  std::size_t reads = 0;            // loads made while the writers ran
  std::size_t unreadable_reads = 0;  // loads that found no usable record
};

// Runs `writers` threads of `cycles` cycles each and `readers` reading threads on `path`,
// which must already hold a readable file.
inline CycleOutcome run_settings_cycles(const std::filesystem::path& path, int writers, int cycles, int readers) {
  CycleOutcome out;
  std::atomic<std::size_t> failed{0}, reads{0}, unreadable{0};
  std::atomic<int> running{writers};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, key = "writer-" + std::to_string(w)] {
      for (int c = 0; c < cycles; ++c) {
        auto r = app::update_settings(path, [&](app::Settings& s) {
          std::string& count = s.pending_looks[key];
          count = std::to_string(count.empty() ? 1 : std::stoi(count) + 1);
          return true;
        });
        if (!r || !r->written) failed.fetch_add(1);
      }
      running.fetch_sub(1);
    });
  }
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      while (running.load() > 0) {
        reads.fetch_add(1);
        if (!app::load_settings(path)) unreadable.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  out.failed_cycles = failed.load();
  out.reads = reads.load();
  out.unreadable_reads = unreadable.load();
  const auto last = app::load_settings(path);
  for (int w = 0; w < writers; ++w) {
    const std::string key = "writer-" + std::to_string(w);
    out.counts.push_back(last && last->pending_looks.contains(key) ? last->pending_looks.at(key) : "");
  }
  return out;
}

}  // namespace vt::testing
