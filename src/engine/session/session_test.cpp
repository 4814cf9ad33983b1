// The room session's own rules: the room check through the API, link switching, the roster
// assembly, the member mix, room actions and chat lines.
#include "engine/session/session.h"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <tuple>

#include "engine/util/app.h"
#include "engine/session/roster.h"
#include "engine/session/session_events.h"
#include "engine/session/session_test_fixture.h"
#include "engine/account/signin.h"
#include "platform/process.h"
#include "testing/eventually.h"

namespace vt::session::testing {
namespace {

control::RosterMember member(std::uint16_t id, std::string name, std::optional<std::string> look = std::nullopt) {
  control::RosterMember m;
  m.id = id;
  m.name = std::move(name);
  m.look = std::move(look);
  return m;
}

// ---- room check ---------------------------------------------------------------------------

class RoomCheckTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_standins();
    join();
    until_room_view();
  }

  // Makes a lookup due now and runs turns until it has been judged.
  void check_now() {
    {
      // Released before the waits below, whose predicates take the same lock on this thread.
      std::lock_guard hold(link()->check_lock);
      link()->room_check.next = Clock::now();
    }
    // Two waits are needed. Waiting just for an empty lookup could pass at once, before a turn had
    // started one.
    ASSERT_TRUE(until([&] {
      std::lock_guard hold(link()->check_lock);
      return link()->room_check.lookup != nullptr;
    }));
    ASSERT_TRUE(until([&] {
      std::lock_guard hold(link()->check_lock);
      return link()->room_check.lookup == nullptr;
    }));
  }
};

TEST_F(RoomCheckTest, AnOpenRoomChangesNothing) {
  check_now();
  EXPECT_FALSE(room_ended(*link()));
  EXPECT_FALSE(logged("API Server 說房間已經結束了"));
  // The next check follows 10 s later.
  std::lock_guard hold(link()->check_lock);
  ASSERT_TRUE(link()->room_check.next);
  // Asking for more than 9 s leaves a second for the time spent since the lookup was judged.
  EXPECT_GT(*link()->room_check.next - Clock::now(), 9s);
}

TEST_F(RoomCheckTest, AClosedOrFailedRoomEndsItWithTheRightReason) {
  struct Case {
    const char* state;
    double closes_in_s;
    bool time_up;
  };
  // A closed room whose closing time passed 60 s ago ran out of time. With 600 s still to go, the
  // same state means the host ended it early, and a failed room is treated like that too.
  const Case cases[] = {{"closed", -60, true}, {"closed", 600, false}, {"failed", 600, false}};
  for (const Case& c : cases) {
    // The cases share one link, so both marks are cleared; one left by the case before would show
    // up in the next.
    link()->time_up = false;
    link()->closed_by_host = false;
    // The clock gives milliseconds, while closes_at is written in seconds.
    const double closes = double(process::unix_time_ms()) / 1000.0 + c.closes_in_s;
    ASSERT_NE(standins.api_do(fmt::format(R"({{"cmd":"set_room","id":{},"state":"{}","closes_at":{}}})", room_id, c.state, closes))
                  .find("\"ok\":true"),
              std::string::npos);
    check_now();
    EXPECT_TRUE(logged("API Server 說房間已經結束了")) << c.state;
    EXPECT_EQ(link()->time_up.load(), c.time_up) << c.state << " " << c.closes_in_s;
    EXPECT_EQ(link()->closed_by_host.load(), !c.time_up) << c.state << " " << c.closes_in_s;
    EXPECT_FALSE(registered());  // the room's end removes the keys
    // A room already ended schedules nothing more.
    std::lock_guard hold(link()->check_lock);
    EXPECT_FALSE(link()->room_check.next);
  }
}

TEST_F(RoomCheckTest, AnUnknownRoomIsEndedByTheHostAndOtherFailuresOnlyLogged) {
  ASSERT_TRUE(standins.api_do(R"({"cmd":"script","method":"GET","prefix":"/v1/rooms/","count":1,"status":503,"body":{"code":"busy","error":"busy","message":"忙"}})")
                  .find("\"ok\":true") != std::string::npos);
  check_now();
  EXPECT_TRUE(logged("查房失敗,等一下再查:503 ")) << all_lines();
  EXPECT_FALSE(room_ended(*link()));
  {
    std::lock_guard hold(link()->room_id_lock);
    link()->room_id = room_id + 1000;
  }
  check_now();
  EXPECT_TRUE(link()->closed_by_host.load()) << all_lines();
  EXPECT_TRUE(logged("房主提早關房了,房間已經關掉"));
}

// ---- link switching ---------------------------------------------------------------------------

TEST_F(SessionTest, ASwitchBuildsANewLinkAndRetiresTheOldOneWithTwoLeaves) {
  // A relay of our own: it sees the leave messages of the outgoing link.
  udp::Socket relay = *udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  // Binding to port 0 lets the system choose a free port, so the real address has to be read back
  // before the link can be pointed at it.
  const udp::Address at = *relay.local_address();
  ASSERT_TRUE(switch_room(*core, room_code, at, "tester", std::nullopt, false));
  const auto first = link();
  EXPECT_EQ(first->link_id, 1u);
  // No registration has given this link a key, so one is installed by hand; the leave messages
  // have to be sealed with it when the link is replaced.
  crypto::Key key(std::array<std::uint8_t, 32>{1, 2, 3});
  ASSERT_TRUE(link::install_key(first->crypto, 7, key.bytes));
  // Any value other than the default will do: the check after the switch must be able to see the
  // word being reset.
  core->metronome.metronome_word = 1;
  ASSERT_TRUE(switch_room(*core, room_code, at, "renamed", std::nullopt, false));
  const auto second = link();
  EXPECT_EQ(second->link_id, 2u);
  EXPECT_EQ(second->name, "renamed");
  EXPECT_EQ(core->metronome.metronome_word.load(), clicker::kDefaultWord);
  // The retired link has lost its send key, so nothing further can be sealed on it, even by code
  // that still holds a pointer to it.
  EXPECT_FALSE(link::send_key_id(first->crypto));
  std::array<std::uint8_t, 2048> buf{};
  int leaves = 0;
  ASSERT_TRUE(::vt::testing::eventually([&] {
    while (auto d = relay.recv_from(buf)) leaves += d->length > 10 ? 1 : 0;
    // The comparison is for exactly two, so a surplus leave read in the same round would fail the
    // test instead of slipping through.
    return leaves == 2;
  }));
  std::lock_guard hold(core->session.retired_lock);
  ASSERT_EQ(core->session.retired.size(), 2u);  // the first link (no room) and the one above
  EXPECT_EQ(core->session.retired.back().second, first);
}

