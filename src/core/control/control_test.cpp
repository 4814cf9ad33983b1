// Writing of control messages (exact bytes), write-then-read round trips, the writers'
// helpers and the identifier rules. Reading rules are in control_read_test.cpp.
#include "core/control/control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/control/control_test_fixture.h"

namespace vt::control {
namespace {

using testing::C;
using testing::written;

// Fields are filled by position, so this line depends on the declaration order of SharedPgm: owner
// 2, song_id 5, then text, source, playing, position and length. The position 12.25 has an exact
// binary value, so its decimal text can be compared byte for byte.
SharedPgm song() { return SharedPgm{2, 5, "Song", PgmSource::youtube, true, 12.25, 180.0}; }
// The exact text expected for song(). It is spliced into the full state and the full pgm_sync
// cases, so a change to either this text or song() must be made in both. Note 180.0: a
// whole-number float keeps its ".0" in the output.
constexpr const char* kSongJson =
    R"({"owner":2,"song_id":5,"music":"Song","source":"youtube","playing":true,"position_s":12.25,"length_s":180.0})";

// Assignments follow the order in which the keys are written, which makes it easy to check this
// against the "ping full" text. A new optional part of Ping should be set here and added at the
// matching place in that text.
Ping full_ping() {
  Ping p;
  p.rtt_ms = 12.5;
  p.instrument = "bass";
  p.pgm = Pgm{PgmTrack::music, 7};
  p.metronome = true;
  // Spot holds x, y and a facing, and the facing is written as a word under the short key "d",
  // here "left".
  p.at = Spot{3, 4, Facing::left};
  p.echo = true;
  p.link = LinkTotals{1, 2, 3, 4, 5};
  p.roster_seen = 9;
  p.t = 123456;
  p.muted = true;
  p.echo_paused = true;
  // Wifi is positional: signal, noise, band, channel, transmit rate. The band is text, so it is
  // quoted in the output, while channel 36 is a bare number. 433.5f is exact in a float and so
  // prints without stray digits.
  p.net = Net{NetKind::wifi, Wifi{-61, -90, "5", 36, 433.5f}};
  // Sets the three place texts and leaves the number and provider unset; full_member() does the
  // reverse. Between them the five geo keys are all written, and each case also shows that unset
  // ones are left out.
  p.geo = Geo{"TW", "Taipei", "Taipei", std::nullopt, std::nullopt};
  p.cb = CallbackSizes{128, 256};
  // Each entry becomes a bare row of four numbers instead of an object, so position carries the
  // meaning: the second row is written as [2,0,0,0], with its zeros kept.
  p.jb = {{1, 100, 2, 3}, {2, 0, 0, 0}};
  return p;
}

// Shared by the exact-bytes cases and the length test. The length test measures the member list
// separately and pads the music text, so it needs pgm to be set here.
RoomSnapshot full_state() {
  RoomSnapshot s;
  s.pgm = song();
  // Order is song_id, request, seconds, playing. The false is a set value and is written as
  // "playing":false; the seek in "pgm_sync full" leaves seconds unset instead, and that key
  // disappears.
  s.pgm_seek = PgmSeek{5, 3, 30.0, false};
  s.pgm_seek_ack = 2;
  s.you = 4;
  s.host = 2;
  s.capacity = 8;
  s.remaining_s = 3600;
  // Positional: on, bpm, subdivision, beats, accents, restart, of. Several neighbours are small
  // integers, so a swap would still compile; they differ from one another here (1, 3, 5, 2, 4) so
  // that a swap shows up in the bytes.
  s.metronome = MetronomeState{true, 96.5, 1, 3, 5, 2, 4};
  s.beat_one_ago_ms = 120;
  s.roster = 17;
  // The two entries cover both forms: one with a spot and not lost, which writes no "lost" key,
  // and one without a spot and lost, which writes no "at" key. Order in the list is kept in the
  // output.
  s.members = {Presence{4, Spot{1, 2, Facing::down}, false}, Presence{2, std::nullopt, true}};
  s.hidden = true;
  s.live = Live{"abc", true, 12};
  s.mixer = 3;
  s.foh = 2;
  s.mix = Segment{1, 2};
  return s;
}

// What remains once the optional parts are unset. The metronome, the roster number and the member
// list still appear in the output, the list as [], so a reader can count on those keys.
RoomSnapshot minimal_state() {
  RoomSnapshot s;
  s.you = 1;
  s.capacity = 4;
  s.metronome = MetronomeState{false, 120.0, 1, 4, 1, 0, std::nullopt};
  return s;
}

// Used in the full roster case, next to a member with just an id. That second member is written as
// {"id":9,"name":""}, so the name key stays even when there is no name.
RosterMember full_member() {
  RosterMember m;
  m.id = 5;
  // The inner quotes force escaping inside a nested object, not just in a top-level text.
  m.name = "Ann \"A\"";
  // Written as it stands: the message carries the 22-character form, with no conversion to the
  // hyphenated hex form that id_to_hex produces.
  m.account = "AAAAAAAAAAAAAAAAAAAAAA";
  m.look = "h=3,hc=2";
  m.metronome = true;
  m.metronome_of = 4;
  m.gm = true;
  m.pgm = Pgm{PgmTrack::click, 4};
  m.muted = true;
  m.echo_paused = true;
  m.net = NetKind::hotspot;
  m.geo = Geo{std::nullopt, std::nullopt, std::nullopt, 1234, "ISP"};
  m.seat = SeatKind::foh;
  return m;
}

// One value and the one text it must produce. The text is used in both directions, so it has to be
// valid input for the reader as well as the writer's exact output. The name appears in failure
// messages.
struct WriteCase {
  const char* name;
  Control value;
  std::string json;
};

// Every variant, fully set and (where it has optional parts) with nothing set.
std::vector<WriteCase> write_cases() {
  // Absence is written in different ways. Unset optional parts usually drop their key, but
  // pgm_update and pgm_sync write null, and a pong row keeps its 12 places: id, round trip, then
  // two groups of five counters. An empty fader list is dropped from set_live_mix, where it means
  // no change, yet written as [] in live_mix. Reverb 0 goes the other way round: set_live_mix
  // writes it because it is a set value, while live_mix leaves it out and the reader restores 0.
  return {
      {"ping empty", C(Ping{}), R"({"type":"ping"})"},
      {"ping full", C(full_ping()),
       R"({"type":"ping","rtt_ms":12.5,"instrument":"bass","pgm":{"track":"music","of":7},)"
       R"("metronome":true,"at":{"x":3,"y":4,"d":"left"},"echo":true,)"
       R"("link":{"pkts":1,"late":2,"lost":3,"jitter_sum_us":4,"jitter_count":5},)"
       R"("roster_seen":9,"t":123456,"muted":true,"echo_paused":true,)"
       R"("net":{"kind":"wifi","wifi":{"rssi_dbm":-61,"noise_dbm":-90,"band":"5","channel":36,"tx_mbps":433.5}},)"
       R"("geo":{"country":"TW","region":"Taipei","city":"Taipei"},"cb":[128,256],)"
       R"("jb":[[1,100,2,3],[2,0,0,0]]})"},
      {"metronome empty", C(MetronomeChange{}), R"({"type":"metronome"})"},
      {"metronome full", C(MetronomeChange{true, 120.0, 2, 4, 1, 250, true}),
       R"({"type":"metronome","on":true,"bpm":120.0,"subdivision":2,"beats":4,"accents":1,)"
       R"("beat_one_ago_ms":250,"own":true})"},
      {"metronome off only", C(MetronomeChange{.on = false}), R"({"type":"metronome","on":false})"},
      {"state minimal", C(minimal_state()),
       R"({"type":"state","you":1,"capacity":4,"metronome":{"on":false,"bpm":120.0,"subdivision":1,)"
       R"("beats":4,"accents":1,"restart":0},"roster":0,"members":[]})"},
      {"state full", C(full_state()),
       std::string(R"({"type":"state","pgm":)") + kSongJson +
           R"(,"pgm_seek":{"song_id":5,"request":3,"seconds":30.0,"playing":false},)"
           R"("pgm_seek_ack":2,"you":4,"host":2,"capacity":8,"remaining_s":3600,)"
           R"("metronome":{"on":true,"bpm":96.5,"subdivision":1,"beats":3,"accents":5,"restart":2,"of":4},)"
           R"("beat_one_ago_ms":120,"roster":17,)"
           R"("members":[{"id":4,"at":{"x":1,"y":2,"d":"down"}},{"id":2,"lost":true}],)"
           R"("hidden":true,"live":{"stream":"abc","paused":true,"audience":12},)"
           R"("mixer":3,"foh":2,"mix":{"epoch":1,"seq":2}})"},
      {"roster", C(Roster{3, 0, 1, {full_member(), RosterMember{.id = 9}}}),
       R"({"type":"roster","v":3,"part":0,"of":1,"members":[{"id":5,"name":"Ann \"A\"",)"
       R"("account":"AAAAAAAAAAAAAAAAAAAAAA","look":"h=3,hc=2","metronome":true,"metronome_of":4,)"
       R"("gm":true,"pgm":{"track":"click","of":4},"muted":true,"echo_paused":true,"net":"hotspot",)"
       R"("geo":{"asn":1234,"isp":"ISP"},"seat":"foh"},{"id":9,"name":""}]})"},
      {"roster empty", C(Roster{4294967295u, 2, 3, {}}),
       R"({"type":"roster","v":4294967295,"part":2,"of":3,"members":[]})"},
      {"roster audience seat", C(Roster{1, 0, 1, {RosterMember{.id = 1, .name = "a", .seat = SeatKind::audience}}}),
       R"({"type":"roster","v":1,"part":0,"of":1,"members":[{"id":1,"name":"a","seat":"audience"}]})"},
      {"kicked", C(Kicked{}), R"({"type":"kicked"})"},
      {"closed", C(Closed{CloseReason::listen_stopped}), R"({"type":"closed","why":"listen_stopped"})"},
      {"take_pgm", C(TakePgm{}), R"({"type":"take_pgm"})"},
      {"pgm_update without track", C(PgmUpdate{std::nullopt, 7, 0}),
       R"({"type":"pgm_update","pgm":null,"seq":7,"seek_ack":0})"},
      {"pgm_update with track",
       C(PgmUpdate{SharedPgm{1, 2, "x", PgmSource::file, false, 0.0, 60.5}, 8, 3}),
       R"({"type":"pgm_update","pgm":{"owner":1,"song_id":2,"music":"x","source":"file",)"
       R"("playing":false,"position_s":0.0,"length_s":60.5},"seq":8,"seek_ack":3})"},
      {"pgm_sync empty", C(PgmSync{4}), R"({"type":"pgm_sync","v":4,"pgm":null,"seek":null,"ack":null})"},
      {"pgm_sync full", C(PgmSync{5, song(), PgmSeek{2, 9, std::nullopt, true}, 9}),
       std::string(R"({"type":"pgm_sync","v":5,"pgm":)") + kSongJson +
           R"(,"seek":{"song_id":2,"request":9,"playing":true},"ack":9})"},
      {"seek_pgm full", C(SeekPgm{3, 2, 11, 42.5, true}),
       R"({"type":"seek_pgm","owner":3,"song_id":2,"request":11,"seconds":42.5,"playing":true})"},
      {"seek_pgm bare", C(SeekPgm{3, 2, 12}), R"({"type":"seek_pgm","owner":3,"song_id":2,"request":12})"},
      {"pgm_taken", C(PgmTaken{6}), R"({"type":"pgm_taken","by":6})"},
      {"pong", C(Pong{1000, 250, {PongMember{1, 23.5, {10, 1, 2, 300, 9}, {11, 0, 1, 400, 10}},
                                  PongMember{2, std::nullopt, {}, {0, 0, 0, 18446744073709551615u, 0}}}}),
       R"({"type":"pong","t":1000,"hold_us":250,"members":[[1,23.5,10,1,2,300,9,11,0,1,400,10],)"
       R"([2,null,0,0,0,0,0,0,0,0,18446744073709551615,0]]})"},
      {"pong empty", C(Pong{}), R"({"type":"pong","t":0,"hold_us":0,"members":[]})"},
      {"move", C(Move{Spot{10, 20, Facing::right}}), R"({"type":"move","at":{"x":10,"y":20,"d":"right"}})"},
      {"moved", C(Moved{7, Spot{0, 255, Facing::up}}), R"({"type":"moved","id":7,"at":{"x":0,"y":255,"d":"up"}})"},
      {"refused", C(Refused{RefuseReason::foh_taken}), R"({"type":"refused","why":"foh_taken"})"},
      {"leave", C(Leave{}), R"({"type":"leave"})"},
      {"reveal", C(Reveal{}), R"({"type":"reveal"})"},
      {"audience_spots", C(AudienceSpots{1, 2, {AudienceSpot{30, 5, 6, Facing::down}}}),
       R"({"type":"audience_spots","part":1,"of":2,"spots":[[30,5,6,"down"]]})"},
      {"audience_spots empty", C(AudienceSpots{0, 1, {}}), R"({"type":"audience_spots","part":0,"of":1,"spots":[]})"},
      {"segment_done", C(Segment{4294967295u, 17}), R"({"type":"segment_done","epoch":4294967295,"seq":17})"},
      {"set_live_mix empty", C(LiveMixChange{}), R"({"type":"set_live_mix"})"},
      {"set_live_mix full",
       C(LiveMixChange{-3.5f, {FaderChange{1, -6.0f, 0.25f, true}, FaderChange{2}}, 30}),
       R"({"type":"set_live_mix","master_db":-3.5,"faders":[{"id":1,"db":-6.0,"pan":0.25,"mute":true},)"
       R"({"id":2}],"reverb":30})"},
      {"set_live_mix reverb 0 is still a change", C(LiveMixChange{.reverb = 0}),
       R"({"type":"set_live_mix","reverb":0})"},
      {"live_mix reverb 0", C(LiveMix{9, 0.0f, {{1, -6.0f, -1.0f, false}, {3, 0.1f, 0.0f, true}}, 0}),
       R"({"type":"live_mix","v":9,"master_db":0.0,"faders":[[1,-6.0,-1.0,false],[3,0.1,0.0,true]]})"},
      {"live_mix empty with reverb", C(LiveMix{1, -60.0f, {}, 40}),
       R"({"type":"live_mix","v":1,"master_db":-60.0,"faders":[],"reverb":40})"},
      {"solo", C(Solo{SoloAction::host_pass, 3, 12}), R"({"type":"solo","action":"host_pass","request":3,"of":12})"},
      {"solo unknown action", C(Solo{SoloAction::unknown, 1}), R"({"type":"solo","action":"unknown","request":1})"},
      {"solo_sync full", C(SoloSync{SoloState{7, 3, {4, 5}}, 2}),
       R"({"type":"solo_sync","solo":{"v":7,"current":3,"queue":[4,5]},"ack":2})"},
      {"solo_sync bare", C(SoloSync{SoloState{5}}), R"({"type":"solo_sync","solo":{"v":5}})"},
      {"emote", C(Emote{EmoteKind::whistle}), R"({"type":"emote","kind":"whistle"})"},
      {"emoted", C(Emoted{8, EmoteKind::clap}), R"({"type":"emoted","id":8,"kind":"clap"})"},
  };
}

// Goes through write_cases() once, checking both directions per case, and then checks that the
// table missed no alternative of the variant.
TEST(ControlWrite, EveryVariantToExactBytesAndBack) {
  // One flag per alternative, sized from the variant itself, so adding a message type grows this
  // list without an edit here.
  std::vector<bool> seen(std::variant_size_v<decltype(Control::v)>, false);
  for (const WriteCase& c : write_cases()) {
    EXPECT_EQ(written(c.value), c.json) << c.name;
    // Reads the expected text, not the writer's output, so a writer mistake cannot hide or cause a
    // reader failure.
    const auto back = read_json(c.json);
    // Must stop the test on failure, because the next line dereferences the result. The error text
    // is built just in the failing case, when there is an error to read.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message;
    // Full equality catches a field that is written but not read back. It works because the values
    // in this table are finite; a NaN would not equal itself.
    EXPECT_EQ(*back, c.value) << c.name;
    seen[c.value.v.index()] = true;
  }
  // Fails with the tag of the uncovered alternative, so a new message type cannot be added without
  // at least one case.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for " << tag(i);
}

TEST(ControlWrite, AppendsAfterWhatTheBufferHolds) {
  // Ten recognisable filler bytes stand for data already in the buffer; a writer that cleared or
  // overwrote the buffer would lose them.
  std::vector<std::uint8_t> out(10, 0xAA);
  write_json(C(Leave{}), out);
  // {"type":"leave"} is 16 bytes long. Stopping here on a wrong size keeps the index and iterator
  // arithmetic below in range.
  ASSERT_EQ(out.size(), 10u + 16u);
  EXPECT_EQ(out[9], 0xAA);
  EXPECT_EQ(std::string(out.begin() + 10, out.end()), R"({"type":"leave"})");
}

// Ties each variant index to its wire name. Reordering the alternatives, or inserting one in the
// middle, shifts the indices and fails here even if every message still round-trips.
TEST(ControlWrite, TagsInDeclarationOrder) {
  const char* tags[] = {"ping",     "metronome",    "state",    "roster",   "kicked",
                        "closed",   "take_pgm",     "pgm_update", "pgm_sync", "seek_pgm",
                        "pgm_taken", "pong",        "move",     "moved",    "refused",
                        "leave",    "reveal",       "audience_spots", "segment_done",
                        "set_live_mix", "live_mix", "solo",     "solo_sync", "emote", "emoted"};
  // Without this check, a new alternative at the end would go unnoticed by the loop, which runs
  // over the table's length.
  ASSERT_EQ(std::size(tags), std::variant_size_v<decltype(Control::v)>);
  for (std::size_t i = 0; i < std::size(tags); ++i) EXPECT_EQ(tag(i), tags[i]);
  // The index just past the last alternative must be answered too, not read beyond the names.
  EXPECT_EQ(tag(std::size(tags)), "");
}

// Non-finite floats are written as null: optional keys read back absent, required ones fail.
TEST(ControlWrite, NonFiniteFloatsAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    Control value;
    std::string json;
    std::optional<Control> back;  // none: the text does not read back
  };
  // The first six cases hit optional values, the last four required ones. The key stays in the
  // text with null, unlike an unset value, whose key is dropped; still, both read back as unset.
  // So an infinite fader change on id 4 comes back as a change with no level, while an infinite
  // master level in live_mix makes the whole message unreadable.
  const Case cases[] = {
      {"ping rtt", C(Ping{.rtt_ms = nan}), R"({"type":"ping","rtt_ms":null})", C(Ping{})},
      {"metronome change bpm", C(MetronomeChange{.bpm = inf}), R"({"type":"metronome","bpm":null})",
       C(MetronomeChange{})},
      {"wifi tx rate", C(Ping{.net = Net{NetKind::wifi, Wifi{.rssi_dbm = -50, .tx_mbps = -finf}}}),
       R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-50,"tx_mbps":null}}})",
       C(Ping{.net = Net{NetKind::wifi, Wifi{.rssi_dbm = -50}}})},
      {"seek seconds", C(SeekPgm{1, 2, 3, nan}), R"({"type":"seek_pgm","owner":1,"song_id":2,"request":3,"seconds":null})",
       C(SeekPgm{1, 2, 3})},
      {"fader change level", C(LiveMixChange{.faders = {FaderChange{4, finf}}}),
       R"({"type":"set_live_mix","faders":[{"id":4,"db":null}]})", C(LiveMixChange{.faders = {FaderChange{4}}})},
      {"pong member rtt", C(Pong{1, 2, {PongMember{3, inf}}}),
       R"({"type":"pong","t":1,"hold_us":2,"members":[[3,null,0,0,0,0,0,0,0,0,0,0]]})",
       C(Pong{1, 2, {PongMember{3}}})},
      {"metronome state bpm", C(RoomSnapshot{.metronome = MetronomeState{.bpm = nan}}),
       R"({"type":"state","you":0,"capacity":0,"metronome":{"on":false,"bpm":null,"subdivision":0,)"
       R"("beats":0,"accents":0,"restart":0},"roster":0,"members":[]})",
       std::nullopt},
      {"shared track position", C(PgmUpdate{SharedPgm{.position_s = inf}, 1, 0}),
       R"({"type":"pgm_update","pgm":{"owner":0,"song_id":0,"music":"","source":"file","playing":false,)"
       R"("position_s":null,"length_s":0.0},"seq":1,"seek_ack":0})",
       std::nullopt},
      {"live mix master", C(LiveMix{1, finf}), R"({"type":"live_mix","v":1,"master_db":null,"faders":[]})",
       std::nullopt},
      {"live mix fader pan", C(LiveMix{1, 0.0f, {{2, 0.0f, finf, false}}}),
       R"({"type":"live_mix","v":1,"master_db":0.0,"faders":[[2,0.0,null,false]]})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.value), c.json) << c.name;
    const auto back = read_json(c.json);
    // The comparison is with the stored expectation and not with c.value, since the non-finite
    // number is lost on the way: a NaN round trip returns as a Ping with nothing set.
    if (c.back) {
      ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().message;
      EXPECT_EQ(*back, *c.back) << c.name;
    } else {
      EXPECT_FALSE(back.has_value()) << c.name;
    }
  }
}

