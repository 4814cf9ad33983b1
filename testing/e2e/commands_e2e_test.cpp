// The page's commands end to end: the test client's engine against the API and relay
// stand-ins, driven through standard input and answered on standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/commands/command_dispatch.h"
#include "engine/session/session_test_fixture.h"
#include "testing/child_process.h"
#include "testing/e2e/client_driver.h"
#include "testing/env_var.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct CommandsE2e : ::testing::Test, e2e::ClientDriver {
  session::testing::Standins standins;
  testing::TempDir dir{"vt-commands-e2e-"};

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(standins.start());
    ASSERT_NO_FATAL_FAILURE(start_client(dir.path, standins.url, "e2e-player"));
  }
  void TearDown() override { (void)client.stop(10s); }  // tests that care check the exit themselves

  json api_do(const json& command, std::chrono::milliseconds limit = 10s) {
    const std::string line = standins.api_do(command.dump(), limit);
    EXPECT_FALSE(line.empty());
    return json::parse(line, nullptr, false);
  }
};

// The client knows its player by the account id the API gives, and --quiet leaves out the
// periodic pushes but nothing else.
TEST(TestClient, TakesItsAccountFromTheApiAndQuietHidesThePushes) {
  session::testing::Standins standins;
  ASSERT_NO_FATAL_FAILURE(standins.start());
  const auto account = json::parse(standins.api_do(R"({"cmd":"account","name":"e2e-quiet"})"), nullptr, false);
  const std::string uuid = account["me"].value("account_id", "");
  ASSERT_FALSE(uuid.empty()) << account.dump();
  for (const bool quiet : {false, true}) {
    testing::TempDir dir{"vt-test-client-"};
    e2e::ClientDriver d;
    ASSERT_NO_FATAL_FAILURE(d.start_client(dir.path, standins.url, "e2e-quiet",
                                           quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{}));
    d.send(1, "account.get");
    ASSERT_TRUE(d.wait_for({1}));
    EXPECT_NE(d.reply(1).dump().find(uuid), std::string::npos) << d.reply(1).dump();
    // A second of pushes (every 100 ms), then a reply closes the look.
    std::this_thread::sleep_for(1s);
    d.send(2, "chime");
    ASSERT_TRUE(d.wait_for({2}));
    const auto pushes = std::count_if(d.events.begin(), d.events.end(), [](const json& e) {
      return e.value("type", "") == "state" || e.value("type", "") == "meters";
    });
    if (quiet) {
      EXPECT_EQ(pushes, 0);
    } else {
      EXPECT_GE(pushes, 5);
    }
    (void)d.client.stop(10s);  // only the pushes it printed are the test
  }
}

// What the stand-ins launcher prints is all a person needs: with only those two variables
// set, the client signs in as the printed account and joins the printed room.
TEST(TestClient, ThePrintedEnvironmentIsEnough) {
  auto standins = child_process::Child::start(
      child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "standins.py",
                                     {"--idle", "60", "--account", "player7", "--state-every-ms", session::testing::kStateEveryMs}));
  ASSERT_TRUE(standins.ok()) << standins.error();
  std::map<std::string, std::string> env;
  std::string room;
  while (auto line = standins.read_line(5s)) {
    if (line->starts_with("  export ")) {
      const std::string assignment = line->substr(9);
      env[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
    }
    if (line->starts_with("  room   ")) room = line->substr(9);
    if (line->starts_with("Stops")) break;
  }
  ASSERT_EQ(env.size(), 2u);
  ASSERT_EQ(room.size(), 6u);
  testing::EnvVar url("VANTRELO_API_URL", env["VANTRELO_API_URL"].c_str());
  testing::EnvVar account("VANTRELO_DEV_ACCOUNT", env["VANTRELO_DEV_ACCOUNT"].c_str());
  testing::TempDir dir{"vt-printed-env-"};
  e2e::ClientDriver d;
  d.client = child_process::Child::start({VT_TEST_CLIENT, "--data-dir", dir.path.string(), "--quiet"});
  ASSERT_TRUE(d.client.ok()) << d.client.error();
  d.send(1, "account.get");
  d.send(2, "room.join", {{"code", room}});
  ASSERT_TRUE(d.wait_for({1, 2}, 30s));
  EXPECT_EQ(d.reply(1)["ok"].value("display_name", ""), "player7") << d.reply(1).dump();
  EXPECT_EQ(d.error_of(2), "ok");
  (void)d.client.stop(10s);  // the replies above are the test; its exit is not
  (void)standins.stop(5s);
}

