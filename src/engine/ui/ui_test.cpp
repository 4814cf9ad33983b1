/*
 * Checks the engine's state record at both ends: how a finished UiState is written, and how
 * ui::snapshot fills one from an EngineCore. The writing tests feed one hand-filled record to the
 * ordered text form and to the sorted value form, compare both with literal strings, then run
 * harder records against a simple reference sink and against the split value text. Smaller tests
 * cover single records, the agreement with the room link's messages, and the reply objects. The
 * Builder tests set fields in a bare core, take a snapshot under a reader's name and read the
 * result. Levels depend on that name and on a hand-driven clock, so in those tests the order of
 * snapshot calls is part of what is tested.
 */
#include "engine/api/api.h"
#include "engine/ui/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/wire/link.h"
#include "engine/api/api_thread.h"
#include "engine/util/app.h"
#include "engine/session/engine_core.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui_test_fixture.h"
#include "engine/ui/ui_write.h"
#include "platform/path_text.h"

namespace vt::ui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using testing::kInf;
using testing::kNaN;

// The 73 keys in table order, and in byte order.
const std::vector<std::string> kTableOrder = {
    "mode", "phase", "room", "name", "device", "input", "inputs", "stereo", "outputs", "input_levels",
    "stream_levels", "monitor_level", "live_level", "room_state", "quality", "report", "volumes", "channels",
    "master_db", "master_mute", "space", "look", "character", "looks", "chat", "events", "pgm", "kicked",
    "time_up", "room_closed", "listen_stopped", "foh_revoked", "replaced", "connection", "pgm_taken", "in_room",
    "joined", "refused", "host", "room_id", "entry_error", "opening", "signed_in", "waiting_storage", "account",
    "login_error", "outdated", "banned", "clock_skew_ms", "audio_on", "muted", "net", "echo_paused", "interface",
    "switching", "daw_offer", "audio_error", "audio", "no_input", "mic_pending", "callback_frames", "log_file",
    "blocked", "account_error", "device_latency_ms", "metronome_beat_one_ago_ms", "returns", "recording",
    "live_mix", "ear_live", "ear_meter", "ear_cdn", "audience_view"};
// Byte order puts the underscore (0x5F) ahead of the lowercase letters (from 0x61), so "in_room"
// comes before "input", and a name comes before its own extensions, as "audio" does before
// "audio_error". A new key has to go into both lists, into kUiStateKeys and into the literal texts
// below, or these tests fail.
const std::vector<std::string> kSortedOrder = {
    "account", "account_error", "audience_view", "audio", "audio_error", "audio_on", "banned", "blocked",
    "callback_frames", "channels", "character", "chat", "clock_skew_ms", "connection", "daw_offer", "device",
    "device_latency_ms", "ear_cdn", "ear_live", "ear_meter", "echo_paused", "entry_error", "events",
    "foh_revoked", "host", "in_room", "input", "input_levels", "inputs", "interface", "joined", "kicked",
    "listen_stopped", "live_level", "live_mix", "log_file", "login_error", "look", "looks", "master_db",
    "master_mute", "metronome_beat_one_ago_ms", "mic_pending", "mode", "monitor_level", "muted", "name", "net",
    "no_input", "opening", "outdated", "outputs", "pgm", "pgm_taken", "phase", "quality", "recording", "refused",
    "replaced", "report", "returns", "room", "room_closed", "room_id", "room_state", "signed_in", "space",
    "stereo", "stream_levels", "switching", "time_up", "volumes", "waiting_storage"};

// The keys of the text's top-level object in the order written.
std::vector<std::string> written_keys(std::string_view text) {
  // The engine's own parser is used because it keeps members as a list in the order they were
  // read; nlohmann's json would sort them and hide the very order being tested.
  auto tree = vt::json::parse(text);
  EXPECT_TRUE(tree) << text;
  // A text that does not parse leaves this list empty. The expectation above has then already
  // recorded the text, and the caller's comparison with kTableOrder fails as well.
  std::vector<std::string> keys;
  if (tree) {
    for (const auto& m : tree->members) keys.push_back(m.first);
  }
  return keys;
}

using testing::log_member;

// ---- the two forms of a full record ------------------------------------------------------

UiState full_state() {
  // Almost every field gets a value other than its default, so a member that is dropped, swapped
  // or written under another's key shows up in the comparison. The flags left out here
  // (room_closed, foh_revoked, waiting_storage, banned, no_input, ear_meter) appear as false in
  // the expected texts. Changing a value means changing both kFullText and kFullValue.
  UiState s;
  s.mode = Mode::dev_account;
  s.phase = "running";
  s.room = "AB2CDE";
  s.name = "阿\"明\"\n鼓手";
  s.device = "Focusrite USB";
  s.input = 3;
  s.inputs = {3, 4};
  s.stereo = true;
  s.outputs = {3, 4};
  // Minus infinity and NaN have no JSON number, so both come out as null and the element keeps its
  // place: [-6.02,null,null,0.0]. Dropping them would shift later channels, since element i
  // belongs to channel i + 1.
  s.input_levels = {-6.02f, -kInf, kNaN, 0.0f};
  s.stream_levels = {{7, -12.5f}, {12, -kInf}};
  s.monitor_level = -kInf;
  s.live_level = -3.3f;

  RoomView room;
  room.pgm = control::SharedPgm{.owner = 7, .song_id = 42, .music = "夜曲 \"live\"", .source = PgmSource::youtube,
                                .playing = true, .position_s = 12.5, .length_s = 240.0};
  room.you = 12;
  // The three members cover three cases. The first has its optionals set, so its whole key list is
  // written. The second has none and shrinks to id and name. The third has an rtt_ms that is
  // present but NaN, written as null, and a present but empty geo, written as {}; both differ from
  // an absent key.
  room.members = {
      {.id = 7, .name = "Bob \"B\"", .metronome = true, .metronome_of = 4, .rtt_ms = 12.34,
       .pgm = control::Pgm{.track = control::PgmTrack::click, .of = 4}, .at = Spot{.x = 3, .y = 7, .d = Facing::left},
       .lost = true, .muted = true, .echo_paused = true, .account = std::string("0123456789abcdef0123456789abcdef"),
       .gm = true, .net = NetKind::wifi,
       .geo = control::Geo{.country = "TW", .region = "臺北市", .city = "大安區", .asn = 3462, .isp = "Chunghwa"},
       .seat = SeatKind::foh},
      {.id = 12, .name = "我"},
      {.id = 30, .name = "聽眾\n一號", .rtt_ms = std::numeric_limits<double>::quiet_NaN(), .geo = control::Geo{},
       .seat = SeatKind::audience},
  };
  room.metronome = {.on = true, .bpm = 120.5, .subdivision = 2, .beats = 3, .accents = 5, .restart = 1, .of = 7};
  room.host = 7;
  room.capacity = 10;
  room.remaining_s = 3600;
  room.hidden = true;
  room.live = control::Live{.stream = "s-1", .paused = true, .audience = 25};
  room.mixer = 7;
  room.foh = 7;
  // The queue is deliberately not in ascending order: its sequence carries meaning and must
  // survive even in the value form, which sorts object keys but leaves arrays alone.
  room.solo = control::SoloState{.v = 9, .current = 12, .queue = {30, 7}};
  s.room_state = room;

  // Here absence is spelled out: a missing direction is written as null and its key stays, unlike
  // the optional members of a room member, whose keys vanish. The second entry also has a
  // direction that is present with no jitter figure, giving "jitter_ms":null inside it.
  s.quality = {{.id = 7, .up = QualityFigures{1.23, 2.04, 2.0}, .down = std::nullopt},
               {.id = 12, .up = std::nullopt, .down = QualityFigures{std::nullopt, 0.0, 100.0}}};
  // The second stream leaves its later counters at their defaults, which must still be written as
  // zeros. Its queue_ms pair has NaN first, so the pair stays an array of two: [null,3.25].
  s.report = {.sent = 100, .received = 90, .lost = 3, .late = 2, .rejected = 1, .foreign = 11, .control_overflow = 12,
              .rtt_ms = 4.5,
              .streams = {{.source = 7, .own = false, .paused = false, .target_ms = 10.0, .queue_ms = std::pair(2.0, 5.5),
                           .codec_ms = 1.33, .rate_pct = -0.05, .underruns = 4, .skipped = 5, .lost = 6, .late = 7},
                          {.source = 12, .own = true, .paused = true, .target_ms = 0.0,
                           .queue_ms = std::pair(std::numeric_limits<double>::quiet_NaN(), 3.25)}}};
  // 0.1f separates the two forms. The text writes the shortest digits that identify the float,
  // 0.1, while the value form widens it to double and shows 0.10000000149011612. -60.0 is exact in
  // both types and reads the same in each.
  s.volumes = {{7, -60.0f}, {12, 0.1f}};
  s.channels = {{7, {.db = -12.0f, .mute = true, .solo = false, .pan = 0.5f, .hicut = 0}},
                {12, {.db = 6.0f, .mute = false, .solo = true, .pan = -0.7f, .hicut = 4}}};
  s.master_db = -3.3f;
  s.master_mute = true;
  // hear_self is set to true, yet neither expected text contains it: the space object shows
  // auto_pan and reverb only.
  s.space = {.auto_pan = true, .hear_self = true, .reverb = 40};
  s.look = "h=spiky";
  s.character = "bassist-2";
  // The ids come in the order 2, 10, 7. The text keeps that order, while the value form sorts the
  // ids as strings and gives "10", "2", "7", because '1' is less than '2'. The last look also
  // holds quotes that need escaping.
  s.looks = {{2, "h=b"}, {10, "h=a"}, {7, "h=\"q\""}};
  s.chat.lines = {{.seq = 41, .from = 7, .name = "Bob", .text = "嗨\t\"你好\"", .nonce = 5, .account = "acc-7",
                   .said_at = "2024-05-01T12:00:00Z", .mine = false, .seat = SeatKind::foh},
                  {.seq = 42, .from = 12, .name = "我", .text = "ok/\x01", .nonce = 6, .account = "acc-12",
                   .said_at = "2024-05-01T12:00:05Z", .mine = true, .seat = SeatKind::player}};
  s.chat.pending = {{.nonce = 77, .text = "等等", .failed = true}};
  // The object's keys are given as b, a and come out as a, b even in the text form, because event
  // values are sorted inside. The event names themselves keep the order of this list in the text,
  // "rooms" before "invite", and only the value form swaps them.
  s.events.emplace_back("rooms", *vt::json::parse(R"({"b":1,"a":[true,null,-2,0.5,"x"]})"));
  s.events.emplace_back("invite", *vt::json::parse(R"("text")"));
  s.pgm = {.music = "練習曲", .source = PgmSource::file, .song_id = 42, .playing = true, .position_s = 2.0,
           .length_s = 180.25, .loading = "下一首", .error = "讀不懂",
           .pending = PendingPgm{.music = "yt \"clip\"", .source = PgmSource::youtube}};
  s.kicked = true;
  s.time_up = true;
  s.listen_stopped = true;
  s.replaced = true;
  s.connection = ConnectionState::offline;
  s.pgm_taken = "Bob";
  s.in_room = true;
  s.joined = true;
  s.refused = RefuseReason::audience_full;
  s.host = false;
  // A negative id makes sure the signed path is used; sent through an unsigned writer, -5 would
  // come out as a huge positive number.
  s.room_id = -5;
  s.entry_error = EntryError{.code = "rate_limited", .message = "太多次了", .retry_after = 30};
  s.opening = OpeningState{.code = "ZZ9ZZZ", .seconds = 12};
  s.signed_in = true;
  s.account = AccountView{.account_id = "acc-12", .display_name = "我", .skin = {"h=spiky", "b=red"},
                          .character = "bassist-2", .gm = true};
  s.login_error = "登入失敗";
  s.outdated = true;
  s.clock_skew_ms = -30001;
  s.audio_on = true;
  s.muted = true;
  s.net = NetKind::hotspot;
  s.echo_paused = true;
  s.interface = true;
  s.switching = "USB Mic";
  s.daw_offer = true;
  s.audio_error = "音訊開不起來";
  s.audio = AudioView{.backend = "ASIO", .input = "in", .output = "out", .in_channels = 2, .out_channels = 8,
                      .buffer = 128, .driver_buffer = std::pair(64u, 2048u), .in_rate = 48000, .out_rate = 44100};
  s.mic_pending = true;
  s.callback_frames = std::pair(64u, 128u);
  s.log_file = path_text::to_path("/tmp/記錄/Vantrelo.log");
  s.blocked = {"acc-1", "acc-9"};
  s.account_error = "帳號存不了";
  s.device_latency_ms = {5.5, 12.0};
  s.metronome_beat_one_ago_ms = 635.25;
  s.returns = {5, 6};
  s.recording = RecordingView{.phase = RecordPhase::error, .seconds = 1, .bytes = 4096, .folder = "C:\\Takes\\2024",
                              .tracks = 3, .dropped = 2, .own_glitches = 1, .error = "磁碟滿了"};
  s.live_mix = LiveMixChange{.master_db = -6.5f, .faders = {{.id = 7, .db = 0.1f, .pan = -1.0f, .mute = true}}, .reverb = 20};
  s.ear_live = true;
  s.ear_cdn = true;
  s.audience_view = true;
  return s;
}

