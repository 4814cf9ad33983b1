#include "core/codec/wav.h"

#include <algorithm>
#include <cstring>

namespace vt::wav {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

constexpr std::size_t kChunkHeader = 8;

}  // namespace

std::optional<Pcm> read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  Pcm out;
  bool have_format = false;
  std::size_t at = 12;  // always <= bytes.size()
  while (bytes.size() - at >= kChunkHeader) {
    const std::uint8_t* chunk = bytes.data() + at;
    const std::size_t size = le32(chunk + 4);
    const std::size_t body = at + kChunkHeader;
    const std::size_t left = bytes.size() - body;
    const std::size_t avail = std::min(size, left);  // a cut data chunk still plays
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (avail < 16) return std::nullopt;
      const std::uint8_t* f = bytes.data() + body;
      if (le16(f) != 1 || le16(f + 14) != 16) return std::nullopt;  // 16-bit PCM only
      out.channels = le16(f + 2);
      if (out.channels < 1 || out.channels > 2 || le32(f + 4) != 48000) return std::nullopt;
      have_format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_format) return std::nullopt;
      const std::size_t count = avail / 2;
      out.samples.resize(count - count % out.channels);
      for (std::size_t i = 0; i < out.samples.size(); ++i)
        out.samples[i] = static_cast<std::int16_t>(le16(bytes.data() + body + 2 * i));
      return out;
    }
    // A chunk that reaches the end leaves nothing after it (its pad byte may be missing).
    if (size >= left) break;
    at = body + size + (size & 1);  // body + size < bytes.size(): the pad step stays inside
  }
  return std::nullopt;
}

}  // namespace vt::wav