TEST_F(CommandsE2e, EveryNameAnswersExactlyOnce) {
  // The table's names (their list is pinned in the dispatcher's own test).
  const auto names = commands::command_names();
  ASSERT_EQ(names.size(), 51u);
  std::set<std::uint64_t> ids;
  for (std::size_t i = 0; i < names.size(); ++i) {
    send(i + 1, names[i]);
    ids.insert(i + 1);
  }
  ASSERT_TRUE(wait_for(ids, 60s));
  // A last command: whatever was still due has come before its reply.
  send(1000, "chime");
  ASSERT_TRUE(wait_for({1000}));
  std::map<std::string_view, json> by_name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& got = replies.at(i + 1);
    ASSERT_EQ(got.size(), 1u) << names[i];
    const json& r = got[0];
    by_name[names[i]] = r;
    EXPECT_NE(r.contains("ok"), r.contains("error")) << names[i] << " " << r.dump();
    if (r.contains("error")) {
      EXPECT_FALSE(r["error"]["code"].get<std::string>().empty()) << names[i];
      EXPECT_FALSE(r["error"]["message"].get<std::string>().empty()) << names[i];
      EXPECT_NE(r["error"]["message"], "這一版的引擎還不會處理頁面指令") << names[i];
    }
  }
  // Commands without arguments succeed with null ones.
  for (const char* name : {"chime", "state.get", "record.stop", "account.get", "settings.get", "input.restore",
                           "account.sign_out"}) {
    ASSERT_TRUE(by_name.contains(name)) << name;
    EXPECT_TRUE(by_name[name].contains("ok")) << name << " " << by_name[name].dump();
  }
}

TEST_F(CommandsE2e, UnknownNamesAndMalformedRequestsGetTheirTexts) {
  send(1, "Room.Join");
  send(2, "tap ");
  send_raw(3, "");
  send_raw(4, R"({"cmd":"chime","cmd":"tap"})");
  send_raw(5, R"(["chime","x",3])");
  send_raw(6, R"({"cmd":"chime"} 1)");
  send_raw(7, R"(["chime"])");
  send_raw(9007199254740991, R"({"cmd":"chime","args":null,"extra":1})");
  // An id past 64 bits makes the whole line the command text, refused under id 0.
  ASSERT_TRUE(client.write_line(std::string(25, '9') + "\t" + R"({"cmd":"chime"})"));
  ASSERT_TRUE(wait_for({0, 1, 2, 3, 4, 5, 6, 7, 9007199254740991}));
  EXPECT_EQ(error_of(1), "bad_command 沒有這個命令:Room.Join");
  EXPECT_EQ(error_of(2), "bad_command 沒有這個命令:tap ");
  for (std::uint64_t id : {3, 4, 5, 6}) EXPECT_TRUE(error_of(id).starts_with("bad_command 命令的格式不對:")) << error_of(id);
  EXPECT_EQ(reply(4)["error"]["message"], "命令的格式不對:duplicate field `cmd` at line 1 column 27");
  EXPECT_EQ(reply(7).dump(), R"({"id":7,"ok":{}})");
  EXPECT_EQ(reply(9007199254740991).dump(), R"({"id":9007199254740991,"ok":{}})");
  EXPECT_TRUE(error_of(0).starts_with("bad_command 命令的格式不對:")) << error_of(0);
}

// An id that is no unsigned 64-bit integer (negative, fractional, a string, past 2^64) is a
// bad command: refused under id 0, and the command does not run.
TEST_F(CommandsE2e, UnusableIdsAreRefusedWithoutRunningTheCommand) {
  const std::vector<std::string> ids = {"-1", "1.5", R"("7")", "18446744073709551616"};
  for (const std::string& id : ids)
    ASSERT_TRUE(client.write_line(R"({"id":)" + id + R"(,"cmd":"settings.save","args":{"record_folder":"/not-saved"}})"));
  ASSERT_TRUE(client.write_line(R"({"id":18446744073709551615,"cmd":"chime"})"));
  send(9, "settings.get");
  ASSERT_TRUE(wait_for({9, 18446744073709551615ull}));
  ASSERT_TRUE(replies.contains(0));
  ASSERT_EQ(replies[0].size(), ids.size()) << json(replies[0]).dump();
  for (const json& r : replies[0]) EXPECT_EQ(error_text(r), "bad_command 命令的格式不對:id 要是 0 以上的整數") << r.dump();
  EXPECT_EQ(error_of(18446744073709551615ull), "ok");
  EXPECT_FALSE(reply(9)["ok"].contains("record_folder")) << reply(9).dump();
}

