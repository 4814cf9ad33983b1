// Two engines, each made by host::engine_new in a process of its own on the device-less
// backend, join one room through the API and relay stand-ins: each sees the other in its room
// view, the tone played into one is heard (by its spectrum) in the other's output, each one's
// chat line reaches the other through the API and its events long-poll, and a leave reaches
// the relay and empties the other's view of the leaver.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/session_test_fixture.h"
#include "testing/e2e/peer_driver.h"
#include "testing/env_var.h"
#include "testing/eventually.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using e2e::lists;
using e2e::Peer;
using e2e::write_tone;

// The status shows a stored chat line said by `name` with `text`.
bool shows_line(const nlohmann::json& s, const std::string& name, const std::string& text) {
  if (!s.contains("chat")) return false;
  for (const auto& line : s["chat"])
    if (line.value("name", "") == name && line.value("text", "") == text) return true;
  return false;
}

std::string dev_account(const nlohmann::json& request) {
  for (const auto& h : request.value("headers", nlohmann::json::array()))
    if (h.size() == 2 && h[0].get<std::string>() == "x-dev-account") return h[1].get<std::string>();
  return {};
}

// The events requests of `account` in a stand-in request log.
std::vector<nlohmann::json> polls_of(const std::string& log, const std::string& account) {
  const auto parsed = nlohmann::json::parse(log, nullptr, false);
  std::vector<nlohmann::json> out;
  if (!parsed.contains("requests")) return out;
  for (const auto& r : parsed["requests"])
    if (dev_account(r) == account) out.push_back(r);
  return out;
}

// A room poll of `account` for `room_id` that continues from a cursor and is still held.
std::optional<nlohmann::json> held_room_poll(const std::string& log, const std::string& account, std::int64_t room_id) {
  const std::string room = "where=room&room=" + std::to_string(room_id) + "&cursor=";
  for (const auto& r : polls_of(log, account))
    if (r.value("target", "").find(room) != std::string::npos && r["t_done"].is_null()) return r;
  return std::nullopt;
}

// A poll of `account` had arrived before `post` and was answered only after `post` arrived:
// the post was not queued behind it.
bool answered_while_held(const std::string& log, const nlohmann::json& post, const std::string& account) {
  const double at = post.value("t", 0.0);
  for (const auto& r : polls_of(log, account)) {
    if (r.value("t", 0.0) >= at) continue;
    if (r["t_done"].is_null() || r["t_done"].get<double>() > at) return true;
  }
  return false;
}

TEST(SessionEndToEnd, TwoEnginesHearEachOtherChatAndLeave) {
  testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string room = standins.api_do(R"({"cmd":"add_room","code":"ABC234"})");
  const auto room_id = child_process::int_field(room, "id");
  ASSERT_TRUE(room_id) << room;
  const auto tone = std::filesystem::temp_directory_path() / ("vt-session-e2e-tone-" + std::to_string(::getpid()) + ".wav");
  write_tone(tone, 660, 30);

  Peer alice, bob;
  alice.start("alice", standins.url, tone);
  bob.start("bob", standins.url, std::nullopt);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (Peer* p : {&alice, &bob}) {
    const auto joined = p->ask("join ABC234");
    ASSERT_EQ(joined.value("ok", false), true) << joined.dump();
  }
  // Each is registered and sees both.
  for (Peer* p : {&alice, &bob}) {
    const auto s = p->wait_status([](const nlohmann::json& s) { return s.value("registered", false) && lists(s, {"alice", "bob"}); });
    EXPECT_TRUE(lists(s, {"alice", "bob"})) << s.dump();
  }
  // Alice's tone in Bob's output (Bob's own input is the null device's quiet 440 Hz).
  const auto heard = bob.wait_status([](const nlohmann::json& s) {
    return s.value("rms", 0.0) > 0.05 && std::abs(s.value("peak_hz", 0.0) - 660.0) < 12.0;
  });
  EXPECT_NEAR(heard.value("peak_hz", 0.0), 660.0, 12.0) << heard.dump();
  EXPECT_GT(heard.value("rms", 0.0), 0.05) << heard.dump();

  // Each engine keeps a room poll held at the API; a chat line of one reaches the other through
  // that long-poll, and goes out while the sender's own poll is held.
  const std::string room_polls = R"({"cmd":"requests","method":"GET","path":"/v1/events"})";
  const auto held_poll_of = [&](const std::string& account) {
    return held_room_poll(standins.api_do(room_polls), account, *room_id).has_value();
  };
  for (const char* account : {"alice", "bob"})
    EXPECT_TRUE(vt::testing::eventually([&] { return held_poll_of(account); })) << account << standins.api_do(room_polls);
  ASSERT_EQ(alice.ask("say  hello band ").value("ok", false), true);
  const auto bob_heard = bob.wait_status([](const nlohmann::json& s) { return shows_line(s, "alice", "hello band"); });
  EXPECT_TRUE(shows_line(bob_heard, "alice", "hello band")) << bob_heard.dump();
  const auto said = alice.wait_status([](const nlohmann::json& s) { return s.value("chat_pending", 1) == 0; });
  EXPECT_EQ(said.value("chat_pending", 1), 0) << said.dump();
  EXPECT_TRUE(shows_line(said, "alice", "hello band")) << said.dump();
  const std::string chat_path = "/v1/rooms/" + std::to_string(*room_id) + "/chat";
  const auto posts = nlohmann::json::parse(standins.api_do(R"({"cmd":"requests","method":"POST","path":")" + chat_path + R"("})"),
                                           nullptr, false);
  ASSERT_TRUE(posts.contains("requests") && posts["requests"].size() == 1) << posts.dump();
  const nlohmann::json& post = posts["requests"][0];
  EXPECT_EQ(nlohmann::json::parse(post.value("body", ""), nullptr, false).value("text", ""), "hello band") << post.dump();
  EXPECT_TRUE(answered_while_held(standins.api_do(room_polls), post, "alice")) << standins.api_do(room_polls);

  ASSERT_EQ(bob.ask("say 收到,從副歌開始").value("ok", false), true);
  const auto alice_heard = alice.wait_status([](const nlohmann::json& s) { return shows_line(s, "bob", "收到,從副歌開始"); });
  EXPECT_TRUE(shows_line(alice_heard, "bob", "收到,從副歌開始")) << alice_heard.dump();

  // Alice leaves: the relay hears it and Bob's room shows only Bob.
  ASSERT_EQ(alice.ask("leave").value("ok", false), true);
  const std::string leave = standins.relay_do(R"({"cmd":"wait","type":"leave","timeout_ms":5000})");
  EXPECT_NE(leave.find("\"ok\":true"), std::string::npos) << leave;
  const auto alone = bob.wait_status([](const nlohmann::json& s) { return lists(s, {"bob"}); });
  EXPECT_TRUE(lists(alone, {"bob"})) << alone.dump();
  std::filesystem::remove(tone);
}

