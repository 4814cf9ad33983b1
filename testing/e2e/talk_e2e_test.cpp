// The lobby chat and direct messages between two engines (test clients) on the API stand-in,
// as the page uses them: posts through "api.call", and what the other engine's long-poll puts
// into its snapshot's "events", in the lobby and in a room; the refusals arrive as the page
// reads them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/session/session_test_fixture.h"
#include "testing/e2e/client_driver.h"
#include "testing/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using e2e::ClientDriver;
using nlohmann::json;

struct TalkE2e : ::testing::Test {
  session::testing::Standins standins;
  ClientDriver alice, bob;
  testing::TempDir alice_dir{"vt-talk-e2e-"}, bob_dir{"vt-talk-e2e-"};
  std::uint64_t id = 1;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(standins.start());
    ASSERT_NO_FATAL_FAILURE(alice.start_client(alice_dir.path, standins.url, "talk-alice"));
    ASSERT_NO_FATAL_FAILURE(bob.start_client(bob_dir.path, standins.url, "talk-bob"));
  }
  void TearDown() override {
    (void)alice.client.stop(10s);
    (void)bob.client.stop(10s);
  }

  json api_do(const json& command) { return json::parse(standins.api_do(command.dump()), nullptr, false); }

  // One command's reply ({"ok": ...} or {"error": ...}).
  json run(ClientDriver& who, std::string_view cmd, const json& args) {
    const std::uint64_t mine = id++;
    who.send(mine, cmd, args);
    if (!who.wait_for({mine}, 20s)) return json{{"error", {{"code", "none"}, {"message", "no reply"}}}};
    return who.reply(mine);
  }
  json rest(ClientDriver& who, const std::string& method, const std::string& path, const json& body = nullptr) {
    json args{{"method", method}, {"path", path}};
    if (!body.is_null()) args["body"] = body;
    return run(who, "api.call", args);
  }
  // The engine's snapshot once `wanted` holds of its "events" (at most 20 s); the last one seen.
  json events_until(ClientDriver& who, const std::function<bool(const json&)>& wanted) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    json events;
    do {
      events = run(who, "state.get", nullptr).value("ok", json::object()).value("events", json::object());
      if (wanted(events)) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return events;
  }
};

// The lobby segment of `events` holds a message with `text`.
bool lobby_has(const json& events, const std::string& text) {
  const json messages = events.value("lobby_chat", json::object()).value("messages", json::array());
  return std::ranges::any_of(messages, [&](const json& m) { return m.value("text", "") == text; });
}

// The conversation `cid` as the snapshot lists it, or an empty object.
json listed(const json& events, const json& cid) {
  for (const json& c : events.value("conversations", json::object()).value("conversations", json::array()))
    if (c["id"] == cid) return c;
  return json::object();
}

TEST_F(TalkE2e, ALobbyLineAndADirectMessageReachTheOtherEngine) {
  const std::string alice_id = api_do({{"cmd", "account"}, {"name", "talk-alice"}})["me"]["account_id"];
  const std::string bob_id = api_do({{"cmd", "account"}, {"name", "talk-bob"}})["me"]["account_id"];

  // The first poll brings both segments, empty, which the page counts as loaded.
  const json before = events_until(bob, [](const json& e) { return e.contains("lobby_chat") && e.contains("conversations"); });
  ASSERT_TRUE(before.contains("lobby_chat") && before.contains("conversations")) << before.dump();

  const json said = rest(alice, "POST", "/v1/lobby/messages", {{"text", "有人要練團嗎?"}, {"nonce", 17}});
  ASSERT_TRUE(said.contains("ok")) << said.dump();
  const json lobby = events_until(bob, [](const json& e) { return lobby_has(e, "有人要練團嗎?"); });
  ASSERT_TRUE(lobby_has(lobby, "有人要練團嗎?")) << lobby.dump();
  EXPECT_EQ(lobby["lobby_chat"]["messages"].back(), said["ok"]);
  EXPECT_EQ(said["ok"]["account_id"], alice_id);

  // "私訊" on Bob's card: the conversation, then a first message; Bob's list shows it unread.
  const json opened = rest(alice, "POST", "/v1/me/dms/" + bob_id);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const json cid = opened["ok"]["conversation_id"];
  const std::string base = "/v1/me/conversations/" + cid.dump();
  ASSERT_TRUE(rest(alice, "POST", base + "/messages", {{"text", "晚上八點?"}, {"nonce", 3}}).contains("ok"));
  const json unread = events_until(bob, [&](const json& e) { return listed(e, cid).value("unread", 0) == 1; });
  const json conversation = listed(unread, cid);
  ASSERT_FALSE(conversation.empty()) << unread.dump();
  EXPECT_EQ(conversation["peer"]["account_id"], alice_id);
  EXPECT_EQ(conversation["peer"]["display_name"], "talk-alice");
  EXPECT_EQ(conversation["seq"], 1);
  const json page = rest(bob, "GET", base + "/messages");
  ASSERT_TRUE(page.contains("ok")) << page.dump();
  ASSERT_EQ(page["ok"]["messages"].size(), 1u) << page.dump();
  EXPECT_EQ(page["ok"]["messages"][0]["text"], "晚上八點?");

  // Bob reads it and hides the conversation; Alice's side keeps its own marks.
  const json marked = rest(bob, "PUT", base + "/read", {{"seq", 1}});
  EXPECT_TRUE(marked.contains("ok") && marked["ok"].is_null()) << marked.dump();
  EXPECT_TRUE(rest(bob, "PUT", base + "/hidden", {{"seq", 1}}).contains("ok"));
  const json read = events_until(bob, [&](const json& e) {
    return listed(e, cid).value("unread", 1) == 0 && listed(e, cid).value("hidden_seq", 0) == 1;
  });
  EXPECT_EQ(listed(read, cid).value("hidden_seq", 0), 1) << read.dump();
  const json at_alice = events_until(alice, [&](const json& e) { return !listed(e, cid).empty(); });
  EXPECT_EQ(listed(at_alice, cid).value("hidden_seq", -1), 0) << at_alice.dump();
  EXPECT_EQ(listed(at_alice, cid)["peer"]["account_id"], bob_id);
}

