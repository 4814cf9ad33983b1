// The child links run by the control loop against the relay stand-in: the metronome's while
// the room's metronome is ours and on, the backing track's while a shared track may be sent,
// their re-registration, and the metronome socket's failure line.
#include <fmt/format.h>

#include <algorithm>

#include "engine/host/event_thread.h"
#include "engine/util/events.h"
#include "engine/track/pgm.h"
#include "engine/session/pgm_control.h"
#include "engine/session/session_test_fixture.h"
#include "platform/random.h"
#include "testing/eventually.h"

namespace vt::session::testing {
namespace {

class ChildLinks : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_standins();
    join();
    until_room_view();
    ASSERT_FALSE(HasFatalFailure());
    member = member_id().value_or(0);
  }
  void TearDown() override {
    pgm::child_socket_opener() = pgm::open_child_sockets;
    SessionTest::TearDown();
  }

  // The key id the relay holds for our child link `index`, none while it has none.
  std::optional<long long> relay_child(int index) {
    const std::string status = standins.relay_do(R"({"cmd":"status"})");
    const auto at = status.find(fmt::format("\"{}\":{{\"key_id\":", index));
    if (at == std::string::npos) return std::nullopt;
    return child_process::int_field(std::string_view(status).substr(at), "key_id");
  }

  void room_metronome(bool on) {
    const std::string r = standins.relay_do(
        fmt::format(R"({{"cmd":"set_room","metronome":{{"on":{},"of":{}}}}})", on ? "true" : "false", member));
    ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  }

  bool child_keyed(ChildLink* child) { return child && link::send_key_id(child->crypto).has_value(); }
  ChildLink* metronome() { return core->metronome.metronome_link.load().get(); }  // the control loop runs here too

  long long member = 0;
};

TEST_F(ChildLinks, MetronomeChildRegistersWhileOnAndWindsDownWhenOff) {
  // Off: no socket, nothing registered.
  for (int i = 0; i < 20; ++i) step();
  EXPECT_FALSE(metronome());
  {
    std::lock_guard hold(core->pgm.metronome_socket_lock);
    EXPECT_FALSE(core->pgm.metronome_socket);
  }
  EXPECT_FALSE(relay_child(3));
  // The room's metronome, ours and on: the child registers and keeps itself alive.
  room_metronome(true);
  ASSERT_TRUE(until([&] { return child_keyed(metronome()); })) << all_lines();
  const auto key_id = relay_child(3);
  ASSERT_TRUE(key_id);
  EXPECT_EQ(link::send_key_id(metronome()->crypto), *key_id);
  EXPECT_EQ(metronome()->index, packet::ChildIndex::metronome);
  const std::string ping = standins.relay_do(fmt::format(
      R"({{"cmd":"wait","member":{},"index":3,"type":"ping","direction":"received","timeout_ms":3000}})", member));
  EXPECT_NE(ping.find("\"metronome\":true"), std::string::npos) << ping;
  // Off again: the key goes, the socket stays for the next time.
  room_metronome(false);
  ASSERT_TRUE(until([&] { return !child_keyed(metronome()); })) << all_lines();
  EXPECT_FALSE(pgm::child_busy(*metronome()));
  std::lock_guard hold(core->pgm.metronome_socket_lock);
  EXPECT_TRUE(core->pgm.metronome_socket);
}

TEST_F(ChildLinks, AForgottenChildRegistersAgainUnderANewKeyId) {
  room_metronome(true);
  ASSERT_TRUE(until([&] { return child_keyed(metronome()); })) << all_lines();
  const auto first = relay_child(3);
  ASSERT_TRUE(first);
  const std::string r = standins.relay_do(fmt::format(R"({{"cmd":"forget","member":{},"index":3}})", member));
  ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  // The next keep-alive meets an unknown-link notice; two quiet seconds later the child
  // registers again.
  ASSERT_TRUE(until([&] {
    const auto id = link::send_key_id(metronome()->crypto);
    return id && *id != *first;
  }, 10s)) << all_lines();
  EXPECT_EQ(relay_child(3), link::send_key_id(metronome()->crypto));
}

