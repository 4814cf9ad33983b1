// The live push as the session drives it against the relay, API and storage stand-ins: started
// when the relay's room snapshot names the stream and gives this client a mix position, its
// segments stored and reported as "segment_done", the relay's live mix taken in, and stopped
// when the snapshot no longer names the stream.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <set>

#include "engine/api/api_seat.h"
#include "engine/commands/media_commands.h"
#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui_sources.h"
#include "testing/thread_names.h"

namespace vt::session::testing {
namespace {

class LivePush : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    core->live_push.log = log_sink();
    core->listener.log = core->live_push.log;
    start_standins();
    ASSERT_FALSE(HasFatalFailure());
    storage = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "storage_standin.py"));
    ASSERT_TRUE(storage.ok()) << storage.error();
    const std::string url = child_process::string_field(storage.ready_line(), "url").value_or("");
    ASSERT_NE(standins.api_do(nlohmann::json{{"cmd", "set"}, {"upload_url", url + "/bucket"}}.dump()).find("\"ok\":true"),
              std::string::npos);
    ASSERT_NE(standins.api_do(nlohmann::json{{"cmd", "set_room"}, {"code", "ABC234"}, {"live", {{"stream_id", "X"}, {"epoch", 5}}}}.dump())
                  .find("\"ok\":true"),
              std::string::npos);
  }
  void TearDown() override {
    push::set_live(core->live_push, std::nullopt);
    listen::start_listen(core->listener, 0, std::nullopt, false);
    EXPECT_TRUE(thread_names::gone({"push", "push-upload", "listen"}));  // they write into this fixture
    SessionTest::TearDown();
  }

  nlohmann::json uploads() {
    return nlohmann::json::parse(storage.request(R"({"cmd":"uploads"})", 10s).value_or("{}"), nullptr, false)["uploads"];
  }
  bool stored(const std::string& name) {
    for (const auto& u : uploads())
      if (u.value("filename", "") == name && u.value("status", 0) == 204) return true;
    return false;
  }

  // In the room with the relay's periodic state off (only its welcomes and its changes make the
  // room's state here), the room live and this client given a mix position: the push running
  // on stream "X". The relay's member id, none when that failed.
  std::optional<long long> pushing_on_welcomes_alone() {
    const auto relay = [&](const std::string& cmd) { return standins.relay_do(cmd).find("\"ok\":true") != std::string::npos; };
    if (!relay(R"({"cmd":"set","state_every_ms":0})")) return std::nullopt;
    join();
    {
      std::lock_guard hold(link()->room_id_lock);  // as a join with the room's ticket sets it
      link()->room_id = room_id;
    }
    until_room_view();
    const auto member = member_id();
    if (HasFatalFailure() || !member ||
        !relay(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","audience":0}})") ||
        !relay(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"mix":{{"epoch":5,"seq":2}}}})", *member)))
      return std::nullopt;
    if (!until([&] { return push::running_stream(core->live_push) == "X"; })) return std::nullopt;
    return member;
  }

  child_process::Child storage;
};

