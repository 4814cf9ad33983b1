#include "engine/commands/command_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/api/api_pass.h"
#include "engine/util/app.h"
#include "engine/util/app_test_fixture.h"
#include "engine/commands/command_test_fixture.h"
#include "testing/command_records.h"
#include "testing/temp_dir.h"

namespace vt::commands {
namespace {

using testing::CommandCore;
using testing::outcome;

TEST(CommandTable, HoldsTheFiftyOnePageCommandsShortestFirst) {
  const std::set<std::string_view> listed{
      "tap", "chime", "page.log", "chat.say", "live.mix", "live.ear", "look.set", "api.call", "state.get",
      "room.join", "room.seat", "room.open", "room.move", "room.solo", "room.view", "block.set", "input.set",
      "room.leave", "room.moves", "room.emote", "chat.retry", "input.mute", "device.set", "output.set",
      "room.reveal", "boot.failed", "record.stop", "mixer.space", "pgm.control", "account.get", "devices.list",
      "settings.get", "presence.set", "record.start", "mixer.volume", "mixer.master", "settings.save",
      "metronome.set", "mixer.channel", "character.set", "audio.capture", "input.restore", "pgm.load_file",
      "account.rename", "analytics.event", "audio.test_tone", "look.instrument", "account.sign_in",
      "room.cancel_open", "account.sign_out", "audio.time_warning"};
  ASSERT_EQ(listed.size(), 51u);
  const auto names = command_names();
  ASSERT_EQ(names.size(), 51u);
  std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 51u);
  EXPECT_EQ(distinct, listed);
  for (std::string_view n : names) EXPECT_TRUE(known_command(n)) << n;
  EXPECT_TRUE(std::ranges::is_sorted(names, {}, [](std::string_view n) { return n.size(); }));
}

TEST_F(CommandCore, UnknownNamesAreRefusedWithTheNameAsSent) {
  for (const char* name : {"Tap", " tap", "tap ", "", "room.leavx", "abcd", "audio.time_warnings", "chime\n"}) {
    EXPECT_FALSE(known_command(name)) << name;
    EXPECT_EQ(outcome(run(name, R"({"x":1})")), std::string("bad_command 沒有這個命令:") + name);
  }
}

TEST_F(CommandCore, CommandsWithoutArgumentsTakeAnyArguments) {
  for (const char* a : {"null", R"({"any":[1,2]})", "[1,2,3]", "\"text\"", "7"})
    EXPECT_EQ(run("chime", a), CommandResult(nlohmann::json::object())) << a;
}

TEST_F(CommandCore, RecordsAreReadBeforeAnyEffect) {
  struct Case {
    const char* name;
    const char* args;
    const char* result;  // outcome(), or a prefix ending in ':'
  };
  const Case cases[] = {
      {"page.log", "\"hello\"", "bad_command 參數不對:"},
      {"page.log", R"(["hello"])", "ok"},
      {"page.log", R"({"text":"hello","level":"x"})", "ok"},
      {"page.log", "null", "bad_command 參數不對:"},
      {"mixer.volume", R"({"source":1})", "bad_command 參數不對:"},
      {"tap", R"({"track":"drums"})", "bad_command 參數不對:"},
      {"metronome.set", R"({"bpm":0})", "bad_command 參數不對:bpm 要在 30–300 之間"},
      {"live.ear", R"([true])", "bad_command 參數不對:"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(run(c.name, c.args));
    EXPECT_TRUE(got.starts_with(c.result)) << c.name << " " << c.args << " -> " << got;
  }
  // The refused tempo left the metronome as it was.
  EXPECT_EQ(core->metronome.metronome_word.load(), clicker::kDefaultWord);
}

TEST_F(CommandCore, SettingsSaveWithARefusedLookAnswersTheLookErrorAndSavesNothing) {
  app::testing::SettingsDir dir("dispatch");
  EXPECT_EQ(outcome(run("settings.save", R"({"look":"bad look!","record_folder":"/r"})")), "failed 外觀格式不對");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "settings.json"));
  EXPECT_EQ(core->host_part.account_look.get(), std::nullopt);

