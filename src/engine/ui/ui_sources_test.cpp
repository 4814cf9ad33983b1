// The snapshot's room parts as the room session leaves them: the relay's messages go through
// the session's own handler, the page's presence through its own call, and the snapshot reads
// what they stored.
#include "engine/commands/room_commands.h"
#include "engine/ui/ui_sources.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "core/wire/link.h"
#include "engine/api/api.h"
#include "engine/api/api_thread.h"
#include "engine/dsp/clicker.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/session/session_events.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_test_fixture.h"

namespace vt::ui {
namespace {

using control::Control;

using testing::kInf;
using testing::kNaN;
// JSON has no number for infinity or NaN. The full-room test uses this one as a track length and
// the next as a round-trip time, and expects null for both.
constexpr double kInfD = std::numeric_limits<double>::infinity();
constexpr double kNaND = std::numeric_limits<double>::quiet_NaN();

// 16 zero bytes, and 16 bytes ending in 1, as the relay writes account ids.
const std::string kZeroId = "AAAAAAAAAAAAAAAAAAAAAA";
// Member 9, this player, carries this id in fill_room. It must stay equal to the dashed id ending
// in 1 that the chat tests use as an account.
const std::string kOneId = "AAAAAAAAAAAAAAAAAAAAAQ";

using testing::log_member;

// Gives each test one core with one link. A test changes the session through relay, fill_room or
// the session's own calls, writes directly into the slots that these do not fill, then takes a
// snapshot of the core and checks it. The member link must be the one core->link_cell holds: relay
// passes messages to link, while the snapshot is given only the core.
struct SessionState : ::testing::Test {
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  // The core's clock reads this value, in microseconds. Because it stands still, elapsed times in
  // the snapshot come out exact.
  std::atomic<std::uint64_t> now_us{5'000'000};
  std::shared_ptr<session::RelayLink> link;

  SessionState() {
    // The clock gets a pointer, not a copy, so a later store to now_us would move the core's time
    // as well.
    core->host_part.clock.manual = &now_us;
    core->session.log = [](std::string_view) {};
    auto first = std::make_unique<session::RelayLink>();
    // Name and code are set before the store below, which takes the pointer over. The full-room
    // test expects the account's display name in place of this one.
    first->name = "link name";
    first->code = *packet::parse_room_code("XY3ZW9");
    core->link_cell.store(std::move(first));
    link = core->link_cell.get();
  }

  // A message from the relay, handled as the control thread handles it.
  void relay(Control message) { session::handle_control(*core, link, std::move(message), 0); }

  static control::RosterMember member(std::uint16_t id, std::string name) {
    control::RosterMember m;
    m.id = id;
    m.name = std::move(name);
    return m;
  }
  // up and down are running totals, not figures for one interval. The snapshot's quality list
  // works on the growth between the oldest and the newest pong, and counts from zero for a member
  // the oldest one lacks.
  static control::PongMember pong_member(std::uint16_t id, std::optional<double> rtt, control::LinkTotals up,
                                         control::LinkTotals down) {
    return {.id = id, .rtt_ms = rtt, .up = up, .down = down};
  }

