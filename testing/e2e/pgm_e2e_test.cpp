// Two engines in one room through the stand-ins: one loads a backing track from an MP3 made
// for the test, takes it into the room and plays it; the other sees it in its room view, at
// the owner's position, and hears its tone in its output; the listener's seek and pause reach
// the owner through the relay, and the owner's unload empties the room's track.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/session_test_fixture.h"
#include "testing/e2e/client_driver.h"
#include "testing/e2e/peer_driver.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;

using e2e::Peer;

bool hears(const nlohmann::json& s, double hz) {
  return s.value("rms", 0.0) > 0.01 && std::abs(s.value("peak_hz", 0.0) - hz) < 12.0;
}

TEST(PgmEndToEnd, OneEnginePlaysTheRoomsTrackAndTheOtherHearsAndSteersIt) {
  testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NE(standins.api_do(R"({"cmd":"add_room","code":"PGM234"})").find("\"id\""), std::string::npos);
  const auto track = std::filesystem::temp_directory_path() / ("vt-pgm-e2e-" + std::to_string(::getpid()) + ".mp3");
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=1500:sample_rate=44100:duration=60' "
                         "-ac 2 -c:a libmp3lame '" + track.string() + "' >/dev/null 2>&1").c_str()), 0);

  Peer alice, bob;
  alice.start("alice", standins.url, std::nullopt, "vt-pgm-e2e-");
  bob.start("bob", standins.url, std::nullopt, "vt-pgm-e2e-");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (Peer* p : {&alice, &bob}) ASSERT_EQ(p->ask("join PGM234").value("ok", false), true);
  for (Peer* p : {&alice, &bob}) {
    const auto s = p->wait_status([](const nlohmann::json& s) { return s.value("registered", false) && s["members"].size() == 2; });
    ASSERT_EQ(s["members"].size(), 2u) << s.dump();
  }

  // Alice loads the file and takes it into the room.
  const auto loaded = alice.command("pgm.load_file", {{"source", "file"}, {"path", track.string()}, {"name", "練習曲"}});
  ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
  const auto pending = alice.wait_status([](const nlohmann::json& s) { return s["pgm"].value("pending", false); });
  ASSERT_TRUE(pending["pgm"].value("pending", false)) << pending.dump();
  const auto taken = alice.command("pgm.control", {{"take", true}});
  ASSERT_EQ(taken.value("ok", false), true) << taken.dump();
  const int alice_id = pending.value("you", 0);

  // Bob sees Alice's track playing and hears its tone.
  const auto shared = bob.wait_status([&](const nlohmann::json& s) {
    return s["room_pgm"].is_object() && s["room_pgm"].value("owner", -1) == alice_id && s["room_pgm"].value("playing", false) &&
           hears(s, 1500);
  });
  ASSERT_TRUE(shared["room_pgm"].is_object()) << shared.dump();
  EXPECT_EQ(shared["room_pgm"].value("music", ""), "練習曲");
  EXPECT_NEAR(shared["room_pgm"].value("length_s", 0.0), 60.0, 0.2);
  EXPECT_TRUE(hears(shared, 1500)) << shared.dump();
  const std::uint32_t song = shared["room_pgm"].value("song_id", 0u);
  // The room's position follows the owner's: it reaches where the owner is now (an
  // announcement, a second, later) and never runs ahead of it.
  const double owner_s = alice.ask("status")["pgm"].value("position", 0.0) / 48000.0;
  const auto room_now = bob.wait_status([&](const nlohmann::json& s) {
    return s["room_pgm"].is_object() && s["room_pgm"].value("position_s", 0.0) >= owner_s;
  });
  const auto owner_after = alice.ask("status");
  EXPECT_GE(room_now["room_pgm"].value("position_s", 0.0), owner_s) << room_now.dump();
  EXPECT_LE(room_now["room_pgm"].value("position_s", 0.0), owner_after["pgm"].value("position", 0.0) / 48000.0 + 0.05)
      << room_now.dump() << owner_after.dump();

  // Bob's seek reaches Alice's track through the relay.
  const auto seek = bob.command("pgm.control", {{"owner", alice_id}, {"song_id", song}, {"seek", 40.0}});
  ASSERT_EQ(seek.value("ok", false), true) << seek.dump();
  const auto moved = alice.wait_status([](const nlohmann::json& s) { return s["pgm"].value("position", 0.0) >= 40.0 * 48000; });
  EXPECT_GE(moved["pgm"].value("position", 0.0), 40.0 * 48000) << moved.dump();
  const auto seen = bob.wait_status([](const nlohmann::json& s) {
    return s["room_pgm"].is_object() && s["room_pgm"].value("position_s", 0.0) >= 40.0;
  });
  EXPECT_GE(seen["room_pgm"].value("position_s", 0.0), 40.0) << seen.dump();

  // Bob's pause stops it at Alice's, and the tone leaves Bob's output.
  const auto pause = bob.command("pgm.control", {{"owner", alice_id}, {"song_id", song}, {"play", false}});
  ASSERT_EQ(pause.value("ok", false), true) << pause.dump();
  const auto stopped = alice.wait_status([](const nlohmann::json& s) { return !s["pgm"].value("playing", true); });
  EXPECT_FALSE(stopped["pgm"].value("playing", true)) << stopped.dump();
  const auto quiet = bob.wait_status([](const nlohmann::json& s) {
    return s["room_pgm"].is_object() && !s["room_pgm"].value("playing", true) && !hears(s, 1500);
  });
  EXPECT_FALSE(quiet["room_pgm"].value("playing", true)) << quiet.dump();
  EXPECT_FALSE(hears(quiet, 1500)) << quiet.dump();

  // Alice unloads: the room has no track any more.
  ASSERT_EQ(alice.command("pgm.control", {{"unload", true}}).value("ok", false), true);
  const auto gone = bob.wait_status([](const nlohmann::json& s) { return s["room_pgm"].is_null(); });
  EXPECT_TRUE(gone["room_pgm"].is_null()) << gone.dump();
  std::filesystem::remove(track);
}

