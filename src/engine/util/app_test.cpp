/*
 * Pins down how a settings record becomes JSON text and is read back, and how its file is created,
 * changed and kept when something goes wrong. The text tests compare exact bytes, and a table of
 * inputs fixes which texts are accepted. The later tests work on real files in a temporary folder
 * and check both the returned value and what the folder holds afterwards, so a leftover or
 * replaced file shows. The folder recorded by set_data_dir outlives a single test, so a test that
 * sets it clears it again.
 */
#include "engine/util/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/env_var.h"
#include "testing/settings_cycles.h"
#include "testing/temp_dir.h"

namespace vt::app {
namespace {

namespace fs = std::filesystem;

// A data folder with its settings.json.
struct TempDir : testing::TempDir {
  explicit TempDir(const fs::path& base = "/tmp") : testing::TempDir("app", base) {}
  fs::path file() const { return path / "settings.json"; }
  void write(std::string_view text) const { testing::write_file(file(), text); }
  std::optional<std::string> read() const { return testing::read_file(file()); }
};
using testing::read_file;
using testing::write_file;

using testing::EnvVar;

// Every field set, every map entry and text chosen to show an ordering or an escape.
Settings full() {
  // kFullText spells out the text of this record, so a changed value here needs the same change
  // there. hear_self stays false, since the file has no key for it.
  Settings s;
  s.name = "阿明 \"鼓\"\\\n\x01/";
  s.device = "Focusrite USB";
  s.output_device = "Speakers";
  s.audio_system = "asio";
  s.look = "h=spiky";
  s.input = SavedInput{"Focusrite USB", {1, 2}, true};
  s.output = SavedOutput{"Speakers", {}};
  s.pending_looks = {{"b", "y"}, {"a", "x"}};
  s.character = "bassist";
  // Given in reverse of the written order, which goes by byte value: Z is 0x5A, a is 0x61 and é
  // starts with 0xC3, so the capital comes first and the accented letter last.
  s.pending_characters = {{"\xc3\xa9", "3"}, {"a", "2"}, {"Z", "1"}};
  s.space = SpaceSettings{false, false, 255};
  s.record_folder = "C:\\Takes";
  s.record_tracks = RecordTracks{true, false, true, true, false};
  s.mic_opened = true;
  return s;
}

// The layout is two spaces per level, record fields in a fixed order that is not alphabetical, an
// empty list as [] on one line, and no newline after the last brace. It also serves as the
// expected file content in the round-trip and folder-creation tests.
constexpr const char* kFullText =
    "{\n"
    "  \"name\": \"阿明 \\\"鼓\\\"\\\\\\n\\u0001/\",\n"
    "  \"device\": \"Focusrite USB\",\n"
    "  \"output_device\": \"Speakers\",\n"
    "  \"audio_system\": \"asio\",\n"
    "  \"look\": \"h=spiky\",\n"
    "  \"input\": {\n"
    "    \"device\": \"Focusrite USB\",\n"
    "    \"channels\": [\n"
    "      1,\n"
    "      2\n"
    "    ],\n"
    "    \"stereo\": true\n"
    "  },\n"
    "  \"output\": {\n"
    "    \"device\": \"Speakers\",\n"
    "    \"channels\": []\n"
    "  },\n"
    "  \"pending_looks\": {\n"
    "    \"a\": \"x\",\n"
    "    \"b\": \"y\"\n"
    "  },\n"
    "  \"character\": \"bassist\",\n"
    "  \"pending_characters\": {\n"
    "    \"Z\": \"1\",\n"
    "    \"a\": \"2\",\n"
    "    \"\xc3\xa9\": \"3\"\n"
    "  },\n"
    "  \"space\": {\n"
    "    \"auto_pan\": false,\n"
    "    \"reverb\": 255\n"
    "  },\n"
    "  \"record_folder\": \"C:\\\\Takes\",\n"
    "  \"record_tracks\": {\n"
    "    \"me\": true,\n"
    "    \"members\": false,\n"
    "    \"pgm\": true,\n"
    "    \"metronome\": true,\n"
    "    \"mix\": false\n"
    "  },\n"
    "  \"mic_opened\": true\n"
    "}";

// An unset device, output_device or look is written as null, while the other unset optional fields
// get no key at all, and mic_opened is written even when false.
TEST(SettingsText, DefaultRecordIsFiveMembers) {
  EnvVar user("USER", "Ann"), username("USERNAME", nullptr);
  EXPECT_EQ(settings_text(default_settings()),
            "{\n"
            "  \"name\": \"Ann\",\n"
            "  \"device\": null,\n"
            "  \"output_device\": null,\n"
            "  \"look\": null,\n"
            "  \"mic_opened\": false\n"
            "}");
}

TEST(SettingsText, FullRecordGoldenBytes) { EXPECT_EQ(settings_text(full()), kFullText); }

// The whole text is compared, so an extra key fails a row as surely as a missing one. The space is
// written when it differs from its default, and hear_self counts in that comparison although it
// has no key: setting it alone writes the default auto_pan true and reverb 0. Record tracks go by
// whether they are set, so default tracks still appear in full.
TEST(SettingsText, OnlyWhatDiffersFromTheDefaultsIsWritten) {
  struct Case {
    const char* name;
    void (*set)(Settings&);
    const char* want;  // the members between name and mic_opened
  } cases[] = {
      {"hear_self alone writes the space without it", [](Settings& s) { s.space.hear_self = true; },
       "  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n"
       "  \"space\": {\n    \"auto_pan\": true,\n    \"reverb\": 0\n  },\n"},
      {"reverb alone writes both space keys", [](Settings& s) { s.space.reverb = 1; },
       "  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n"
       "  \"space\": {\n    \"auto_pan\": true,\n    \"reverb\": 1\n  },\n"},
      {"stereo false is left out, empty texts are set",
       [](Settings& s) {
         s.device = "";
         s.input = SavedInput{"", {0}, false};
       },
       "  \"device\": \"\",\n  \"output_device\": null,\n  \"look\": null,\n"
       "  \"input\": {\n    \"device\": \"\",\n    \"channels\": [\n      0\n    ]\n  },\n"},
      {"default record tracks are still written", [](Settings& s) { s.record_tracks = RecordTracks{}; },
       "  \"device\": null,\n  \"output_device\": null,\n  \"look\": null,\n"
       "  \"record_tracks\": {\n    \"me\": true,\n    \"members\": true,\n    \"pgm\": true,\n"
       "    \"metronome\": false,\n    \"mix\": true\n  },\n"},
  };
  for (const auto& c : cases) {
    // Starts from Settings{} and not default_settings(), so the environment cannot change the
    // text; name and mic_opened form the fixed head and tail around the row's part.
    Settings s;
    s.name = "n";
    c.set(s);
    EXPECT_EQ(settings_text(s), std::string("{\n  \"name\": \"n\",\n") + c.want + "  \"mic_opened\": false\n}")
        << c.name;
  }
}

TEST(SettingsFile, FullRecordRoundTripsExceptHearSelf) {
  TempDir dir;
  Settings s = full();
  s.space.hear_self = true;
  ASSERT_TRUE(save_settings(s, dir.file()));
  EXPECT_EQ(dir.read(), kFullText);
  auto back = load_settings(dir.file());
  ASSERT_TRUE(back);
  s.space.hear_self = false;
  EXPECT_EQ(*back, s);

  // The defaults of the record survive a round trip too.
  ASSERT_TRUE(save_settings(Settings{}, dir.file()));
  // The name is empty here but its key is in the file, which is enough: the reader refuses a
  // missing name, not an empty one.
  back = load_settings(dir.file());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Settings{});
}

// A record read from a file that has "name": "a" and what the case adds.
Settings named() {
  // Settings{} has mic_opened false, but a file without that key reads as true, so the expected
  // record has to set it.
  Settings s;
  s.name = "a";
  s.mic_opened = true;  // absent from the file
  return s;
}

// A row without a record means the whole file is refused, even if a single known field outside the
// space has a wrong type. A known top-level key may appear once; unknown keys are skipped,
// repeated or not, as long as their values are well-formed. Null is fine for an optional text, the
// input, the space and the record tracks, but not for name, mic_opened or pending_looks.
TEST(SettingsRead, TableOfFiles) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Settings> want;  // none: the file is refused
  };
  // Begins with the record of a file holding just a name, so a row states only what its extra keys
  // change.
  const auto with = [](void (*set)(Settings&)) {
    Settings s = named();
    set(s);
    return std::optional<Settings>(s);
  };
  const std::optional<Settings> none;
  // A bad value inside the space drops the whole space: reverb 300 beside auto_pan false gives
  // auto_pan true and reverb 0, yet the look after it is still read. A bad record track flag
  // refuses the file, while flags left out take their defaults, so giving mix, metronome and me
  // leaves members and pgm true. A channel is a whole number without minus sign, fraction or
  // exponent, up to 18446744073709551615, which is 2 to the 64th minus 1; one more is refused.
  const Case cases[] = {
      {"empty file", "", none},
      {"byte-order mark", "\xef\xbb\xbf{\"name\": \"a\"}", none},
      {"only null", "null", none},
      {"an array", "[\"a\"]", none},
      {"empty object: no name", "{}", none},
      {"no name, all else fine", R"({"device": "d", "look": null, "mic_opened": true})", none},
      {"Name with a capital", R"({"Name": "a"})", none},
      {"name twice", R"({"name": "a", "name": "a"})", none},
      {"name not a text", R"({"name": 3})", none},
      {"name null", R"({"name": null})", none},
      {"name alone", R"({"name": "a"})", named()},
      {"white space around", " \t\r\n{\"name\": \"a\"}\n\r\t ", named()},
      {"trailing text", R"({"name": "a"} x)", none},
      {"a second object", R"({"name": "a"}{})", none},
      {"unknown key skipped", R"({"name": "a", "theme": {"x": [1, 2]}, "theme": 1})", named()},
      {"unknown key must be well-formed", R"({"name": "a", "theme": [1,]})", none},
      {"not well-formed at all", R"({"name": "a",)", none},
      {"optional texts and null",
       R"({"name": "a", "device": "in", "output_device": null, "audio_system": "wasapi", "look": "l",
           "character": "c", "record_folder": "/r"})",
       with([](Settings& s) {
         s.device = "in";
         s.audio_system = "wasapi";
         s.look = "l";
         s.character = "c";
         s.record_folder = "/r";
       })},
      {"device a number", R"({"name": "a", "device": 5})", none},
      {"look a bool", R"({"name": "a", "look": false})", none},
      {"record_folder an object", R"({"name": "a", "record_folder": {}})", none},
      {"device twice", R"({"name": "a", "device": null, "device": null})", none},
      {"mic_opened false", R"({"name": "a", "mic_opened": false})", with([](Settings& s) { s.mic_opened = false; })},
      {"mic_opened null", R"({"name": "a", "mic_opened": null})", none},
      {"mic_opened a text", R"({"name": "a", "mic_opened": "yes"})", none},
      // The room space is read leniently.
      {"space out of range is the default, the rest is read",
       R"({"name": "a", "space": {"auto_pan": false, "reverb": 300}, "look": "r"})",
       with([](Settings& s) { s.look = "r"; })},
      {"space null", R"({"name": "a", "space": null})", named()},
      {"space a text", R"({"name": "a", "space": "wide"})", named()},
      {"space reverb only", R"({"name": "a", "space": {"reverb": 40}})",
       with([](Settings& s) { s.space.reverb = 40; })},
      {"space both keys, hear_self ignored", R"({"name": "a", "space": {"auto_pan": false, "reverb": 255, "hear_self": true}})",
       with([](Settings& s) { s.space = SpaceSettings{false, false, 255}; })},
      {"space reverb negative", R"({"name": "a", "space": {"auto_pan": false, "reverb": -1}})", named()},
      {"space reverb with a fraction", R"({"name": "a", "space": {"auto_pan": false, "reverb": 4.5}})", named()},
      {"space auto_pan not a bool", R"({"name": "a", "space": {"auto_pan": 0, "reverb": 9}})", named()},
      {"space key twice", R"({"name": "a", "space": {"reverb": 9, "reverb": 9}})", named()},
      {"space twice", R"({"name": "a", "space": {}, "space": {}})", none},
      {"space not well-formed", R"({"name": "a", "space": {"reverb": }})", none},
      // Record tracks.
      {"record_tracks empty object", R"({"name": "a", "record_tracks": {}})",
       with([](Settings& s) { s.record_tracks = RecordTracks{}; })},
      {"record_tracks all given", R"({"name": "a", "record_tracks": {"mix": false, "metronome": true, "me": false, "x": 1}})",
       with([](Settings& s) { s.record_tracks = RecordTracks{false, true, true, true, false}; })},
      {"record_tracks null", R"({"name": "a", "record_tracks": null})", named()},
      {"record_tracks flag a number", R"({"name": "a", "record_tracks": {"me": 1}})", none},
      {"record_tracks flag null", R"({"name": "a", "record_tracks": {"pgm": null}})", none},
      {"record_tracks an array", R"({"name": "a", "record_tracks": [true]})", none},
      {"record_tracks key twice", R"({"name": "a", "record_tracks": {"me": true, "me": true}})", none},
      // Saved devices.
      {"input without stereo", R"({"name": "a", "input": {"device": "d", "channels": [1, 2]}})",
       with([](Settings& s) { s.input = SavedInput{"d", {1, 2}, false}; })},
      {"input stereo, unknown key", R"({"name": "a", "input": {"x": 0, "stereo": true, "channels": [], "device": "d"}})",
       with([](Settings& s) { s.input = SavedInput{"d", {}, true}; })},
      {"input largest channel", R"({"name": "a", "input": {"device": "d", "channels": [0, 18446744073709551615]}})",
       with([](Settings& s) { s.input = SavedInput{"d", {0, 18446744073709551615ull}, false}; })},
      {"input null", R"({"name": "a", "input": null})", named()},
      {"input without channels", R"({"name": "a", "input": {"device": "d"}})", none},
      {"input without device", R"({"name": "a", "input": {"channels": [1]}})", none},
      {"input channel -1", R"({"name": "a", "input": {"device": "d", "channels": [-1]}})", none},
      {"input channel 1.5", R"({"name": "a", "input": {"device": "d", "channels": [1.5]}})", none},
      {"input channel with exponent", R"({"name": "a", "input": {"device": "d", "channels": [1e0]}})", none},
      {"input channel beyond 64 bits", R"({"name": "a", "input": {"device": "d", "channels": [18446744073709551616]}})", none},
      {"input stereo null", R"({"name": "a", "input": {"device": "d", "channels": [], "stereo": null}})", none},
      {"input device twice", R"({"name": "a", "input": {"device": "d", "device": "d", "channels": []}})", none},
      {"input a list", R"({"name": "a", "input": ["d", [1]]})", none},
      {"output skips stereo", R"({"name": "a", "output": {"device": "o", "channels": [3, 4], "stereo": true}})",
       with([](Settings& s) { s.output = SavedOutput{"o", {3, 4}}; })},
      {"output channels not a list", R"({"name": "a", "output": {"device": "o", "channels": 3}})", none},
      // Pending maps.
      {"pending key twice keeps the second", R"({"name": "a", "pending_looks": {"k": "1", "k": "2"}})",
       with([](Settings& s) { s.pending_looks = {{"k", "2"}}; })},
      {"pending characters", R"({"name": "a", "pending_characters": {"b": "2", "a": "1"}})",
       with([](Settings& s) { s.pending_characters = {{"a", "1"}, {"b", "2"}}; })},
      {"pending_looks null", R"({"name": "a", "pending_looks": null})", none},
      {"pending value a number", R"({"name": "a", "pending_characters": {"k": 1}})", none},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_settings(c.text), c.want) << c.name;
}