TEST_F(SessionTest, AnIPv6RelayGetsASocketOfItsFamily) {
  auto relay = udp::Socket::bind(*udp::Address::parse("::1", 0));
  if (!relay) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(switch_room(*core, room_code, *relay->local_address(), "tester", std::nullopt, false));
  const auto local = link()->socket.local_address();
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->is_ipv6());
  // rfind limited to position 0 is a starts-with test. The port after the bracketed address is
  // chosen by the system and is not compared.
  EXPECT_EQ(local->text().rfind("[::1]:", 0), 0u) << local->text();
}

TEST_F(SessionTest, ALateTicketForAnEarlierLinkIsNeverStored) {
  core->host_part.api_handle = api_handle("http://127.0.0.1:9", "tester");
  const udp::Address relay = *udp::Address::parse("127.0.0.1", 9);
  ASSERT_TRUE(switch_room(*core, room_code, relay, "tester", std::nullopt, false));
  // The second switch below replaces the link with this id, so the ticket job runs for a link that
  // is no longer the current one.
  const std::uint64_t asked_for = link()->link_id;
  ASSERT_TRUE(switch_room(*core, room_code, relay, "tester", std::nullopt, false));
  TicketRequest late;
  late.api = core->host_part.api_handle;
  late.slot = core->session.ticket_slot;
  late.link_id = asked_for;
  // The previous calls are kept and put back right after the job, before any check, so a failing
  // check cannot leave the stub in place for other tests.
  const TicketCalls saved = ticket_calls();
  ticket_calls().entry = [](const api_thread::ApiHandle&, const packet::RoomCode&, bool) -> std::expected<api::EntryTicket, api::ApiError> {
    api::EntryTicket t;
    // 2^50 ms lies tens of thousands of years ahead, which rules out expiry as the reason the
    // ticket is not stored.
    t.expires_ms = 1ull << 50;
    return t;
  };
  ticket_job(late);
  ticket_calls() = saved;
  std::lock_guard hold(core->session.ticket_slot->lock);
  // The job did receive a ticket from the stub, so an empty slot shows that the mismatch of link
  // ids kept it out.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(core->session.ticket_slot->result));
}

TEST_F(SessionTest, RoomToLeaveOnlyWhilePresentAndNotEnded) {
  {
    std::lock_guard hold(link()->room_id_lock);
    link()->room_id = -5;  // ids are signed
  }
  // Having a room id is not enough: presence is still unset, so there is no room to leave.
  EXPECT_EQ(room_to_leave(*core), std::nullopt);
  core->host_part.room_presence = true;
  EXPECT_EQ(room_to_leave(*core), -5);
  // Being kicked ends the room, so there is nothing left to leave although the id and the presence
  // are unchanged.
  link()->kicked = true;
  EXPECT_EQ(room_to_leave(*core), std::nullopt);
}

// ---- roster assembly ---------------------------------------------------------------------------

TEST(RosterAssembly, PartsOfOneVersionAtATime) {
  struct Part {
    std::uint32_t v;
    std::uint8_t part, of;
    bool completes;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::vector<std::uint16_t> members;  // the complete list afterwards
  };
  // Two parts install in part order even when part 1 comes first. A part of version 8 discards the
  // unfinished version 7, whose late part then completes nothing. An installed version is not
  // installed twice, nor is an older one. After 0xFFFFFFFF, version 0 counts as newer, so versions
  // cannot be compared as plain numbers. A part number must be below its count, which refuses part
  // 2 of 2 and part 0 of 0.
  const Case cases[] = {
      {"two parts in any order", {{7, 1, 2, false}, {7, 0, 2, true}}, {70, 71}},
      {"newer abandons older", {{7, 0, 2, false}, {8, 0, 2, false}, {7, 1, 2, false}}, {}},
      {"repeat of installed rejected", {{8, 0, 1, true}, {8, 0, 1, false}, {7, 0, 1, false}}, {80}},
      {"wraps", {{0xFFFFFFFF, 0, 1, true}, {0, 0, 1, true}}, {0}},
      {"part beyond count", {{3, 2, 2, false}, {3, 0, 0, false}}, {}},
  };
  for (const Case& c : cases) {
    session::RosterAssembly a;
    for (const Part& p : c.parts) {
      // The id tells which version and part a member came from: version 7, part 1 gives 7 * 10 + 1
      // = 71. The expected lists can therefore show exactly what was installed.
      const std::uint16_t id = static_cast<std::uint16_t>((p.v % 100) * 10 + p.part);
      EXPECT_EQ(roster::add_part(a, p.v, p.part, p.of, {member(id, "m")}), p.completes) << c.name << " v" << p.v;
    }
    std::vector<std::uint16_t> ids;
    for (const auto& m : a.members) ids.push_back(m.id);
    EXPECT_EQ(ids, c.members) << c.name;
  }
}

TEST(RosterAssembly, LookCodesOnlyForValidLooks) {
  // Ids 2 to 4 yield no code, among them a look with a space inside and one of 121 characters. Id
  // 1 comes twice, and the later look is the one kept.
  const auto looks = roster::look_codes({member(1, "a", " i=bass "), member(2, "b", ""), member(3, "c", "i=g t"),
                                         member(4, "d", std::string(121, 'a')), member(1, "a", "i=drums")});
  ASSERT_EQ(looks.size(), 1u);
  EXPECT_EQ(looks.at(1), "i=drums");
}

