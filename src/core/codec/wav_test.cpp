#include "core/codec/wav.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vt::wav {
namespace {

std::vector<std::uint8_t> seed(const char* name) {
  std::ifstream f(std::filesystem::path(VT_SOURCE_DIR) / "testing/fuzz/corpus/wav" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The fuzz target's seeds, read as the engine reads a file: each either plays its whole
// frames or is refused, and none is read past its end (the sanitizer build checks that).
TEST(Wav, TheSeedFilesReadAsTheyShould) {
  struct Case {
    const char* name;
    std::uint32_t channels;  // 0: refused
    std::vector<std::int16_t> samples;
  };
  const Case cases[] = {
      {"mono.wav", 1, {0, 1000, -1000, 32767, -32768}},
      {"stereo_list.wav", 2, {1, -2, 300, -400}},
      {"odd_last_chunk.wav", 0, {}},
      {"odd_chunk_cut.wav", 0, {}},
      {"cut_data.wav", 2, {1, 2}},
      {"float.wav", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes = seed(c.name);
    ASSERT_FALSE(bytes.empty());
    const auto pcm = read(bytes);
    if (c.channels == 0) {
      EXPECT_FALSE(pcm);
      continue;
    }
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->channels, c.channels);
    EXPECT_EQ(pcm->samples, c.samples);
  }
}

}  // namespace
}  // namespace vt::wav