// The relay holds back every control datagram it sends by a known time: the round trip reads
// that time, and the metronome of a room snapshot is placed half a round trip further back.
// The audio opens two seconds or more after the engine started (its device comes late): the
// callbacks must stamp on the engine's clock, not on one started with the audio, which would
// lag the pings' clock by that much in every run.
TEST(SessionEndToEnd, RoundTripAndMetronomeReadTheRelaysDelay) {
  constexpr double kDelayMs = 300;
  testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string room = standins.api_do(R"({"cmd":"add_room","code":"RTT234"})");
  ASSERT_TRUE(child_process::int_field(room, "id")) << room;
  Peer alice;
  {
    vt::testing::EnvVar late("VT_PEER_AUDIO_LATE", "1");
    alice.start("alice", standins.url, std::nullopt);
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_EQ(alice.ask("open_audio").value("ok", false), true);
  ASSERT_EQ(alice.ask("join RTT234").value("ok", false), true);
  const auto registered = alice.wait_status([](const nlohmann::json& s) { return s.value("registered", false) && lists(s, {"alice"}); });
  ASSERT_TRUE(registered.value("registered", false)) << registered.dump();
  const std::string fault = standins.relay_do(R"({"cmd":"fault","kind":"control","delay_ms":)" + std::to_string(int(kDelayMs)) + "}");
  ASSERT_NE(fault.find("\"ok\":true"), std::string::npos) << fault;

  // The figure is a second's average: wait for one measured wholly under the delay (a
  // loaded machine may stall one ping now and then; a wrong clock never reads the delay).
  const auto timed = alice.wait_status([&](const nlohmann::json& s) {
    return s["rtt_ms"].is_number() && s["rtt_ms"].get<double>() >= kDelayMs - 1 && s["rtt_ms"].get<double>() <= kDelayMs + 80;
  }, 30s);
  ASSERT_TRUE(timed["rtt_ms"].is_number()) << timed.dump();
  const double rtt = timed["rtt_ms"].get<double>();
  EXPECT_GE(rtt, kDelayMs - 1) << timed.dump();
  EXPECT_LE(rtt, kDelayMs + 80) << timed.dump();

  // Bar one starts now at the relay (120 bpm, 4 beats: a 2 s bar), led by Alice's client.
  const auto status = nlohmann::json::parse(standins.relay_do(R"({"cmd":"status"})"), nullptr, false);
  ASSERT_TRUE(status.contains("rooms") && status["rooms"].size() == 1 && status["rooms"][0]["members"].size() == 1) << status.dump();
  const int id = status["rooms"][0]["members"][0]["id"].get<int>();
  const auto started = std::chrono::steady_clock::now();
  const std::string set = standins.relay_do(R"({"cmd":"set_room","metronome":{"on":true,"bpm":120,"beats":4,"of":)" +
                                            std::to_string(id) + R"(,"beat_one_ago_ms":0}})");
  ASSERT_NE(set.find("\"ok\":true"), std::string::npos) << set;
  const auto ms_since_start = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  };
  double before = 0, after = 0;
  nlohmann::json beat;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    before = ms_since_start();
    beat = alice.ask("status");
    after = ms_since_start();
    if (beat["beat_one_ago_ms"].is_number()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(beat["beat_one_ago_ms"].is_number()) << beat.dump();
  ASSERT_LT(after, 1500) << "the snapshot came too late to read the bar without its wrap";
  // The snapshot said "0 ms ago" when it left; the client heard it a whole delay later and
  // moved bar one back by half the round trip it had measured.
  const double ago = beat["beat_one_ago_ms"].get<double>();
  EXPECT_GE(ago, before - kDelayMs + rtt / 2 - 30) << beat.dump() << " read between " << before << " and " << after << " ms";
  EXPECT_LE(ago, after - kDelayMs + rtt / 2 + 30) << beat.dump() << " read between " << before << " and " << after << " ms";
}

}  // namespace
}  // namespace vt::session