// ---- member mix -----------------------------------------------------------------------------------

TEST(MemberMix, PackingClampsAndRounds) {
  struct Case {
    ChannelSetting in;
    ChannelSetting out;
  };
  const float nan = std::nanf("");
  // Levels are held to -60..24 dB and pan to -1..1. A level that is not a number becomes -60 and
  // such a pan becomes 0. The fourth case shows the rounding: -3.5 dB goes to -4, pan 0.456 goes
  // to 0.46, and a high cut of 250 stops at 100.
  const Case cases[] = {
      {{30, 0, 0, false, false}, {24, 0, 0, false, false}},
      {{-100, 0, 0, false, false}, {-60, 0, 0, false, false}},
      {{nan, nan, 0, false, false}, {-60, 0, 0, false, false}},
      {{-3.5f, 0.456f, 250, true, true}, {-4, 0.46f, 100, true, true}},
      {{0, -2, 0, false, false}, {0, -1, 0, false, false}},
  };
  engine_core::EngineCore core;
  for (const Case& c : cases) {
    // Each setting goes through a real channel slot, so packing and unpacking are checked
    // together.
    core.mix.channels[9].store(pack_setting(c.in, false));
    const ChannelSetting back = channel_setting(core.mix, 9);
    EXPECT_EQ(back.db, c.out.db);
    // The pan is kept in coarse steps and turned back into a float, so it is compared with a small
    // tolerance while the level must match exactly.
    EXPECT_NEAR(back.pan, c.out.pan, 1e-6);
    EXPECT_EQ(back.hicut, c.out.hicut);
    EXPECT_EQ(back.mute, c.out.mute);
    EXPECT_EQ(back.solo, c.out.solo);
  }
  EXPECT_TRUE(cells::unpack_channel(pack_setting({}, true)).mute);  // blocked: always muted
}

// The high-cut field is the whole byte at bits 18-25, next to the pan byte and clear of bit 26.
TEST(ChannelWords, TheHighCutIsTheByteAtBit18) {
  for (const std::uint8_t hicut : {std::uint8_t(0), std::uint8_t(1), std::uint8_t(100), std::uint8_t(128), std::uint8_t(255)}) {
    SCOPED_TRACE(int(hicut));
    // Level and pan are both -1, which is 0xFF in a byte. If either were sign-extended while
    // packing, its extra bits would spill into the fields above and the next two checks would
    // fail.
    const std::uint64_t word = cells::pack_channel({.level_db = -1, .mute = true, .solo = true, .pan = -1, .hicut = hicut});
    EXPECT_EQ(word >> 18, hicut);
    // From the bottom: the level in bits 0-7, mute in bit 8, solo in bit 9 and the pan in bits
    // 10-17.
    EXPECT_EQ(word & 0x3FFFF, 0xFFu | 1u << 8 | 1u << 9 | 0xFFu << 10);
    const cells::ChannelWord back = cells::unpack_channel(word);
    EXPECT_EQ(back.hicut, hicut);
    EXPECT_EQ(back.pan, -1);
    EXPECT_EQ(back.level_db, -1);
  }
  EXPECT_EQ(cells::unpack_channel(std::uint64_t(0xFF) << 18).hicut, 255);
  EXPECT_EQ(cells::unpack_channel(std::uint64_t(1) << 26).hicut, 0);
}

class MixTest : public SessionTest {
 protected:
  // A room view with these members (ids, names, accounts, looks) and `you`.
  void view(std::vector<MemberView> members, std::uint16_t you, std::unordered_map<std::uint16_t, std::string> looks = {}) {
    core->host_part.room_presence = true;
    {
      // The look codes go in before the view is applied, because the tests read the pans right
      // afterwards without another recompute.
      std::lock_guard hold(link()->look_lock);
      link()->look_codes = std::move(looks);
    }
    RoomView v;
    v.members = std::move(members);
    v.you = you;
    apply_room_view(*core, *link(), std::move(v));
  }
  static MemberView player(std::uint16_t id, std::string name, std::optional<std::string> account = std::nullopt) {
    MemberView m;
    m.id = id;
    m.name = std::move(name);
    m.account = std::move(account);
    return m;
  }
  float pan(std::uint16_t id) { return channel_setting(core->mix, id).pan; }
};

TEST_F(MixTest, AutoPanSpreadsInstrumentPlayersAndLeavesOthersCentred) {
  // Set before the view is applied, so that the first mix already spreads the players.
  core->mix.space = engine_core::kAutoPan;
  view({player(1, "me"), player(2, "ann"), player(3, "bob"), player(4, "cat"), player(5, "drummer"), player(6, "plain")}, 1,
       {{1, "i=g"}, {2, "i=g"}, {3, "i=k"}, {4, "i=s"}, {5, "i=d"}});
  EXPECT_FLOAT_EQ(pan(1), 0);  // our own entry is never touched
  // Players with an instrument take alternate sides, one after the other: ann at -0.6, bob at 0.6,
  // cat at -0.6 again. Our own entry does not use up a side.
  EXPECT_FLOAT_EQ(pan(2), -0.6f);
  EXPECT_FLOAT_EQ(pan(3), 0.6f);
  EXPECT_FLOAT_EQ(pan(4), -0.6f);
  EXPECT_FLOAT_EQ(pan(5), 0);  // "d": drums stay centred
  EXPECT_FLOAT_EQ(pan(6), 0);  // no instrument
  // Off centres them, on again brings back the same places.
  core->mix.space = 0;
  recompute_mix(core->link_cell, core->mix, core->session);
  EXPECT_FLOAT_EQ(pan(2), 0);
  core->mix.space = engine_core::kAutoPan;
  recompute_mix(core->link_cell, core->mix, core->session);
  EXPECT_FLOAT_EQ(pan(3), 0.6f);
}

