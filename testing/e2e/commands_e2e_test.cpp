// The page's commands end to end: the test client's engine against the API and relay
// stand-ins, driven through standard input and answered on standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/commands/command_dispatch.h"
#include "engine/session/session_test_fixture.h"
#include "testing/child_process.h"
#include "testing/e2e/client_driver.h"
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
  void TearDown() override { client.stop(10s); }

  json api_do(const json& command) {
    const std::string line = standins.api_do(command.dump());
    EXPECT_FALSE(line.empty());
    return json::parse(line, nullptr, false);
  }
};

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
  // What is owed is kept in the settings file, which the first sign-in creates.
  ASSERT_TRUE(vt::testing::eventually([&] { return std::filesystem::exists(dir.path / "settings.json"); }, 20s));
  const long long since = api_do({{"cmd", "requests"}})["next"];
  send(1, "look.set", {{"look", " h=a,i=bass "}});
  ASSERT_TRUE(wait_for({1}));
  EXPECT_EQ(error_of(1), "ok");
  const json sent = api_do({{"cmd", "wait_request"}, {"since", since}, {"method", "PUT"}, {"path", "/v1/me/skin"},
                            {"timeout_ms", 5000}});
  ASSERT_TRUE(sent.contains("request")) << sent.dump();
  EXPECT_EQ(json::parse(sent["request"]["body"].get<std::string>())["skin"], json::array({"h=a", "i=bass"}));
  std::ifstream in(dir.path / "settings.json");
  const json saved = json::parse(in, nullptr, false);
  EXPECT_EQ(saved.value("look", json()), "h=a,i=bass") << saved.dump();
  EXPECT_EQ(saved.value("pending_looks", json::object()).value("e2e-player", json()), "h=a,i=bass") << saved.dump();
}

}  // namespace
}  // namespace vt