TEST(ControlWrite, TextsAndNumberForms) {
  struct Case {
    const char* name;
    Control value;
    std::string json;
  };
  // Floats switch to exponent form at the edges shown: 1e15 is spelled out with ".0" but 1e16 is
  // not, and 0.00001 is plain but 0.000001 becomes 1e-6. A 32-bit float takes its own shortest
  // text: 0.1f gives 0.1, where widening it to double first would give 0.10000000149011612.
  // Control characters are escaped, but a slash and non-ASCII text pass through unchanged. An
  // empty geo is still written as {}, which differs from no geo at all.
  const Case cases[] = {
      {"escapes", C(Ping{.instrument = "\"\\\t\x1f é/"}), "{\"type\":\"ping\",\"instrument\":\"\\\"\\\\\\t\\u001f é/\"}"},
      {"zh-TW untouched", C(Ping{.instrument = "貝斯"}), "{\"type\":\"ping\",\"instrument\":\"貝斯\"}"},
      {"1e16", C(Ping{.rtt_ms = 1e16}), R"({"type":"ping","rtt_ms":1e16})"},
      {"1e15", C(Ping{.rtt_ms = 1e15}), R"({"type":"ping","rtt_ms":1000000000000000.0})"},
      {"0.00001", C(Ping{.rtt_ms = 0.00001}), R"({"type":"ping","rtt_ms":0.00001})"},
      {"0.000001", C(Ping{.rtt_ms = 0.000001}), R"({"type":"ping","rtt_ms":1e-6})"},
      {"f32 shortest", C(LiveMix{1, 0.1f, {}}), R"({"type":"live_mix","v":1,"master_db":0.1,"faders":[]})"},
      {"f32 zero", C(Ping{.net = Net{NetKind::wifi, Wifi{-1, std::nullopt, std::nullopt, std::nullopt, 0.0f}}}),
       R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-1,"tx_mbps":0.0}}})"},
      {"i16 extremes", C(Ping{.net = Net{NetKind::wired, Wifi{-32768, 32767}}}),
       R"({"type":"ping","net":{"kind":"wired","wifi":{"rssi_dbm":-32768,"noise_dbm":32767}}})"},
      {"net without wifi", C(Ping{.net = Net{NetKind::wifi}}), R"({"type":"ping","net":{"kind":"wifi"}})"},
      {"wifi with signal only", C(Ping{.net = Net{NetKind::hotspot, Wifi{-61}}}),
       R"({"type":"ping","net":{"kind":"hotspot","wifi":{"rssi_dbm":-61}}})"},
      {"empty geo", C(Ping{.geo = Geo{}}), R"({"type":"ping","geo":{}})"},
      {"cb with one non-zero", C(Ping{.cb = CallbackSizes{0, 256}}), R"({"type":"ping","cb":[0,256]})"},
      {"u64 top", C(Ping{.link = LinkTotals{4294967295u, 0, 0, 18446744073709551615u, 0}}),
       R"({"type":"ping","link":{"pkts":4294967295,"late":0,"lost":0,"jitter_sum_us":18446744073709551615,"jitter_count":0}})"},
  };
  // Checks writing alone; these texts are not read back here.
  for (const Case& c : cases) EXPECT_EQ(written(c.value), c.json) << c.name;
}