TEST_F(MixTest, SettingsAreRememberedPerMemberAndBlockingMutes) {
  const std::string account = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 zero bytes
  view({player(2, "ann", account), player(3, "")}, 1);
  apply_channel_change(core->link_cell, core->mix, core->session, 2, {-12, 0.25f, 30, false, false});
  apply_channel_change(core->link_cell, core->mix, core->session, 3, {-6, 0, 0, false, false});
  {
    std::lock_guard hold(core->session.saved_lock);
    EXPECT_TRUE(core->session.saved_settings.contains("ann"));
    EXPECT_EQ(core->session.saved_settings.size(), 1u);  // a nameless member is mixed, not remembered
  }
  // The block list writes the account in another form than the member entry does, so this also
  // checks that the two forms are matched.
  set_blocked_accounts(core->link_cell, core->mix, core->session, {std::string(32, '0')});
  EXPECT_TRUE(channel_setting(core->mix, 2).mute);
  // Blocking lays a mute over the setting and leaves the level alone, which is why lifting the
  // block brings the old state back.
  EXPECT_EQ(channel_setting(core->mix, 2).db, -12);
  set_blocked_accounts(core->link_cell, core->mix, core->session, {});
  EXPECT_FALSE(channel_setting(core->mix, 2).mute);
  // A new room: ann comes back under another id with the remembered setting.
  core->mix.channels[8] = 0;
  view({player(8, "ann", account)}, 1);
  EXPECT_EQ(channel_setting(core->mix, 8).db, -12);
  EXPECT_NEAR(channel_setting(core->mix, 8).pan, 0.25f, 1e-6);
}

// A level reaches the channel word in whole dB (halves away from zero) on the level scale; the
// remembered setting holds the same level.
TEST_F(MixTest, ALevelIsStoredInWholeDecibelsOnTheScale) {
  const float inf = std::numeric_limits<float>::infinity();
  // The limits apply after or before rounding with the same result: -59.6 becomes -60 and 30
  // becomes 24. A value that is not a number fails every ordinary comparison, so it needs a
  // defined outcome, and that is the floor, not the top.
  const std::tuple<const char*, float, std::int8_t> levels[] = {
      {"within", -12.4f, -12},
      {"a half up", 2.5f, 3},
      {"a half down", -2.5f, -3},
      {"just above the floor", -59.6f, -60},
      {"below the floor", -100, -60},
      {"above the top", 30, 24},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), -60},
      {"minus infinity", -inf, -60},
      {"infinity", inf, 24},
  };
  view({player(2, "ann")}, 1);
  for (const auto& [name, db, stored] : levels) {
    apply_channel_change(core->link_cell, core->mix, core->session, 2, {db, 0, 0, false, false});
    EXPECT_EQ(cells::unpack_channel(core->mix.channels[2].load()).level_db, stored) << name;
    // Held until the end of this round and released before the next apply_channel_change, which
    // writes the same settings.
    std::lock_guard hold(core->session.saved_lock);
    EXPECT_EQ(core->session.saved_settings.at("ann").db, float(stored)) << name;
  }
}

TEST_F(MixTest, OthersMetronomeClicksStartMuted) {
  // The click and the music entry both carry ann's id 2 in their Pgm while we are member 1, so the
  // click is somebody else's.
  MemberView click = player(7, "ann");
  click.pgm = control::Pgm{control::PgmTrack::click, 2};
  MemberView music = player(9, "ann");
  music.pgm = control::Pgm{control::PgmTrack::music, 2};
  view({player(2, "ann"), click, music}, 1);
  // The click alone starts muted. Both tracks are marked dry, but ann's own channel, id 2, is not.
  EXPECT_TRUE(channel_setting(core->mix, 7).mute);
  EXPECT_FALSE(channel_setting(core->mix, 9).mute);
  EXPECT_TRUE(cells::is_dry(core->mix, 7));
  EXPECT_TRUE(cells::is_dry(core->mix, 9));
  EXPECT_FALSE(cells::is_dry(core->mix, 2));
}

// ---- room actions and chat --------------------------------------------------------------------------

TEST_F(SessionTest, SoloAndEmoteReportNotSentWhenNothingWasSent) {
  core->host_part.room_presence = true;
  core->session.in_room = true;
  // Presence and the in-room flag are set, yet there is no room view, and that alone makes both
  // calls report that nothing was sent.
  EXPECT_EQ(solo(core->host_part, core->link_cell, control::SoloAction::join, std::nullopt), SoloOutcome::not_in_room);
  EXPECT_FALSE(emote(core->host_part, core->link_cell, core->session, control::EmoteKind::clap));
  {
    std::lock_guard hold(link()->view_lock);
    link()->room_view.emplace();
  }
  // A view without its solo part gives a different answer from having no view, so a caller can
  // tell a room that lacks solos from not being in one.
  EXPECT_EQ(solo(core->host_part, core->link_cell, control::SoloAction::join, std::nullopt), SoloOutcome::unsupported);
  {
    std::lock_guard hold(link()->view_lock);
    link()->room_view->solo.emplace();
  }
  // A view but no key: the relay cannot be reached, so nothing counts as sent.
  EXPECT_EQ(solo(core->host_part, core->link_cell, control::SoloAction::join, std::nullopt), SoloOutcome::not_in_room);
  EXPECT_FALSE(emote(core->host_part, core->link_cell, core->session, control::EmoteKind::clap));
  // The key is the last thing missing; with it in place the same calls now count as sent.
  crypto::Key key(std::array<std::uint8_t, 32>{9});
  ASSERT_TRUE(link::install_key(link()->crypto, 3, key.bytes));
  EXPECT_EQ(solo(core->host_part, core->link_cell, control::SoloAction::join, std::nullopt), SoloOutcome::sent);
  EXPECT_EQ(solo(core->host_part, core->link_cell, control::SoloAction::cancel, std::nullopt), SoloOutcome::sent);
  EXPECT_TRUE(emote(core->host_part, core->link_cell, core->session, control::EmoteKind::clap));
  std::lock_guard hold(link()->solo_lock);
  ASSERT_TRUE(link()->solo.pending);
  const auto& pending = std::get<control::Solo>(link()->solo.pending->v);
  // There is one pending slot: the cancel has replaced the join. Its request number equals the
  // counter, so an acknowledgement of the earlier join would be too old to clear it.
  EXPECT_EQ(pending.action, control::SoloAction::cancel);
  EXPECT_EQ(pending.request, link()->solo.counter);
}

