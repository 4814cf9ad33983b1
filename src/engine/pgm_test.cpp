/*
 * Builds small WAV files in memory and checks what the decoder returns for them. One helper writes
 * the whole file from its header fields, so each refusal case differs from a playable file in a
 * field or by being cut short.
 */
#include "engine/pgm.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::pgm {
namespace {

// Lowest byte first, as the decoder reads it.
std::string u32(std::uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string u16(std::uint16_t v) { return {char(v), char(v >> 8)}; }

// The byte rate and frame size assume 2 bytes per sample whatever `bits` says; the decoder does
// not read either field.
std::string wav(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::string& data, const std::string& extra_chunk = "") {
  const std::string fmt = u16(format) + u16(channels) + u32(rate) + u32(rate * channels * 2) +
                          u16(channels * 2) + u16(bits);
  const std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + extra_chunk + "data" +
                           u32(std::uint32_t(data.size())) + data;
  return "RIFF" + u32(std::uint32_t(body.size())) + body;
}

// Only a view: the string must outlive it and stay unchanged.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Pgm, DecodesSixteenBitWav) {
  const std::string data = u16(1) + u16(std::uint16_t(-2)) + u16(300) + u16(std::uint16_t(-400));
  // Puts a chunk to be skipped between format and data. Its size of 3 is odd, so a padding byte
  // follows that the size does not count.
  const std::string file = wav(1, 2, 48000, 16, data, "LIST" + u32(3) + "abc" + std::string(1, '\0'));
  auto d = decode_file(bytes(file), "x.wav");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->channels, 2u);
  EXPECT_EQ(d->samples, (std::vector<std::int16_t>{1, -2, 300, -400}));
}

TEST(Pgm, RefusesWhatItCannotPlay) {
  const std::string data = u16(1) + u16(2);
  struct Case {
    const char* name;
    std::string file;
  };
  // The text case is longer than 12 bytes, so it fails on its contents and not its length. The
  // last case keeps 36 bytes, the 12 of the RIFF header and 24 of the format chunk, and so ends
  // just before the data chunk.
  const Case cases[] = {
      {"not riff", "hello world, this is text"},
      {"float samples", wav(3, 1, 48000, 32, data)},
      {"8-bit", wav(1, 1, 48000, 8, data)},
      {"44.1 kHz", wav(1, 1, 44100, 16, data)},
      {"three channels", wav(1, 3, 48000, 16, data)},
      {"no data chunk", wav(1, 1, 48000, 16, data).substr(0, 36)},
  };
  for (const Case& c : cases) {
    auto d = decode_file(bytes(c.file), "x");
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error(), "這個檔案讀不懂(試試 mp3、m4a、wav)") << c.name;
  }
}

TEST(Pgm, CutDataChunkKeepsWholeFrames) {
  std::string file = wav(1, 2, 48000, 16, u16(1) + u16(2) + u16(3) + u16(4));
  // The header still declares 8 bytes but 6 remain: three samples, of which only the first stereo
  // pair is whole.
  file.resize(file.size() - 2);  // the last sample is cut off
  auto d = decode_file(bytes(file), "x.wav");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->samples, (std::vector<std::int16_t>{1, 2}));
}

}  // namespace
}  // namespace vt::pgm