TEST(SettingsFile, MissingUnreadableAndFolderFiles) {
  TempDir dir;
  EXPECT_FALSE(load_settings(dir.file()));  // missing
  fs::create_directory(dir.file());
  EXPECT_FALSE(load_settings(dir.file()));  // a folder in its place
  fs::remove(dir.file());
  dir.write("{\"name\": \"a\"}");
  EXPECT_EQ(load_settings(dir.file()), named());
}

TEST(SettingsPath, FollowsTheRecordedDataFolder) {
  // Clears a folder that an earlier test may have recorded, so the error for having none can be
  // checked.
  set_data_dir(std::nullopt);
  EXPECT_EQ(settings_path(), std::unexpected(std::string("沒有設定檔資料夾(不是函式庫模式)")));
  EXPECT_FALSE(load_settings());
  TempDir dir;
  // From here the calls without a path work on this folder. The file is looked for at load time,
  // so it may be written after the folder is set.
  set_data_dir(dir.path);
  EXPECT_EQ(settings_path(), dir.path / "settings.json");
  dir.write("{\"name\": \"a\"}");
  EXPECT_EQ(load_settings(), named());
  set_data_dir(std::nullopt);
}

TEST(DefaultSettings, NameFromUserThenUsername) {
  {
    EnvVar user("USER", "alice"), username("USERNAME", "bob");
    EXPECT_EQ(default_settings().name, "alice");
  }
  {
    EnvVar user("USER", nullptr), username("USERNAME", "bob");
    EXPECT_EQ(default_settings().name, "bob");
  }
  EnvVar user("USER", nullptr), username("USERNAME", nullptr);
  EXPECT_EQ(default_settings().name, "");
  EXPECT_EQ(default_settings(), Settings{});
}