TEST_F(SessionTest, ChatLinesAreCleanedBeforeQueueing) {
  struct Case {
    std::string in;
    std::optional<std::string> queued;
  };
  // Spaces at the ends are trimmed, and control characters are dropped without leaving a gap, so
  // \"a\\tb\\nc\" becomes \"abc\". A line of 130 is cut to 120. The wide space U+3000 counts as
  // white space, and a line with nothing left is refused.
  const Case cases[] = {
      {"  hello  ", "hello"},
      {"a\tb\nc", "abc"},
      {std::string(130, 'x'), std::string(120, 'x')},
      {"\u3000\t \n", std::nullopt},
      {"\x01\x02", std::nullopt},
  };
  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so the line is 360 bytes long. It must
  // pass uncut, which shows that the limit of 120 counts characters and not bytes.
  for (int i = 0; i < 120; ++i) chinese += "練";
  for (const Case& c : cases) {
    {
      std::lock_guard hold(link()->chat.lock);
      // Emptied for each case so that the size check sees just this line. The scope ends before
      // say is called, as that has to take the lock to queue.
      link()->chat.chat.pending.clear();
    }
    EXPECT_EQ(say(core->host_part, core->session, core->link_cell, core->chat_nonce, c.in), c.queued.has_value()) << c.in;
    std::lock_guard hold(link()->chat.lock);
    if (c.queued) {
      ASSERT_EQ(link()->chat.chat.pending.size(), 1u);
      EXPECT_EQ(link()->chat.chat.pending[0].text, *c.queued);
    } else {
      EXPECT_TRUE(link()->chat.chat.pending.empty());
    }
  }
  EXPECT_TRUE(say(core->host_part, core->session, core->link_cell, core->chat_nonce, chinese));
  std::lock_guard hold(link()->chat.lock);
  EXPECT_EQ(link()->chat.chat.pending.back().text, chinese);
}

// The control loop's API tick against the stand-ins: the chat line goes out through the API,
// the room's lines come back through the events long-poll.
class ChatFeedTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_standins();
    // The signed-in account as the account work records it, so the feed knows our own lines.
    const std::string me = standins.api_do(R"({"cmd":"account","name":"tester"})");
    const auto own = child_process::string_field(me, "account_id");
    ASSERT_TRUE(own) << me;
    {
      std::lock_guard hold(core->host_part.api_handle->shared->account_lock);
      core->host_part.api_handle->shared->account = api::AccountInfo{.account_id = *own, .display_name = "tester"};
    }
    // Joining comes after the account is stored, so even the first lines fetched can be told apart
    // as our own or not.
    join();
    until_room_view();
  }

  // Loop turns without the output callback (which would take the chime) until `done`.
  template <class F>
  bool turns_until(F done, std::chrono::milliseconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // turn, and one met by the last turn still counts.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      turn(*core, loop, *receiver, 2ms);
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::string polls() { return standins.api_do(R"({"cmd":"requests","method":"GET","path":"/v1/events"})"); }
  std::string room_poll() const { return "where=room&room=" + std::to_string(room_id); }

  // The name shown with the stored line `text`; none when no such line is stored.
  std::optional<std::string> sayer_of(std::string_view text) {
    std::lock_guard hold(link()->chat.lock);
    for (const auto& [seq, line] : link()->chat.chat.lines)
      if (line.text == text) return line.name;
    return std::nullopt;
  }
};

TEST_F(ChatFeedTest, ALineGoesOutAndTheRoomsLinesComeBackThroughTheLongPoll) {
  // The room poll that continues from a cursor: the first reply has been merged.
  ASSERT_TRUE(turns_until([&] { return polls().find(room_poll() + "&cursor=") != std::string::npos; })) << polls();
  link()->chime_request.store(0);  // whatever the join rang

  ASSERT_TRUE(say(core->host_part, core->session, core->link_cell, core->chat_nonce, "  hi band "));
  // The line stays pending until the turns have dealt with it, so an empty queue marks the point
  // where the request log can be read.
  ASSERT_TRUE(turns_until([&] {
    std::lock_guard hold(link()->chat.lock);
    return link()->chat.chat.pending.empty();
  }));
  EXPECT_TRUE(sayer_of("hi band"));
  const std::string posts = standins.api_do(R"({"cmd":"requests","method":"POST","path":"/v1/rooms/)" +
                                            std::to_string(room_id) + R"(/chat"})");
  // The backslashes are meant literally: the log holds the request body as a string inside JSON,
  // so the quotes in it arrive escaped.
  EXPECT_NE(posts.find(R"(\"text\":\"hi band\")"), std::string::npos) << posts;

  // Another member's line reaches us through the held poll and rings the chime; our own did not.
  ASSERT_TRUE(turns_until([&] {
    std::lock_guard hold(link()->chat.lock);
    return link()->chat.chat.highest_seq >= 1;
  }));
  EXPECT_EQ(link()->chime_request.load(), 0);
  ASSERT_NE(standins.api_do(fmt::format(R"({{"cmd":"chat","room":{},"name":"drummer","text":"one more time"}})", room_id))
                .find("\"ok\":true"),
            std::string::npos);
  ASSERT_TRUE(turns_until([&] { return sayer_of("one more time").has_value(); })) << polls();
  EXPECT_EQ(sayer_of("one more time"), "drummer");
  EXPECT_EQ(link()->chime_request.load(), 1);

  // Every poll asked to be held 25 s.
  const std::string log = polls();
  const auto count = [&](std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count(R"("target":"/v1/events)"), 3u) << log;
  // The longer text contains the shorter one, so equal counts mean that no poll went out without
  // the wait. The minimum of three above keeps the comparison from passing on an empty log.
  EXPECT_EQ(count(R"("target":"/v1/events?wait=25&where=)"), count(R"("target":"/v1/events)")) << log;
}