TEST_F(LivePush, TheSnapshotStartsThePushAndStoredSegmentsAreReported) {
  join();
  {
    std::lock_guard hold(link()->room_id_lock);  // as a join with the room's ticket sets it
    link()->room_id = room_id;
  }
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  const auto member = member_id();
  ASSERT_TRUE(member);
  // A live record alone starts nothing: the relay must also give this client a mix position.
  ASSERT_NE(standins.relay_do(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","audience":0}})").find("\"ok\":true"), std::string::npos);
  for (int i = 0; i < 50; ++i) step();
  EXPECT_FALSE(push::running_stream(core->live_push));
  ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"mix":{{"epoch":5,"seq":2}}}})", *member))
                .find("\"ok\":true"),
            std::string::npos);
  ASSERT_TRUE(until([&] { return push::running_stream(core->live_push) == "X"; })) << all_lines();
  EXPECT_TRUE(logged("開始推流 X(紀元 5、從第 2 段)"));
  // The output callback feeds the push; the first media segment is stored and reported.
  ASSERT_TRUE(until([&] { return stored("s/5-2.m4s"); }, 40s)) << all_lines() << uploads().dump();
  EXPECT_TRUE(stored("s/5-init.mp4"));
  const std::string done = standins.relay_do(
      fmt::format(R"({{"cmd":"wait","member":{},"type":"segment_done","timeout_ms":100}})", *member));
  bool reported = done.find("\"ok\":true") != std::string::npos;
  for (int i = 0; i < 200 && !reported; ++i) {
    step();
    reported = standins.relay_do(fmt::format(R"({{"cmd":"received","member":{},"type":"segment_done"}})", *member))
                   .find(R"("epoch":5,"seq":2)") != std::string::npos;
  }
  EXPECT_TRUE(reported) << all_lines();

  // The relay's live mix reaches the push and the snapshot.
  ASSERT_NE(standins.relay_do(R"({"cmd":"push","room":"ABC234","what":"live_mix"})").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(until([&] { return push::live_mix_view(core->live_push).has_value(); })) << all_lines();
  EXPECT_TRUE(ui::sources::live_mix(*core));

  // Without the mix position the push stops.
  ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"mix":null}})", *member))
                .find("\"ok\":true"),
            std::string::npos);
  ASSERT_TRUE(until([&] { return !push::running_stream(core->live_push); })) << all_lines();
  EXPECT_TRUE(logged("停止推流 X(紀元 5)"));
}


// Who listens to the broadcast, turn by turn: the audience seat while the room is live and not
// paused (a pause keeps the position), the sound engineer only with the published stream chosen.
TEST_F(LivePush, TheListenerFollowsTheSeatTheLiveRecordAndTheEar) {
  const auto listening = [&]() -> std::optional<std::string> {
    std::lock_guard hold(core->listener.task_lock);
    if (!core->listener.task) return std::nullopt;
    return core->listener.task->stream;
  };
  join();
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  const auto member = member_id();
  ASSERT_TRUE(member);
  const auto relay = [&](const std::string& cmd) { ASSERT_NE(standins.relay_do(cmd).find("\"ok\":true"), std::string::npos) << cmd; };
  relay(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","audience":0}})");
  for (int i = 0; i < 20; ++i) step();
  EXPECT_FALSE(listening());  // a player does not listen
  relay(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"seat":"audience"}})", *member));
  ASSERT_TRUE(until([&] { return listening() == "X"; })) << all_lines();
  const std::uint64_t generation = link()->link_id;
  EXPECT_EQ(core->listener.task->generation, generation);
  core->listener.task->last_seq->store(41);  // as if it had played up to 41
  relay(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","paused":true,"audience":0}})");
  ASSERT_TRUE(until([&] { return !listening(); })) << all_lines();
  {
    std::lock_guard hold(core->listener.guard);
    ASSERT_TRUE(core->listener.resume);
    EXPECT_EQ(core->listener.resume->seq, 41);
  }
  // The sound engineer: only live and cdn together start it, and a pause clears cdn for good.
  relay(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"seat":"foh"}})", *member));
  relay(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","audience":0}})");
  for (int i = 0; i < 20; ++i) step();
  EXPECT_FALSE(listening());
  EXPECT_FALSE(core->taps.listener_running.load());
  ear::set_switches(core->taps, true, false, true);
  ASSERT_TRUE(until([&] { return listening() == "X"; })) << all_lines();
  EXPECT_TRUE(core->taps.listener_running.load());
  relay(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","paused":true,"audience":0}})");
  ASSERT_TRUE(until([&] { return !listening(); })) << all_lines();
  EXPECT_FALSE(core->taps.ear_cdn.load());
  EXPECT_TRUE(core->taps.ear_live.load());
  EXPECT_FALSE(core->taps.listener_running.load());
  relay(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","audience":0}})");
  for (int i = 0; i < 20; ++i) step();
  EXPECT_FALSE(listening());  // un-pausing does not bring the cdn feed back
  // The relay's live mix reaches the ear too.
  relay(R"({"cmd":"push","room":"ABC234","what":"live_mix"})");
  ASSERT_TRUE(until([&] {
    std::lock_guard hold(core->ear.last_lock);
    return core->ear.last_live_mix.has_value();
  })) << all_lines();
}


