#pragma once
// The plug-in end of the daw-link as the DAW plug-in runs it, reduced to what tests need: a
// keep-alive step every 100 ms and the per-block exchange. Used in-process by the tests and
// by the stand-alone fake plug-in program. Header-only, test code.
#include <algorithm>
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
    using daw_link::field;
    daw_link::DawLinkBlock& b = link_.block();
    if (field(b.plugin_owner).load() != link_.token()) return false;
    if (!daw_link::heartbeat_live(field(b.app_heartbeat).load(), process::unix_time_ms())) return false;
    const std::size_t n = block.size() / 2;
    field(b.block_frames).store(static_cast<std::uint32_t>(n));
    const daw_link::Ring a = daw_link::daw_to_app(b);
    const daw_link::Ring ret = daw_link::app_to_daw(b);
    const std::uint64_t generation = field(b.generation).load();
    if (generation != seen_generation_) {  // a new application owner: its return starts fresh
      daw_link::skip(ret);
      seen_generation_ = generation;
    }
    const std::size_t written = daw_link::write_frames(a, block);
    field(b.frames_dropped).fetch_add(n - written);
    field(b.blocks_written).fetch_add(1);
    link_.signal();
    const std::uint64_t w = field(*ret.write_index).load();
    if (daw_link::fill(ret) > 2 * n) field(*ret.read_index).store(std::max(field(*ret.read_index).load(), w - n));
    float chunk[2 * 256];
    for (std::size_t done = 0; done < n;) {
      const std::size_t want = std::min<std::size_t>(256, n - done);
      const std::size_t got = daw_link::read_frames(ret, std::span<float>(chunk, 2 * want));
      for (std::size_t i = 0; i < got; ++i) {
        block[2 * (done + i)] += chunk[2 * i];
        block[2 * (done + i) + 1] += chunk[2 * i + 1];
      }
      returned_ += got;
      done += got;
      if (got < want) break;
    }
    return true;
  }

  std::uint64_t returned_frames() const { return returned_; }

 private:
  daw_link::DawLink& link_;
  std::uint32_t rate_;
  std::uint64_t seen_generation_ = ~0ull;
  std::uint64_t returned_ = 0;
};

}  // namespace vt::fake_plugin