TEST_F(ChildLinks, ChallengedChildRegistersAgainUnderTheNewRoomKeyAfterALinkSwitch) {
  ASSERT_NE(standins.relay_do(R"({"cmd":"challenge","on":true})").find("\"ok\":true"), std::string::npos);
  room_metronome(true);
  ASSERT_TRUE(until([&] { return child_keyed(metronome()); })) << all_lines();
  const auto parent_before = link::send_key_id(link()->crypto);
  ASSERT_TRUE(open_link(*core, SwitchRequest{std::nullopt, std::nullopt, "tester", standins.relay_address, room_code, false}));
  EXPECT_FALSE(child_keyed(metronome()));  // dropped with the switch
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  const auto parent_after = link::send_key_id(link()->crypto);
  ASSERT_NE(parent_after, parent_before);
  room_metronome(true);  // the switch put the local metronome back to off
  ASSERT_TRUE(until([&] { return child_keyed(metronome()); })) << all_lines();
  std::lock_guard hold(metronome()->registration_lock);
  EXPECT_EQ(metronome()->registered_under, parent_after);
}

TEST_F(ChildLinks, BackingTrackChildIsRegisteredOnlyWhileATrackIsShared) {
  pgm::PgmState& p = core->pgm;
  auto sockets = pgm::open_child_sockets(link()->relay);
  ASSERT_TRUE(sockets) << sockets.error();
  auto child = std::make_unique<ChildLink>();
  child->socket = std::move(sockets->audio);
  ChildLink* c = child.get();
  p.child.store(std::move(child));
  {
    std::lock_guard hold(p.socket_lock);
    p.send_socket = std::move(sockets->session);
  }
  for (int i = 0; i < 20; ++i) step();
  EXPECT_FALSE(pgm::child_busy(*c));  // no track: idle
  p.length = 48000;
  ASSERT_TRUE(until([&] { return child_keyed(c); })) << all_lines();
  EXPECT_EQ(relay_child(1), link::send_key_id(c->crypto));
  const std::string ping = standins.relay_do(fmt::format(
      R"({{"cmd":"wait","member":{},"index":1,"type":"ping","direction":"received","timeout_ms":3000}})", member));
  EXPECT_NE(ping.find(fmt::format("\"of\":{}", member)), std::string::npos) << ping;
  // An audience seat may not send the track.
  link()->seat = 1;
  media_duties(*core);  // the roster puts the seat back; this one pass sees the audience seat
  link()->seat = 0;
  EXPECT_FALSE(child_keyed(c));
  ASSERT_TRUE(until([&] { return child_keyed(c); })) << all_lines();
  p.length = 0;  // unloaded
  ASSERT_TRUE(until([&] { return !child_keyed(c); })) << all_lines();
  EXPECT_FALSE(pgm::child_busy(*c));
}

TEST_F(ChildLinks, ATakenTrackRegistersItsChildAndAnUnloadDropsIt) {
  {
    std::lock_guard hold(core->pgm.loads->lock);
    core->pgm.loads->pending = pgm::Track{.samples = std::vector<std::int16_t>(96000), .channels = 2, .name = "歌"};
  }
  ASSERT_TRUE(pgm_control::take_or_play(engine_core::state_parts(*core), true));
  ASSERT_TRUE(until([&] { return child_keyed(core->pgm.child.load().get()); })) << all_lines();
  EXPECT_EQ(relay_child(1), link::send_key_id(core->pgm.child.load()->crypto));
  // The announcements report the track to the relay.
  std::string updates;
  EXPECT_TRUE(until([&] {
    updates = standins.relay_do(fmt::format(R"({{"cmd":"received","member":{},"type":"pgm_update"}})", member));
    return updates.find("\"music\":\"歌\"") != std::string::npos;
  })) << updates;
  EXPECT_NE(updates.find("\"length_s\":1.0"), std::string::npos) << updates;
  ASSERT_TRUE(pgm_control::install_track(core->pgm, core->link_cell, std::nullopt));
  ASSERT_TRUE(until([&] { return !child_keyed(core->pgm.child.load().get()); })) << all_lines();
}