// The raw string pieces join into one line without any separator, so each piece must carry its own
// commas. Doubles keep a fraction even when whole (240.0, 0.0) and integers have none, so the
// difference between the two kinds is part of the comparison.
const char* const kFullText =
    R"({"mode":"dev_account","phase":"running","room":"AB2CDE","name":"阿\"明\"\n鼓手","device":"Focusrite USB",)"
    R"("input":3,"inputs":[3,4],"stereo":true,"outputs":[3,4],"input_levels":[-6.02,null,null,0.0],)"
    R"("stream_levels":[[7,-12.5],[12,null]],"monitor_level":null,"live_level":-3.3,)"
    R"("room_state":{"pgm":{"owner":7,"song_id":42,"music":"夜曲 \"live\"","source":"youtube","playing":true,)"
    R"("position_s":12.5,"length_s":240.0},"you":12,"members":[)"
    R"({"id":7,"name":"Bob \"B\"","metronome":true,"metronome_of":4,"rtt_ms":12.34,"pgm":{"track":"click","of":4},)"
    R"("at":{"x":3,"y":7,"d":"left"},"lost":true,"muted":true,"echo_paused":true,)"
    R"("account":"0123456789abcdef0123456789abcdef","gm":true,"net":"wifi",)"
    R"("geo":{"country":"TW","region":"臺北市","city":"大安區","asn":3462,"isp":"Chunghwa"},"seat":"foh"},)"
    R"({"id":12,"name":"我"},)"
    R"({"id":30,"name":"聽眾\n一號","rtt_ms":null,"geo":{},"seat":"audience"}],)"
    R"("metronome":{"on":true,"bpm":120.5,"subdivision":2,"beats":3,"accents":5,"restart":1,"of":7},)"
    R"("host":7,"capacity":10,"remaining_s":3600,"hidden":true,"live":{"stream":"s-1","paused":true,"audience":25},)"
    R"("mixer":7,"foh":7,"solo":{"v":9,"current":12,"queue":[30,7]}},)"
    R"("quality":[{"id":7,"up":{"jitter_ms":1.23,"late_pct":2.04,"lost_pct":2.0},"down":null},)"
    R"({"id":12,"up":null,"down":{"jitter_ms":null,"late_pct":0.0,"lost_pct":100.0}}],)"
    R"("report":{"sent":100,"received":90,"lost":3,"late":2,"rejected":1,"foreign":11,"control_overflow":12,"rtt_ms":4.5,)"
    R"("streams":[)"
    R"({"source":7,"own":false,"paused":false,"target_ms":10.0,"queue_ms":[2.0,5.5],"codec_ms":1.33,"rate_pct":-0.05,)"
    R"("underruns":4,"skipped":5,"lost":6,"late":7},)"
    R"({"source":12,"own":true,"paused":true,"target_ms":0.0,"queue_ms":[null,3.25],"codec_ms":0.0,"rate_pct":0.0,)"
    R"("underruns":0,"skipped":0,"lost":0,"late":0}]},)"
    R"("volumes":[[7,-60.0],[12,0.1]],)"
    R"("channels":[[7,{"db":-12.0,"mute":true,"solo":false,"pan":0.5,"hicut":0}],)"
    R"([12,{"db":6.0,"mute":false,"solo":true,"pan":-0.7,"hicut":4}]],)"
    R"("master_db":-3.3,"master_mute":true,"space":{"auto_pan":true,"reverb":40},"look":"h=spiky",)"
    R"("character":"bassist-2","looks":{"2":"h=b","10":"h=a","7":"h=\"q\""},)"
    R"("chat":{"lines":[{"seq":41,"from":7,"name":"Bob","text":"嗨\t\"你好\"","nonce":5,"account":"acc-7",)"
    R"("said_at":"2024-05-01T12:00:00Z","mine":false,"seat":"foh"},)"
    R"({"seq":42,"from":12,"name":"我","text":"ok/\u0001","nonce":6,"account":"acc-12",)"
    R"("said_at":"2024-05-01T12:00:05Z","mine":true}],"pending":[{"nonce":77,"text":"等等","failed":true}]},)"
    R"("events":{"rooms":{"a":[true,null,-2,0.5,"x"],"b":1},"invite":"text"},)"
    R"("pgm":{"music":"練習曲","source":"file","song_id":42,"playing":true,"position_s":2.0,"length_s":180.25,)"
    R"("loading":"下一首","error":"讀不懂","pending":{"music":"yt \"clip\"","source":"youtube"}},)"
    R"("kicked":true,"time_up":true,"room_closed":false,"listen_stopped":true,"foh_revoked":false,"replaced":true,)"
    R"("connection":"offline","pgm_taken":"Bob","in_room":true,"joined":true,"refused":"audience_full","host":false,)"
    R"("room_id":-5,"entry_error":{"code":"rate_limited","message":"太多次了","retry_after":30},)"
    R"("opening":{"code":"ZZ9ZZZ","seconds":12},"signed_in":true,"waiting_storage":false,)"
    R"("account":{"account_id":"acc-12","display_name":"我","skin":["h=spiky","b=red"],"character":"bassist-2","gm":true},)"
    R"("login_error":"登入失敗","outdated":true,"banned":false,"clock_skew_ms":-30001,"audio_on":true,"muted":true,)"
    R"("net":"hotspot","echo_paused":true,"interface":true,"switching":"USB Mic","daw_offer":true,)"
    R"("audio_error":"音訊開不起來",)"
    R"("audio":{"backend":"ASIO","input":"in","output":"out","in_channels":2,"out_channels":8,"buffer":128,)"
    R"("driver_buffer":[64,2048],"in_rate":48000,"out_rate":44100},"no_input":false,"mic_pending":true,)"
    R"("callback_frames":[64,128],"log_file":"/tmp/記錄/Vantrelo.log","blocked":["acc-1","acc-9"],)"
    R"("account_error":"帳號存不了","device_latency_ms":[5.5,12.0],"metronome_beat_one_ago_ms":635.25,)"
    R"("returns":[5,6],)"
    R"("recording":{"phase":"error","seconds":1,"bytes":4096,"folder":"C:\\Takes\\2024","tracks":3,"dropped":2,)"
    R"("own_glitches":1,"error":"磁碟滿了"},)"
    R"("live_mix":{"master_db":-6.5,"faders":[{"id":7,"db":0.1,"pan":-1.0,"mute":true}],"reverb":20},)"
    R"("ear_live":true,"ear_meter":false,"ear_cdn":true,"audience_view":true})";

