// The live listener's readers on arbitrary bytes, the first byte choosing: the HLS media
// playlist (parsed, a start chosen, every segment's address formed under the media host) or a
// media segment (read and decoded into the listening ring as the listener does). A playlist
// keeps its limits and never leads an address off the media host; a segment decodes into no
// more frames than its samples hold, and a refusal names the segment.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/hls/fmp4.h"
#include "core/hls/playlist.h"
#include "engine/live/listen.h"

namespace {

using namespace vt;

constexpr std::string_view kBase = "https://media.example/live/S";

void check_playlist(std::string_view text, std::uint8_t last_byte) {
  const auto list = playlist::parse(text);
  if (!list) return;
  if (text.size() > playlist::kMaxPlaylistBytes || list->entries.size() > playlist::kMaxEntries) std::abort();
  if (list->target_duration && !(*list->target_duration >= 0 && *list->target_duration <= playlist::kMaxDuration))
    std::abort();
  for (const playlist::Entry& e : list->entries) {
    if (!std::isfinite(e.duration) || e.duration < 0 || e.duration > playlist::kMaxDuration) std::abort();
    if (const auto address = playlist::segment_address(e.uri, kBase)) {
      if (!address->starts_with(std::string(kBase) + "/")) std::abort();
      if (address->find("/../") != std::string::npos || address->ends_with("/..")) std::abort();
    }
  }
  // Where a listener who last played nothing, the first entry or a later number would start.
  for (const std::optional<std::int64_t> last : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                                 std::optional<std::int64_t>{last_byte}}) {
    const auto choice = playlist::choose(list->entries, last);
    if (choice && choice->first >= list->entries.size()) std::abort();
  }
}

void check_segment(std::span<const std::uint8_t> bytes) {
  const auto segment = fmp4::read_media_segment(bytes);
  if (segment) {
    if (segment->samples.size() > fmp4::kMaxSamples) std::abort();
    for (const auto sample : segment->samples)
      if (!sample.empty() && (sample.data() < bytes.data() || sample.data() + sample.size() > bytes.data() + bytes.size()))
        std::abort();
  }
  const std::size_t frames = segment ? segment->samples.size() * fmp4::kFrameSamples : 0;
  auto opus = opus::new_decoder(opus::kLiveFrame, 2);
  if (!opus) std::abort();
  listen::Decoder decoder{.opus = std::move(*opus), .frame = std::vector<float>(2 * opus::kLiveFrame), .map = std::nullopt};
  listen::Producer out{.rings = std::make_shared<live_feed::ListenState>(frames + 1),
                       .stop = std::make_shared<std::atomic<bool>>(false),
                       .frames = 0,
                       .full_wait = std::chrono::milliseconds(1)};
  const playlist::Entry entry{.uri = "s/1-7.m4s", .map = std::nullopt, .seq = 7, .duration = 4, .discontinuity = false};
  const listen::Outcome outcome = listen::parse_fmp4(decoder, out, entry, bytes, true, 0);
  if (std::holds_alternative<listen::Stopped>(outcome)) std::abort();
  if (const auto* failure = std::get_if<std::string>(&outcome); failure && !failure->starts_with("s/1-7.m4s:")) std::abort();
  if (out.frames > frames) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The rest held at the very end of its own allocation: one byte read past it is outside.
  const std::size_t n = size - 1;
  const auto copy = std::make_unique<std::uint8_t[]>(n);
  std::memcpy(copy.get(), data + 1, n);
  const std::span<const std::uint8_t> rest(copy.get(), n);
  if (data[0] % 2 == 0)
    check_playlist(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), data[size - 1]);
  else
    check_segment(rest);
  return 0;
}