// With the sign-in service as credential source the long-poll runs only while it holds a
// sign-in; the poll goes to a port nobody serves, which changes nothing here.
TEST_F(SessionTest, TheLongPollWaitsForASignIn) {
  auto service = std::make_shared<signin::SignInService>(signin::Keys{}, signin::endpoints_for(std::nullopt));
  service->storage_state->reading.store(false);
  auto client = net::build_api_client(host::default_headers(std::nullopt), std::nullopt);
  ASSERT_TRUE(client);
  auto handle = api::new_handle("http://127.0.0.1:9", api_thread::AuthSource(service), std::move(*client));
  ASSERT_TRUE(handle) << handle.error();
  core->host_part.api_handle = std::make_shared<api_thread::ApiHandle>(std::move(*handle));
  const auto polls = [&] {
    std::lock_guard hold(core->session.events->lock);
    // The pair holds how many polls have been started so far and whether one is running now.
    return std::pair(core->session.events->poll_counter, core->session.events->running.has_value());
  };
  api_tick(core->host_part, core->session, core->link_cell, Clock::now());
  EXPECT_EQ(polls(), std::pair(std::uint64_t{0}, false));
  service->refresh_token->set("refresh");
  api_tick(core->host_part, core->session, core->link_cell, Clock::now());
  // Just the counter is compared, because the poll goes to a port without a server and may already
  // have failed by the time this looks.
  EXPECT_EQ(polls().first, 1u);
  service->refresh_token->set(std::nullopt);  // signed out: the poll is stopped
  api_tick(core->host_part, core->session, core->link_cell, Clock::now());
  // The counter is still 1: the tick after signing out stopped the poll and did not start another.
  EXPECT_EQ(polls(), std::pair(std::uint64_t{1}, false));
}

TEST_F(SessionTest, MetronomeOwnershipNeedsTheAccountsFlag) {
  control::MetronomeChange change;
  change.own = true;
  api::AccountInfo plain, allowed;
  allowed.flags = {"metronome-from-player"};
  // An account without the flag has its claim removed, and one with the flag keeps it. When the
  // account is not known, the change passes through as it was asked for.
  EXPECT_FALSE(metronome_own_allowed(change, plain).own);
  EXPECT_TRUE(metronome_own_allowed(change, allowed).own);
  EXPECT_TRUE(metronome_own_allowed(change, std::nullopt).own);
}

TEST_F(SessionTest, RestartingTheClickAppliesTheChangeAtOnce) {
  // The word holds the running bit at 0, the subdivision from bit 1, the beats from bit 3, the
  // accents from bit 8, the tempo in hundredths of a bpm from bit 24 and the restart count from
  // bit 40. This one is 120.00 bpm with 4 beats.
  core->metronome.metronome_word = 1 | (std::uint64_t(12000) << 24) | (4u << 3) | (1u << 1);
  control::MetronomeChange change;
  change.bpm = 400;
  change.beats = 3;
  change.accents = 0b11111;
  restart_clicker(core->host_part.clock, core->session, core->metronome, change);  // no beat_one_ago_ms: untouched
  EXPECT_EQ((core->metronome.metronome_word.load() >> 24) & 0xFFFF, 12000u);
  // Zero is a valid age, meaning that beat one is now; it is the presence of the value that makes
  // this call a restart.
  change.beat_one_ago_ms = 0;
  restart_clicker(core->host_part.clock, core->session, core->metronome, change);
  const std::uint64_t w = core->metronome.metronome_word.load();
  // 400 bpm is held to the top of the range, 300.00, and stored as 30000.
  EXPECT_EQ((w >> 24) & 0xFFFF, 30000u);
  EXPECT_EQ((w >> 3) & 31, 3u);
  // Five accents were asked for, but the bar has 3 beats, so the two beyond it are dropped.
  EXPECT_EQ((w >> 8) & 0xFFFF, 0b111u);
  EXPECT_EQ((w >> 40) & 0xFF, 1u);
  std::lock_guard hold(core->session.metronome_lock);
  // One, although restart_clicker ran twice: the call without an age for beat one did not count as
  // a restart.
  EXPECT_EQ(core->session.metronome.restarts_ahead, 1);
}

