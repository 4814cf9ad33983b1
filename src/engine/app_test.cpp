/*
 * Checks the settings file from both ends: the exact text from settings_text, and what
 * load_settings makes of saved or hand-written files. Each test that touches the disk makes its
 * own TempDir, whose folder is removed when the test ends. Loaded results are compared through
 * Settings' own equality, so a field lost on the way shows up without being named.
 */
#include "engine/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vt::app {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X's in place, so this must be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/vt-app-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failed removal through it instead of throwing out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(std::string_view text) const { std::ofstream(path / "settings.json", std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(path / "settings.json", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

Settings full() {
  Settings s;
  // Non-ASCII text and quotes send the name through the escaping and back.
  s.name = "阿明 \"鼓\"";
  s.device = "Focusrite USB";
  s.output_device = "Speakers";
  s.audio_system = "asio";
  s.look = "blue";
  s.character = "cat";
  s.input = SavedInput{"Focusrite USB", {1, 2}, true};
  s.output = SavedOutput{"Speakers", {3, 4}};
  s.mic_opened = true;
  return s;
}

TEST(Settings, RoundTrip) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  Settings partial;
  // An empty channel list must come back as an empty list, not as a missing input.
  partial.input = SavedInput{"Mic", {}, false};
  partial.output = SavedOutput{"Out", {1}};
  const struct {
    const char* name;
    Settings s;
  } cases[] = {{"full", full()}, {"default", Settings{}}, {"nested only", partial}};
  // The cases share one file, the longest first, so text left over from an earlier save would
  // spoil the next load.
  for (const auto& c : cases) {
    ASSERT_TRUE(save_settings(c.s, path)) << c.name;
    auto back = load_settings(path);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.s) << c.name;
  }
}

TEST(Settings, DefaultsAreLeftOut) {
  EXPECT_EQ(settings_text(Settings{}), "{}");
  Settings s;
  s.mic_opened = true;
  EXPECT_EQ(settings_text(s), "{\n  \"mic_opened\": true\n}");
  s.mic_opened = false;
  s.device = "";  // set but empty still counts as set
  EXPECT_EQ(settings_text(s), "{\n  \"device\": \"\"\n}");
}

TEST(Settings, ExactPrettyBytes) {
  Settings s;
  s.name = "Ann";
  s.audio_system = "wasapi";
  s.input = SavedInput{"Card", {1, 2}, false};
  s.output = SavedOutput{"Out", {}};
  s.mic_opened = true;
  EXPECT_EQ(settings_text(s),
            "{\n"
            "  \"name\": \"Ann\",\n"
            "  \"audio_system\": \"wasapi\",\n"
            "  \"input\": {\n"
            "    \"device\": \"Card\",\n"
            "    \"channels\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"stereo\": false\n"
            "  },\n"
            "  \"output\": {\n"
            "    \"device\": \"Out\",\n"
            "    \"channels\": []\n"
            "  },\n"
            "  \"mic_opened\": true\n"
            "}");
  TempDir dir;
  ASSERT_TRUE(save_settings(s, dir.path / "settings.json"));
  EXPECT_EQ(dir.read(), settings_text(s));
}

TEST(Settings, KeysFollowFieldOrder) {
  const std::string text = settings_text(full());
  const char* keys[] = {"\"name\"", "\"device\"", "\"output_device\"", "\"audio_system\"", "\"look\"",
                        "\"character\"", "\"input\"", "\"output\"", "\"mic_opened\""};
  std::size_t at = 0;
  for (const char* k : keys) {
    // Each search starts at the previous find, which is what checks the order. The quotes in the
    // patterns keep "output" from matching "output_device", and the top-level "device" comes
    // before the nested ones.
    const std::size_t found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k;
    at = found;
  }
}

TEST(Settings, UnwritablePathFails) {
  TempDir dir;
  // The first path lies in a folder that does not exist and the second is itself a folder; neither
  // can be opened for writing.
  const fs::path cases[] = {dir.path / "missing" / "settings.json", dir.path};
  for (const fs::path& p : cases) {
    auto r = save_settings(full(), p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "寫不了 " + p.string());
  }
}

TEST(Settings, MissingAndMisshapenKeysTakeDefaults) {
  TempDir dir;
  const struct {
    const char* text;
    Settings want;
  } cases[] = {
      {"{}", Settings{}},
      {"{\"name\": 3, \"device\": true, \"mic_opened\": \"yes\", \"look\": null}", Settings{}},
      {"{\"input\": {\"device\": \"A\", \"channels\": [1, -2]}}", Settings{}},
      {"{\"input\": {\"device\": \"A\", \"channels\": [2]}}", [] {
         Settings s;
         s.input = SavedInput{"A", {2}, false};
         return s;
       }()},
      {"{\"output\": {\"channels\": [1]}, \"mic_opened\": true}", [] {
         Settings s;
         // The output has channels but no device, so it is dropped while mic_opened is still read.
         s.mic_opened = true;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    dir.write(c.text);
    auto s = load_settings(dir.path / "settings.json");
    ASSERT_TRUE(s) << c.text;
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

}  // namespace
}  // namespace vt::app