TEST_F(CommandsE2e, ASecondLeaveWhileOneWaitsIsAnsweredLeavingAndTheThreeSourcesKeepTheirIds) {
  // The rename holds the net thread for five seconds, and the first leave waits behind it: a
  // margin a loaded machine does not use up before 12 to 14 are answered.
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "PUT"}, {"path", "/v1/me"}, {"delay_ms", 5000}})["ok"]);
  send(10, "account.rename", {{"name", "新名字"}});
  send(11, "room.leave");
  send(12, "room.leave");
  send(13, "api.call", {{"method", "GET"}, {"path", "/v1/me"}});
  send(14, "chime");
  ASSERT_TRUE(wait_for({12, 13, 14}, 10s));
  EXPECT_FALSE(replies.contains(10));
  EXPECT_FALSE(replies.contains(11));
  EXPECT_EQ(error_of(12), "leaving 正在離開練團室,等一下");
  EXPECT_TRUE(reply(13).contains("ok")) << reply(13).dump();
  EXPECT_EQ(reply(14).dump(), R"({"id":14,"ok":{}})");
  ASSERT_TRUE(wait_for({10, 11}, 20s));
  EXPECT_EQ(reply(10)["ok"]["display_name"], "新名字") << reply(10).dump();
  // Once the first leave has answered, a new one is forwarded again (and not refused).
  send(15, "room.leave");
  ASSERT_TRUE(wait_for({15}));
  EXPECT_NE(error_of(15).substr(0, 7), "leaving");
  for (std::uint64_t id : {10, 11, 12, 13, 14, 15}) EXPECT_EQ(replies.at(id).size(), 1u) << id;
}