// A folder so deep that its settings.json is a usable path while a temporary name beside it
// passes the system's path limit: the one write failure a root user cannot bypass.
fs::path folder_beyond_the_temporary_limit(const fs::path& base) {
  // Aims at a folder path of 4080 characters. The slash and settings.json add 14, giving 4094,
  // which fits Linux's limit of 4096 bytes including the closing zero, while a temporary name a
  // few characters longer does not. Names of 200 characters stay below the usual limit of 255 for
  // one name.
  fs::path folder = base;
  while (folder.string().size() + 201 < 4080) folder /= std::string(200, 'd');
  // Fills the rest: a base of 30 characters grows by 201 twenty times to 4050, and a last name of
  // 29 with its slash makes 4080. From 4079 nothing would be left, so the minimum of 1 gives 4081
  // and a file path of 4095, which still fits. The base must be shorter than 4080, or the unsigned
  // subtraction wraps.
  folder /= std::string(std::max<std::size_t>(1, 4080 - folder.string().size() - 1), 'e');
  fs::create_directories(folder);
  return folder;
}

TEST(SettingsSave, CreatesFoldersAndReportsFailures) {
  TempDir dir;
  // A folder that does not exist yet is created with the file.
  const fs::path nested = dir.path / "new" / "data" / "settings.json";
  ASSERT_TRUE(save_settings(full(), nested));
  EXPECT_EQ(read_file(nested), kFullText);

  // A folder that cannot be created: the system's text.
  write_file(dir.path / "plain", "x");
  auto r = save_settings(full(), dir.path / "plain" / "sub" / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, std::make_error_code(std::errc::not_a_directory).message());

  // A write that fails keeps the previous file and leaves no temporary file behind.
  const fs::path deep = folder_beyond_the_temporary_limit(dir.path / "deep");
  // This path still fits the limit, so the old file can be written directly; the save goes through
  // a longer temporary name, which the system refuses.
  write_file(deep / "settings.json", "{\"name\": \"old\"}");
  r = save_settings(full(), deep / "settings.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "寫不了 " + (deep / "settings.json").string());
  EXPECT_EQ(r.error().cause, std::make_error_code(std::errc::filename_too_long).message());
  EXPECT_EQ(read_file(deep / "settings.json"), "{\"name\": \"old\"}");

  // A folder standing where the file should be stays, and nothing is left beside it.
  fs::create_directory(dir.file());
  write_file(dir.file() / "inside", "x");
  r = save_settings(full(), dir.file());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "寫不了 " + dir.file().string());
  EXPECT_TRUE(fs::is_directory(dir.file()));
  // The list names what the steps above made on purpose, so a temporary file left at this level
  // would show as an extra entry.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"deep", "new", "plain", "settings.json"}));
}