  // A room of players 1, 3 (1's metronome), 4 (1's backing track) and 5 (the sound
  // engineer), an unknown 6, and the audience 9 (this player), 11 and 12 that the relay's
  // state does not list.
  void fill_room() {
    // Presence has to come first. While the page is not in the room no room view is kept, so the
    // messages below would leave the snapshot without a room state.
    commands::set_presence(*core, true, true);
    // The quotes and the line break in the name check the escaping in the JSON text.
    control::RosterMember drummer = member(1, "鼓手 \"阿明\"\n第二行");
    drummer.account = kZeroId;
    drummer.look = "h=spiky";
    drummer.gm = true;
    drummer.muted = true;
    drummer.net = control::NetKind::wired;
    drummer.geo = control::Geo{.country = "TW", .region = "臺北市", .city = "大安區", .asn = 3462, .isp = "HiNet"};
    control::RosterMember click = member(3, "鼓手的節拍器");
    click.metronome = true;
    // Ties this member to 1, as the track of 4 is tied to 1 below; the text shows the ties as
    // "metronome_of" and as "of" inside "pgm".
    click.metronome_of = 1;
    control::RosterMember track = member(4, "伴奏");
    track.pgm = control::Pgm{control::PgmTrack::music, 1};
    track.echo_paused = true;
    control::RosterMember foh = member(5, "音控\\台");
    foh.seat = control::SeatKind::foh;
    // Text that does not parse as a relay id must not reach the page: member 5 is expected without
    // an "account" key.
    foh.account = "not-a-relay-id";
    // A record with no field set is still a record, so the text holds "geo":{} for 5, while
    // members without one have no such key.
    foh.geo = control::Geo{};
    control::RosterMember me = member(9, "我");
    me.seat = control::SeatKind::audience;
    me.account = kOneId;
    control::RosterMember fan = member(11, "聽眾\t一");
    fan.seat = control::SeatKind::audience;
    fan.net = control::NetKind::mobile;
    control::RosterMember quiet = member(12, "");
    quiet.seat = control::SeatKind::audience;
    // Seven members are listed and 6 is left out, so 6 is known only from the room snapshot below
    // and shows with an empty name.
    relay(Control{control::Roster{1, 0, 1, {drummer, click, track, foh, me, fan, quiet}}});
    // The source, position and owner come back under room_state. The top-level "pgm" of the text
    // is this player's own track, which stays empty in these tests.
    relay(Control{control::PgmSync{.v = 1,
                                   .pgm = control::SharedPgm{.owner = 1, .song_id = 77, .music = "歌 \"A\"",
                                                             .source = control::PgmSource::youtube, .playing = true,
                                                             .position_s = 12.5, .length_s = kInfD},
                                   .seek = std::nullopt,
                                   .ack = std::nullopt}});
    // Read back as "v":3, "current":1 and "queue":[5,9].
    relay(Control{control::SoloSync{{3, std::uint16_t(1), {5, 9}}, std::nullopt}});
    control::RoomSnapshot snap;
    snap.you = 9;
    snap.host = 1;
    snap.capacity = 8;
    snap.remaining_s = 3600;
    // Accents are a bit mask written as a plain number, so 0b101 becomes 5 in the text.
    snap.metronome = {true, 96.5, 2, 3, 0b101, 4, std::uint16_t(1)};
    // Only performers are listed here. The audience members 9, 11 and 12 reach the snapshot
    // through the roster, and the true on member 5 comes out as "lost".
    snap.members = {{1, control::Spot{1, 2, control::Facing::up}, false},
                    {3, std::nullopt, false},
                    {4, std::nullopt, false},
                    {5, control::Spot{3, 4, control::Facing::down}, true},
                    {6, std::nullopt, false}};
    snap.hidden = true;
    snap.live = control::Live{.stream = "s-1", .paused = true, .audience = 12};
    snap.mixer = 5;
    snap.foh = 5;
    relay(Control{snap});
    // The place for 9 is deliberately different from the one this player asks for on the next
    // line.
    relay(Control{control::AudienceSpots{0, 1, {{11, 7, 8, control::Facing::right}, {9, 200, 200, control::Facing::left}}}});
    // The player's own request wins over the relay's: the text expects 9 at 10, 20 facing left,
    // not at 200, 200.
    session::move_to(core->host_part, core->link_cell, core->session, session::Position{.d = static_cast<std::uint8_t>(control::Facing::left), .x = 10, .y = 20});
    // The baseline for member 1. Member 5 is missing from it on purpose, to cover a member that
    // appears later.
    relay(Control{control::Pong{0, 0, {pong_member(1, 20.0, {100, 0, 0, 100'000, 100}, {10, 0, 0, 0, 0})}}});
    // Member 1's up totals grew by 98, 2, 2, 123'456 and 100. That gives a jitter of 123'456 / 100
    // = 1234.56 us, shown as 1.23 ms, a late share of 2 / 98 = 2.04 % and a lost share of 2 / (98
    // + 2) = 2.0 %. Its down totals did not move, so "down" is null. Member 5 counts from zero:
    // 5'000 / 10 = 500 us is 0.5 ms, and 1 / 50 is 2.0 %. Its all-zero up gives null.
    relay(Control{control::Pong{0, 0,
                                {pong_member(1, 30.25, {198, 2, 2, 223'456, 200}, {10, 0, 0, 0, 0}),
                                 pong_member(5, kNaND, {0, 0, 0, 0, 0}, {50, 1, 0, 5'000, 10})}}});
  }
};

// ---- the whole record, from the session's state ---------------------------------------------

TEST_F(SessionState, AFullRoomAsTextByteForByte) {
  // The room must be complete before the channel changes and direct writes below, which build on
  // its members and its link.
  fill_room();
  // This player's own stage state and the session's shared slots.
  session::apply_channel_change(core->link_cell, core->mix, core->session, 1, {.db = -12, .pan = 0.5f, .hicut = 30, .mute = true, .solo = false});
  session::apply_channel_change(core->link_cell, core->mix, core->session, 5, {.db = 6, .pan = -1, .hicut = 0, .mute = false, .solo = true});
  // The ids go in dashed and in descending order; the snapshot must give them back without dashes
  // and ascending.
  session::set_blocked_accounts(core->link_cell, core->mix, core->session, {"ffffffff-ffff-ffff-ffff-ffffffffffff", "00000000-0000-0000-0000-000000000002"});
  {
    std::lock_guard hold(link->room_id_lock);
    // Contradicts the room snapshot's host 1 on purpose. The top-level "host" comes from this flag
    // and the one in room_state from the relay's message, and the text expects both unchanged.
    link->host = false;
  }
  {
    std::lock_guard hold(link->room_id_lock);
    link->room_id = 4242;
  }
  {
    std::lock_guard hold(link->pgm_lock);
    link->pgm_taken_by = "團員 \"B\"";
  }
  {
    std::lock_guard hold(core->session.api_error_lock);
    // The message "x" must not appear in the text: the page's wording for the code replaces it,
    // while the code and the 30 seconds pass through.
    core->session.last_api_error = api::ApiError{.status = 503, .code = "unreachable", .message = "x", .retry_after = 30};
  }
  {
    std::lock_guard hold(core->session.clock_lock);
    core->session.server_offset_ms = -30001;
  }
  // Both samples are set so that a wrong choice shows. This player is joined, so the text must say
  // "hotspot" and not "wifi".
  core->probe.relay_net.set(control::Net{.kind = control::NetKind::hotspot});
  core->probe.lobby_net.set(control::Net{.kind = control::NetKind::wifi});
  {
    // The long-poll's other keys as it keeps them.
    std::lock_guard hold(core->session.events->lock);
    // Inserted before "invite", yet expected after it, because the events are listed by name.
    core->session.events->extra.insert_or_assign("rooms", *json::parse(R"({"a":[true,-2],"b":"房"})"));
    core->session.events->extra.insert_or_assign("invite", *json::parse(R"("ABC234")"));
  }
  const std::array<std::uint8_t, 32> key{7};
  // The text expects the connection to be "online" on a link holding this key.
  ASSERT_TRUE(link::install_key(link->crypto, 3, key));
  link->master_mute = true;
  link->muted = true;

  // The account and the devices.
  auto api = std::make_shared<api_thread::ApiHandle>();
  api->auth = std::string("dev");
  api->shared = std::make_shared<api::Shared>();
  api->sign_in = std::make_shared<api_thread::SignInGeneration>();
  api->shared->account = api::AccountInfo{.account_id = "00000000-0000-0000-0000-000000000001",
                                          .display_name = "阿明\n\"鼓\"",
                                          .skin = {"h=1", "b=2"},
                                          .character = "cat-01",
                                          .gm = true,
                                          .flags = {}};
  core->host_part.api_handle = api;
  core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
  core->host_part.engine_stats->sent = 10;
  stats::step(*core->host_part.engine_stats, 1);
  // The two maxima are written after the step, and the text expects exactly these values as
  // "callback_frames":[64,128].
  core->host_part.engine_stats->last_input_frames_max = 64;
  core->host_part.engine_stats->last_device_frames_max = 128;
  core->host.device_name.set("Box \"1\"");
  // Also sets how many input levels are listed: three here, one for each of the peaks written
  // below.
  core->host.input_channels = 3;
  core->host.switching.set("USB");
  core->host.device_error.set("壞了");
  core->host.audio_device.set(audio_host::AudioDeviceInfo{.host = "ASIO", .input_device = "In", .output_device = "Out",
                                                          .buffer_frames = 64, .input_channels = 3, .output_channels = 2,
                                                          .driver_buffer_range = audio_device::BufferRange{32, 2048},
                                                          .input_rate = 48000, .output_rate = 44100});
  // Bits count from zero and the page counts inputs from one, so bits 2 and 3 show as inputs 3 and
  // 4.
  core->input.input_mask = 0b1100;
  core->input.input_stereo = 1;
  core->devices.output_choice = (4u << 16) | 2u;
  // The same shift by one: bit 1 shows as return 2.
  core->input.loopback_mask = 0b10;
  // Shown in milliseconds as 2.5. The second latency is never set, so its place in the pair is
  // null.
  core->devices.capture_latency_us = 2500;
  core->mix.master_db = -3.5f;
  // The reverb amount sits above the low eight bits, so 40u << 8 reads back as "reverb":40, next
  // to the automatic panning flag.
  core->mix.space = engine_core::kAutoPan | (40u << 8);
  core->host_part.account_look.set("h=spiky");
  core->host_part.account_character.set("cat-01");
  core->taps.ear_live = true;
  core->metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4, .spare = 0});
  // The low 32 bits hold a time in microseconds. With the clock at 5'000'000, beat one lies
  // 5'000'000 - 3'500'000 = 1'500'000 us back, shown as 1500.0 ms.
  core->metronome.metronome_stamp = (std::uint64_t{2} << 32) | 3'500'000;
  // Peaks are stored as the bit pattern of a float. Full scale, 1.0, gives 0.0 dB; the infinity
  // and the NaN that follow must come out as null.
  core->input.input_peaks[0] = std::bit_cast<std::uint32_t>(1.0f);
  core->input.input_peaks[1] = std::bit_cast<std::uint32_t>(kInf);
  core->input.input_peaks[2] = std::bit_cast<std::uint32_t>(kNaN);
  // The slot stores the id plus one, so 2 stands for member 1. A peak of 0.5 is 20 * log10(0.5) =
  // -6.02 dB.
  core->mix.member_meters[0].id_plus_one = 2;
  core->mix.member_meters[0].peak = std::bit_cast<std::uint32_t>(0.5f);
  core->mix.room_meter = std::bit_cast<std::uint32_t>(kInf);
  // A level of 0.25 is 20 * log10(0.25) = -12.04 dB.
  core->taps.ear_level = std::bit_cast<std::uint32_t>(0.25f);

  const std::string text = snapshot_text(snapshot(*core, "snapshot"));
  // Not shown by a real session together with a room view: the refusal (cleared on admission)
  // and the end flags (they end the connection); the parts other work fills stay null.
  const std::string want =
      R"({"mode":"dev_account","phase":"running","room":"XY3ZW9","name":"阿明\n\"鼓\"")"
      R"(,"device":"Box \"1\"","input":3,"inputs":[3,4],"stereo":true,"outputs":[3,4])"
      R"(,"input_levels":[0.0,null,null],"stream_levels":[[1,-6.02]],"monitor_level":null)"
      R"(,"live_level":-12.04,"room_state":{"pgm":{"owner":1,"song_id":77,"music":"歌 \"A\"")"
      R"(,"source":"youtube","playing":true,"position_s":12.5,"length_s":null},"you":9)"
      R"(,"members":[{"id":1,"name":"鼓手 \"阿明\"\n第二行","rtt_ms":30.25,"at":{"x":1,"y":2,"d":"up"})"
      R"(,"muted":true,"account":"00000000-0000-0000-0000-000000000000","gm":true,"net":"wired")"
      R"(,"geo":{"country":"TW","region":"臺北市","city":"大安區","asn":3462,"isp":"HiNet"}},{"id":3)"
      R"(,"name":"鼓手的節拍器","metronome":true,"metronome_of":1},{"id":4,"name":"伴奏")"
      R"(,"pgm":{"track":"music","of":1},"echo_paused":true},{"id":5,"name":"音控\\台","rtt_ms":null)"
      R"(,"at":{"x":3,"y":4,"d":"down"},"lost":true,"geo":{},"seat":"foh"},{"id":6)"
      R"(,"name":""},{"id":9,"name":"我","at":{"x":10,"y":20,"d":"left"})"
      R"(,"account":"00000000-0000-0000-0000-000000000001","seat":"audience"},{"id":11)"
      R"(,"name":"聽眾\t一","at":{"x":7,"y":8,"d":"right"},"net":"mobile")"
      R"(,"seat":"audience"},{"id":12,"name":"","seat":"audience"}],"metronome":{"on":true)"
      R"(,"bpm":96.5,"subdivision":2,"beats":3,"accents":5,"restart":4,"of":1},"host":1)"
      R"(,"capacity":8,"remaining_s":3600,"hidden":true,"live":{"stream":"s-1","paused":true)"
      R"(,"audience":12},"mixer":5,"foh":5,"solo":{"v":3,"current":1,"queue":[5,9]}})"
      R"(,"quality":[{"id":1,"up":{"jitter_ms":1.23,"late_pct":2.04,"lost_pct":2.0})"
      R"(,"down":null},{"id":5,"up":null,"down":{"jitter_ms":0.5,"late_pct":2.0,"lost_pct":0.0}}])"
      R"(,"report":{"sent":10,"received":0,"lost":0,"late":0,"rejected":0,"foreign":0,"control_overflow":0,"rtt_ms":null)"
      R"(,"streams":[]})"
      R"(,"volumes":[[1,-60.0],[3,0.0],[4,0.0],[5,6.0],[6,0.0],[9,0.0],[11,0.0],[12,0.0]])"
      R"(,"channels":[[1,{"db":-12.0,"mute":true,"solo":false,"pan":0.5,"hicut":30}],[3,{"db":0.0)"
      R"(,"mute":false,"solo":false,"pan":0.0,"hicut":0}],[4,{"db":0.0,"mute":false,"solo":false)"
      R"(,"pan":0.0,"hicut":0}],[5,{"db":6.0,"mute":false,"solo":true,"pan":-1.0)"
      R"(,"hicut":0}],[6,{"db":0.0,"mute":false,"solo":false,"pan":0.0,"hicut":0}],[9,{"db":0.0)"
      R"(,"mute":false,"solo":false,"pan":0.0,"hicut":0}],[11,{"db":0.0,"mute":false,"solo":false)"
      R"(,"pan":0.0,"hicut":0}],[12,{"db":0.0,"mute":false,"solo":false,"pan":0.0,"hicut":0}]])"
      R"(,"master_db":-3.5,"master_mute":true,"space":{"auto_pan":true,"reverb":40})"
      R"(,"look":"h=spiky","character":"cat-01","looks":{"1":"h=spiky"},"chat":{"lines":[])"
      R"(,"pending":[]},"events":{"invite":"ABC234","rooms":{"a":[true,-2],"b":"房"}},"pgm":{"music":null)"
      R"(,"source":"file","song_id":0)"
      R"(,"playing":false,"position_s":0.0,"length_s":0.0,"loading":null,"error":null)"
      R"(,"pending":null},"kicked":false,"time_up":false,"room_closed":false)"
      R"(,"listen_stopped":false,"foh_revoked":false,"replaced":false,"connection":"online")"
      R"(,"pgm_taken":"團員 \"B\"","in_room":true,"joined":true,"refused":null,"host":false)"
      R"(,"room_id":4242,"entry_error":{"code":"unreachable","message":"連不上帳號伺服器。請確認網路有通,等一下再試。")"
      R"(,"retry_after":30},"opening":null,"signed_in":true,"waiting_storage":false)"
      R"(,"account":{"account_id":"00000000-0000-0000-0000-000000000001")"
      R"(,"display_name":"阿明\n\"鼓\"","skin":["h=1","b=2"],"character":"cat-01","gm":true})"
      R"(,"login_error":null,"outdated":false,"banned":false,"clock_skew_ms":-30001)"
      R"(,"audio_on":true,"muted":true,"net":"hotspot","echo_paused":false,"interface":false)"
      R"(,"switching":"USB","daw_offer":false,"audio_error":"壞了","audio":{"backend":"ASIO")"
      R"(,"input":"In","output":"Out","in_channels":3,"out_channels":2,"buffer":64)"
      R"(,"driver_buffer":[32,2048],"in_rate":48000,"out_rate":44100},"no_input":false)"
      R"(,"mic_pending":false,"callback_frames":[64,128],)" +
      log_member() +
      R"(,"blocked":["00000000000000000000000000000002","ffffffffffffffffffffffffffffffff"])"
      R"(,"account_error":null,"device_latency_ms":[2.5,null],"metronome_beat_one_ago_ms":1500.0)"
      R"(,"returns":[2],"recording":null,"live_mix":null,"ear_live":true,"ear_meter":false)"
      R"(,"ear_cdn":false,"audience_view":false})";
  // Key order, number format and escapes all count here, so a key added to the snapshot has to be
  // added to want at the same place.
  EXPECT_EQ(text, want);
}

// ---- the chat -------------------------------------------------------------------------------

// With no account signed in, the own member's relay id says which lines are this player's.
TEST_F(SessionState, WithoutAnAccountTheOwnMemberMarksOwnChatLines) {
  fill_room();  // this player is 9, with the relay id kOneId; no API context
  {
    std::lock_guard hold(link->chat.lock);
    // The account is written in the API's dashed form, while member 9 carries the same id as the
    // relay writes it; the match has to hold across both forms.
    link->chat.chat.lines[1] = session::ChatEntry{"00000000-0000-0000-0000-000000000001", "我", "嗨", "", 1, 11};
    link->chat.chat.lines[2] = session::ChatEntry{"00000000-0000-0000-0000-000000000002", "別人", "你好", "", 2, 12};
  }
  const UiState s = snapshot(*core, "e");
  // An assertion rather than an expectation, since the checks below index into the lines.
  ASSERT_EQ(s.chat.lines.size(), 2u);
  EXPECT_TRUE(s.chat.lines[0].mine);
  EXPECT_EQ(s.chat.lines[0].from, 9);
  EXPECT_FALSE(s.chat.lines[1].mine);
  // No member of the room has the second account, and 0 stands for that.
  EXPECT_EQ(s.chat.lines[1].from, 0);
}

// The chat carries the API's dashed ids; the blocked set is kept without dashes.
TEST_F(SessionState, TheChatHidesTheLinesOfABlockedAccount) {
  fill_room();
  // Blocks the author of the second line only, so the first one shows that the filter does not
  // drop more than it should.
  session::set_blocked_accounts(core->link_cell, core->mix, core->session, {"00000000-0000-0000-0000-000000000002"});
  {
    std::lock_guard hold(link->chat.lock);
    link->chat.chat.lines[1] = session::ChatEntry{"00000000-0000-0000-0000-000000000001", "我", "嗨", "", 1, 11};
    link->chat.chat.lines[2] = session::ChatEntry{"00000000-0000-0000-0000-000000000002", "別人", "你好", "", 2, 12};
  }
  const UiState s = snapshot(*core, "e");
  ASSERT_EQ(s.chat.lines.size(), 1u);
  EXPECT_EQ(s.chat.lines[0].seq, 1u);
  EXPECT_EQ(s.blocked, std::vector<std::string>{"00000000000000000000000000000002"});
}

// ---- how the stay ended, refusals, the network and the seat --------------------------------

TEST_F(SessionState, EachWayTheStayEndsSetsItsKeyAndEndsTheConnection) {
  struct Case {
    const char* name;
    Control message;
    // A pointer to member names the flag a case expects, so that the loop can compare it with each
    // entry of all.
    bool UiState::*key;
  };
  using R = control::CloseReason;
  const Case cases[] = {
      {"removed by the host", Control{control::Kicked{}}, &UiState::kicked},
      {"rental time over", Control{control::Closed{R::time_up}}, &UiState::time_up},
      {"host closed the room", Control{control::Closed{R::host}}, &UiState::room_closed},
      {"listening stopped", Control{control::Closed{R::listen_stopped}}, &UiState::listen_stopped},
      {"sound engineer's seat taken back", Control{control::Closed{R::foh_revoked}}, &UiState::foh_revoked},
      {"same account elsewhere", Control{control::Closed{R::replaced}}, &UiState::replaced},
  };
  // Every case checks all six flags, so a message that sets a second flag fails as well as one
  // that sets none.
  bool UiState::* const all[] = {&UiState::kicked,         &UiState::time_up,     &UiState::room_closed,
                                 &UiState::listen_stopped, &UiState::foh_revoked, &UiState::replaced};
  commands::set_presence(*core, true, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new link, because the flags belong to the link and would carry over from
    // the case before.
    auto fresh = std::make_unique<session::RelayLink>();
    // The first byte is the case's index plus one, so the six links get different keys.
    const std::array<std::uint8_t, 32> key{std::uint8_t(1 + (&c - cases))};
    ASSERT_TRUE(link::install_key(fresh->crypto, 1, key));
    core->link_cell.store(std::move(fresh));
    // Without fetching the link again, relay would pass the message to the previous case's link
    // and the snapshot would not see it.
    link = core->link_cell.get();
    // Checked before the message, to prove that the message is what ends the connection.
    EXPECT_EQ(snapshot(*core, "e").connection, ConnectionState::online);
    relay(c.message);
    const UiState s = snapshot(*core, "e");
    for (bool UiState::*k : all) EXPECT_EQ(s.*k, k == c.key);
    // Ended by the relay means no connection state at all, not another value of the enum.
    EXPECT_EQ(s.connection, std::nullopt);
  }
}

TEST_F(SessionState, ARefusalShowsUntilTheRoomAdmitsUs) {
  commands::set_presence(*core, true, false);
  relay(Control{control::Refused{control::RefuseReason::audience_full}});
  UiState s = snapshot(*core, "e");
  EXPECT_EQ(s.refused, RefuseReason::audience_full);
  // Read before any room snapshot has arrived: a refusal brings no room state with it.
  EXPECT_EQ(s.room_state, std::nullopt);
  control::RoomSnapshot snap;
  snap.you = 2;
  snap.members = {{2, std::nullopt, false}};
  // The room snapshot is the admission. The same message clears the refusal and brings the room
  // state, and both are checked below.
  relay(Control{snap});
  s = snapshot(*core, "e");
  EXPECT_EQ(s.refused, std::nullopt);
  ASSERT_TRUE(s.room_state);
  EXPECT_EQ(s.room_state->you, 2);
}

TEST_F(SessionState, WithoutARoomViewTheLinksLooksAndFiguresStillShow) {
  // The lambda is called on the spot to build one member with a look. Presence is not set in this
  // test, which is what keeps the room view away.
  relay(Control{control::Roster{1, 0, 1, {[] {
                                  control::RosterMember m = member(3, "ann");
                                  m.look = "h=spiky";
                                  return m;
                                }()}}});
  // A single pong is enough for a quality entry: without an older sample the totals count from
  // zero.
  relay(Control{control::Pong{0, 0, {pong_member(3, 9.0, {10, 0, 0, 0, 0}, {})}}});
  const UiState s = snapshot(*core, "e");
  EXPECT_EQ(s.room_state, std::nullopt);  // the page is not in the room: no view is kept
  // Channels and volumes are listed per member of the room view, so the roster alone does not fill
  // them, although it does fill the looks.
  EXPECT_TRUE(s.channels.empty());
  EXPECT_TRUE(s.volumes.empty());
  EXPECT_EQ(s.looks, (std::vector<std::pair<std::uint16_t, std::string>>{{3, "h=spiky"}}));
  ASSERT_EQ(s.quality.size(), 1u);
  EXPECT_EQ(s.quality[0].id, 3);
}

// The page's two presence fields; on the room page the player always counts as joined.
TEST_F(SessionState, TheNetworkKindFollowsTheJoinedFlag) {
  struct Case {
    const char* name;
    bool in_room, joined;
    std::optional<control::NetKind> relay_path, lobby_path;
    // Kept apart from joined because the two can differ: the second row passes in_room without
    // joined and still expects to read joined.
    bool want_joined;
    NetKind want;
  };
  using K = control::NetKind;
  const Case cases[] = {
      {"joined: the room path", false, true, K::mobile, K::wired, true, NetKind::mobile},
      {"on the room page: joined, the room path", true, false, K::mobile, K::wired, true, NetKind::mobile},
      {"both: the room path", true, true, K::hotspot, K::wired, true, NetKind::hotspot},
      {"not joined: the lobby path", false, false, K::mobile, K::wired, false, NetKind::wired},
      {"joined, no room sample", false, true, std::nullopt, K::wired, true, NetKind::unknown},
      {"not joined, no lobby sample", false, false, K::hotspot, std::nullopt, false, NetKind::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands::set_presence(*core, c.in_room, c.joined);
    // An empty path stores an empty sample. The cases share one core, so leaving the sample out
    // instead would let the one from the case before stand.
    core->probe.relay_net.set(c.relay_path ? std::optional(control::Net{.kind = *c.relay_path}) : std::nullopt);
    core->probe.lobby_net.set(c.lobby_path ? std::optional(control::Net{.kind = *c.lobby_path}) : std::nullopt);
    const UiState s = snapshot(*core, "e");
    EXPECT_EQ(s.net, c.want);
    EXPECT_EQ(s.joined, c.want_joined);
    EXPECT_EQ(s.in_room, c.in_room);
  }
}

TEST_F(SessionState, TheEarsCdnFlagShowsOnlyWhileTheEarIsLive) {
  struct Case {
    bool live, cdn, want;
  };
  // The last row is the decisive one: the flag is still set from a listen that is over, and the
  // snapshot must hide it.
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "live " << c.live << " cdn " << c.cdn);
    core->taps.ear_live = c.live;
    core->taps.ear_cdn = c.cdn;
    EXPECT_EQ(snapshot(*core, "e").ear_cdn, c.want);
  }
}

TEST_F(SessionState, ASeatHeldInTheLinksRoomHidesItsCode) {
  EXPECT_EQ(snapshot(*core, "e").room, "XY3ZW9");
  {
    std::lock_guard hold(core->session.seat_lock);
    // No invite is given, so a claim on this seat has no seat code to show.
    core->session.seat_room = session::SeatTicketRoom{.room_id = 5, .code = *packet::parse_room_code("AB2CDE"),
                                                      .seat = control::SeatKind::player, .changed = false};
  }
  EXPECT_EQ(snapshot(*core, "e").room, "XY3ZW9");  // a seat in another room
  {
    std::lock_guard hold(core->session.seat_lock);
    // Changes only the code, so the seat is now in the link's own room and the sole difference
    // from the check above is that match.
    core->session.seat_room->code = link->code;
  }
  EXPECT_EQ(snapshot(*core, "e").room, "");  // a seat ticket carries no code of its own
}

}  // namespace
}  // namespace vt::ui