// Each presence entry {"id":1000,"at":{"x":100,"y":100,"d":"right"}} is 46 bytes.
TEST(ControlWrite, LargeStateHasTheExpectedLength) {
  RoomSnapshot s = full_state();
  s.members.clear();
  // Length with "members":[] in place, so the brackets are already counted and each later sum adds
  // just entries and commas.
  const std::size_t base = written(C(s)).size();
  // Confirms the base before the loop relies on it: the full state must be longer by exactly its
  // two entries and the comma between them.
  EXPECT_EQ(written(C(full_state())).size(),
            base + std::string_view(R"({"id":4,"at":{"x":1,"y":2,"d":"down"}},{"id":2,"lost":true})").size());
  for (std::size_t n = 1; n <= 24; ++n) {
    s.members.assign(n, Presence{1000, Spot{100, 100, Facing::right}, false});
    // n entries need n - 1 commas. For n = 2 that is 92 + 1 = 93 bytes over the base. Exact growth
    // means a size can be predicted from the member count.
    EXPECT_EQ(written(C(s)).size(), base + 46 * n + (n - 1)) << n;
  }
  // The largest body the control ring passes on still reads.
  s.members.assign(15, Presence{1000, Spot{100, 100, Facing::right}, false});
  // Guards the subtraction below, which is unsigned: a longer body would wrap to a huge count. The
  // base is 514 bytes and 15 entries add 690 + 14, giving 1218; a 16th would add 47 and pass the
  // limit.
  ASSERT_LE(written(C(s)).size(), 1226u);
  // Each 'm' is one byte and needs no escaping, so the body grows by exactly the number appended,
  // here 8.
  s.pgm->music.append(1226 - written(C(s)).size(), 'm');
  const std::string body = written(C(s));
  ASSERT_EQ(body.size(), 1226u);
  const auto back = read_json(body);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, C(s));
}

