#pragma once
// A stand-in for the application end of the daw-link, built on the same daw-link code the
// application uses: it claims the application end, keeps its heartbeat, takes every frame
// the plug-in sends and answers each with one frame of return audio. Test code.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "daw-link/daw_link.h"
#include "platform/ipc/named_event.h"
#include "platform/process.h"

namespace vt::app_end {

class AppEnd {
 public:
  explicit AppEnd(daw_link::DawLink link, float left = 0.25f, float right = -0.125f)
      : link_(std::move(link)), left_(left), right_(right) {}
  ~AppEnd() { stop(); }

  daw_link::DawLinkBlock& block() { return link_.block(); }

  // One step by hand: keep the end, then answer what waits in ring A; returns the frames read.
  std::size_t step() {
    daw_link::keep_alive(block(), daw_link::End::App, link_.token(), process::unix_time_ms());
    std::vector<float> in(2 * daw_link::kRingFrames);
    const std::size_t n = daw_link::read_frames(daw_link::daw_to_app(block()), in);
    received.insert(received.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(2 * n));
    std::vector<float> back;
    for (std::size_t i = 0; i < n; ++i) {
      back.push_back(left_);
      back.push_back(right_);
    }
    daw_link::write_frames(daw_link::app_to_daw(block()), back);
    return n;
  }

  // The same on a thread of its own, woken by the plug-in's event (bounded waits).
  void run() {
    thread_ = std::thread([this] {
      while (!stop_) {
        step();
        link_.wait(std::chrono::milliseconds(5));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::vector<float> received;  // interleaved; only for step() by hand

 private:
  daw_link::DawLink link_;
  float left_, right_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vt::app_end