// leave_untouched passes over a missing or refused file and still reports success, with written
// false. start_from_default builds a new record in those cases, after keeping the bytes of a
// refused file aside. A readable file keeps its other fields in both modes.
TEST(SettingsUpdate, UnusableFilesAndTheKeptAsideCopy) {
  const auto set_look = [](Settings& s) {
    s.look = "new";
    return true;
  };
  // Gives the default record a name other than the x in the readable files, which shows where the
  // written record came from.
  EnvVar user("USER", "Ann");
  // The third row is well-formed JSON but has no name, so it counts as unreadable just like the
  // cut-off text in the fifth row.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    Unusable unusable;
    bool written;
    std::optional<std::string> kept;  // the kept-aside file's bytes
    std::optional<std::string> look_after;
  } cases[] = {
      {"readable: changed", "{\"name\": \"x\", \"look\": \"old\"}", Unusable::leave_untouched, true, std::nullopt, "new"},
      {"missing: untouched", std::nullopt, Unusable::leave_untouched, false, std::nullopt, std::nullopt},
      {"unreadable: untouched", "{\"look\": \"old\"}", Unusable::leave_untouched, false, std::nullopt, std::nullopt},
      {"missing: from the default", std::nullopt, Unusable::start_from_default, true, std::nullopt, "new"},
      {"unreadable: kept aside, from the default", "{\"name\": \"x\",", Unusable::start_from_default, true,
       "{\"name\": \"x\",", "new"},
      {"readable: not from the default", "{\"name\": \"x\", \"mic_opened\": true}", Unusable::start_from_default, true,
       std::nullopt, "new"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.before) dir.write(*c.before);
    auto r = update_settings(dir.file(), set_look, c.unusable);
    ASSERT_TRUE(r) << c.name << ": " << r.error().full();
    EXPECT_EQ(r->written, c.written) << c.name;
    const fs::path aside = dir.path / "settings.json.unreadable";
    EXPECT_EQ(r->kept_aside, c.kept ? std::optional(aside) : std::nullopt) << c.name;
    // Reads as none when there is no such file, so this line also checks that no stray copy was
    // made.
    EXPECT_EQ(read_file(aside), c.kept) << c.name;
    const auto after = load_settings(dir.file());
    if (!c.written) {
      EXPECT_EQ(dir.read(), c.before) << c.name;  // byte for byte
      continue;
    }
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->look, c.look_after) << c.name;
    // Only a file that was read keeps its name; the default record has the user's.
    EXPECT_EQ(after->name, c.before && !c.kept ? "x" : "Ann") << c.name;
  }
}