TEST_F(ChildLinks, ARelayedSeekIsAppliedAndAnsweredAndATakeOverStopsPlay) {
  {
    std::lock_guard hold(core->pgm.loads->lock);
    core->pgm.loads->pending = pgm::Track{.samples = std::vector<std::int16_t>(2 * 480000), .channels = 2, .name = "歌"};
  }
  ASSERT_TRUE(pgm_control::take_or_play(engine_core::state_parts(*core), true));
  const std::uint32_t song = core->pgm.song_id.load();
  const auto send = [&](const std::string& control) {
    const std::string r = standins.relay_do(fmt::format(R"({{"cmd":"send","member":{},"control":{}}})", member, control));
    ASSERT_NE(r.find("\"ok\":true"), std::string::npos) << r;
  };
  // A forwarded seek to 5 s with a pause: applied, and acknowledged in an update at once.
  send(fmt::format(R"({{"type":"pgm_sync","v":1000,"pgm":{{"owner":{},"song_id":{},"music":"歌","source":"file",)"
                   R"("playing":true,"position_s":0.0,"length_s":10.0}},"seek":{{"song_id":{},"request":3,"seconds":5.0,)"
                   R"("playing":false}},"ack":null}})",
                   member, song, song));
  ASSERT_TRUE(until([&] { return core->pgm.position.load() == 240000; })) << all_lines();
  EXPECT_EQ(core->pgm.playing.load(), 0);
  std::string updates;
  EXPECT_TRUE(until([&] {
    updates = standins.relay_do(fmt::format(R"({{"cmd":"received","member":{},"type":"pgm_update"}})", member));
    return updates.find("\"seek_ack\":3") != std::string::npos;
  })) << updates;
  // Another member took the room's track: play stops and the page is told by whom.
  core->pgm.playing = 1;
  send(fmt::format(R"({{"type":"pgm_taken","by":{}}})", member + 50));
  ASSERT_TRUE(until([&] { return core->pgm.playing.load() == 0; })) << all_lines();
  EXPECT_TRUE(logged("伴奏被別人換掉了,停下來")) << all_lines();
  std::lock_guard hold(link()->pgm_lock);
  EXPECT_EQ(link()->pgm_taken_by, "團員");
}

TEST_F(ChildLinks, AMetronomeSocketThatCannotOpenIsLoggedOnceEveryTenSeconds) {
  int attempts = 0;
  pgm::child_socket_opener() = [&](const std::optional<udp::Address>&) -> std::expected<pgm::ChildSockets, std::string> {
    ++attempts;
    return std::unexpected(std::string("Too many open files"));
  };
  core->metronome.metronome_word = core->metronome.metronome_word.load() | 1;
  const Instant t0 = Clock::now();
  const auto failures = [&] {
    std::lock_guard hold(lines_lock);
    return std::count(lines.begin(), lines.end(), "節拍器子連線開不了 socket:Too many open files");
  };
  struct Step {
    std::chrono::milliseconds at;
    long logged;
  };
  for (const Step& s : {Step{0ms, 1}, Step{50ms, 1}, Step{9999ms, 1}, Step{10000ms, 2}, Step{15000ms, 2}, Step{20000ms, 3}}) {
    child_link_duties(*core, *link(), std::nullopt, t0 + s.at);
    EXPECT_EQ(failures(), s.logged) << s.at.count();
  }
  EXPECT_EQ(attempts, 6);  // tried again on every turn
  EXPECT_FALSE(metronome());
  // Once a socket opens, the child link runs on it.
  pgm::child_socket_opener() = pgm::open_child_sockets;
  child_link_duties(*core, *link(), std::nullopt, t0 + 20050ms);
  ASSERT_TRUE(metronome());
  EXPECT_TRUE(pgm::child_busy(*metronome()));  // its hello is out
}

TEST_F(SessionTest, TheMetronomeSocketFollowsTheRelaysAddressFamily) {
  auto v6 = udp::Socket::bind(*udp::Address::parse("::1", 0));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  const Instant now = Clock::now();
  core->metronome.metronome_word = core->metronome.metronome_word.load() | 1;
  child_link_duties(*core, *link(), std::nullopt, now);
  EXPECT_FALSE(core->metronome.metronome_link.load());  // no relay yet: nothing to register with
  const auto family = [&] {
    std::lock_guard hold(core->pgm.metronome_socket_lock);
    return core->pgm.metronome_socket->local_address()->is_ipv6();
  };
  ASSERT_TRUE(switch_room(*core, room_code, *udp::Address::parse("127.0.0.1", 9), "tester", std::nullopt, false));
  core->metronome.metronome_word = core->metronome.metronome_word.load() | 1;
  child_link_duties(*core, *link(), std::nullopt, now);
  ChildLink* first = core->metronome.metronome_link.load().get();
  ASSERT_TRUE(first);
  EXPECT_FALSE(family());
  child_link_duties(*core, *link(), std::nullopt, now);
  EXPECT_EQ(core->metronome.metronome_link.load().get(), first);  // kept while the family fits
  ASSERT_TRUE(switch_room(*core, room_code, *v6->local_address(), "tester", std::nullopt, false));
  core->metronome.metronome_word = core->metronome.metronome_word.load() | 1;
  child_link_duties(*core, *link(), std::nullopt, now);
  EXPECT_TRUE(family());
  EXPECT_EQ(core->metronome.metronome_link.load()->index, packet::ChildIndex::metronome);
}