TEST_F(CommandsE2e, ApiCallsReachTheServerExactlyAsAsked) {
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "GET"}, {"prefix", "/v1/probe"}, {"status", 200},
                      {"body", {{"seen", true}}}})["ok"]);
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "POST"}, {"path", "/v1/things"}, {"count", 2}, {"status", 201},
                      {"body", {{"made", 1}}}})["ok"]);
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "DELETE"}, {"path", "/v1/things/1"}, {"status", 404},
                      {"body", {{"error", "not_found"}, {"message", "沒有這個"}}}})["ok"]);
  const long long since = api_do({{"cmd", "requests"}})["next"];
  send(1, "api.call", {{"method", "GET"}, {"path", "/v1/probe?x=1&y=a%20b&z=台北"}});
  send(2, "api.call", {{"method", "POST"}, {"path", "/v1/things"}, {"body", {{"b", 2}, {"a", json::array({1})}}}});
  send(3, "api.call", {{"method", "POST"}, {"path", "/v1/things"}, {"body", nullptr}});
  send(4, "api.call", {{"method", "DELETE"}, {"path", "/v1/things/1"}});
  send(5, "api.call", {{"method", "GET"}, {"path", "/v1/../x"}});
  send(6, "api.call", {{"method", "GET"}, {"path", "/v1/a%2e%2e/x"}});
  send(7, "api.call", {{"method", "get"}, {"path", "/v1/probe"}});
  send(8, "api.call", {{"method", "GET"}, {"path", "/v1/probe?a=%zz"}});
  ASSERT_TRUE(wait_for({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(reply(1).dump(), R"({"id":1,"ok":{"seen":true}})");
  EXPECT_EQ(reply(2).dump(), R"({"id":2,"ok":{"made":1}})");
  EXPECT_EQ(reply(3).dump(), R"({"id":3,"ok":{"made":1}})");
  EXPECT_EQ(reply(4)["error"]["status"], 404) << reply(4).dump();
  EXPECT_EQ(error_of(5), "invalid_path 只能轉 /v1/ 底下的路徑:/v1/../x");
  EXPECT_EQ(error_of(6), "invalid_path 只能轉 /v1/ 底下的路徑:/v1/a%2e%2e/x");
  EXPECT_EQ(error_of(7), "bad_command method 只能是 GET、POST、PUT、PATCH、DELETE:get");
  EXPECT_EQ(error_of(8), "invalid_path 只能轉 /v1/ 底下的路徑:/v1/probe?a=%zz");

  // Only the four accepted requests reached the server, with their methods, paths and bodies.
  std::vector<json> seen;
  const json log = api_do({{"cmd", "requests"}, {"since", since}});
  for (const json& r : log["requests"]) {
    const std::string path = r["path"];
    if (path.starts_with("/v1/probe") || path.starts_with("/v1/things") || path.starts_with("/x") ||
        path.find("..") != std::string::npos || path.find("%2e") != std::string::npos)
      seen.push_back(r);
  }
  ASSERT_EQ(seen.size(), 4u) << json(seen).dump();
  std::multiset<std::string> lines;
  for (const json& r : seen) lines.insert(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
  EXPECT_TRUE(lines.contains("POST /v1/things"));
  EXPECT_TRUE(lines.contains("DELETE /v1/things/1"));
  EXPECT_EQ(lines.count("POST /v1/things"), 2u);
  for (const json& r : seen) {
    if (r["method"] == "GET") {
      EXPECT_TRUE(r["target"].get<std::string>().starts_with("/v1/probe?x=1&y=a%20b&z=")) << r.dump();
    }
  }
  // The two POSTs went in order: first the body, then none.
  std::vector<json> posts;
  for (const json& r : seen)
    if (r["method"] == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[0]["body"].get<std::string>()), (json{{"a", json::array({1})}, {"b", 2}})) << posts[0].dump();
  EXPECT_TRUE(posts[1]["body"].is_null() || posts[1]["body"] == "") << posts[1].dump();
}

TEST_F(CommandsE2e, SettingsGetReadsTheFileAsLastSaved) {
  send(1, "settings.get");
  ASSERT_TRUE(wait_for({1}));
  EXPECT_FALSE(reply(1)["ok"].contains("record_folder")) << reply(1).dump();
  EXPECT_EQ(reply(1)["ok"]["room"], "");
  EXPECT_EQ(reply(1)["ok"]["name"], "e2e-player");
  send(2, "settings.save", {{"record_folder", "/takes"}, {"record_tracks", {{"metronome", true}}}});
  send(3, "settings.get");
  ASSERT_TRUE(wait_for({2, 3}));
  EXPECT_EQ(error_of(2), "ok");
  EXPECT_EQ(reply(3)["ok"]["record_folder"], "/takes");
  EXPECT_EQ(reply(3)["ok"]["record_tracks"]["metronome"], true);
}

TEST_F(CommandsE2e, ALookIsKeptOwedUntilTheAccountHasItAndSentToTheAccount) {
  // What is owed is kept in the settings file, which the first sign-in creates. A look set
  // before the engine has the account stays local: the account's block list, asked for next,
  // says it has.
  ASSERT_TRUE(vt::testing::eventually([&] { return std::filesystem::exists(dir.path / "settings.json"); }));
  ASSERT_TRUE(api_do({{"cmd", "wait_request"}, {"method", "GET"}, {"path", "/v1/me/blocks"}, {"timeout_ms", 20000}}, 30s)
                  .contains("request"));
  const std::string account_id = api_do({{"cmd", "account"}, {"name", "e2e-player"}})["me"].value("account_id", "");
  ASSERT_FALSE(account_id.empty());
  const auto saved = [&] {
    std::ifstream in(dir.path / "settings.json");
    return json::parse(in, nullptr, false);
  };
  const auto owed = [&] { return saved().value("pending_looks", json::object()).value(account_id, json()); };

  // The account refuses the save for now: the look stays owed to it by the id the API gives it.
  api_do({{"cmd", "script"}, {"method", "PUT"}, {"path", "/v1/me/skin"}, {"status", 503}, {"count", 1}});
  long long since = api_do({{"cmd", "requests"}})["next"];
  send(1, "look.set", {{"look", " h=a,i=bass "}});
  ASSERT_TRUE(wait_for({1}));
  EXPECT_EQ(error_of(1), "ok");
  json sent = api_do({{"cmd", "wait_request"}, {"since", since}, {"method", "PUT"}, {"path", "/v1/me/skin"},
                      {"timeout_ms", 20000}}, 30s);
  ASSERT_TRUE(sent.contains("request")) << sent.dump();
  EXPECT_EQ(sent["request"]["status"], 503);
  // The account keeps look item ids: the hair part, the instrument is the player's own.
  EXPECT_EQ(json::parse(sent["request"]["body"].get<std::string>())["skin"], json::array({"hair.a"}));
  EXPECT_EQ(saved().value("look", json()), "h=a,i=bass") << saved().dump();
  EXPECT_EQ(owed(), "h=a,i=bass") << saved().dump();
  // The refusal reaches the page once the engine has the reply (a save queued before that
  // would fail with it, unsent).
  std::uint64_t asked = 100;
  const auto account_error = [&] {
    send(++asked, "state.get");
    return wait_for({asked}) ? reply(asked)["ok"].value("account_error", json()) : json();
  };
  ASSERT_TRUE(vt::testing::eventually([&] { return account_error().is_string(); }));
  EXPECT_TRUE(account_error().get<std::string>().starts_with("外觀沒存到帳號")) << account_error();

  // Once the account has the look, nothing is owed any more.
  since = api_do({{"cmd", "requests"}})["next"];
  send(2, "look.set", {{"look", "h=b,i=bass"}});
  ASSERT_TRUE(wait_for({2}));
  sent = api_do({{"cmd", "wait_request"}, {"since", since}, {"method", "PUT"}, {"path", "/v1/me/skin"},
                 {"timeout_ms", 20000}}, 30s);
  ASSERT_TRUE(sent.contains("request")) << sent.dump();
  EXPECT_LT(sent["request"]["status"].get<int>(), 300) << sent.dump();
  EXPECT_TRUE(vt::testing::eventually([&] { return owed().is_null(); })) << saved().dump();
  EXPECT_EQ(saved().value("look", json()), "h=b,i=bass");
}

}  // namespace
}  // namespace vt