// Each part of a change is held to its range before it reaches the word; a part left out keeps
// the word's; the restart count wraps.
TEST_F(SessionTest, RestartingTheClickHoldsEachPartToItsRange) {
  // The restart count starts at 255, the top of its byte, so that one more restart has to wrap it.
  const std::uint64_t start = 1 | (1u << 1) | (4u << 3) | (0b1111u << 8) | (std::uint64_t(12000) << 24) | (0xFFull << 40);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    // In hundredths, 99.996 bpm is 9999.6 and rounds to 10000. 29.994 and 300.004 fall just
    // outside the range and end at 3000 and 30000. A tempo that is not a number is treated as left
    // out and keeps 12000.
    std::optional<double> bpm;
    // A subdivision of 0 becomes 1 and one of 5 becomes 2. Beats are held to 1..12 in the same
    // way, so 0 gives 1 and 13 gives 12.
    std::optional<std::uint8_t> subdivision, beats;
    // Accents are cut to the resulting number of beats, even when the change leaves them out: with
    // 1 beat, 0b1111 shrinks to 0b1, and with 4 beats 0b110110 becomes 0b0110.
    std::optional<std::uint16_t> accents;
    std::uint64_t tempo, sub, beats_out, accents_out;
  } cases[] = {
      {"nothing changed", {}, {}, {}, {}, 12000, 1, 4, 0b1111},
      {"tempo rounded", 99.996, {}, {}, {}, 10000, 1, 4, 0b1111},
      {"tempo below the range", 29.994, {}, {}, {}, 3000, 1, 4, 0b1111},
      {"tempo above the range", 300.004, {}, {}, {}, 30000, 1, 4, 0b1111},
      {"tempo not a number", nan, {}, {}, {}, 12000, 1, 4, 0b1111},
      {"no subdivision", {}, 0, {}, {}, 12000, 1, 4, 0b1111},
      {"too many subdivisions", {}, 5, {}, {}, 12000, 2, 4, 0b1111},
      {"no beats: the accents beyond the bar go", {}, {}, 0, {}, 12000, 1, 1, 0b1},
      {"too many beats", {}, {}, 13, 0xFFFF, 12000, 1, 12, 0xFFF},
      {"accents beyond the bar", {}, {}, {}, 0b110110, 12000, 1, 4, 0b0110},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, since the restart before has changed the word and its count.
    core->metronome.metronome_word = start;
    control::MetronomeChange change;
    change.beat_one_ago_ms = 0;
    change.bpm = c.bpm;
    change.subdivision = c.subdivision;
    change.beats = c.beats;
    change.accents = c.accents;
    restart_clicker(core->host_part.clock, core->session, core->metronome, change);
    const std::uint64_t w = core->metronome.metronome_word.load();
    EXPECT_EQ(w & 1, 1u) << c.name;
    EXPECT_EQ((w >> 24) & 0xFFFF, c.tempo) << c.name;
    EXPECT_EQ((w >> 1) & 3, c.sub) << c.name;
    EXPECT_EQ((w >> 3) & 31, c.beats_out) << c.name;
    EXPECT_EQ((w >> 8) & 0xFFFF, c.accents_out) << c.name;
    // The shift keeps the bits above the count as well, so this also shows that the wrap carries
    // nothing into them.
    EXPECT_EQ(w >> 40, 0u) << c.name;  // 255 + 1
  }
  core->metronome.metronome_word = start & ~std::uint64_t{1};  // off: a restart leaves it
  control::MetronomeChange change;
  change.beat_one_ago_ms = 0;
  change.bpm = 90;
  restart_clicker(core->host_part.clock, core->session, core->metronome, change);
  // With the running bit clear the whole word stays as it was, including the tempo and the restart
  // count.
  EXPECT_EQ(core->metronome.metronome_word.load(), start & ~std::uint64_t{1});
}

TEST_F(SessionTest, TheSpaceSettingsAreSavedIntoTheSettingsFile) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("vt-session-space-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  app::set_data_dir(dir);
  const auto path = app::settings_path();
  ASSERT_TRUE(path);
  app::Settings before;
  before.name = "tester";
  // A file with a name in it exists beforehand, so the name check at the end shows that saving the
  // space settings keeps the rest of the file.
  ASSERT_TRUE(app::save_settings(before, *path));
  // No path is passed, so the file is found through the data directory set above.
  save_space(core->session, false, true, 40);
  const auto after = app::load_settings(*path);
  // The data directory is reset and the files removed before the checks, because a failing ASSERT
  // returns from the test at once.
  app::set_data_dir(std::nullopt);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "tester");
  EXPECT_EQ(after->space, (app::SpaceSettings{.auto_pan = false, .reverb = 40}));
}

TEST(SessionRules, StereoPairsAreAlignedChannelPairs) {
  // Bits 1 and 2 are neighbours but belong to two different pairs. Bits 2 and 3 form one pair,
  // starting at an even channel, and count as stereo just when the second argument is true.
  EXPECT_FALSE(input_is_stereo_pair(0b0110, true));
  EXPECT_TRUE(input_is_stereo_pair(0b1100, true));
  EXPECT_FALSE(input_is_stereo_pair(0b1100, false));
}

// ---- control messages ----------------------------------------------------------------------------

TEST_F(SessionTest, MessagesOfAReplacedLinkAreDroppedAndEndsClearTheKeys) {
  const auto old = link();
  // Replaces the link, so the message below arrives for a link the core no longer uses and must
  // not mark it as kicked.
  ASSERT_TRUE(switch_room(*core, room_code, *udp::Address::parse("127.0.0.1", 9), "tester", std::nullopt, false));
  handle_control(*core, old, control::Control{control::Kicked{}}, 0);
  EXPECT_FALSE(old->kicked.load());
  crypto::Key key(std::array<std::uint8_t, 32>{4});
  // Installed so that there is a key to lose: without it, the missing send key after Closed would
  // prove nothing.
  ASSERT_TRUE(link::install_key(link()->crypto, 3, key.bytes));
  handle_control(*core, link(), control::Control{control::Closed{control::CloseReason::replaced}}, 0);
  EXPECT_TRUE(link()->replaced.load());
  EXPECT_FALSE(link::send_key_id(link()->crypto));
  EXPECT_TRUE(logged("這個帳號在別的裝置進了這間房,這台回大廳"));
}

TEST_F(SessionTest, PongsMeasureTheRoundTripUnlessNegative) {
  // The round trip is the arrival time less the echoed time and the 200 in the second field: 4200
  // - 1000 - 200 = 3000 us.
  handle_control(*core, link(), control::Control{control::Pong{1000, 200, {}}}, 4200);
  EXPECT_EQ(stats->rtt_count.load(), 1u);
  EXPECT_EQ(stats->rtt_sum_us.load(), 3000u);
  // Here the sum gives 4200 - 5000 - 200 = -1000, so the count and the total stay as they were.
  // The pong still enters the history, which holds two entries afterwards.
  handle_control(*core, link(), control::Control{control::Pong{5000, 200, {}}}, 4200);
  EXPECT_EQ(stats->rtt_count.load(), 1u);
  std::lock_guard hold(link()->pong_lock);
  EXPECT_EQ(link()->pong_history.size(), 2u);
}