// The same record with the keys sorted inside every object. Only the floats that double cannot
// show in the same digits read differently from kFullText, such as -3.3 becoming
// -3.299999952316284; the members that are doubles from the start, such as jitter_ms 1.23, do not
// change.
const char* const kFullValue =
    R"({"account":{"account_id":"acc-12","character":"bassist-2","display_name":"我","gm":true,"skin":["h=spiky","b=red"]},)"
    R"("account_error":"帳號存不了","audience_view":true,)"
    R"("audio":{"backend":"ASIO","buffer":128,"driver_buffer":[64,2048],"in_channels":2,"in_rate":48000,"input":"in",)"
    R"("out_channels":8,"out_rate":44100,"output":"out"},)"
    R"("audio_error":"音訊開不起來","audio_on":true,"banned":false,"blocked":["acc-1","acc-9"],"callback_frames":[64,128],)"
    R"("channels":[[7,{"db":-12.0,"hicut":0,"mute":true,"pan":0.5,"solo":false}],)"
    R"([12,{"db":6.0,"hicut":4,"mute":false,"pan":-0.699999988079071,"solo":true}]],)"
    R"("character":"bassist-2",)"
    R"("chat":{"lines":[{"account":"acc-7","from":7,"mine":false,"name":"Bob","nonce":5,)"
    R"("said_at":"2024-05-01T12:00:00Z","seat":"foh","seq":41,"text":"嗨\t\"你好\""},)"
    R"({"account":"acc-12","from":12,"mine":true,"name":"我","nonce":6,"said_at":"2024-05-01T12:00:05Z","seq":42,)"
    R"("text":"ok/\u0001"}],"pending":[{"failed":true,"nonce":77,"text":"等等"}]},)"
    R"("clock_skew_ms":-30001,"connection":"offline","daw_offer":true,"device":"Focusrite USB",)"
    R"("device_latency_ms":[5.5,12.0],"ear_cdn":true,"ear_live":true,"ear_meter":false,"echo_paused":true,)"
    R"("entry_error":{"code":"rate_limited","message":"太多次了","retry_after":30},)"
    R"("events":{"invite":"text","rooms":{"a":[true,null,-2,0.5,"x"],"b":1}},)"
    R"("foh_revoked":false,"host":false,"in_room":true,"input":3,)"
    R"("input_levels":[-6.019999980926514,null,null,0.0],"inputs":[3,4],"interface":true,"joined":true,"kicked":true,)"
    R"("listen_stopped":true,"live_level":-3.299999952316284,)"
    R"("live_mix":{"faders":[{"db":0.10000000149011612,"id":7,"mute":true,"pan":-1.0}],"master_db":-6.5,"reverb":20},)"
    R"("log_file":"/tmp/記錄/Vantrelo.log","login_error":"登入失敗","look":"h=spiky",)"
    R"("looks":{"10":"h=a","2":"h=b","7":"h=\"q\""},"master_db":-3.299999952316284,"master_mute":true,)"
    R"("metronome_beat_one_ago_ms":635.25,"mic_pending":true,"mode":"dev_account","monitor_level":null,"muted":true,)"
    R"("name":"阿\"明\"\n鼓手","net":"hotspot","no_input":false,"opening":{"code":"ZZ9ZZZ","seconds":12},)"
    R"("outdated":true,"outputs":[3,4],)"
    R"("pgm":{"error":"讀不懂","length_s":180.25,"loading":"下一首","music":"練習曲",)"
    R"("pending":{"music":"yt \"clip\"","source":"youtube"},"playing":true,"position_s":2.0,"song_id":42,"source":"file"},)"
    R"("pgm_taken":"Bob","phase":"running",)"
    R"("quality":[{"down":null,"id":7,"up":{"jitter_ms":1.23,"late_pct":2.04,"lost_pct":2.0}},)"
    R"({"down":{"jitter_ms":null,"late_pct":0.0,"lost_pct":100.0},"id":12,"up":null}],)"
    R"("recording":{"bytes":4096,"dropped":2,"error":"磁碟滿了","folder":"C:\\Takes\\2024","own_glitches":1,)"
    R"("phase":"error","seconds":1,"tracks":3},)"
    R"("refused":"audience_full","replaced":true,)"
    R"("report":{"control_overflow":12,"foreign":11,"late":2,"lost":3,"received":90,"rejected":1,"rtt_ms":4.5,"sent":100,)"
    R"("streams":[)"
    R"({"codec_ms":1.33,"late":7,"lost":6,"own":false,"paused":false,"queue_ms":[2.0,5.5],"rate_pct":-0.05,"skipped":5,)"
    R"("source":7,"target_ms":10.0,"underruns":4},)"
    R"({"codec_ms":0.0,"late":0,"lost":0,"own":true,"paused":true,"queue_ms":[null,3.25],"rate_pct":0.0,"skipped":0,)"
    R"("source":12,"target_ms":0.0,"underruns":0}]},)"
    R"("returns":[5,6],"room":"AB2CDE","room_closed":false,"room_id":-5,)"
    R"("room_state":{"capacity":10,"foh":7,"hidden":true,"host":7,"live":{"audience":25,"paused":true,"stream":"s-1"},)"
    R"("members":[{"account":"0123456789abcdef0123456789abcdef","at":{"d":"left","x":3,"y":7},"echo_paused":true,)"
    R"("geo":{"asn":3462,"city":"大安區","country":"TW","isp":"Chunghwa","region":"臺北市"},"gm":true,"id":7,"lost":true,)"
    R"("metronome":true,"metronome_of":4,"muted":true,"name":"Bob \"B\"","net":"wifi","pgm":{"of":4,"track":"click"},)"
    R"("rtt_ms":12.34,"seat":"foh"},{"id":12,"name":"我"},)"
    R"({"geo":{},"id":30,"name":"聽眾\n一號","rtt_ms":null,"seat":"audience"}],)"
    R"("metronome":{"accents":5,"beats":3,"bpm":120.5,"of":7,"on":true,"restart":1,"subdivision":2},"mixer":7,)"
    R"("pgm":{"length_s":240.0,"music":"夜曲 \"live\"","owner":7,"playing":true,"position_s":12.5,"song_id":42,)"
    R"("source":"youtube"},"remaining_s":3600,"solo":{"current":12,"queue":[30,7],"v":9},"you":12},)"
    R"("signed_in":true,"space":{"auto_pan":true,"reverb":40},"stereo":true,"stream_levels":[[7,-12.5],[12,null]],)"
    R"("switching":"USB Mic","time_up":true,"volumes":[[7,-60.0],[12,0.10000000149011612]],"waiting_storage":false})";

// The first comparison fixes every byte. The second ties kTableOrder to the same text, so the list
// can be relied on for the engine-built records further down.
TEST(UiState, TheFullRecordAsTextInTableOrder) {
  const std::string text = snapshot_text(full_state());
  EXPECT_EQ(text, kFullText);
  EXPECT_EQ(written_keys(text), kTableOrder);
}

// The assertion comes before the dereference because state_to_value can fail, and an expected
// without a value must not be read. Iterating nlohmann's object follows its sorted map, so the
// collected keys are in byte order whatever order they were put in.
TEST(UiState, TheFullRecordAsAValueSortedAtEveryDepth) {
  const auto v = state_to_value(full_state());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), kFullValue);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, kSortedOrder);
}

#ifdef _WIN32
// Names there are UTF-16, which always has a UTF-8 form: a lone surrogate shows as U+FFFD.
TEST(UiState, ALogPathWithALoneSurrogateShowsAReplacementInBothForms) {
  UiState s = full_state();
  s.log_file = std::filesystem::path(std::wstring(L"C:\\\xD800.log"));
  EXPECT_NE(snapshot_text(s).find("\"log_file\":\"C:\\\\\xEF\xBF\xBD.log\","), std::string::npos) << snapshot_text(s);
  const auto v = state_to_value(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("log_file"), "C:\\\xEF\xBF\xBD.log");
}
#else
// A path here is a row of bytes and may hold 0xFF, which no UTF-8 text contains. The text form has
// no way to return an error and gives the empty object, while the value form returns the reason.
// Bad bytes in ordinary texts are treated differently: they are replaced by U+FFFD. Clearing the
// path at the end brings the full text back, showing that the path alone caused the failure.
TEST(UiState, ALogPathThatIsNotUtf8FailsBothForms) {
  UiState s = full_state();
  s.log_file = std::string("/tmp/\xff.log");
  EXPECT_EQ(snapshot_text(s), "{}");
  const auto v = state_to_value(s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "path contains invalid UTF-8 characters");
  s.log_file.reset();
  EXPECT_NE(snapshot_text(s).find(R"("log_file":null,)"), std::string::npos);
}
#endif