// A re-registration (a rekey, then a link the relay forgot) brings the relay's welcome again,
// right behind its acceptance: the room's state is back within a turn of "報到成功", nothing is
// refused, and the live push and the audience member's listener run on through it.
TEST_F(LivePush, ReRegistrationsTakeTheWelcomeWhileThePushAndTheListenerRun) {
  const auto listening = [&]() -> std::optional<std::string> {
    std::lock_guard hold(core->listener.task_lock);
    if (!core->listener.task) return std::nullopt;
    return core->listener.task->stream;
  };
  const auto has_snapshot = [&] {
    std::lock_guard hold(link()->snapshot_lock);
    return link()->last_snapshot.has_value();
  };
  const auto accepted = [&] {
    std::lock_guard hold(lines_lock);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("報到成功"); });
  };
  const auto relay = [&](const std::string& cmd) { ASSERT_NE(standins.relay_do(cmd).find("\"ok\":true"), std::string::npos) << cmd; };
  // An audience seat, as the entry ticket and every later seat ticket say.
  ASSERT_TRUE(api::request_seat_change(*core->host_part.api_handle, room_id,
                                       api_gen::SeatChangeRequest{std::nullopt, control::SeatKind::audience}));
  const auto member = pushing_on_welcomes_alone();
  ASSERT_TRUE(member);
  ASSERT_TRUE(until([&] { return listening() == "X"; })) << all_lines();

  for (const bool rekey : {true, false}) {
    SCOPED_TRACE(rekey ? "rekey" : "forgotten link");
    const auto before = relay_key_id();
    const auto welcomed = accepted();
    if (rekey) {
      link::set_send_counter_for_testing(link()->crypto, kRekeyAt);
      tick_registration(engine_core::state_parts(*core), Clock::now());
    } else {
      relay(fmt::format(R"({{"cmd":"forget","member":{}}})", *member));
      ASSERT_TRUE(until([&] { return logged("伺服器不認得這條連線了(重開過?),重新報到"); })) << all_lines();
    }
    ASSERT_FALSE(registered());
    // The control loop alone registers again; the output callback then finds the acceptance
    // and the welcome together.
    const auto again = [&] {
      const auto now = relay_key_id();
      return now && now != before;
    };
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (!again() && std::chrono::steady_clock::now() < end) turn_only();
    ASSERT_TRUE(again()) << all_lines();
    step();
    ASSERT_EQ(accepted(), welcomed + 1) << all_lines();
    if (!has_snapshot()) step();
    EXPECT_TRUE(has_snapshot()) << all_lines();
    EXPECT_EQ(stats->discarded.load(), 0u);
    ASSERT_TRUE(until([&] { return listening() == "X"; })) << all_lines();
    EXPECT_EQ(push::running_stream(core->live_push), "X");
  }
  EXPECT_FALSE(logged("停止推流")) << all_lines();
}