// As the page does it: a player opens a room, plays a file there, pauses it, leaves and closes
// the room, opens a private one, and another player joins; the track came along, and when its
// owner plays it, it moves on for both from where it was paused.
TEST(PgmEndToEnd, ATrackPausedInAClosedRoomPlaysOnInTheOwnersNextRoom) {
  using nlohmann::json;
  testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const auto track = std::filesystem::temp_directory_path() / ("vt-pgm-carry-" + std::to_string(::getpid()) + ".wav");
  e2e::write_tone(track, 1500, 50);
  e2e::Player owner, member;
  // `o`'s `key`, or null (the snapshot leaves absent values out).
  const auto at = [](const json& o, const char* key) { return o.is_object() && o.contains(key) ? o[key] : json(); };
  for (auto [p, account] : {std::pair{&owner, "carrier"}, std::pair{&member, "joiner"}}) {
    p->account = account;
    ASSERT_NO_FATAL_FAILURE(p->start_client(p->dir.path, standins.url, account, {"--quiet"}));
    ASSERT_TRUE(at(p->state_until([&](const json& s) { return at(s, "account").is_object(); }), "account").is_object());
  }
  const auto own = [&](const json& s) { return at(s, "pgm"); };
  const auto num = [](const json& v) { return v.is_number() ? v.get<double>() : 0.0; };
  const auto enter = [](e2e::Player& p, const char* cmd, const json& args) {
    const json r = p.ask(cmd, args);
    ASSERT_EQ(e2e::ClientDriver::error_text(r), "ok") << r.dump();
    ASSERT_EQ(e2e::ClientDriver::error_text(p.ask("presence.set", {{"in_room", true}, {"joined", true}})), "ok");
  };

  ASSERT_NO_FATAL_FAILURE(enter(owner, "room.open", {{"capacity", 4}, {"minutes", 60}, {"public", true}}));
  const auto members = [&](const json& s) {
    const json m = at(at(s, "room_state"), "members");
    return m.is_array() ? m.size() : 0;
  };
  const json first = owner.state_until([&](const json& s) { return at(s, "room_id").is_number() && members(s) == 1; });
  ASSERT_TRUE(first["room_id"].is_number()) << first.dump();
  ASSERT_EQ(e2e::ClientDriver::error_text(owner.ask("pgm.load_file", {{"source", "file"}, {"path", track.string()}, {"name", "帶過來"}})), "ok");
  ASSERT_TRUE(owner.state_until([&](const json& s) { return at(own(s), "pending").is_object(); }).contains("pgm"));
  ASSERT_EQ(e2e::ClientDriver::error_text(owner.ask("pgm.control", {{"take", true}})), "ok");
  const json played = owner.state_until([&](const json& s) { return num(at(own(s), "position_s")) >= 1.0; });
  ASSERT_GE(num(at(own(played), "position_s")), 1.0) << played.dump();
  ASSERT_EQ(e2e::ClientDriver::error_text(owner.ask("pgm.control", {{"play", false}})), "ok");
  ASSERT_EQ(e2e::ClientDriver::error_text(owner.ask("room.leave")), "ok");
  const std::string room = "/v1/rooms/" + std::to_string(first["room_id"].get<std::int64_t>());
  ASSERT_EQ(e2e::ClientDriver::error_text(owner.ask("api.call", {{"method", "DELETE"}, {"path", room}})), "ok");
  const json hall = owner.state_until([&](const json& s) { return !at(s, "room_id").is_number() && at(own(s), "playing") == false; });
  ASSERT_FALSE(at(hall, "room_id").is_number()) << hall.dump();
  const double paused_at = num(at(own(hall), "position_s"));
  ASSERT_GE(paused_at, 1.0) << hall.dump();

  ASSERT_NO_FATAL_FAILURE(enter(owner, "room.open", {{"capacity", 4}, {"minutes", 60}, {"public", false}}));
  const json second = owner.state_until([&](const json& s) { return at(s, "room").is_string() && at(s, "room") != first["room"]; });
  ASSERT_NE(at(second, "room"), first["room"]) << second.dump();
  ASSERT_NO_FATAL_FAILURE(enter(member, "room.join", {{"code", second["room"]}}));
  const auto both = [&](const json& s) { return members(s) == 2; };
  for (e2e::Player* p : {&owner, &member}) ASSERT_TRUE(both(p->state_until(both))) << p->account;
  const json carried = owner.state();
  EXPECT_EQ(at(own(carried), "music"), "帶過來") << carried.dump();
  EXPECT_EQ(at(own(carried), "playing"), false) << carried.dump();
  ASSERT_EQ(e2e::ClientDriver::error_text(owner.ask("pgm.control", {{"play", true}})), "ok");

  // The owner's track moves on from where it was paused, and the room's with it.
  const auto moved_on = [&](const json& p) {
    return at(p, "playing") == true && num(at(p, "position_s")) >= paused_at + 2;
  };
  const json going = owner.state_until([&](const json& s) { return moved_on(own(s)); });
  EXPECT_TRUE(moved_on(own(going))) << going.dump();
  const json seen = member.state_until([&](const json& s) { return moved_on(at(at(s, "room_state"), "pgm")); });
  EXPECT_TRUE(moved_on(at(at(seen, "room_state"), "pgm"))) << seen.dump();
  for (e2e::Player* p : {&owner, &member}) (void)p->client.stop(10s);
  std::filesystem::remove(track);
}

}  // namespace
}  // namespace vt::session