TEST(SettingsUpdate, KeptAsideFilesNeverReplaceEachOther) {
  TempDir dir;
  const auto nothing = [](Settings&) { return false; };
  // None of these texts is JSON, so each round keeps one aside. The first takes the plain
  // .unreadable name and the later ones add a number, counting from 2.
  for (const char* bad : {"first", "second", "third"}) {
    dir.write(bad);
    auto r = update_settings(dir.file(), nothing, Unusable::start_from_default);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->written);  // kept aside, but the change asked for no write
  }
  EXPECT_EQ(read_file(dir.path / "settings.json.unreadable"), "first");
  EXPECT_EQ(read_file(dir.path / "settings.json.unreadable-2"), "second");
  EXPECT_EQ(read_file(dir.path / "settings.json.unreadable-3"), "third");
  EXPECT_EQ(kept_aside_name(dir.file()), dir.path / "settings.json.unreadable-4");
  EXPECT_EQ(kept_aside_text(dir.path / "k"), "設定檔讀不了,舊檔另存成 " + (dir.path / "k").string());
}

TEST(SettingsUpdate, FailuresWriteNothingAndAreReported) {
  TempDir dir;
  const auto set_look = [](Settings& s) {
    s.look = "new";
    return true;
  };
  // Beneath a plain file the file cannot be read, which fails the cycle with the reason.
  write_file(dir.path / "plain", "x");
  // The system reports not-a-directory here and not a missing file, so even start_from_default
  // must not begin a new record, although no settings file can exist at this path.
  const fs::path under_file = dir.path / "plain" / "settings.json";
  auto r = update_settings(under_file, set_look, Unusable::start_from_default);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "讀不了 " + under_file.string() + ": " + std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(read_file(dir.path / "plain"), "x");

  // A readable file whose new text cannot be written stays; the field owner logs one line.
  const fs::path deep = folder_beyond_the_temporary_limit(dir.path / "deep");
  const std::string before = "{\"name\": \"old\"}";
  write_file(deep / "settings.json", before);
  r = update_settings(deep / "settings.json", set_look);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "寫不了 " + (deep / "settings.json").string());
  // change_settings takes no path and works on the recorded data folder, so the deep folder is
  // recorded for this one call and cleared before the checks.
  set_data_dir(deep);
  std::vector<std::string> lines;
  change_settings("外觀", set_look, [&](std::string_view l) { lines.emplace_back(l); });
  set_data_dir(std::nullopt);
  // The line keeps the system's reason.
  EXPECT_EQ(lines, (std::vector<std::string>{"外觀存不了:寫不了 " + (deep / "settings.json").string() + ": " +
                                             std::make_error_code(std::errc::filename_too_long).message()}));
  EXPECT_EQ(read_file(deep / "settings.json"), before);
  // Without a data folder there is nothing to change and nothing to log.
  change_settings("外觀", set_look, [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines.size(), 1u);
}