// The parsed object is {"k":1,"j":{...},"k":2}. Both forms must drop the first k, keep the 2 and
// sort, giving j before k, and the inner z, y must come out as y, z. The text form therefore
// cannot copy an event's members straight through.
TEST(UiState, AnEventValueRepeatingAKeyKeepsTheLastInBothForms) {
  UiState s;
  s.events.emplace_back("dup", *vt::json::parse(R"({"k":1,"j":{"z":0,"y":[]},"k":2})"));
  const std::string text = snapshot_text(s);
  EXPECT_NE(text.find(R"("events":{"dup":{"j":{"y":[],"z":0},"k":2}})"), std::string::npos) << text;
  const auto v = state_to_value(s);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["events"].dump(), R"({"dup":{"j":{"y":[],"z":0},"k":2}})");
}

// The plain way to build the value form: every member put straight into its object's sorted
// map as it is written. The value form must come out the same, byte for byte.
class MapInsertSink {
 public:
  // Opening a container only puts it on the stack; it reaches its parent when it is closed. Calls
  // must therefore be properly nested, and inside an object each value needs a key() call before
  // it.
  void begin_object() { open(json::object()); }
  void end_object() { close(); }
  void begin_array() { open(json::array()); }
  void end_array() { close(); }
  void key(std::string_view k) { key_.assign(k); }
  void null() { add(nullptr); }
  void boolean(bool v) { add(v); }
  void u64(std::uint64_t v) { add(v); }
  // Values of zero and above are stored as nlohmann's unsigned kind and only negative ones as
  // signed, so -5 is signed while 30 is unsigned, the same kinds that nlohmann's own parser
  // chooses.
  void i64(std::int64_t v) { add(v < 0 ? json(v) : json(static_cast<std::uint64_t>(v))); }
  void f32(float v) { f64(double(v)); }
  // Null is stored here, not left for dump() to write, because the trees are also compared with
  // ==. A NaN kept in the tree would be unequal to itself, and the comparison would fail even with
  // equal texts.
  void f64(double v) { add(std::isfinite(v) ? json(v) : json(nullptr)); }
  void text(std::string_view v) { add(std::string(v)); }
  // Moves the finished tree out, so it is called once, after the outermost container has been
  // closed; before that root_ is still null.
  json take() { return std::move(root_); }

 private:
  // The key under which this container will be stored is saved beside it, since the members
  // written inside will overwrite key_. For a container inside an array, or for the outermost one,
  // the saved key is simply never used.
  void open(json container) { stack_.emplace_back(std::move(container), std::move(key_)); }
  void close() {
    // The container is moved out and popped before it is added, because add() writes to the top of
    // the stack, which must by then be the parent. For {"a":{"b":1}}, closing the inner object
    // restores key_ to "a" and stores {"b":1} under it in the outer object; closing the outer one
    // finds the stack empty and sets root_.
    auto [value, key] = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(key);
    add(std::move(value));
  }
  void add(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().first.is_array()) {
      stack_.back().first.push_back(std::move(v));
    } else {
      // Assigning through operator[] replaces an earlier value under the same key. That is the
      // rule for repeated keys, the last one stays, which the value form has to match.
      stack_.back().first[key_] = std::move(v);
    }
  }
  std::vector<std::pair<json, std::string>> stack_;
  std::string key_;
  json root_;
};

// A full room: ten members with every optional, 50 chat lines, looks and events out of order.
UiState crowded_state() {
  // Starts from the full record's three members, two chat lines and two events. Seven members with
  // ids 40 to 46 bring the room to ten, and 48 lines with seq 100 to 147 bring the chat to 50.
  UiState s = full_state();
  // Taken as a copy, not a reference, because push_back on the same vector may move its elements
  // while the loop is still using this one.
  const MemberView first = s.room_state->members.front();
  for (std::uint16_t id = 40; id < 47; ++id) {
    MemberView m = first;
    m.id = id;
    m.name = "團員 " + std::to_string(id);
    s.room_state->members.push_back(std::move(m));
    // 100 - id runs downwards, from 60 for id 40 to 54 for id 46, so these looks arrive in
    // descending order and the value form has real sorting to do.
    s.looks.emplace_back(std::uint16_t(100 - id), "h=" + std::to_string(id));
    s.channels.push_back({id, {.db = -1.5f * float(id), .mute = false, .solo = false, .pan = 0.25f, .hicut = 1}});
  }
  const ChatEntry line = s.chat.lines.front();
  for (std::uint64_t seq = 100; seq < 148; ++seq) {
    ChatEntry l = line;
    l.seq = seq;
    l.text = "第 " + std::to_string(seq) + " 句\n";
    s.chat.lines.push_back(std::move(l));
  }
  s.events.emplace_back("alpha", *vt::json::parse(R"({"z":{"b":[{"d":1,"c":2}],"a":null},"y":"\u00e9"})"));
  s.events.emplace_back("rooms", *vt::json::parse(R"([1,2])"));  // a name again: the last stays
  return s;
}

// Records for comparing the ways of writing the value form: empty, full, a full room, keys
// repeated, texts and numbers at the edges of their writers, and many numbers, some again,
// more than the value text keeps the texts of.
std::vector<std::pair<std::string, UiState>> value_cases() {
  UiState numbers;
  std::string many = "[";
  // Each round adds four numbers, so the array ends with 1601 elements. The .25 values repeat
  // after 150 rounds, while the e-9 values are 400 different ones. -0.0 and 0.0 stand side by side
  // because they compare equal but are written differently, so any reuse of number texts must tell
  // them apart.
  for (int i = 0; i < 400; ++i) many += std::to_string(i % 150) + ".25,-0.0,0.0," + std::to_string(i) + "e-9,";
  numbers.events.emplace_back("many", *vt::json::parse(many + "1.5]"));
  numbers.input_levels = {0.5f, 0.25f, 0.5f, -0.0f, 0.0f, 0.1f, 0.5f};
  UiState repeats;
  // Id 9 appears twice, with "a" and then "c". In an object keyed by id only one can remain, and
  // it must be "c".
  repeats.looks = {{9, "a"}, {3, "b"}, {9, "c"}};
  repeats.events.emplace_back("e", *vt::json::parse(R"({"k":1,"j":{"z":0,"y":[]},"k":2})"));
  UiState edges;
  std::string controls;
  // All 32 control characters, starting with NUL, so the name must be handled by its length and
  // not as a C string. The next line adds DEL, the characters with escapes of their own, and UTF-8
  // sequences of two, three and four bytes.
  for (int c = 0; c < 0x20; ++c) controls += char(c);
  edges.name = controls + "\x7f\"\\/ é 樂 😀";
  edges.room = "bad \xff\xfe and \xe6\xa8 cut";  // not UTF-8: written as U+FFFD
  // A lead byte with nothing after it, so the text ends in the middle of a sequence; a decoder
  // that reads the next byte without checking the length would run past the end.
  edges.look = "\xc3";
  // The invalid byte is in a key this time, so replacement has to work for event names as well as
  // for values.
  edges.events.emplace_back("bad \xff key", *vt::json::parse(R"(1)"));
  edges.events.emplace_back("numbers", *vt::json::parse(
      R"([1e300,1e-7,-0.0,0.1,123456789012345680.0,1e15,1e16,1e17,5e-324,1.7976931348623157e308,-2.5,)"
      R"(18446744073709551615,-9223372036854775808,0,3.0,100.0,0.001,0.0001,0.00001])"));
  edges.input_levels = {0.1f, -kInf, 1e-30f, 3.4e38f, -0.0f, 1.0f / 3.0f};
  // The smallest 64-bit integer has no positive counterpart in its own type, so a writer that
  // negates the value before printing digits would overflow on it.
  edges.room_id = std::numeric_limits<std::int64_t>::min();
  edges.clock_skew_ms = -1;
  return {{"empty", UiState{}}, {"full", full_state()}, {"crowded", crowded_state()}, {"repeated keys", repeats},
          {"edges", edges}, {"many numbers", numbers}};
}

// dump() throws on invalid UTF-8 by default; the replace handler writes U+FFFD instead, which the
// edge records need. An indent of -1 keeps everything on one line, and the false leaves non-ASCII
// characters unescaped.
std::string replacing_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

TEST(UiState, TheValueFormMatchesMembersPutStraightIntoSortedMaps) {
  for (const auto& [name, state] : value_cases()) {
    MapInsertSink plain;
    ASSERT_TRUE(fields::put_state(plain, state)) << name;
    const json want = plain.take();
    const auto got = state_to_value(state);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(replacing_dump(*got), replacing_dump(want)) << name;
    EXPECT_EQ(*got, want) << name;
  }
}

TEST(UiState, TheValueTextIsTheValuesDumpWithMembersSetApartOnRequest) {
  // An object, an array and a member that may be null, plus a name the record does not have, which
  // must be skipped without an error. The names are not in sorted order, yet the part set apart
  // must come out sorted, input_levels before report.
  const std::string_view apart[] = {"report", "input_levels", "monitor_level", "no_such_key"};
  for (const auto& [name, state] : value_cases()) {
    auto value = state_to_value(state);
    ASSERT_TRUE(value) << name;
    const auto whole = state_value_text(state);
    ASSERT_TRUE(whole) << name;
    EXPECT_EQ(whole->rest, replacing_dump(*value)) << name;
    EXPECT_EQ(whole->apart, "{}") << name;

    const auto split = state_value_text(state, apart);
    ASSERT_TRUE(split) << name;
    json set_apart = json::object();
    // Builds the expectation from the value itself: each named member is moved into set_apart and
    // then erased, so what is left in the value is the expected rest. The move has to come first,
    // as erase destroys the member. The whole text was compared above, before the value is taken
    // to pieces here.
    for (const auto key : apart) {
      const auto it = value->find(key);
      if (it == value->end()) continue;
      set_apart[std::string(key)] = std::move(*it);
      value->erase(it);
    }
    EXPECT_EQ(split->rest, replacing_dump(*value)) << name;
    EXPECT_EQ(split->apart, replacing_dump(set_apart)) << name;
  }
#ifndef _WIN32  // (a Windows name always has a UTF-8 form)
  UiState s;
  s.log_file = std::string("/tmp/\xff.log");
  const auto failed = state_value_text(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "path contains invalid UTF-8 characters");
#endif
}