  EXPECT_EQ(outcome(run("settings.save", R"({"look":" h=a,i=bass ","record_folder":"/r"})")), "ok");
  const auto saved = app::load_settings(dir.path / "settings.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->look, "h=a,i=bass");
  EXPECT_EQ(saved->record_folder, "/r");
}

TEST(JsonBridge, ValuesKeepTheirKindsAndTextsKeepRepeatedKeys) {
  auto v = json::parse(R"({"b":[1,-2,2.5,true,null,"x"],"a":{"k":1,"k":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(api::to_page_value(*v).dump(), R"({"a":{"k":2},"b":[1,-2,2.5,true,null,"x"]})");
}


// ---- the command reference (docs/commands.md) ---------------------------------------------

// One "### `name`" section of the reference: the record it names ("" for none), the fields of
// its table with their kinds, and its example request.
struct DocCommand {
  std::string record;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string example;
  int examples = 0;
};

std::map<std::string, DocCommand> read_reference(std::vector<std::string>& order) {
  std::ifstream in(std::string(VT_SOURCE_DIR) + "/docs/commands.md");
  EXPECT_TRUE(in) << "docs/commands.md";
  std::map<std::string, DocCommand> out;
  DocCommand* at = nullptr;
  std::string line;
  bool in_example = false;
  const auto backticked = [](const std::string& l, std::size_t from) {
    const std::size_t a = l.find('`', from), b = a == std::string::npos ? a : l.find('`', a + 1);
    return b == std::string::npos ? std::string() : l.substr(a + 1, b - a - 1);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("### `")) {
      const std::string name = backticked(line, 0);
      EXPECT_FALSE(out.contains(name)) << "listed twice: " << name;
      order.push_back(name);
      at = &out[name];
    } else if (at && line.starts_with("Arguments: none")) {
      at->record = "";
    } else if (at && line.starts_with("Arguments (`")) {
      at->record = backticked(line, 0);
    } else if (at && line.starts_with("| `")) {
      const std::size_t kind_at = line.find('|', 1) + 1;
      std::string kind = line.substr(kind_at, line.find('|', kind_at) - kind_at);
      kind.erase(0, kind.find_first_not_of(' '));
      kind.erase(kind.find_last_not_of(' ') + 1);
      at->fields.emplace_back(backticked(line, 0), kind);
    } else if (at && line == "```json") {
      in_example = true;
    } else if (in_example) {
      at->example = line;
      ++at->examples;
      in_example = false;
    }
  }
  return out;
}

// The reference lists exactly the dispatcher's commands, in the table's order, each with an
// example request that its record reads.
TEST(CommandReference, ListsEveryCommandWithAnExampleItsRecordReads) {
  std::vector<std::string> order;
  const auto doc = read_reference(order);
  const auto names = command_names();
  ASSERT_EQ(order.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(order[i], names[i]) << "at " << i;
    EXPECT_EQ(vt::testing::kCommandRecords[i].command, names[i]) << "at " << i;
  }
  for (const auto& [name, c] : doc) {
    SCOPED_TRACE(name);
    ASSERT_EQ(c.examples, 1);
    const auto request = nlohmann::json::parse(c.example, nullptr, false);
    ASSERT_TRUE(request.is_object()) << c.example;
    EXPECT_EQ(request.value("cmd", ""), name);
    EXPECT_TRUE(request.contains("id") && request["id"].is_number_unsigned()) << c.example;
    const vt::testing::CommandRecord* record = vt::testing::command_record(name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(c.record, record->record);
    if (c.record.empty()) {
      EXPECT_FALSE(request.contains("args")) << "a command without arguments shows none";
      EXPECT_TRUE(c.fields.empty());
      continue;
    }
    ASSERT_TRUE(request.contains("args")) << c.example;
    EXPECT_FALSE(c.fields.empty());
    const std::size_t at = c.example.find("\"args\":") + 7;
    const std::string args_text = c.example.substr(at, c.example.size() - at - 1);
    EXPECT_EQ(record->read(testing::args(args_text)), "ok") << args_text;
  }
}

// Every example is a request the engine takes: its command reads it and does not refuse it
// as a bad command (here, without a room or audio, many still fail for the state they find).
// An example's folder is a person's own, so the run writes into a folder of the test's instead:
// a take started from the reference's example would otherwise land in that folder for real.
TEST_F(CommandCore, EveryExampleIsTakenByItsCommand) {
  app::testing::SettingsDir settings;  // what a save writes goes there
  vt::testing::TempDir out("examples");
  ASSERT_FALSE(out.path.empty());
  std::vector<std::string> order;
  const auto doc = read_reference(order);
  for (const auto& [name, c] : doc) {
    auto request = nlohmann::json::parse(c.example, nullptr, false);
    ASSERT_TRUE(request.is_object()) << c.example;
    if (request.contains("args") && request["args"].contains("folder"))
      request["args"]["folder"] = path_text::to_text(out.path);
    const std::string args_text = request.contains("args") ? request["args"].dump() : "null";
    const std::string got = outcome(run(name, args_text));
    EXPECT_FALSE(got.starts_with("bad_command")) << c.example << " -> " << got;
  }
}

// Every field the reference lists is one its record reads: the example with that field given
// a value of no kind it takes is refused (a field the record lacks would be skipped unread).
// And the command reads that record: it refuses the field alone as the record does.
TEST_F(CommandCore, EveryDocumentedFieldIsReadByItsCommand) {
  std::vector<std::string> order;
  const auto doc = read_reference(order);
  const auto wrong = nlohmann::json::parse("[[[]]]");
  for (const auto& [name, c] : doc) {
    const vt::testing::CommandRecord* record = vt::testing::command_record(name);
    if (!record || !record->read) continue;
    auto example = nlohmann::json::parse(c.example, nullptr, false);
    ASSERT_TRUE(example.is_object() && example["args"].is_object()) << c.example;
    for (const auto& [field, kind] : c.fields) {
      if (kind == "any") continue;
      nlohmann::json args = example["args"];
      args[field] = wrong;
      EXPECT_NE(record->read(testing::args(args.dump())), "ok") << name << " does not read " << field;
      const std::string alone = nlohmann::json{{field, wrong}}.dump();
      const std::string refused = record->read(testing::args(alone));
      EXPECT_TRUE(refused.starts_with("bad_command 參數不對:")) << name << " " << alone << " -> " << refused;
      EXPECT_EQ(outcome(run(name, alone)), refused) << name << " " << alone;
    }
  }
}

}  // namespace
}  // namespace vt::commands
