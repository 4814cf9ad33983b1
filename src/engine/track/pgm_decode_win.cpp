// No decoder on Windows yet: every file is refused with kNoDecoder, nothing read.
#include "engine/track/pgm.h"

namespace vt::pgm {

std::expected<Track, std::string> decode_file(std::span<const std::uint8_t>, std::string_view) {
  return std::unexpected(std::string(kNoDecoder));
}

}  // namespace vt::pgm