// ---- helpers for writers ----------------------------------------------------------------

TEST(ControlHelpers, LinkTotalsSaturateAllButTheJitterSum) {
  // The values sit on both sides of the 32-bit limit. A plain cast would turn 4294967296 into 0,
  // making a large total look like none.
  EXPECT_EQ(saturate_u32(0), 0u);
  EXPECT_EQ(saturate_u32(4294967295u), 4294967295u);
  EXPECT_EQ(saturate_u32(4294967296u), 4294967295u);
  EXPECT_EQ(saturate_u32(std::numeric_limits<std::uint64_t>::max()), 4294967295u);
  EXPECT_EQ(link_totals(1, 2, 3, 4, 5), (LinkTotals{1, 2, 3, 4, 5}));
  // The first, second and last counts are over the limit and stop at 4294967295; the third is
  // exactly on it and passes unchanged. The fourth, the jitter sum, is a 64-bit field and keeps
  // 9000000000000. A cast of 5000000000 would have given 705032704.
  EXPECT_EQ(link_totals(5000000000u, 4294967296u, 4294967295u, 9000000000000u, 1ull << 40),
            (LinkTotals{4294967295u, 4294967295u, 4294967295u, 9000000000000u, 4294967295u}));
}

// At 48 samples per millisecond, a tenth is 4.8 samples, so 480 samples give 100. The result is
// rounded, then limited to what 16 bits hold; negative input gives 0.
TEST(ControlHelpers, WantedDelayInTenthsOfAMillisecond) {
  struct Case {
    std::int64_t samples;
    std::uint16_t tenths;
  };
  // 12 samples are exactly 2.5 tenths and must give 3, which rounding half to even would not. An
  // hour of samples is 36000000 tenths and stops at 65535 instead of wrapping. The two 64-bit
  // extremes also rule out a multiplication that overflows before the limit is applied.
  const Case cases[] = {
      {0, 0},
      {-480, 0},
      {480, 100},           // 10 ms
      {12, 3},              // 2.5 tenths: half away from zero
      {7, 1},               // 1.458
      {2, 0},               // 0.416
      {3, 1},               // 0.625
      {314568, 65535},      // 65534.999..: rounds to 65535
      {314570, 65535},      // 65535.4
      {314571, 65535},      // 65535.6 would round to 65536: clamped
      {48000 * 3600, 65535},
      {std::numeric_limits<std::int64_t>::max(), 65535},
      {std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wanted_delay_tenths(c.samples), c.tenths) << c.samples;
}

// The limit counts Unicode scalar values, not bytes or UTF-16 units, and a cut never splits a
// character.
TEST(ControlHelpers, MusicLabelKeepsEightyScalarValues) {
  EXPECT_EQ(music_label(std::string(100, 'a')), std::string(80, 'a'));
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "曲";
  // 80 characters of three bytes each make 240 bytes and still fit; a byte limit of 80 would cut
  // this after the 26th.
  EXPECT_EQ(music_label(wide), wide);
  EXPECT_EQ(music_label(wide + "x"), wide);
  // The emoji takes four bytes in UTF-8 and two units in UTF-16 but counts once, so the first one
  // is the 80th value and stays whole while the second is dropped.
  EXPECT_EQ(music_label(std::string(79, 'a') + "😀😀"), std::string(79, 'a') + "😀");
  EXPECT_EQ(music_label(""), "");
}

// ---- identifier rules -------------------------------------------------------------------

TEST(ControlIds, ValidName) {
  // The result is the trimmed name, or nothing when it is refused, so a caller should go on with
  // the returned text and not with its input.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Trimming comes before the length check: 120 characters with a space at each end are 122 long
  // and still pass, while 121 without spaces fail. Text that trims to nothing is refused. White
  // space inside is not removed but refuses the name. The case with a zero byte gives its length
  // explicitly, because the literal would otherwise end at "a".
  const Case cases[] = {
      {"h=3,hc=2", "h=3,hc=2"},
      {"  h=3,hc=2\t\n", "h=3,hc=2"},
      {"\u3000a.b_c-D9\u00a0", "a.b_c-D9"},  // Unicode white space trimmed too
      {std::string(120, 'x'), std::string(120, 'x')},
      {" " + std::string(120, 'x') + " ", std::string(120, 'x')},
      {std::string(121, 'x'), std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"a b", std::nullopt},
      {"é", std::nullopt},
      {"a;b", std::nullopt},
      {"a/b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_name(c.in), c.out) << '"' << c.in << '"';
}

// Returns just yes or no, with no cleaned-up text, so the input must already be in its final form.
// That is why a leading space fails here although valid_name would trim it.
TEST(ControlIds, ValidSlug) {
  struct Case {
    std::string in;
    bool ok;
  };
  // Passing texts are 1 to 32 lower-case letters, digits and hyphens, with no hyphen at either
  // end. Hyphens inside may repeat: one letter, 30 hyphens and one letter make exactly 32 and
  // pass.
  const Case cases[] = {
      {"a", true},
      {"a-b", true},
      {"a--b", true},
      {"k9", true},
      {"0", true},
      {std::string(32, 'z'), true},
      {"a" + std::string(30, '-') + "b", true},
      {"", false},
      {"-a", false},
      {"a-", false},
      {"-", false},
      {"Ab", false},
      {"a_b", false},
      {" a", false},  // not trimmed
      {std::string(33, 'z'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_slug(c.in), c.ok) << '"' << c.in << '"';
}

// Converts a 22-character URL-alphabet base64 id to lower-case hex grouped 8-4-4-4-12. Anything
// else comes back unchanged, so there is no error signal: a caller cannot assume that the result
// is in hex form.
TEST(ControlIds, IdToHex) {
  struct Case {
    std::string in;
    std::string out;
  };
  // 22 characters carry 132 bits for a 128-bit id, leaving four spare bits in the last one. They
  // must be zero: "w" has value 48, whose low four bits are clear, but "x" is 49 and is refused.
  // Without that rule, several texts would map to one id. The other refusals cover "+", "/" and
  // "=" from ordinary base64, a space, and lengths 21 and 23. A text already in hex form passes
  // through, so converting twice does no harm.
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAA", "00000000-0000-0000-0000-000000000000"},
      // 00 11 22 ... ff
      {"ABEiM0RVZneImaq7zN3u_w", "00112233-4455-6677-8899-aabbccddeeff"},
      {"_____________________w", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
      {"-_-_-_-_-_-_-_-_-_-_-w", "fbffbffb-ffbf-fbff-bffb-ffbffbffbffb"},
      // last character with non-zero spare bits (only A, Q, g, w leave them zero)
      {"AAAAAAAAAAAAAAAAAAAAAB", "AAAAAAAAAAAAAAAAAAAAAB"},
      {"_____________________x", "_____________________x"},
      {"AAAAAAAAAAAAAAAAAAAAA+", "AAAAAAAAAAAAAAAAAAAAA+"},
      {"AAAAAAAAAA/AAAAAAAAAAA", "AAAAAAAAAA/AAAAAAAAAAA"},
      {"AAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAA=="},
      {"AAAAAAAAAA AAAAAAAAAAA", "AAAAAAAAAA AAAAAAAAAAA"},
      {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeeff"},
      {"AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAA"},
      {"AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(id_to_hex(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vt::control