// Only a file that was read and refused counts as broken. A read that fails for a reason of
// the system (a folder in its place, a link loop; on a live machine EIO, EACCES, EMFILE) may
// pass: it fails the cycle with the reason, and the file is neither kept aside nor replaced.
TEST(SettingsUpdate, AFailedReadIsReportedAndNeverResetsTheFile) {
  const auto set_look = [](Settings& s) {
    s.look = "new";
    return true;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::errc reason;
  };
  const Case cases[] = {
      {"a folder in its place",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_file(p / "inside", "keep");
       },
       std::errc::is_a_directory},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p, p); }, std::errc::too_many_symbolic_link_levels},
  };
  // Both modes must give the same result: the mode decides about missing and refused files, not
  // about reads that fail.
  for (const Case& c : cases)
    for (const Unusable unusable : {Unusable::leave_untouched, Unusable::start_from_default}) {
      SCOPED_TRACE(::testing::Message() << c.name << (unusable == Unusable::start_from_default ? ", from the default" : ""));
      TempDir dir;
      c.make(dir.file());
      auto r = update_settings(dir.file(), set_look, unusable);
      // The streamed r->written is evaluated just when the assertion fails, which is when r does
      // hold a value.
      ASSERT_FALSE(r) << "written " << r->written;
      EXPECT_EQ(r.error().text, "讀不了 " + dir.file().string());
      EXPECT_EQ(r.error().cause, std::make_error_code(c.reason).message());
      std::error_code ec;
      // symlink_status looks at the entry itself; following the link to itself would end in an
      // error and not tell whether the link is there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "settings.json.unreadable", ec)));
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir.file(), ec)));
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir.file(), ec)));  // nothing written in its place
    }
}