// One record as the text form writes it.
template <class T>
std::string text_of(const T& record) {
  // fields::put is selected by the type of the record, so one helper serves room, chat, report and
  // link records. The result is the record's object alone, without a surrounding key.
  std::vector<std::uint8_t> out;
  vt::json::Writer w(out);
  fields::put(w, record);
  return std::string(out.begin(), out.end());
}

TEST(UiState, RecordsLeaveOutOrNullWhatTheirTablesSay) {
  // Of a bare room, the own id, the member list, the metronome and the capacity are always
  // written, even when empty or zero; host, pgm, live, solo and the others vanish when unset, as
  // does the metronome's own "of".
  RoomView bare;
  bare.you = 3;
  bare.capacity = 4;
  EXPECT_EQ(text_of(bare),
            R"({"you":3,"members":[],"metronome":{"on":false,"bpm":0.0,"subdivision":0,"beats":0,"accents":0,"restart":0},)"
            R"("capacity":4})");
  EXPECT_EQ(text_of(MemberView{.id = 5, .name = "p"}), R"({"id":5,"name":"p"})");
  EXPECT_EQ(text_of(MemberView{.id = 6, .name = "m", .metronome = true, .metronome_of = 4}),
            R"({"id":6,"name":"m","metronome":true,"metronome_of":4})");
  EXPECT_EQ(text_of(control::SoloState{.v = 2, .current = {}, .queue = {}}), R"({"v":2})");
  // Within one record the rules differ: a false paused is left out, while an audience of 0 is
  // written, since zero listeners is still a figure to show.
  EXPECT_EQ(text_of(control::Live{.stream = "s", .paused = false, .audience = 0}), R"({"stream":"s","audience":0})");
  // From here most records follow the other convention and write an unset optional as null, so the
  // page finds the key whether or not there is a value.
  EXPECT_EQ(text_of(EntryError{.code = "no_room", .message = "m", .retry_after = {}}),
            R"({"code":"no_room","message":"m","retry_after":null})");
  EXPECT_EQ(text_of(LiveMixChange{.master_db = 0.0f, .faders = {}, .reverb = 0}), R"({"master_db":0.0,"faders":[],"reverb":0})");
  EXPECT_EQ(text_of(LinkQuality{.id = 9, .up = {}, .down = {}}), R"({"id":9,"up":null,"down":null})");
  EXPECT_EQ(text_of(PgmView{}), R"({"music":null,"source":"file","song_id":0,"playing":false,"position_s":0.0,)"
                                R"("length_s":0.0,"loading":null,"error":null,"pending":null})");
  EXPECT_EQ(text_of(AudioView{.backend = "b", .input = "i", .output = "o"}),
            R"({"backend":"b","input":"i","output":"o","in_channels":0,"out_channels":0,"buffer":null,)"
            R"("driver_buffer":null,"in_rate":0,"out_rate":0})");
  EXPECT_EQ(text_of(ChatEntry{.seq = 1, .name = "n", .text = "t", .seat = SeatKind::audience}),
            R"({"seq":1,"from":0,"name":"n","text":"t","nonce":0,"account":"","said_at":"","mine":false,"seat":"audience"})");
  EXPECT_EQ(text_of(control::Geo{}), "{}");
  // What counts is whether the optional is set, not whether its value is zero: an asn of 0 is
  // written, while the empty Geo above gives {}.
  EXPECT_EQ(text_of(control::Geo{.country = {}, .region = {}, .city = {}, .asn = 0, .isp = {}}), R"({"asn":0})");
}

// The room link's records that the snapshot shows: the same keys in the same order, and the
// same values left out, as the link's own messages carry; the fader, a tuple on the link, as
// the object of its elements.
TEST(UiState, ProtocolRecordsAreWrittenAsTheRoomLinkWritesThem) {
  using control::Control;
  const control::Geo geo{"TW", "Taipei", "Xinyi", 1234, "ISP"};
  const control::SharedPgm song{2, 5, "Song", PgmSource::youtube, true, 12.25, 180.0};
  const control::MetronomeState ticking{true, 96.5, 3, 4, 5, 2, 11};
  const control::RoomSnapshot bare{.you = 1, .capacity = 4, .metronome = {}};
  struct Case {
    std::string key;  // where the record stands in the message
    std::string snapshot;
    Control message;
  };
  const Case cases[] = {
      {"at", text_of(Spot{3, 4, Facing::left}), Control{control::Move{Spot{3, 4, Facing::left}}}},
      {"geo", text_of(geo), Control{control::Ping{.geo = geo}}},
      {"geo", text_of(control::Geo{.asn = 7}), Control{control::Ping{.geo = control::Geo{.asn = 7}}}},
      {"pgm", text_of(control::Pgm{control::PgmTrack::click, 6}),
       Control{control::Ping{.pgm = control::Pgm{control::PgmTrack::click, 6}}}},
      {"pgm", text_of(song), Control{control::PgmUpdate{song, 1, 2}}},
      {"metronome", text_of(ticking), Control{control::RoomSnapshot{.you = 1, .metronome = ticking}}},
      {"metronome", text_of(control::MetronomeState{}), Control{bare}},
      {"live", text_of(control::Live{"abc", true, 12}),
       Control{control::RoomSnapshot{.you = 1, .live = control::Live{"abc", true, 12}}}},
      {"live", text_of(control::Live{"abc", false, 0}),
       Control{control::RoomSnapshot{.you = 1, .live = control::Live{"abc", false, 0}}}},
      {"solo", text_of(control::SoloState{7, 3, {4, 5}}), Control{control::SoloSync{control::SoloState{7, 3, {4, 5}}}}},
      {"solo", text_of(control::SoloState{7, {}, {}}), Control{control::SoloSync{control::SoloState{7, {}, {}}}}},
  };
  // Looks for the record's text, with its key in front, anywhere in the link's message. A match
  // needs the same members in the same order with the same number format, while the rest of the
  // message may be whatever it is. For the spot, the piece searched for is "at": followed directly
  // by the object with x, y and d.
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    control::write_json(c.message, out);
    const std::string wire(out.begin(), out.end());
    EXPECT_NE(wire.find("\"" + c.key + "\":" + c.snapshot), std::string::npos) << c.snapshot << " in " << wire;
  }

  // The link writes a fader as a bare tuple, so it cannot be searched for directly. The snapshot's
  // object is taken apart and its values are written again as an array in member order, here id 1,
  // db -6.0, pan 0.25 and mute true. Searching the message for that array shows that both sides
  // agree on the order and the number format.
  const FaderChange fader{1, -6.0f, 0.25f, true};
  const auto object = vt::json::parse(text_of(fader));
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->members.size(), 4u);
  std::vector<std::uint8_t> elements;
  vt::json::Writer w(elements);
  w.begin_array();
  for (const auto& member : object->members) {
    const vt::json::Value& v = member.second;
    if (v.kind == vt::json::Kind::boolean) {
      w.boolean(v.b);
    } else if (v.kind == vt::json::Kind::u64) {
      w.u64(v.u);
    } else {
      // Numbers that did not parse as unsigned are written as floats again, because db and pan are
      // floats in the fader; written as doubles, a value such as 0.1f would come out with more
      // digits than the link sends.
      w.f32(vt::json::to_f32(v));
    }
  }
  w.end_array();
  std::vector<std::uint8_t> out;
  control::write_json(Control{control::LiveMix{.v = 1, .faders = {fader}}}, out);
  const std::string wire(out.begin(), out.end());
  const std::string tuple(elements.begin(), elements.end());
  EXPECT_NE(wire.find("\"faders\":[" + tuple + "]"), std::string::npos) << tuple << " in " << wire;
}

// ---- the field writers and shared reply objects --------------------------------------------

TEST(UiState, FieldWritersPutOneMemberEach) {
  // Two rules of the writers show here: a second put under the same key replaces the first, so
  // "code" ends as "second", and an absent optional becomes null without losing its key. The big
  // number is the largest 64-bit one; passing through a double would round it to
  // 18446744073709551616.
  json o = json::object();
  put_str_field(o, "message", "");
  put_str_field(o, "code", "first");
  put_str_field(o, "code", "second");  // replaces
  put_opt_str_field(o, "missing", std::nullopt);
  put_opt_str_field(o, "there", std::string("x"));
  put_bool_field(o, "ok", false);
  put_u16_field(o, "id", 65535);
  put_u64_field(o, "big", 18446744073709551615ull);
  put_retry_after_field(o, std::nullopt);
  EXPECT_EQ(o.dump(), R"({"big":18446744073709551615,"code":"second","id":65535,"message":"","missing":null,)"
                      R"("ok":false,"retry_after":null,"there":"x"})");
  put_retry_after_field(o, 30);
  EXPECT_EQ(o["retry_after"].dump(), "30");
  // This writer names the seat even for a player, unlike the member and chat records, where the
  // player's seat is left out.
  const std::pair<SeatKind, const char*> seats[] = {
      {SeatKind::player, "player"}, {SeatKind::audience, "audience"}, {SeatKind::foh, "foh"}};
  for (const auto& [seat, w] : seats) {
    json s = json::object();
    put_seat_field(s, seat);
    EXPECT_EQ(s, json({{"seat", w}}));
  }
}