// The segment reports go with the alignment figure: without a room view there is neither.
TEST_F(LivePush, NoSegmentIsReportedWithoutARoomView) {
  const auto member = pushing_on_welcomes_alone();  // nothing brings the view back once it is gone
  ASSERT_TRUE(member);
  {
    std::lock_guard hold(core->live_push.running_lock);  // as if the uploader had stored it
    std::lock_guard cell(core->live_push.running->last_uploaded->lock);
    core->live_push.running->last_uploaded->segment = control::Segment{5, 9};
  }
  const auto reports = [&](long long since) {
    const auto r = nlohmann::json::parse(standins.relay_do(fmt::format(
        R"({{"cmd":"received","member":{},"type":"segment_done","since":{}}})", *member, since)), nullptr, false);
    return r["messages"].size();
  };
  ASSERT_TRUE(until([&] { return reports(0) > 0; })) << all_lines();  // with the view it is reported
  {
    std::lock_guard hold(link()->view_lock);
    link()->room_view.reset();
  }
  const long long since = nlohmann::json::parse(standins.relay_do(R"({"cmd":"received"})"), nullptr, false).value("next", 0LL);
  // Each report is repeated after a second; two and a half seconds of turns would carry two.
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < end) step();
  {
    std::lock_guard hold(link()->view_lock);
    ASSERT_FALSE(link()->room_view.has_value());
  }
  EXPECT_EQ(push::running_stream(core->live_push), "X");
  EXPECT_EQ(reports(since), 0u);
}

// "live.mix" through the room link: the clamped change reaches the relay (a large one in
// several datagrams), the relay's answer confirms it and reaches the ear.
TEST_F(LivePush, ALiveMixChangeReachesTheRelayClampedAndComesBackToTheEar) {
  join();
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  const auto member = member_id();
  ASSERT_TRUE(member);
  ASSERT_TRUE(commands::live_mix(core->link_cell, core->live_push, core->taps, core->ear, *json::parse(R"({"master_db":-80,"faders":[{"id":3,"db":30,"pan":-3}],"reverb":150})")));
  const auto got = nlohmann::json::parse(standins.relay_do(
      fmt::format(R"({{"cmd":"wait","member":{},"type":"set_live_mix","timeout_ms":5000}})", *member)), nullptr, false);
  ASSERT_TRUE(got.value("ok", false)) << got.dump();
  const auto& m = got["message"]["message"];
  EXPECT_EQ(m["master_db"], -60) << m.dump();
  EXPECT_EQ(m["reverb"], 100) << m.dump();
  EXPECT_EQ(m["faders"][0]["db"], 24) << m.dump();
  EXPECT_EQ(m["faders"][0]["pan"], -1) << m.dump();
  // The ear took the change at once; the relay's live mix then confirms the pending change.
  EXPECT_EQ(core->taps.ear.mixer.state.reverb, 100);
  ASSERT_TRUE(until([&] {
    std::lock_guard hold(core->ear.last_lock);
    return core->ear.last_live_mix && core->ear.last_live_mix->reverb == 100;
  })) << all_lines();
  {
    std::lock_guard hold(core->live_push.pending_lock);
    EXPECT_FALSE(core->live_push.pending);
  }
  // Twenty faders of long values: more than one datagram could carry; every fader arrives.
  nlohmann::json faders = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) faders.push_back({{"id", 65535 - i}, {"db", -59.999996}, {"pan", -0.99999994}, {"mute", false}});
  const std::string since = standins.relay_do(R"({"cmd":"received"})");
  const auto next = nlohmann::json::parse(since, nullptr, false).value("next", 0);
  ASSERT_TRUE(commands::live_mix(core->link_cell, core->live_push, core->taps, core->ear, *json::parse(nlohmann::json{{"master_db", -59.999996}, {"faders", faders}, {"reverb", 100}}.dump())));
  std::set<int> ids;
  int messages = 0;
  ASSERT_TRUE(until([&] {
    ids.clear();
    messages = 0;
    const auto r = nlohmann::json::parse(standins.relay_do(fmt::format(
        R"({{"cmd":"received","member":{},"type":"set_live_mix","since":{}}})", *member, next)), nullptr, false);
    for (const auto& e : r["messages"]) {
      ++messages;
      for (const auto& f : e["message"]["faders"]) ids.insert(f["id"].get<int>());
    }
    return ids.size() == 20;
  })) << ids.size();
  EXPECT_GE(messages, 2);
}

}  // namespace
}  // namespace vt::session::testing