TEST(SettingsCreate, WritesOnlyWhereNoFileIsYet) {
  TempDir dir;
  Settings first = default_settings();
  first.look = "h=spiky";
  auto r = create_settings(first, dir.path / "data" / "settings.json");
  ASSERT_TRUE(r);
  // The result has two levels: r tells whether the call succeeded, *r whether it made the file.
  EXPECT_TRUE(*r);
  EXPECT_EQ(load_settings(dir.path / "data" / "settings.json"), first);
  // An existing file, readable or not, is left as it is.
  for (const char* existing : {"{\"name\": \"x\"}", "not json"}) {
    // Even a broken file is neither kept aside nor replaced here, unlike in an update that starts
    // from the default.
    dir.write(existing);
    r = create_settings(first, dir.file());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(dir.read(), existing);
  }
}

// The first file's record is made under the writers' lock, only when a file is really made:
// a field owner's change that found no file yet is not overwritten by an older copy.
TEST(SettingsCreate, TheFirstRecordIsMadeOnlyWhenNoFileIsYet) {
  TempDir dir;
  // Counts the calls, because a record that was built and then thrown away would leave no trace in
  // the file.
  int made = 0;
  const auto make = [&] {
    ++made;
    Settings s = default_settings();
    s.look = "h=bun";
    return s;
  };
  auto r = create_settings(make, dir.file());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(load_settings(dir.file()).value_or(Settings{}).look, "h=bun");
  r = create_settings(make, dir.file());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(made, 1);
}

TEST(SettingsUpdate, ConcurrentCyclesLoseNoUpdate) {
  // tmpfs where there is one, so 2000 flushed writes stay quick.
  TempDir dir(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  dir.write("{\"name\": \"a\"}");
  // Four writers with 500 cycles each make 4 × 500 = 2000 updates of one file while it is also
  // being read. Each count must end at 500: if two cycles started from the same record and both
  // wrote, the later write would drop the other's step and a count would end short.
  const testing::CycleOutcome out = testing::run_settings_cycles(dir.file(), 4, 500, 2);
  EXPECT_EQ(out.failed_cycles, 0u);
  EXPECT_EQ(out.counts, (std::vector<std::string>(4, "500")));
  // Without a single read the next check would pass and prove nothing.
  EXPECT_GT(out.reads, 0u);
  EXPECT_EQ(out.unreadable_reads, 0u);  // never a partial file
  EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});  // no temporary file left
}

}  // namespace
}  // namespace vt::app