TEST(UiState, AccountMovesAndRefusalObjects) {
  // An empty skin stays an empty array and a missing character becomes null, so both keys are
  // there for either account.
  EXPECT_EQ(account_to_value({.account_id = "a", .display_name = "名字", .skin = {}, .character = {}, .gm = false}).dump(),
            R"({"account_id":"a","character":null,"display_name":"名字","gm":false,"skin":[]})");
  EXPECT_EQ(account_to_value({.account_id = "a", .display_name = "d", .skin = {"x", "y"}, .character = "c", .gm = true}).dump(),
            R"({"account_id":"a","character":"c","display_name":"d","gm":true,"skin":["x","y"]})");

  // The map runs through the ids as numbers (2, 7, 8, 10, 65535), but as JSON keys they are
  // strings and sort as "10", "2", "65535", "7", "8". An x of 255 must also come out as a number
  // and not as a character.
  const std::map<std::uint16_t, Spot> moves = {
      {2, {.x = 1, .y = 2, .d = Facing::up}},     {10, {.x = 3, .y = 4, .d = Facing::down}},
      {7, {.x = 3, .y = 7, .d = Facing::left}},   {8, {.x = 255, .y = 9, .d = Facing::right}},
      {65535, {.x = 5, .y = 6, .d = static_cast<Facing>(9)}},  // outside the four: "up"
  };
  auto v = moves_to_value(moves);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"10":{"d":"down","x":3,"y":4},"2":{"d":"up","x":1,"y":2},)"
                       R"("65535":{"d":"up","x":5,"y":6},"7":{"d":"left","x":3,"y":7},)"
                       R"("8":{"d":"right","x":255,"y":9}})");
  auto empty = moves_to_value({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "{}");

  const std::pair<RefuseReason, const char*> reasons[] = {
      {RefuseReason::no_room, "no_room"}, {RefuseReason::full, "full"},         {RefuseReason::pgm_busy, "pgm_busy"},
      {RefuseReason::kicked, "kicked"},   {RefuseReason::audience_full, "audience_full"}, {RefuseReason::foh_taken, "foh_taken"}};
  for (const auto& [r, w] : reasons) EXPECT_EQ(refused_reason_text(r), json(w));
}

// ---- the builder over the engine's state ---------------------------------------------------

struct Builder : ::testing::Test {
  std::unique_ptr<engine_core::EngineCore> core = std::make_unique<engine_core::EngineCore>();
  // The engine clock for these tests, in microseconds, starting at 5 s. Once the constructor has
  // hooked it into the core, time moves only when a test adds to it, which makes the buffer and 10
  // s limits of the level tests repeatable.
  std::atomic<std::uint64_t> now_us{5'000'000};

  Builder() { core->host_part.clock.manual = &now_us; }

  // The raw pointer is taken before the move, since the unique_ptr is empty afterwards. The core's
  // cell then owns the link, and the returned reference lasts only as long as that link stays
  // there.
  session::RelayLink& put_link() {
    auto link = std::make_unique<session::RelayLink>();
    auto* raw = link.get();
    core->link_cell.store(std::move(link));
    return *raw;
  }
};