TEST_F(SessionTest, SoloSyncAcknowledgesAndChimesForOurTurn) {
  core->host_part.room_presence = true;
  control::RoomSnapshot snap;
  // The snapshot makes us member 4, the id that the solo messages below refer to.
  snap.you = 4;
  handle_control(*core, link(), control::Control{snap}, 0);
  {
    std::lock_guard hold(link()->solo_lock);
    link()->solo.pending = control::Control{control::Solo{control::SoloAction::join, 3, {}}};
  }
  handle_control(*core, link(), control::Control{control::SoloSync{{1, std::nullopt, {}}, 2}}, 0);
  {
    std::lock_guard hold(link()->solo_lock);
    EXPECT_TRUE(link()->solo.pending);  // ack 2 is older than request 3
  }
  EXPECT_EQ(link()->chime_request.load(), 0);  // the first state never chimes
  // The state now lists us, which rings chime 2, and acknowledgement 3 reaches the pending
  // request's number, so that request can be dropped.
  handle_control(*core, link(), control::Control{control::SoloSync{{2, std::nullopt, {4}}, 3}}, 0);
  EXPECT_EQ(link()->chime_request.load(), 2);
  // Now the state names us as the current one, which rings chime 3. It carries no acknowledgement
  // at all.
  handle_control(*core, link(), control::Control{control::SoloSync{{3, std::uint16_t(4), {}}, std::nullopt}}, 0);
  EXPECT_EQ(link()->chime_request.load(), 3);
  std::lock_guard hold(link()->solo_lock);
  EXPECT_FALSE(link()->solo.pending);
  EXPECT_EQ(link()->solo.state->v, 3u);
}

TEST_F(SessionTest, AStateArrivingFirstShowsNoBackingTrackAndRostersFillTheNames) {
  core->host_part.room_presence = true;
  control::RoomSnapshot snap;
  snap.you = 9;
  // Member 5 has no spot and is absent from the roster below, while member 9 has both, so the two
  // entries show what each source adds.
  snap.members = {{5, std::nullopt, false}, {9, control::Spot{1, 2, control::Facing::up}, false}};
  snap.pgm = control::SharedPgm{};
  // The roster comes before any view exists; its names have to be kept and used when the snapshot
  // arrives.
  handle_control(*core, link(), control::Control{control::Roster{1, 0, 1, {member(9, "nine")}}}, 0);
  handle_control(*core, link(), control::Control{snap}, 0);
  std::lock_guard hold(link()->view_lock);
  ASSERT_TRUE(link()->room_view);
  const RoomView& v = *link()->room_view;
  // The snapshot's default SharedPgm has to end up as no track at all in the view.
  EXPECT_FALSE(v.pgm);
  ASSERT_EQ(v.members.size(), 2u);
  EXPECT_EQ(v.members[0].id, 5);
  // A member missing from the roster is still listed, just without a name.
  EXPECT_EQ(v.members[0].name, "");
  EXPECT_EQ(v.members[1].name, "nine");
  EXPECT_TRUE(v.members[1].at);
}

TEST_F(SessionTest, TheMetronomeFollowsItsOwnerOnly) {
  core->host_part.room_presence = true;
  core->metronome.metronome_word = 1 | (0x2EE0ull << 24);
  control::RoomSnapshot snap;
  snap.you = 2;
  // The last field gives the owner, 7, while we are member 2.
  snap.metronome = {true, 90, 2, 3, 0b101, 4, std::uint16_t(7)};
  handle_control(*core, link(), control::Control{snap}, 0);
  EXPECT_EQ(core->metronome.metronome_word.load(), clicker::kDefaultWord);  // someone else's: off here
  // Now we are the owner, so the same settings must be taken over into our word.
  snap.metronome.of = 2;
  snap.beat_one_ago_ms = 100;
  // Read beforehand because the upper half is compared by its increase, not by a fixed value.
  const std::uint64_t stamp = core->metronome.metronome_stamp.load();
  handle_control(*core, link(), control::Control{snap}, 1'000'000);
  const std::uint64_t w = core->metronome.metronome_word.load();
  EXPECT_EQ(w & 1, 1u);
  EXPECT_EQ((w >> 1) & 3, 2u);
  EXPECT_EQ((w >> 3) & 31, 3u);
  EXPECT_EQ((w >> 8) & 0xFFFF, 0b101u);
  // 90 bpm is stored in hundredths, as 9000.
  EXPECT_EQ((w >> 24) & 0xFFFF, 9000u);
  EXPECT_EQ((w >> 40) & 0xFF, 4u);
  EXPECT_EQ(core->metronome.metronome_stamp.load() >> 32, (stamp >> 32) + 1);
  // The lower half is the time of beat one in microseconds: the snapshot came at 1,000,000 and
  // beat one was 100 ms earlier, which gives 900,000.
  EXPECT_EQ(core->metronome.metronome_stamp.load() & 0xFFFFFFFF, 900'000u);
}

// A link's mutexes carry their rank: taking one above a held one is reported where the order
// is checked, and the written order (room view, then roster) is not.
TEST(LinkLocks, TakingOneAgainstTheWrittenOrderIsReported) {
  if (!lock_order::checked()) GTEST_SKIP() << "the lock order is checked only where VT_CHECK_LOCK_ORDER is set";
  // Static because the reporting function below captures nothing and so cannot reach an ordinary
  // local. It is cleared since it would keep its entries if the test ran again in the same
  // process.
  static std::vector<std::pair<unsigned, unsigned>> seen;
  seen.clear();
  const lock_order::Report previous =
      lock_order::set_report([](std::uint8_t held, std::uint8_t wanted) { seen.emplace_back(held, wanted); });
  RelayLink link;
  {
    // View first and roster second is the written order, and the destructors release them in
    // reverse.
    std::lock_guard view(link.view_lock);
    std::lock_guard roster(link.roster_lock);
  }
  EXPECT_TRUE(seen.empty());
  {
    std::lock_guard roster(link.roster_lock);
    std::lock_guard view(link.view_lock);
  }
  // The earlier report function is put back before the last check, so later lock reports go where
  // they did before this test.
  lock_order::set_report(previous);
  // Exactly one report is expected, naming the held lock first and the wanted one second.
  EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned>>{{unsigned(LinkLock::roster), unsigned(LinkLock::view)}}));
}

}  // namespace
}  // namespace vt::session::testing