TEST_F(TalkE2e, TheLobbyReachesAnEngineInARoom) {
  ASSERT_TRUE(api_do({{"cmd", "add_room"}, {"code", "ABC234"}}).value("ok", false));
  ASSERT_TRUE(run(bob, "room.join", {{"code", "ABC234"}}).contains("ok"));
  ASSERT_TRUE(run(bob, "presence.set", {{"in_room", true}}).contains("ok"));
  // Bob's engine follows the room's chat: its poll is a room poll.
  const auto room_poll = [&] {
    const json log = api_do({{"cmd", "requests"}, {"path", "/v1/events"}});
    return std::ranges::any_of(log["requests"], [](const json& r) {
      return r.value("target", "").find("where=room") != std::string::npos && r.dump().find("talk-bob") != std::string::npos;
    });
  };
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!room_poll() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(room_poll()) << api_do({{"cmd", "requests"}, {"path", "/v1/events"}}).dump();
  ASSERT_TRUE(rest(alice, "POST", "/v1/lobby/messages", {{"text", "房間裡看得到嗎"}, {"nonce", 1}}).contains("ok"));
  const json events = events_until(bob, [](const json& e) { return lobby_has(e, "房間裡看得到嗎"); });
  EXPECT_TRUE(lobby_has(events, "房間裡看得到嗎")) << events.dump();
}

TEST_F(TalkE2e, RefusalsReachThePageWithTheirStatusCodeAndWait) {
  ASSERT_TRUE(api_do({{"cmd", "set"}, {"lobby_rate", {{"limit", 1}, {"window_s", 60}}}}).value("ok", false));
  ASSERT_TRUE(rest(alice, "POST", "/v1/lobby/messages", {{"text", "一"}, {"nonce", 1}}).contains("ok"));
  const json limited = rest(alice, "POST", "/v1/lobby/messages", {{"text", "二"}, {"nonce", 2}});
  ASSERT_TRUE(limited.contains("error")) << limited.dump();
  EXPECT_EQ(limited["error"]["code"], "rate_limited");
  EXPECT_EQ(limited["error"]["status"], 429);
  EXPECT_GE(limited["error"].value("retry_after", 0), 1) << limited.dump();
  // The retry of the stored post answers it again (same seq).
  const json again = rest(alice, "POST", "/v1/lobby/messages", {{"text", "一"}, {"nonce", 1}});
  EXPECT_TRUE(again.contains("ok")) << again.dump();
  const json nobody = rest(alice, "POST", "/v1/me/dms/no-such-account");
  EXPECT_EQ(nobody["error"].value("status", 0), 404) << nobody.dump();
  const json stranger = rest(bob, "GET", "/v1/me/conversations/999/messages");
  EXPECT_EQ(stranger["error"].value("code", ""), "no_conversation") << stranger.dump();
}

}  // namespace
}  // namespace vt