// Fixes what the page gets before anything has happened: every key present, outputs already at 1
// and 2, and null or empty for the rest. The log_file member is produced by the fixture's helper,
// as it is not a fixed text like its neighbours. The size check at the end ties kUiStateKeys to
// the number of keys really written.
TEST_F(Builder, AnEmptyEngineGivesEveryKeyWithNothingToReport) {
  const std::string want =
      R"({"mode":"production","phase":"signed_out","room":"","name":"","device":"","input":null,"inputs":[],)"
      R"("stereo":false,"outputs":[1,2],"input_levels":[],"stream_levels":[],"monitor_level":null,"live_level":null,)"
      R"("room_state":null,"quality":[],)"
      R"("report":{"sent":0,"received":0,"lost":0,"late":0,"rejected":0,"foreign":0,"control_overflow":0,"rtt_ms":null,)"
      R"("streams":[]},)"
      R"("volumes":[],"channels":[],"master_db":0.0,"master_mute":false,"space":{"auto_pan":false,"reverb":0},)"
      R"("look":null,"character":null,"looks":{},"chat":{"lines":[],"pending":[]},"events":{},)"
      R"("pgm":{"music":null,"source":"file","song_id":0,"playing":false,"position_s":0.0,"length_s":0.0,)"
      R"("loading":null,"error":null,"pending":null},"kicked":false,"time_up":false,"room_closed":false,)"
      R"("listen_stopped":false,"foh_revoked":false,"replaced":false,"connection":null,"pgm_taken":null,)"
      R"("in_room":false,"joined":false,"refused":null,"host":null,"room_id":null,"entry_error":null,"opening":null,)"
      R"("signed_in":false,"waiting_storage":false,"account":null,"login_error":null,"outdated":false,"banned":false,)"
      R"("clock_skew_ms":null,"audio_on":false,"muted":false,"net":"unknown","echo_paused":false,"interface":false,)"
      R"("switching":null,"daw_offer":false,"audio_error":null,"audio":null,"no_input":false,"mic_pending":false,)"
      R"("callback_frames":null,)" +
      log_member() +
      R"(,"blocked":[],"account_error":null,"device_latency_ms":[null,null],"metronome_beat_one_ago_ms":null,)"
      R"("returns":[],"recording":null,"live_mix":null,"ear_live":false,"ear_meter":false,"ear_cdn":false,)"
      R"("audience_view":false})";
  const std::string text = snapshot_text(snapshot(*core, "snapshot"));
  EXPECT_EQ(text, want);
  EXPECT_EQ(written_keys(text), kTableOrder);
  const auto v = state_to_value(snapshot(*core, "state"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->begin().key(), "account");
  EXPECT_EQ((*v)["room_state"], nullptr);
  EXPECT_EQ(v->size(), kUiStateKeys);
}

TEST_F(Builder, InputsStereoOutputsAndLatencies) {
  // Bit n of a mask stands for channel n + 1, so bits 2 and 3 are channels 3 and 4, and input
  // shows the lowest one. The loopback mask below reads the same way: bits 4 and 5 become returns
  // 5 and 6.
  core->input.input_mask = 0b1100;  // channels 3 and 4
  core->input.input_stereo = 1;
  // 5500 microseconds are shown as 5.5 ms. The other direction's latency is not set, and the
  // second half of the pair is null, not 0.
  core->devices.capture_latency_us = 5500;
  // Both output channels are packed in one word: this one reads as outputs 3 and 4, and the plain
  // 0 used further down reads as output 1 alone.
  core->devices.output_choice = (4u << 16) | 2u;
  core->input.loopback_mask = 0b110000;
  UiState s = snapshot(*core, "events");
  EXPECT_EQ(s.input, 3u);
  EXPECT_EQ(s.inputs, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_TRUE(s.stereo);
  EXPECT_EQ(s.outputs, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(s.returns, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(s.device_latency_ms, std::pair(std::optional(5.5), std::optional<double>()));

  // input_stereo is still 1, yet stereo turns false: two neighbouring channels are not enough, as
  // 3 and 4 are accepted as a pair while 2 and 3 are not.
  core->input.input_mask = 0b0110;  // channels 2 and 3: no pair
  core->devices.output_choice = 0;
  s = snapshot(*core, "events");
  EXPECT_FALSE(s.stereo);
  EXPECT_EQ(s.outputs, std::vector<std::uint64_t>{1});
  core->input.input_mask = 0;
  EXPECT_EQ(snapshot(*core, "events").input, std::nullopt);
}

TEST_F(Builder, DevicesAudioSlotsAndFlags) {
  core->host.device_name.set("Box");
  // A device that is open but has 0 input channels is what makes no_input true below. The optional
  // buffer figures are unset and must pass through as null, not as 0.
  core->host.audio_device.set(audio_host::AudioDeviceInfo{.host = "JACK", .input_device = "in", .output_device = "out",
                                                          .buffer_frames = std::nullopt, .input_channels = 0,
                                                          .output_channels = 2, .driver_buffer_range = std::nullopt,
                                                          .input_rate = 48000, .output_rate = 44100});
  core->host.device_error.set("音訊開不起來:壞了");
  core->host.switching.set(std::string("USB Mic"));
  core->host.daw_offer = true;
  core->host.input_is_interface = true;
  core->input.echo_pause_mask = 2;
  core->mix.room_audio = true;
  core->mix.master_db = -3.3f;
  // The space settings share one word: the two flags lie in the low bits and the reverb starts at
  // bit 8, so 40 is stored as 40 << 8 = 10240 and must come back as 40 without disturbing the
  // flags.
  core->mix.space = engine_core::kAutoPan | engine_core::kHearSelf | (40u << 8);
  UiState s = snapshot(*core, "events");
  EXPECT_EQ(s.device, "Box");
  ASSERT_TRUE(s.audio);
  EXPECT_EQ(*s.audio, (AudioView{.backend = "JACK", .input = "in", .output = "out", .in_channels = 0, .out_channels = 2,
                                 .buffer = std::nullopt, .driver_buffer = std::nullopt, .in_rate = 48000, .out_rate = 44100}));
  EXPECT_TRUE(s.no_input);
  EXPECT_EQ(s.audio_error, "音訊開不起來:壞了");
  EXPECT_EQ(s.switching, "USB Mic");
  EXPECT_TRUE(s.daw_offer && s.interface && s.echo_paused && s.audio_on);
  EXPECT_EQ(s.master_db, -3.3f);
  EXPECT_EQ(s.space, (SpaceSettings{.auto_pan = true, .hear_self = true, .reverb = 40}));

  core->host.mic_pending = true;  // no input while the permission is pending is no news
  // An empty text in this slot means no error, so the page gets null and not an empty message.
  core->host.device_error.set("");
  s = snapshot(*core, "events");
  EXPECT_FALSE(s.no_input);
  EXPECT_EQ(s.audio_error, std::nullopt);
  core->host.audio_device.set(std::nullopt);
  core->host.mic_pending = false;
  EXPECT_FALSE(snapshot(*core, "events").no_input);  // no devices open
}

TEST_F(Builder, CallbackFramesFromTheDawBlockElseTheStatistics) {
  // Fresh statistics have no callback sizes yet, and the pair stays null until they are filled in
  // below.
  core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
  EXPECT_EQ(snapshot(*core, "e").callback_frames, std::nullopt);
  core->host_part.engine_stats->last_input_frames_max = 64;
  core->host_part.engine_stats->last_device_frames_max = 128;
  EXPECT_EQ(snapshot(*core, "e").callback_frames, std::pair(64u, 128u));
  // While a block size is in the slot it overrides the statistics and fills both halves of the
  // pair, 256 and 256. Once it is set to 0 the result is null; it does not fall back to the 64 and
  // 128 that the statistics still hold.
  auto block = std::make_shared<std::atomic<std::uint32_t>>(256);
  core->host.daw_block_frames.set(block);
  EXPECT_EQ(snapshot(*core, "e").callback_frames, std::pair(256u, 256u));
  block->store(0);
  EXPECT_EQ(snapshot(*core, "e").callback_frames, std::nullopt);
}

TEST_F(Builder, TheApiContextGivesModePhaseOutdatedAndBanned) {
  // The handle is filled completely before it is put into the core, so the snapshot finds the
  // auth, shared and sign-in parts in place. The auth text "dev" gives the dev_account mode, and
  // phase and signed_in change from their signed-out values.
  auto api = std::make_shared<api_thread::ApiHandle>();
  api->auth = std::string("dev");
  api->shared = std::make_shared<api::Shared>();
  api->sign_in = std::make_shared<api_thread::SignInGeneration>();
  core->host_part.api_handle = api;
  UiState s = snapshot(*core, "e");
  EXPECT_EQ(s.mode, Mode::dev_account);
  EXPECT_EQ(s.phase, "running");
  EXPECT_TRUE(s.signed_in);
  EXPECT_FALSE(s.outdated);
  EXPECT_FALSE(s.banned);
  api->shared->outdated = true;
  api->shared->banned_generation = 0;  // the current generation
  s = snapshot(*core, "e");
  EXPECT_TRUE(s.outdated);
  EXPECT_TRUE(s.banned);
  // A ban is tied to the sign-in it was reported for: it counts while banned_generation equals the
  // current generation, 0 here, and raising the generation to 1 clears it without touching the
  // stored value.
  api->sign_in->generation = 1;  // signed out since
  EXPECT_FALSE(snapshot(*core, "e").banned);
}

TEST_F(Builder, TheLinkGivesRoomNameIdMuteAndMasterMute) {
  session::RelayLink& link = put_link();
  link.name = "鼓手 \"阿明\"";
  // The result is dereferenced without a check, so the literal has to be a room code that
  // parse_room_code accepts.
  link.code = *packet::parse_room_code("XY3ZW9");
  link.room_id = -7;
  link.muted = true;
  link.master_mute = true;
  link.roster.members = {control::RosterMember{.id = 4}};
  UiState s = snapshot(*core, "e");
  EXPECT_EQ(s.room, "XY3ZW9");
  EXPECT_EQ(s.name, "鼓手 \"阿明\"");
  EXPECT_EQ(s.room_id, -7);
  EXPECT_TRUE(s.muted);
  EXPECT_TRUE(s.master_mute);
  EXPECT_EQ(s.room_state, std::nullopt);  // the link carries no room view
  EXPECT_EQ(s.connection, std::nullopt);
  const std::string text = snapshot_text(s);
  EXPECT_NE(text.find(R"("name":"鼓手 \"阿明\"")"), std::string::npos) << text;
}

TEST_F(Builder, TheChatShowsTheNewestLinesOfTheLinkAndItsPendingLines) {
  session::RelayLink& link = put_link();
  {
    // The chat lock is held only while the lines are put in; the inner braces release it before
    // snapshot reads the same chat.
    std::lock_guard hold(link.chat.lock);
    for (std::uint64_t seq = 1; seq <= 60; ++seq)
      link.chat.chat.lines[seq] = session::ChatEntry{"acc-" + std::to_string(seq % 3), "團員", "第 " + std::to_string(seq) + " 句",
                                                     "2024-05-01T12:30:00.250+00:00", seq, std::uint32_t(seq + 100),
                                                     seq == 60 ? control::SeatKind::audience : control::SeatKind::player};
    link.chat.chat.pending = {{"還沒送", std::nullopt, 7, 0, false}, {"送不出去", std::nullopt, 8, 5, true}};
  }
  const UiState s = snapshot(*core, "e");
  ASSERT_EQ(s.chat.lines.size(), 50u);  // the newest 50, oldest first
  EXPECT_EQ(s.chat.lines.front().seq, 11u);
  const ChatEntry want{.seq = 60, .name = "團員", .text = "第 60 句", .nonce = 160, .account = "acc-0",
                       .said_at = "2024-05-01T12:30:00.250+00:00", .seat = control::SeatKind::audience};
  EXPECT_EQ(s.chat.lines.back(), want);
  const std::vector<PendingChat> pending{{7, "還沒送", false}, {8, "送不出去", true}};
  EXPECT_EQ(s.chat.pending, pending);
}

TEST_F(Builder, TheBackingTrackPositionAndAHeldTrackLock) {
  // Two channels of 144000 samples make 144000 frames, and length and position count frames. At
  // 48000 frames per second the length is 3.0 s and the position 96000 is 2.0 s; counting samples
  // would give half of that.
  core->pgm.track = pgm::Track{.samples = std::vector<std::int16_t>(2 * 144000), .channels = 2};
  core->pgm.length = 144000;
  core->pgm.position = 96000;
  core->pgm.playing = 1;
  UiState s = snapshot(*core, "e");
  EXPECT_EQ(s.pgm.position_s, 2.0);
  EXPECT_EQ(s.pgm.length_s, 3.0);
  EXPECT_TRUE(s.pgm.playing);
  // Holding the lock during the call shows that snapshot does not wait for it; a builder that
  // blocked would hang here. The record then does without the track's name and shows the default
  // source, while position and playing still come through. The lock is released before the checks
  // are made.
  ASSERT_EQ(core->pgm.lock.try_lock(), own_track::TryLock::Try::taken);  // another thread's hold
  s = snapshot(*core, "e");
  core->pgm.lock.unlock();
  EXPECT_EQ(s.pgm.music, std::nullopt);
  EXPECT_EQ(s.pgm.source, PgmSource::file);
  EXPECT_EQ(s.pgm.position_s, 2.0);
  EXPECT_TRUE(s.pgm.playing);
}

TEST_F(Builder, TheBackingTrackRecordShowsTheOwnedTrackAndTheLoader) {
  core->pgm.track = pgm::Track{.samples = std::vector<std::int16_t>(48000), .channels = 1, .name = "練習曲",
                               .source = PgmSource::youtube};
  core->pgm.song_id = 3;
  // Comparing the whole record also requires the remaining members to keep their defaults: not
  // playing, zero position and length, and no loader news.
  EXPECT_EQ(snapshot(*core, "e").pgm, (PgmView{.music = "練習曲", .source = PgmSource::youtube, .song_id = 3}));
  {
    // The loader's slots have a lock of their own, held here just for the writes. What is loading,
    // what is pending and the last load error are shown beside the current track, so music must
    // still name the track that was there before.
    std::lock_guard hold(core->pgm.loads->lock);
    core->pgm.loads->loading = "下一首";
    core->pgm.loads->pending = pgm::Track{.name = "夜曲", .source = PgmSource::youtube};
    core->pgm.loads->load_error = "這個檔案讀不懂(試試 mp3、m4a、wav)";
  }
  const UiState s = snapshot(*core, "e");
  EXPECT_EQ(s.pgm.loading, "下一首");
  EXPECT_EQ(s.pgm.error, "這個檔案讀不懂(試試 mp3、m4a、wav)");
  EXPECT_EQ(s.pgm.pending, (PendingPgm{.music = "夜曲", .source = PgmSource::youtube}));
  EXPECT_EQ(s.pgm.music, "練習曲");
}

TEST_F(Builder, TheMetronomeFromTheCoresWordsAndTheEngineClock) {
  core->metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4, .spare = 0});
  // The lower 32 bits hold the time of beat one in microseconds. With the clock at 5,000,000 and
  // beat one at 3,500,000, the difference of 1,500,000 microseconds is shown as 1500.0 ms. A
  // metronome word of 0 below means it is off, and no age is given.
  core->metronome.metronome_stamp = (std::uint64_t{2} << 32) | 3'500'000;  // beat one 1.5 s before now
  EXPECT_EQ(snapshot(*core, "e").metronome_beat_one_ago_ms, 1500.0);
  core->metronome.metronome_word = 0;
  EXPECT_EQ(snapshot(*core, "e").metronome_beat_one_ago_ms, std::nullopt);
}

// Raises every peak word the way the audio callbacks do.
void raise_peaks(engine_core::EngineCore& core, float input, float stream, float monitor, float live) {
  for (std::size_t c = 0; c < 2; ++c) stats::raise_level(core.input.input_peaks[c], input);
  // The slot stores the id plus one, so 8 means stream 7, and the snapshots below list the level
  // under 7.
  core.mix.member_meters[0].id_plus_one = 8;  // stream 7
  stats::raise_level(core.mix.member_meters[0].peak, stream);
  stats::raise_level(core.mix.room_meter, monitor);
  stats::raise_level(core.taps.ear_level, live);
}

// Follows peaks through two readers, "a" and "b". Reading takes the peaks out of the meters, so
// whichever reader comes first must leave them for the other, and each reader sees a peak once.
// The amplitudes turn into 20 * log10 of their value: 1.0 is 0 dB, 0.5 is -6.02 dB and 0.1 is -20
// dB.
TEST_F(Builder, LevelsPerReaderWithTheEngineClock) {
  core->host.input_channels = 2;
  // The live level is shown only inside the room and with one of the ear's flags set; without this
  // line and the next, live_level would be null whatever the meter holds.
  core->session.in_room = true;
  core->taps.ear_meter = true;
  raise_peaks(*core, 0.5f, 1.0f, 0.5f, 1.0f);
  UiState a = snapshot(*core, "a");
  EXPECT_EQ(a.input_levels, (std::vector<std::optional<float>>{-6.02f, -6.02f}));
  EXPECT_EQ(a.stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{7, 0.0f}}));
  EXPECT_EQ(a.monitor_level, -6.02f);
  EXPECT_EQ(a.live_level, 0.0f);
  // The same reader within the same buffer: nothing new.
  a = snapshot(*core, "a");
  EXPECT_EQ(a.input_levels, (std::vector<std::optional<float>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(a.stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{7, std::nullopt}}));
  EXPECT_EQ(a.monitor_level, std::nullopt);

  // A second reader joins, then A takes a fresh peak that B must still be shown once.
  snapshot(*core, "b");
  // Moves the clock on by 100 ms, so the next read no longer falls within the same buffer as the
  // earlier ones and takes fresh peaks.
  now_us += 100'000;
  raise_peaks(*core, 0.1f, 0.1f, 0.1f, 0.1f);
  EXPECT_EQ(snapshot(*core, "a").monitor_level, -20.0f);
  now_us += 100'000;
  EXPECT_EQ(snapshot(*core, "b").monitor_level, -20.0f);
  EXPECT_EQ(snapshot(*core, "b").monitor_level, std::nullopt);

  // B goes quiet for 10 s on the engine clock: A's next read drops it, and B starts empty.
  raise_peaks(*core, 0.1f, 0.1f, 0.1f, 0.1f);
  // The order matters: A's read after the 10 s both takes the peak and drops B. B is therefore no
  // longer owed anything, and its return counts as a first read, which finds the meter already
  // emptied.
  now_us += 10'000'000;
  snapshot(*core, "a");
  EXPECT_EQ(snapshot(*core, "b").monitor_level, std::nullopt);

  // Without the ear's flags, or outside the room, the live level is hidden.
  raise_peaks(*core, 0.1f, 0.1f, 0.1f, 1.0f);
  core->taps.ear_meter = false;
  EXPECT_EQ(snapshot(*core, "a").live_level, std::nullopt);
  core->taps.ear_live = true;
  core->session.in_room = false;
  // The meter is raised again just before the read, so the null that follows comes from being
  // outside the room and not from a meter that an earlier read had emptied.
  stats::raise_level(core->taps.ear_level, 1.0f);
  EXPECT_EQ(snapshot(*core, "a").live_level, std::nullopt);
}

TEST_F(Builder, AtMostThirtyTwoInputLevelsAndTheCountShrinksWithTheDevice) {
  // The device reports 40 channels, but the list stops at 32.
  core->host.input_channels = 40;
  EXPECT_EQ(snapshot(*core, "a").input_levels.size(), 32u);
  snapshot(*core, "b");  // B is owed A's next peaks over 32 channels
  stats::raise_level(core->input.input_peaks[20], 1.0f);
  EXPECT_EQ(snapshot(*core, "a").input_levels[20], 0.0f);
  // B still has peaks stored for 32 channels when the device shrinks to 2. The length must follow
  // the current channel count and not the stored peaks, or the page would show channels that no
  // longer exist.
  core->host.input_channels = 2;
  EXPECT_EQ(snapshot(*core, "b").input_levels.size(), 2u);
}

// An audience seat must get the broadcast's levels and not the room's. Both sets of meters are
// raised with different streams and peaks, so a mix-up would show stream 7 where stream 3 is
// expected.
TEST_F(Builder, TheAudienceSeatReadsTheListenersMeters) {
  session::RelayLink& link = put_link();
  raise_peaks(*core, 0.0f, 1.0f, 0.0f, 0.0f);  // the room path's stream 7
  auto listen = std::make_unique<live_feed::ListenState>(16);
  // The broadcast's stream is put in slot 2 while its id is 3, so a builder that took the slot
  // number for the stream id would be caught.
  listen->slots[2].id_plus_one = 4;  // the broadcast's stream 3
  stats::raise_level(listen->slots[2].level, 0.5f);
  core->taps.listen.store(std::move(listen));
  link.seat = static_cast<std::uint8_t>(SeatKind::audience);
  UiState s = snapshot(*core, "a");
  EXPECT_EQ(s.stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{3, -6.02f}}));
  // Back at seat 0 the room's meter is read again and still gives its full 0 dB, so the audience
  // read before it did not use up the room's peaks.
  link.seat = 0;
  s = snapshot(*core, "a");
  EXPECT_EQ(s.stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{7, 0.0f}}));
}

