/*
 * Walks the chunks of a WAV file held in memory and copies out the samples of the first data
 * chunk. The format chunk must come before it, and chunks of other kinds are skipped. Each refusal
 * returns the same text for the user, whatever the cause.
 */
#include "engine/pgm.h"

#include <algorithm>
#include <cstring>

namespace vt::pgm {
namespace {

constexpr const char* kUnreadable = "這個檔案讀不懂(試試 mp3、m4a、wav)";

// Built byte by byte, so the result depends neither on the host's byte order nor on the pointer's
// alignment.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

}  // namespace

std::expected<Decoded, std::string> decode_file(std::span<const std::uint8_t> bytes,
                                                std::string_view) {
  const auto fail = [] { return std::unexpected(std::string(kUnreadable)); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return fail();
  Decoded out;
  bool have_format = false;
  std::size_t at = 12;
  while (bytes.size() - at >= 8) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = at + 8;
    const std::size_t avail = std::min(size, bytes.size() - body);  // a cut data chunk still plays
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (avail < 16) return fail();
      const std::uint8_t* f = bytes.data() + body;
      if (le16(f) != 1 || le16(f + 14) != 16) return fail();  // 16-bit PCM only
      out.channels = le16(f + 2);
      if (out.channels < 1 || out.channels > 2 || le32(f + 4) != 48000) return fail();
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Until a format chunk is read `channels` is 0, and the remainder below would divide by it.
      if (!have_format) return fail();
      const std::size_t count = avail / 2;
      // Drops a partial last frame: 6 bytes of stereo are 3 samples, and 3 - 3 % 2 keeps 2.
      out.samples.resize(count - count % out.channels);
      for (std::size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<std::int16_t>(le16(bytes.data() + body + 2 * i));
      return out;
    }
    if (size > bytes.size() - body) break;
    at = body + size + (size & 1);
  }
  return fail();
}

}  // namespace vt::pgm
