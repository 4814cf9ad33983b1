#pragma once
// The plug-in end of the daw-link as the DAW plug-in runs it, reduced to what tests need: a
// keep-alive step every 100 ms and the per-block exchange. Used in-process by the tests and
// by the stand-alone fake plug-in program. Header-only, test code.
#include <cstdint>
#include <span>

#include "daw-link/daw_link.h"
#include "platform/process.h"

namespace vt::fake_plugin {

class Plugin {
 public:
  Plugin(daw_link::DawLink& link, std::uint32_t rate) : link_(link), rate_(rate) {}

  // The link thread's step: claim or keep the plug-in end, write the DAW's rate. True while
  // this instance holds the end.
  bool keep_alive() {
    return daw_link::connected(daw_link::keep_alive(link_.block(), daw_link::End::Plugin, link_.token(),
                                                    process::unix_time_ms(), rate_));
  }

  // One DAW block, interleaved stereo: sent to the application and replaced by the block
  // plus the application's return mix. Passes through when the end is not ours or the
  // application is not live. True when exchanged.
  bool exchange(std::span<float> block) {
    const auto added = daw_link::exchange_audio(link_, seen_generation_, block, process::unix_time_ms());
    if (added) returned_ += *added;
    return added.has_value();
  }

  std::uint64_t returned_frames() const { return returned_; }

 private:
  daw_link::DawLink& link_;
  std::uint32_t rate_;
  std::uint64_t seen_generation_ = ~0ull;
  std::uint64_t returned_ = 0;
};

}  // namespace vt::fake_plugin
