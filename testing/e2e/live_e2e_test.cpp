// Two engines and the stand-ins: one is a player whose engine pushes the room's broadcast into
// the development folder, the other an audience member whose listener follows the broadcast's
// playlist (through the API stand-in) and hears the player's tone from the stream alone, with
// no gap from its first sound on, across a new epoch too.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/session/session_test_fixture.h"
#include "testing/child_process.h"
#include "testing/e2e/peer_driver.h"
#include "testing/env_var.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;

using e2e::Peer;
using ::vt::testing::eventually;

TEST(LiveEndToEnd, TheAudienceHearsTheBroadcastThePlayerPushes) {
  ::vt::testing::TempDir folder{"live-e2e"};
  auto listen = child_process::Child::start(
      child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "listen_standin.py", {"--dir", folder.path.string()}));
  ASSERT_TRUE(listen.ok()) << listen.error();
  const std::string listen_url = child_process::string_field(listen.ready_line(), "url").value_or("");
  // Both engines read these at creation: the push writes into the folder, the listener reads
  // the segments from the listening stand-in.
  ::vt::testing::EnvVar live_dir("VANTRELO_LIVE_DIR", folder.path.c_str());
  ::vt::testing::EnvVar listen_base("VANTRELO_LISTEN_URL", listen_url.c_str());

  testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NE(standins.api_do(R"({"cmd":"add_room","code":"ABC234"})").find("\"id\""), std::string::npos);
  ASSERT_NE(standins.api_do(nlohmann::json{{"cmd", "set"}, {"live_playlist_url", listen_url}}.dump()).find("\"ok\":true"),
            std::string::npos);

  const auto tone = folder.path / "tone.wav";
  e2e::write_tone(tone, 700, 120);
  Peer alice, bob;
  alice.start("alice", standins.url, tone, "vt-live-e2e-");
  bob.start("bob", standins.url, std::nullopt, "vt-live-e2e-");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  for (Peer* p : {&alice, &bob}) ASSERT_EQ(p->ask("join ABC234").value("ok", false), true);
  nlohmann::json s;
  for (Peer* p : {&alice, &bob}) {
    s = p->wait_status([](const nlohmann::json& s) { return s.value("registered", false) && s["members"].size() == 2; });
    ASSERT_EQ(s["members"].size(), 2u) << s.dump();
  }
  const int alice_id = alice.ask("status").value("you", -1);
  const int bob_id = bob.ask("status").value("you", -1);
  ASSERT_GE(alice_id, 0);
  ASSERT_GE(bob_id, 0);

  // The room goes live: Alice gets the mix position, Bob sits in the audience and no longer
  // hears Alice in his room mix, only through the broadcast.
  const auto relay = [&](const nlohmann::json& cmd) {
    ASSERT_NE(standins.relay_do(cmd.dump()).find("\"ok\":true"), std::string::npos) << cmd.dump();
  };
  relay({{"cmd", "set_member"}, {"room", "ABC234"}, {"member", bob_id}, {"seat", "audience"}});
  ASSERT_EQ(bob.command("mixer.volume", {{"source", alice_id}, {"db", -60}}).value("ok", false), true);
  relay({{"cmd", "set_room"}, {"room", "ABC234"}, {"live", {{"stream", "E2E"}, {"audience", 1}}}});
  relay({{"cmd", "set_member"}, {"room", "ABC234"}, {"member", alice_id}, {"mix", {{"epoch", 1}, {"seq", 0}}}});

  s = bob.wait_status([](const nlohmann::json& s) { return s.value("listening", nlohmann::json()) == "E2E"; });
  ASSERT_EQ(s.value("listening", nlohmann::json()), "E2E") << s.dump();
  // Bob was seated before the broadcast began. The first segments reach the folder, the
  // playlist and Bob's ring; once his listener holds its lead he hears the tone.
  const auto hears = [](std::uint64_t frames) {
    return [frames](const nlohmann::json& s) {
      return s.value("listen_heard", std::uint64_t{0}) >= frames && s.value("rms", 0.0) > 0.1 &&
             std::abs(s.value("peak_hz", 0.0) - 700) < 12;
    };
  };
  s = bob.wait_status(hears(48000), 90s);
  ASSERT_TRUE(hears(48000)(s)) << s.dump();
  const std::uint64_t began = s.value("listen_heard", std::uint64_t{0});
  ASSERT_EQ(bob.ask("watch_gaps").value("ok", false), true);  // from here on all he hears is the broadcast
  EXPECT_TRUE(std::filesystem::exists(folder.path / "live/E2E/s/1-init.mp4"));
  // Alice, a player, does not listen.
  EXPECT_TRUE(alice.ask("status").value("listening", nlohmann::json()).is_null());
  // He goes on hearing it over three segment boundaries (4 s segments), then across a new
  // epoch (the push starts again from segment 0 at time 0, some 12 s ahead of what he hears)
  // and on: not one gap.
  s = bob.wait_status(hears(began + 12 * 48000), 60s);
  ASSERT_TRUE(hears(began + 12 * 48000)(s)) << s.dump();
  relay({{"cmd", "set_member"}, {"room", "ABC234"}, {"member", alice_id}, {"mix", {{"epoch", 2}, {"seq", 0}}}});
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder.path / "live/E2E/s/2-0.m4s"); }));
  const std::uint64_t at_epoch = bob.ask("status").value("listen_heard", std::uint64_t{0});
  s = bob.wait_status(hears(at_epoch + 16 * 48000), 60s);
  ASSERT_TRUE(hears(at_epoch + 16 * 48000)(s)) << s.dump();
  EXPECT_EQ(s.value("listen_drains", -1), 0) << s.dump();
  EXPECT_EQ(s.value("gaps", -1), 0) << s.dump();

  // The broadcast ends: Bob's listener stops.
  relay({{"cmd", "set_room"}, {"room", "ABC234"}, {"live", nullptr}});
  s = bob.wait_status([](const nlohmann::json& s) { return s.value("listening", nlohmann::json(1)).is_null(); });
  EXPECT_TRUE(s.value("listening", nlohmann::json(1)).is_null()) << s.dump();
}

}  // namespace
}  // namespace vt::session