// A track shared in a room on an IPv4 relay, then the move to a room on an IPv6 relay: the
// track's child link registers with each relay in turn.
TEST_F(SessionTest, TheBackingTrackSocketFollowsTheRelaysAddressFamily) {
  auto v6 = udp::Socket::bind(*udp::Address::parse("::1", 0));
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  auto v4 = udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  ASSERT_TRUE(v4);
  const auto hello_reaches = [&](udp::Socket& relay) {
    std::array<std::uint8_t, 2048> buffer{};
    return ::vt::testing::eventually([&] {
      child_link_duties(*core, *link(), std::uint16_t(7), Clock::now());
      while (const auto d = relay.recv_from(buffer))
        if (d->length > 4 && buffer[3] == std::uint8_t(packet::DatagramType::child_registration)) return true;
      return false;
    });
  };
  const auto keyed_room_on = [&](const udp::Socket& relay, std::uint8_t key) {
    ASSERT_TRUE(switch_room(*core, room_code, *relay.local_address(), "tester", std::nullopt, false));
    ASSERT_TRUE(link::install_key(link()->crypto, key, crypto::Key(std::array<std::uint8_t, 32>{key}).view()));
  };
  keyed_room_on(*v4, 3);
  ASSERT_TRUE(pgm_control::install_track(core->pgm, core->link_cell,
                                 pgm::Track{.samples = std::vector<std::int16_t>(96000), .channels = 2, .name = "歌"}));
  EXPECT_TRUE(hello_reaches(*v4));
  keyed_room_on(*v6, 4);
  EXPECT_TRUE(hello_reaches(*v6));
  EXPECT_EQ(core->pgm.child.load()->index, packet::ChildIndex::backing_track);
}

std::uint32_t broken_source(std::span<std::uint8_t>) { return 0x80000005u; }

TEST_F(SessionTest, ARandomGeneratorFailureIsToldAsFatalOnce) {
  std::mutex texts_lock;
  std::vector<std::string> texts;
  ASSERT_TRUE(event_thread::subscribe(core, [&](std::string_view text) {
    std::lock_guard hold(texts_lock);
    texts.emplace_back(text);
  }));
  struct Unsubscribe {
    engine_core::EngineCore& core;
    ~Unsubscribe() { events::unsubscribe(core.event_hub); }  // before `texts` goes
  } unsubscribe{*core};
  ASSERT_TRUE(switch_room(*core, room_code, *udp::Address::parse("127.0.0.1", 9), "tester", std::nullopt, false));
  ASSERT_TRUE(link::install_key(link()->crypto, 5, crypto::Key{}.view()));  // a keyed room link
  core->metronome.metronome_word = core->metronome.metronome_word.load() | 1;
  random::set_sources_for_testing(broken_source, broken_source);
  for (int i = 0; i < 3; ++i) child_link_duties(*core, *link(), std::nullopt, Clock::now());
  random::set_sources_for_testing(nullptr, nullptr);
  // Events come in order: once this marker has come, any second report would have come too.
  events::emit_text(core->event_hub, "test_marker", "{}");
  const auto count = [&](auto&& matches) {
    std::lock_guard hold(texts_lock);
    return std::count_if(texts.begin(), texts.end(), matches);
  };
  ASSERT_TRUE(::vt::testing::eventually(
      [&] { return count([](const std::string& t) { return t.find("\"test_marker\"") != std::string::npos; }) > 0; }));
  EXPECT_EQ(count([](const std::string& t) {
              return t.find("\"fatal\"") != std::string::npos && t.find("讀不到系統亂數") != std::string::npos;
            }),
            1);
  {
    std::lock_guard hold(lines_lock);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "讀不到系統亂數"), 1);
  }
  EXPECT_FALSE(pgm::child_busy(*core->metronome.metronome_link.load()));
}

}  // namespace
}  // namespace vt::session::testing