// The record without its level keys, which are the only ones that differ between readers.
std::string text_without_levels(UiState s) {
  // The record is taken by value, so clearing the levels here leaves the caller's record whole for
  // the level checks that follow.
  s.input_levels.clear();
  s.stream_levels.clear();
  s.monitor_level.reset();
  s.live_level.reset();
  return snapshot_text(s);
}

// Runs two snapshots at the same time over one core. Apart from the levels the records must be
// identical and complete, and the one raised peak must reach both readers without being lost or
// shown twice to either.
TEST_F(Builder, TwoReadersAtOnceGetCompleteRecordsDifferingOnlyInLevels) {
  core->host.input_channels = 2;
  core->input.input_mask = 0b11;
  put_link().name = "同時";
  // Both names read once before the peak is raised, so both are already known as readers and each
  // is owed what the other takes. A reader first seen afterwards could find the meter already
  // emptied.
  snapshot(*core, "a");
  snapshot(*core, "b");
  raise_peaks(*core, 0.5f, 0.5f, 0.5f, 0.0f);
  UiState first[2];
  // Both readers start together. A spin, not std::barrier: libstdc++ 12's atomic waits lose
  // wake-ups where there is no futex, and under Wine one reader then waited for ever.
  std::atomic<int> arrived{0};
  std::thread threads[2];
  // Each thread writes only its own element of first, and the main thread looks at them only after
  // both joins, so the array itself needs no lock.
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
      first[i] = snapshot(*core, i == 0 ? "a" : "b");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(text_without_levels(first[0]), text_without_levels(first[1]));
  EXPECT_EQ(written_keys(snapshot_text(first[0])), kTableOrder);
  // Each reader is shown the one peak exactly once: in this read, or (when the other reader's
  // fresh peaks reached the table after it) in its next.
  for (int i = 0; i < 2; ++i) {
    const UiState next = snapshot(*core, i == 0 ? "a" : "b");
    // Comparing an empty optional with a number gives false, so this counts in how many of the two
    // reads the -6.02 dB peak appeared. A sum of 0 would mean it was lost, 2 that it was delivered
    // twice. The check after it also rules out two reads that both carry some level.
    const int seen = (first[i].monitor_level == -6.02f) + (next.monitor_level == -6.02f);
    EXPECT_EQ(seen, 1) << i;
    EXPECT_TRUE(!first[i].monitor_level || !next.monitor_level) << i;
  }
}

TEST_F(Builder, TheShellsReadIsHandedToTheEventsReader) {
  core->host.input_channels = 1;
  // This first read makes "events" a known reader. Only then does the "snapshot" read that follows
  // have someone to leave the peak for.
  snapshot(*core, "events");
  stats::raise_level(core->input.input_peaks[0], 1.0f);
  const std::string text = snapshot_text(snapshot(*core, "snapshot"));
  EXPECT_NE(text.find(R"("input_levels":[0.0])"), std::string::npos) << text;
  const auto v = state_to_value(snapshot(*core, "events"));
  ASSERT_TRUE(v);
  // The "snapshot" reader took the peak first, yet "events" still gets the same 0.0 dB. The read
  // after that gives null in the same place: the list keeps one element per input channel even
  // when there is nothing new.
  EXPECT_EQ((*v)["input_levels"].dump(), "[0.0]");
  const auto again = state_to_value(snapshot(*core, "events"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["input_levels"].dump(), "[null]");
}

}  // namespace
}  // namespace vt::ui
