// Reading of control messages: what each field type accepts, the framing of a message (tag,
// positional form, depth, trailing bytes) and the rules of every record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/control/control.h"
#include "core/control/control_test_fixture.h"
#include "core/json/json.h"

namespace vt::control {
namespace {

using testing::C;

// Cases are brace-initialised in tables, so the member order matters. The text is a std::string
// rather than a C string because one framing case holds a zero byte that must reach the reader.
struct Case {
  std::string json;
  std::optional<Control> want;  // none: the message fails
};

// ASSERT_TRUE in a void helper leaves just this helper: after a message that should read but does
// not, the rest of the group is skipped while the calling test goes on. The EXPECT checks let the
// loop continue. A case that must fail is checked for having no value, not for which fault, so
// give it a single departure from a message that reads.
void check(const std::string& group, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The std::string converts to a string_view of its full size, so bytes after an embedded zero
    // are part of the message.
    const auto got = read_json(c.json);
    if (c.want) {
      // The streamed text is evaluated when the assertion fails, which is the one situation where
      // error() may be called on the result.
      ASSERT_TRUE(got.has_value()) << group << ": " << c.json << " -> " << got.error().message;
      // The whole message is compared, so a field the case does not mention must hold its value
      // for absence, and a value read into the wrong field shows up too.
      EXPECT_EQ(*got, *c.want) << group << ": " << c.json;
    } else {
      EXPECT_FALSE(got.has_value()) << group << ": " << c.json << " should fail";
    }
  }
}

// One field of a message, the value standing where the template holds "@".
struct FieldGroup {
  // A label for failure output; it takes no part in the reading.
  const char* type;
  // Must contain an "@": without one, find() returns npos and replace() throws std::out_of_range.
  std::string tmpl;
  // Each first part is raw JSON put in as it stands, so a text value brings its own quotes:
  // "\"1\"" tests the string and "1" the number.
  std::vector<std::pair<std::string, std::optional<Control>>> values;
};

// Turns the group into plain cases and hands them to the other check(), so both kinds of table
// share one set of assertions.
void check(const FieldGroup& g) {
  std::vector<Case> cases;
  for (const auto& [value, want] : g.values) {
    // A fresh copy for each value, because the replacement uses up the placeholder.
    std::string json = g.tmpl;
    // Replaces the first "@" alone. With the template {"by":@} and the value 65535 the message
    // becomes {"by":65535}.
    json.replace(json.find('@'), 1, value);
    cases.push_back({json, want});
  }
  check(g.type, cases);
}

// Converts to an empty std::optional<Control>, so it can stand in the tables wherever an expected
// message could.
const std::nullopt_t FAIL = std::nullopt;

// Standard refusals for a field that takes no null: each of these fails.
void add_refusals(FieldGroup& g, std::initializer_list<const char*> values) {
  // Appended behind the accepted values, so check() tries those first. If the template itself
  // stopped being readable, the group would end at an accepted value instead of passing its
  // refusals for the wrong reason.
  for (const char* v : values) g.values.push_back({v, FAIL});
}

// ---- what each field type accepts -----------------------------------------------------

TEST(ControlRead, UnsignedFields) {
  // Both ends of the range are read, then one step past the top: 255 passes the limit test in
  // rd_uint() and 256 fails it.
  FieldGroup u8{"u8", R"({"type":"audience_spots","part":@,"of":1,"spots":[]})",
                {{"0", C(AudienceSpots{0, 1, {}})}, {"255", C(AudienceSpots{255, 1, {}})}}};
  // The kind of the number decides, not its value: 1.0 and 3e0 are whole but arrive as floating
  // point, and -0 arrives as a signed integer, so each is refused. Null fails because the field is
  // required.
  add_refusals(u8, {"256", "-1", "-0", "1.0", "3e0", "\"1\"", "true", "null", "[1]", "{}"});
  check(u8);

  // 65535 is read like any other value; the reader reserves no number at the top of the range.
  FieldGroup u16{"u16", R"({"type":"pgm_taken","by":@})",
                 {{"65535", C(PgmTaken{65535})}, {"0", C(PgmTaken{0})}}};
  add_refusals(u16, {"65536", "-1", "-0", "1.0", "1e2", "\"1\"", "false", "null"});
  check(u16);

  // Segment is the body of this message and also the record under "mix" in the room state, so its
  // limits apply in both places.
  FieldGroup u32{"u32", R"({"type":"segment_done","epoch":@,"seq":0})",
                 {{"4294967295", C(Segment{4294967295u, 0})}, {"7", C(Segment{7, 0})}}};
  add_refusals(u32, {"4294967296", "-1", "0.5", "1E1", "null", "\"7\""});
  check(u32);

  // Puts the value fourth of five, which is where jitter_sum_us stands in LinkTotals.
  const auto totals = [](std::uint64_t j) { return C(Ping{.link = LinkTotals{0, 0, 0, j, 0}}); };
  // The largest value would not survive a trip through a double, which has 53 bits of precision.
  // Comparing it exactly shows that integers keep their own path.
  FieldGroup u64{"u64",
                 R"({"type":"ping","link":{"pkts":0,"late":0,"lost":0,"jitter_sum_us":@,"jitter_count":0}})",
                 {{"18446744073709551615", totals(18446744073709551615u)}, {"0", totals(0)}}};
  // The first number is 2^64, one more than fits. It cannot be of kind u64, so the integer field
  // refuses it, while the optional f64 field further down takes the same text.
  add_refusals(u64, {"18446744073709551616", "-1", "-0", "1.5", "1e3", "null"});
  check(u64);
}

// The value sits three records deep, in ping, net and wifi. None of these is a lenient field, so a
// refusal at the bottom fails the whole message.
TEST(ControlRead, SignedField) {
  const auto rssi = [](std::int16_t v) { return C(Ping{.net = Net{NetKind::wifi, Wifi{v}}}); };
  // Here -0 is accepted, unlike in the unsigned fields: the signed branch of rd() takes values
  // from -32768 to 0, and -0 arrives there as 0.
  FieldGroup i16{"i16", R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":@}}})",
                 {{"-32768", rssi(-32768)}, {"32767", rssi(32767)}, {"-61", rssi(-61)},
                  {"0", rssi(0)}, {"-0", rssi(0)}}};
  // 40000 and 32768 are refused in the unsigned branch, which stops at 32767, and -32769 in the
  // signed one. -1.0 and 1e1 match neither branch, as they are floating point.
  add_refusals(i16, {"40000", "32768", "-32769", "-1.0", "1e1", "\"1\"", "null", "true"});
  check(i16);
}

TEST(ControlRead, FloatFields) {
  const auto master = [](float v) { return C(LiveMix{1, v, {}}); };
  const float inf = std::numeric_limits<float>::infinity();
  // Range is not a reason to refuse a float. 1e39 is above the largest float, about 3.4e38, and
  // becomes infinity; 1e-50 is below the smallest subnormal and becomes 0. 16777217 is 2^24 + 1,
  // halfway between two floats, and rounds to the even one, 16777216. Whole numbers such as -6 are
  // taken as well.
  FieldGroup f32{"f32", R"({"type":"live_mix","v":1,"master_db":@,"faders":[]})",
                 {{"-6", master(-6.0f)},
                  {"0.1", master(0.1f)},
                  {"16777217", master(16777216.0f)},
                  {"1e39", master(inf)},
                  {"-1e39", master(-inf)},
                  {"1e-50", master(0.0f)},
                  // Just above the midpoint of 1 and the next float; through a double it
                  // would land on the midpoint and round to 1.
                  {"1.000000059604644775390625000000001", master(std::nextafter(1.0f, 2.0f))}}};
  add_refusals(f32, {"null", "\"1\"", "true", "[1]"});
  check(f32);

  const auto seconds = [](std::optional<double> v) { return C(SeekPgm{1, 2, 3, v}); };
  // Absent and null both mean no value here, so null stands among the accepted values and not
  // among the refusals. A negative position is read as it is, since the reader applies no range of
  // its own. 2^64 is a power of two and therefore exact as a double.
  FieldGroup f64{"optional f64",
                 R"({"type":"seek_pgm","owner":1,"song_id":2,"request":3,"seconds":@})",
                 {{"4", seconds(4.0)},
                  {"-5", seconds(-5.0)},
                  {"1.5e300", seconds(1.5e300)},
                  {"18446744073709551616", seconds(18446744073709551616.0)},
                  {"null", seconds(std::nullopt)}}};
  // 1e400 is beyond the range of a double and fails, whereas 1e39 in a float field gave infinity.
  // The double overload of rd() tests no range, so this refusal happens before the field is read.
  add_refusals(f64, {"\"4\"", "true", "1e400", "{}"});
  check(f64);

  // The record around the value is optional but position_s inside it is required. Once the record
  // is there, a null in it fails the message instead of making the record absent.
  const auto position = [](double v) {
    return C(PgmUpdate{SharedPgm{1, 2, "m", PgmSource::file, true, v, 9.0}, 1, 0});
  };
  FieldGroup req{"required f64",
                 R"({"type":"pgm_update","pgm":{"owner":1,"song_id":2,"music":"m","source":"file","playing":true,"position_s":@,"length_s":9},"seq":1,"seek_ack":0})",
                 {{"12", position(12.0)}, {"12.5", position(12.5)}}};
  add_refusals(req, {"null", "\"12\""});
  check(req);
}

TEST(ControlRead, BooleanFields) {
  // The default is for an absent key alone: an explicit null is handed to the bool reader, which
  // refuses it. False gives the same message as a bare ping because false is the default.
  FieldGroup def{"bool with default", R"({"type":"ping","echo":@})",
                 {{"true", C(Ping{.echo = true})}, {"false", C(Ping{})}}};
  add_refusals(def, {"null", "0", "1", "\"true\"", "[]"});
  check(def);

  // The template leaves out "seconds", so the field before this one stays empty.
  const auto playing = [](std::optional<bool> v) { return C(SeekPgm{1, 2, 3, std::nullopt, v}); };
  // An optional bool has three outcomes, and null must give the empty one, not false.
  FieldGroup opt{"optional bool",
                 R"({"type":"seek_pgm","owner":1,"song_id":2,"request":3,"playing":@})",
                 {{"true", playing(true)}, {"false", playing(false)}, {"null", playing(std::nullopt)}}};
  add_refusals(opt, {"0", "\"false\""});
  check(opt);

  // Fields not set here must match the zeros in the template, because the whole snapshot is
  // compared.
  const auto on = [](bool v) { return C(RoomSnapshot{.metronome = MetronomeState{.on = v, .bpm = 1.0}}); };
  FieldGroup req{"required bool",
                 R"({"type":"state","you":0,"capacity":0,"metronome":{"on":@,"bpm":1,"subdivision":0,"beats":0,"accents":0},"roster":0,"members":[]})",
                 {{"true", on(true)}, {"false", on(false)}}};
  add_refusals(req, {"null", "1"});
  check(req);
}

TEST(ControlRead, TextFields) {
  const auto instrument = [](std::optional<std::string> v) { return C(Ping{.instrument = v}); };
  FieldGroup text{"text", R"({"type":"ping","instrument":@})",
                  {{R"("bass")", instrument("bass")},
                   {R"("")", instrument("")},
                   {R"("\u00e9\ud83d\ude00\n\"\\\/")", instrument("é😀\n\"\\/")},
                   {"\"貝斯\"", instrument("貝斯")},
                   {"null", instrument(std::nullopt)}}};
  // The last two are strings with bad content: half of a surrogate pair, and a byte that cannot
  // occur in UTF-8. The reader of text fields tests the kind alone, so both are stopped while the
  // JSON is parsed.
  add_refusals(text, {"1", "[\"a\"]", "{\"a\":1}", "true", R"("\ud83d")", "\"\xff\""});
  check(text);
}

TEST(ControlRead, StrictWordSets) {
  FieldGroup closed{"CloseReason", R"({"type":"closed","why":@})", {}};
  // Members are listed by hand, so a new reason has to be added here to be covered.
  for (CloseReason r : {CloseReason::time_up, CloseReason::host, CloseReason::listen_stopped,
                        CloseReason::foh_revoked, CloseReason::replaced}) {
    // The spelling comes from word(), the same table find_word() searches, so a renamed word
    // changes on both sides of this check. The other sets below spell their words as literals.
    closed.values.push_back({"\"" + std::string(word(r)) + "\"", C(Closed{r})});
  }
  // Matching is exact in case and spacing. The empty text fails too: an empty word marks the end
  // of a set, and find_word() stops at it before comparing. The object form {"host":null} is
  // refused because this set goes straight to rd_strict().
  add_refusals(closed, {R"("later")", R"("Host")", R"("host ")", "null", "1", R"({"host":null})", "\"\""});
  check(closed);

  FieldGroup refused{"RefuseReason", R"({"type":"refused","why":@})",
                     {{R"("full")", C(Refused{RefuseReason::full})},
                      {R"("no_room")", C(Refused{RefuseReason::no_room})},
                      {R"("audience_full")", C(Refused{RefuseReason::audience_full})}}};
  add_refusals(refused, {R"("busy")", R"("FULL")", "null"});
  check(refused);

  const auto seat = [](SeatKind s) {
    return C(Roster{1, 0, 1, {RosterMember{.id = 1, .name = "", .seat = s}}});
  };
  // A strict set fails the whole roster on one unknown seat, even though the member could
  // otherwise be read. Null fails as well: the field has a value for absence but is not optional.
  FieldGroup seats{"SeatKind", R"({"type":"roster","v":1,"part":0,"of":1,"members":[{"id":1,"name":"","seat":@}]})",
                   {{R"("player")", seat(SeatKind::player)},
                    {R"("audience")", seat(SeatKind::audience)},
                    {R"("foh")", seat(SeatKind::foh)}}};
  add_refusals(seats, {R"("Player")", R"("listener")", "null", R"({"foh":null})"});
  check(seats);

  // The source lies inside an optional record, and an unknown word there is still a fault of the
  // whole message.
  const auto source = [](PgmSource s) {
    return C(PgmSync{1, SharedPgm{1, 1, "m", s, false, 0.0, 1.0}});
  };
  FieldGroup sources{"PgmSource",
                     R"({"type":"pgm_sync","v":1,"pgm":{"owner":1,"song_id":1,"music":"m","source":@,"playing":false,"position_s":0,"length_s":1}})",
                     {{R"("file")", source(PgmSource::file)}, {R"("youtube")", source(PgmSource::youtube)}}};
  add_refusals(sources, {R"("vimeo")", R"("File")", "null"});
  check(sources);

  // The ping's "pgm" is a different record from the one in pgm_sync and pgm_update: it holds a
  // track and a count, not a description of the music.
  FieldGroup tracks{"PgmTrack", R"({"type":"ping","pgm":{"track":@,"of":1}})",
                    {{R"("music")", C(Ping{.pgm = Pgm{PgmTrack::music, 1}})},
                     {R"("click")", C(Ping{.pgm = Pgm{PgmTrack::click, 1}})}}};
  add_refusals(tracks, {R"("beat")", "null", "0"});
  check(tracks);

  const auto facing = [](Facing d) { return C(Move{Spot{0, 0, d}}); };
  // The object form of a direction is a one-key object whose value is null, and it gives the same
  // result as the plain word.
  FieldGroup facings{"Facing", R"({"type":"move","at":{"x":0,"y":0,"d":@}})",
                     {{R"("up")", facing(Facing::up)},
                      {R"("down")", facing(Facing::down)},
                      {R"("left")", facing(Facing::left)},
                      {R"("right")", facing(Facing::right)},
                      {R"({"up":null})", facing(Facing::up)},
                      {R"({"right":null})", facing(Facing::right)}}};
  // {"up":{}} is refused here although NetKind accepts that form. An object with two keys, or with
  // none, does not match the special form and falls through to rd_strict(), which wants text.
  // {"north":null} has the right form but names no member.
  add_refusals(facings, {R"("Up")", R"("north")", R"({"up":{}})", R"({"up":1})", R"({"north":null})",
                         R"({"up":null,"down":null})", "{}", "null", "0"});
  check(facings);
}

TEST(ControlRead, WordSetsWithACatchAll) {
  const auto emoted = [](EmoteKind k) { return C(Emoted{3, k}); };
  // An unrecognised word reads as `unknown`, so "wave" does not fail the message. Case still
  // counts: "Clap" is not clap and also ends up as `unknown`.
  FieldGroup emotes{"EmoteKind", R"({"type":"emoted","id":3,"kind":@})",
                    {{R"("stick")", emoted(EmoteKind::stick)},
                     {R"("clap")", emoted(EmoteKind::clap)},
                     {R"("whistle")", emoted(EmoteKind::whistle)},
                     {R"("unknown")", emoted(EmoteKind::unknown)},
                     {R"("wave")", emoted(EmoteKind::unknown)},
                     {R"("Clap")", emoted(EmoteKind::unknown)}}};
  // The catch-all covers texts only. A value of another kind fails just as it does in a strict
  // set.
  add_refusals(emotes, {"null", "1", R"({"clap":null})"});
  check(emotes);

  const auto solo = [](SoloAction a) { return C(Solo{a, 1}); };
  // "unknown" and "dance" give equal messages, so the original word cannot be recovered after
  // reading.
  FieldGroup actions{"SoloAction", R"({"type":"solo","action":@,"request":1})",
                     {{R"("join")", solo(SoloAction::join)},
                      {R"("cancel")", solo(SoloAction::cancel)},
                      {R"("start")", solo(SoloAction::start)},
                      {R"("pass")", solo(SoloAction::pass)},
                      {R"("host_pass")", solo(SoloAction::host_pass)},
                      {R"("host_skip")", solo(SoloAction::host_skip)},
                      {R"("unknown")", solo(SoloAction::unknown)},
                      {R"("dance")", solo(SoloAction::unknown)}}};
  add_refusals(actions, {"null", "2", "[]"});
  check(actions);

  const auto kind = [](NetKind k) { return C(Ping{.net = Net{k}}); };
  // This set takes three forms: the word, the word as a key with null, and the word as a key with
  // an empty object. The catch-all works in the object forms too, so {"ethernet":null} gives
  // `unknown`.
  FieldGroup nets{"NetKind", R"({"type":"ping","net":{"kind":@}})",
                  {{R"("wired")", kind(NetKind::wired)},
                   {R"("wifi")", kind(NetKind::wifi)},
                   {R"("hotspot")", kind(NetKind::hotspot)},
                   {R"("mobile")", kind(NetKind::mobile)},
                   {R"("unknown")", kind(NetKind::unknown)},
                   {R"("ethernet")", kind(NetKind::unknown)},
                   {R"({"mobile":null})", kind(NetKind::mobile)},
                   {R"({"wired":{}})", kind(NetKind::wired)},
                   {R"({"ethernet":null})", kind(NetKind::unknown)}}};
  // In a one-key object the inner value is judged before the key, so {"wired":1} fails instead of
  // reading as `unknown`. With two keys or none the object goes to rd_lenient(), which refuses
  // anything but text.
  add_refusals(nets, {"null", "3", R"({"wired":1})", R"({"wired":{"a":1}})", R"({"wired":[]})",
                      R"({"wired":null,"wifi":null})", "{}", "[]"});
  check(nets);

  const auto member_net = [](std::optional<NetKind> k) {
    return C(Roster{1, 0, 1, {RosterMember{.id = 1, .name = "", .net = k}}});
  };
  // Two outcomes must stay apart here: an unrecognised word gives a value, `unknown`, while null
  // gives no value at all.
  FieldGroup member{"roster NetKind",
                    R"({"type":"roster","v":1,"part":0,"of":1,"members":[{"id":1,"name":"","net":@}]})",
                    {{R"("ethernet")", member_net(NetKind::unknown)},
                     {R"("wifi")", member_net(NetKind::wifi)},
                     {"null", member_net(std::nullopt)}}};
  check(member);
}

TEST(ControlRead, OptionalListRecordAndTupleFields) {
  const auto of = [](std::optional<std::uint16_t> v) { return C(Solo{SoloAction::join, 1, v}); };
  // Optional does not mean lenient: null gives no value, but a number that does not fit, such as
  // 65536, fails the message.
  FieldGroup opt{"optional u16", R"({"type":"solo","action":"join","request":1,"of":@})",
                 {{"null", of(std::nullopt)}, {"3", of(3)}}};
  add_refusals(opt, {"\"3\"", "-3", "65536"});
  check(opt);

  const auto queue = [](std::vector<std::uint16_t> q) { return C(SoloSync{SoloState{5, std::nullopt, q}}); };
  // Order and repeats are kept: [1,2,1] stays three elements long.
  FieldGroup list{"list with default", R"({"type":"solo_sync","solo":{"v":5,"queue":@}})",
                  {{"[]", queue({})}, {"[1,2,1]", queue({1, 2, 1})}}};
  // One bad element fails the whole list, unlike the ping's "jb", where it is dropped. Null fails
  // as well, since the default is for an absent key.
  add_refusals(list, {"null", "[1,-1]", "[1,null]", "1", "{}", "\"[]\""});
  check(list);

  const auto at = [](Spot s) { return C(Move{s}); };
  // A record is read from an object with its keys in any order or from an array in declaration
  // order. The tag is looked for at the root alone, so "type" inside this record is just an
  // unknown key. "z" stands twice without harm, because repeats are tested for known keys only.
  FieldGroup record{"record", R"({"type":"move","at":@})",
                    {{R"({"x":1,"y":2,"d":"up"})", at({1, 2, Facing::up})},
                     {R"({"d":"down","y":2,"x":1})", at({1, 2, Facing::down})},
                     {R"([1,2,"left"])", at({1, 2, Facing::left})},
                     {R"({"x":1,"y":2,"d":"up","type":"x","z":[[{}]],"z":null})", at({1, 2, Facing::up})}}};
  // The array must hold exactly three elements here: each field is required, so two are too few,
  // and collect() refuses a fourth. An x given twice fails even though both values are equal.
  add_refusals(record, {R"([1,2])", R"([1,2,"up",4])", R"({"x":1,"y":2})", R"({"x":1,"y":2,"d":"up","x":1})",
                        "null", R"("x")", "[]"});
  check(record);

  const auto spot = [](AudienceSpot s) { return C(AudienceSpots{0, 1, {s}}); };
  // A tuple record that may be longer than its fields: the elements after the fourth are never
  // looked at, so 99 and {} pass whatever their kind.
  FieldGroup aud{"AudienceSpot", R"({"type":"audience_spots","part":0,"of":1,"spots":[@]})",
                 {{R"([1,2,3,"up"])", spot({1, 2, 3, Facing::up})},
                  {R"([1,2,3,"right",99,{}])", spot({1, 2, 3, Facing::right})},
                  {R"([1,2,3,{"down":null}])", spot({1, 2, 3, Facing::down})}}};
  // A tuple has no object form, so naming the fields fails. The extra room is at the end alone:
  // three elements are too few, and each of the first four must still fit its type, as 256 and 1.0
  // show.
  add_refusals(aud, {R"([1,2,3])", R"({"id":1,"x":2,"y":3,"d":"up"})", R"([1,2,3,"north"])",
                     R"([1,256,3,"up"])", R"([1.0,2,3,"up"])", "null"});
  check(aud);

  const auto pong = [](PongMember m) { return C(Pong{1, 2, {m}}); };
  // Ten different numbers, so that a swap of the two directions or of two fields within one would
  // be noticed.
  const LinkTotals up{1, 2, 3, 4, 5};
  const LinkTotals down{6, 7, 8, 9, 10};
  // The two LinkTotals are spread into the member's own array instead of nested: 1 id, 1 optional
  // time and 2 times 5 totals make 12 elements. In the last case the large number is element 5
  // counted from 0, which is the fourth total of the first direction and so the 64-bit one.
  FieldGroup pm{"PongMember", R"({"type":"pong","t":1,"hold_us":2,"members":[@]})",
                {{"[7,12.5,1,2,3,4,5,6,7,8,9,10]", pong({7, 12.5, up, down})},
                 {"[7,null,1,2,3,4,5,6,7,8,9,10]", pong({7, std::nullopt, up, down})},
                 {"[7,5,1,2,3,4,5,6,7,8,9,10]", pong({7, 5.0, up, down})},
                 {"[7,1,0,0,0,18446744073709551615,0,0,0,0,0,0]",
                  pong({7, 1.0, {0, 0, 0, 18446744073709551615u, 0}, {}})}}};
  // This tuple has an exact length: 11 and 13 elements both fail, where AudienceSpot would have
  // let the longer one through. The null allowed in second place is not allowed for the totals,
  // and 10.0 is no integer.
  add_refusals(pm, {"[7,null,1,2,3,4,5,6,7,8,9]", "[7,null,1,2,3,4,5,6,7,8,9,10,11]",
                    R"([7,"x",1,2,3,4,5,6,7,8,9,10])", "[7,null,-1,2,3,4,5,6,7,8,9,10]",
                    "[7,null,4294967296,2,3,4,5,6,7,8,9,10]", "[7,null,1,2,3,4,5,6,7,8,9,10.0]",
                    R"({"id":7})", "null"});
  check(pm);
}

TEST(ControlRead, LiveMixFaders) {
  const auto mix = [](std::vector<LiveMixFader> f) { return C(LiveMix{1, 0.0f, f}); };
  // Elements past the fourth are ignored, two entries with the same id are both kept in order, and
  // values such as 100 and 5 are not clamped. Deciding what they mean is left to whoever uses the
  // list.
  FieldGroup g{"LiveMixFader", R"({"type":"live_mix","v":1,"master_db":0,"faders":@})",
               {{"[]", mix({})},
                {"[[1,-6,0.5,true]]", mix({{1, -6.0f, 0.5f, true}})},
                {"[[1,0,0,false,9,\"x\"]]", mix({{1, 0.0f, 0.0f, false}})},
                {"[[2,1,1,true],[2,-1,-1,false]]", mix({{2, 1.0f, 1.0f, true}, {2, -1.0f, -1.0f, false}})},
                {"[[3,100,5,false]]", mix({{3, 100.0f, 5.0f, false}})}}};
  // The list is strict: one fader that does not fit fails the message. The last case is a list
  // whose element is not an array at all.
  add_refusals(g, {"null", "{}", "[[1,0,0]]", R"([{"id":1}])", "[[3.0,0,0,true]]", "[[1,null,0,true]]",
                   "[[1,0,\"0\",true]]", "[[1,0,0,null]]", "[[1,0,0,1]]", "[[65536,0,0,true]]", "[1]"});
  check(g);

  // read_fader_states() takes the bare list, not a message, and applies the same rules as the
  // field: the extra 0 in the second fader is dropped.
  const auto parsed = json::parse(R"([[1,-6,0,true],[4,2.5,-0.5,false,0]])");
  ASSERT_TRUE(parsed.has_value());
  const auto states = read_fader_states(*parsed);
  ASSERT_TRUE(states.has_value());
  EXPECT_EQ(*states, (std::vector<LiveMixFader>{{1, -6.0f, 0.0f, true}, {4, 2.5f, -0.5f, false}}));
  // The list is not searched for inside an object: the value passed in must itself be the array.
  const auto bad = json::parse(R"({"faders":[]})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(read_fader_states(*bad).has_value());
}

// ---- the ping's lenient fields ------------------------------------------------------------

TEST(ControlRead, CallbackSizesNeverFailThePing) {
  // A lenient field never passes on its own fault: what does not fit leaves the ping readable with
  // no sizes.
  const auto cb = [](std::optional<CallbackSizes> v) { return C(Ping{.cb = v}); };
  // The pair is kept or dropped as a whole: in [7,-1] the good 7 is not kept. A third number is
  // ignored, as the tuple may be longer. Values are still judged by the strict integer rules, so
  // -0 and 8.0 give no pair.
  check(FieldGroup{"cb", R"({"type":"ping","cb":@})",
                   {{"[7,8,9]", cb(CallbackSizes{7, 8})},
                    {"[0,256]", cb(CallbackSizes{0, 256})},
                    {"[4294967295,0]", cb(CallbackSizes{4294967295u, 0})},
                    {"[7]", cb(std::nullopt)},
                    {"[]", cb(std::nullopt)},
                    {"\"7\"", cb(std::nullopt)},
                    {"[7,-1]", cb(std::nullopt)},
                    {"[-0,1]", cb(std::nullopt)},
                    {"[7,8.0]", cb(std::nullopt)},
                    {"[4294967296,0]", cb(std::nullopt)},
                    {"null", cb(std::nullopt)},
                    {R"({"a":[1,2]})", cb(std::nullopt)}}});
  // Still a field of the ping: given twice it fails.
  EXPECT_FALSE(read_json(R"({"type":"ping","cb":[1,2],"cb":[1,2]})").has_value());
}

// Leniency works per element here: a bad entry is left out and the good ones around it keep their
// order.
TEST(ControlRead, PlayoutListKeepsTheElementsThatFit) {
  const auto jb = [](std::vector<JbEntry> v) { return C(Ping{.jb = v}); };
  // In the first list [1] is too short, 70000 is above the 65535 limit of the first field and "x"
  // is no array, so the first and last entries remain, the last without its 9. A value that is not
  // a list gives an empty list.
  check(FieldGroup{"jb", R"({"type":"ping","jb":@})",
                   {{R"([[1,2,3,4],[1],[70000,0,0,0],"x",[5,6,7,8,9]])", jb({{1, 2, 3, 4}, {5, 6, 7, 8}})},
                    {"[[65535,65535,4294967295,4294967295]]", jb({{65535, 65535, 4294967295u, 4294967295u}})},
                    {"[[1,2,3,-4],[1,2,3,4.0],[1,2,4294967296,0],null,{}]", jb({})},
                    {"{}", jb({})},
                    {"null", jb({})},
                    {"5", jb({})},
                    {"[]", jb({})}}});
  // Leniency covers the value, not the key: collect() finds the repeat before the field is read,
  // so even two equal lists fail.
  EXPECT_FALSE(read_json(R"({"type":"ping","jb":[],"jb":[]})").has_value());

  // The function takes the list itself and can report no fault; the short entry simply goes
  // missing from the result.
  const auto tree = json::parse(R"([[9,8,7,6],[1,2,3]])");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(read_quad_list(*tree), (std::vector<JbEntry>{{9, 8, 7, 6}}));
  const auto pair = json::parse("[1,2]");
  ASSERT_TRUE(pair.has_value());
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves that a pair was read.
  EXPECT_EQ(read_opt_pair(*pair), (CallbackSizes{1, 2}));
}

// ---- framing of a message -------------------------------------------------------------

TEST(ControlRead, TagAnywhereOnceAndExact) {
  check("tag", {
                   {R"({"type":"leave"})", C(Leave{})},
                   {R"({"type":"leave","a":[1,{"b":null}],"c":null,"c":"again"})", C(Leave{})},
                   {R"({"x":1,"type":"kicked","y":{}})", C(Kicked{})},
                   {R"({"echo":true,"type":"ping"})", C(Ping{.echo = true})},
                   {R"({"type":"p\u0069ng"})", C(Ping{})},
                   {R"({"t\u0079pe":"reveal"})", C(Reveal{})},
                   {R"({"type":"ping","echo":null})", FAIL},
                   {R"({"type":"ping","type":"ping"})", FAIL},
                   {R"({"type":"leave","t\u0079pe":"leave"})", FAIL},
                   {R"({"type":"Ping"})", FAIL},
                   {R"({"type":"ping "})", FAIL},
                   {R"({"type":"nope"})", FAIL},
                   {R"({"type":null})", FAIL},
                   {R"({"type":1})", FAIL},
                   {R"({"type":["ping"]})", FAIL},
                   {R"({})", FAIL},
                   {R"({"Type":"ping"})", FAIL},
               });
}

TEST(ControlRead, KnownKeysOnceUnknownKeysSkipped) {
  // A key in the wrong case is an unknown key: "By" is skipped, and the message then fails because
  // "by" is missing. Repeats are counted per record, so the rule applies to the outer message and
  // to the record under "at" alike.
  check("keys", {
                    {R"({"type":"closed","why":"host","why":"host"})", FAIL},
                    {R"({"type":"closed","why":"host","zzz":1,"zzz":[1,2]})", C(Closed{CloseReason::host})},
                    {R"({"type":"move","at":{"x":1,"y":1,"d":"up"},"at":{"x":1,"y":1,"d":"up"}})", FAIL},
                    {R"({"type":"move","at":{"x":1,"y":1,"d":"up","d":"up"}})", FAIL},
                    {R"({"type":"pgm_taken"})", FAIL},
                    {R"({"type":"pgm_taken","by":null})", FAIL},
                    {R"({"type":"pgm_taken","by":65535})", C(PgmTaken{65535})},
                    {R"({"type":"pgm_taken","By":5})", FAIL},
                });
}

TEST(ControlRead, TextDepthAndTrailingBytes) {
  // Gives arrays nested inside each other, the innermost one empty: 2 levels give [[]].
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  // The message object is a level itself: with 126 arrays inside the depth is 127 and is read,
  // with 127 it is 128 and fails. The limit holds in a skipped key and in the lenient "jb", since
  // parsing is over before any field is looked at. The string of 17 bytes is the 16-byte message
  // plus a zero, which does not count as white space. The explicit length keeps it in the string.
  check("framing", {
                       {R"({"type":"leave","x":)" + nested(126) + "}", C(Leave{})},
                       {R"({"type":"leave","x":)" + nested(127) + "}", FAIL},
                       {R"({"type":"ping","jb":)" + nested(127) + "}", FAIL},
                       {"{\"type\":\"leave\"} \t\n\r", C(Leave{})},
                       {" \r\n\t{\"type\":\"leave\"}", C(Leave{})},
                       {R"({"type":"leave"}{})", FAIL},
                       {std::string("{\"type\":\"leave\"}\0", 17), FAIL},
                       {R"({"type":"leave"},)", FAIL},
                       {R"({"type":"leave",})", FAIL},
                       {R"({'type':'leave'})", FAIL},
                       {"", FAIL},
                       {" \n ", FAIL},
                       {R"("leave")", FAIL},
                       {"1", FAIL},
                       {"true", FAIL},
                       {"null", FAIL},
                   });
}

// The tag takes the first element, so the fields begin at the second. Trailing fields may be left
// out when they have a value for absence; a required one may not.
TEST(ControlRead, PositionalForm) {
  // In the positional state message, nulls hold the places of optional fields ahead of the ones
  // set here: you is the fourth field, capacity the sixth, the metronome the eighth. A defaulted
  // field could not be skipped with null.
  RoomSnapshot state;
  state.you = 1;
  state.capacity = 4;
  state.metronome = MetronomeState{true, 120.0, 1, 4, 1};
  // An element too many fails here even where an object would skip an unknown key: ["leave",1] and
  // ["pgm_taken",5,6] are refused. A short ["ping"] is complete because no field of it is
  // required, while ["solo","join"] lacks its request.
  check("positional", {
                          {R"(["leave"])", C(Leave{})},
                          {R"(["leave",1])", FAIL},
                          {R"([])", FAIL},
                          {R"([1])", FAIL},
                          {R"([null,"leave"])", FAIL},
                          {R"(["nope"])", FAIL},
                          {R"(["pgm_taken",5])", C(PgmTaken{5})},
                          {R"(["pgm_taken",5,6])", FAIL},
                          {R"(["pgm_taken"])", FAIL},
                          {R"(["ping"])", C(Ping{})},
                          {R"(["ping",1.5,"gtr"])", C(Ping{.rtt_ms = 1.5, .instrument = "gtr"})},
                          {R"(["ping",null,null,null,true])", C(Ping{.metronome = true})},
                          {R"(["solo","join",4])", C(Solo{SoloAction::join, 4})},
                          {R"(["solo","join"])", FAIL},
                          {R"(["state",null,null,null,1,null,4,null,[true,120,1,4,1],null,0,[]])", C(state)},
                          {R"(["metronome",true,90])", C(MetronomeChange{.on = true, .bpm = 90.0})},
                          {R"(["segment_done",1,2])", C(Segment{1, 2})},
                          {R"(["segment_done",1,2,3])", FAIL},
                      });
}

// ---- the rules of each message and record ---------------------------------------------

TEST(ControlRead, BackingTrackMessages) {
  // The same track as the JSON in t and as the positional [1,2,"m","file",true,12,60], so that
  // both forms are checked against one value.
  const SharedPgm track{1, 2, "m", PgmSource::file, true, 12.0, 60.0};
  const std::string t = R"({"owner":1,"song_id":2,"music":"m","source":"file","playing":true,"position_s":12,"length_s":60})";
  // Leaving out "pgm" or giving null has the same result, but seq and seek_ack cannot be left out.
  // Inside a record that is present its own rules apply: the seek may stop after two elements
  // because seconds is optional, and the track may not stop after six because length_s is
  // required.
  check("backing track",
        {
            {R"({"type":"pgm_update","seq":1,"seek_ack":0})", C(PgmUpdate{std::nullopt, 1, 0})},
            {R"({"type":"pgm_update","pgm":null,"seq":1,"seek_ack":0})", C(PgmUpdate{std::nullopt, 1, 0})},
            {R"({"type":"pgm_update","pgm":)" + t + R"(,"seq":1,"seek_ack":0})", C(PgmUpdate{track, 1, 0})},
            {R"({"type":"pgm_update","pgm":null,"seek_ack":0})", FAIL},
            {R"({"type":"pgm_update","pgm":null,"seq":1})", FAIL},
            {R"({"type":"pgm_sync","v":1})", C(PgmSync{1})},
            {R"({"type":"pgm_sync","v":1,"pgm":null,"seek":null,"ack":null})", C(PgmSync{1})},
            {R"({"type":"pgm_sync","pgm":null})", FAIL},
            {R"({"type":"pgm_sync","v":1,"seek":{"song_id":2,"request":3,"seconds":-5}})",
             C(PgmSync{1, std::nullopt, PgmSeek{2, 3, -5.0}})},
            {R"({"type":"pgm_sync","v":1,"seek":{"song_id":2}})", FAIL},
            {R"({"type":"pgm_sync","v":1,"seek":[2,3]})", C(PgmSync{1, std::nullopt, PgmSeek{2, 3}})},
            {R"({"type":"pgm_sync","v":1,"pgm":{"owner":1,"song_id":2,"music":"m","playing":true,"position_s":1,"length_s":2}})", FAIL},
            {R"({"type":"pgm_sync","v":1,"pgm":{"owner":1,"song_id":2,"music":"m","source":"file","playing":null,"position_s":1,"length_s":2}})", FAIL},
            {R"({"type":"pgm_sync","v":1,"pgm":[1,2,"m","file",true,12,60]})", C(PgmSync{1, track})},
            {R"({"type":"pgm_sync","v":1,"pgm":[1,2,"m","file",true,12]})", FAIL},
            {R"({"type":"seek_pgm","owner":1,"song_id":2,"request":3,"seconds":4})", C(SeekPgm{1, 2, 3, 4.0})},
            {R"({"type":"seek_pgm","owner":1,"song_id":2,"request":3,"seconds":null})", C(SeekPgm{1, 2, 3})},
            {R"({"type":"seek_pgm","owner":1,"song_id":2})", FAIL},
            {R"({"type":"ping","pgm":{"track":"music"}})", FAIL},
        });
}

TEST(ControlRead, MetronomeAndSolo) {
  // "own" has a default and refuses null, while "on", "bpm", "beats" and "accents" are optional
  // and take it as no change given. A solo_sync needs its solo record, and that record needs its
  // v; the other fields shown in it may be absent.
  check("metronome and solo",
        {
            {R"({"type":"metronome","own":null})", FAIL},
            {R"({"type":"metronome","own":false})", C(MetronomeChange{})},
            {R"({"type":"metronome","on":null,"bpm":null,"beats":null,"accents":null})", C(MetronomeChange{})},
            {R"({"type":"metronome","subdivision":256})", FAIL},
            {R"({"type":"metronome","beat_one_ago_ms":4294967295})", C(MetronomeChange{.beat_one_ago_ms = 4294967295u})},
            {R"({"type":"solo_sync","solo":{"v":5}})", C(SoloSync{SoloState{5}})},
            {R"({"type":"solo_sync","solo":{"v":5,"current":null},"ack":null})", C(SoloSync{SoloState{5}})},
            {R"({"type":"solo_sync","solo":{"v":5,"current":2},"ack":4294967295})",
             C(SoloSync{SoloState{5, 2}, 4294967295u})},
            {R"({"type":"solo_sync","solo":{"current":2}})", FAIL},
            {R"({"type":"solo_sync","ack":1})", FAIL},
            {R"({"type":"solo_sync","solo":null})", FAIL},
            {R"({"type":"solo","request":1})", FAIL},
            {R"({"type":"solo","action":"join"})", FAIL},
        });

  // Ends right after the metronome key, so each case adds the record and the closing brace of the
  // message.
  const std::string state_head = R"({"type":"state","you":1,"capacity":2,"roster":0,"members":[],"metronome":)";
  RoomSnapshot s;
  s.you = 1;
  s.capacity = 2;
  // The last two values, 0 and none, are what a record without "restart" and "of" must give; the
  // first case relies on this.
  s.metronome = MetronomeState{true, 120.0, 1, 4, 1, 0, std::nullopt};
  RoomSnapshot with_player = s;
  with_player.metronome.restart = 255;
  with_player.metronome.of = 3;
  // This record is the full state and not a change, so its "bpm" refuses null where the metronome
  // message accepts it. "restart" has a default and refuses null; "of" is optional and takes it.
  check("metronome state",
        {
            {state_head + R"({"on":true,"bpm":120,"subdivision":1,"beats":4,"accents":1}})", C(s)},
            {state_head + R"({"on":true,"bpm":120,"subdivision":1,"beats":4,"accents":1,"restart":255,"of":3}})",
             C(with_player)},
            {state_head + R"({"on":true,"bpm":120,"subdivision":1,"beats":4,"accents":1,"of":null}})", C(s)},
            {state_head + R"({"on":true,"bpm":120,"subdivision":1,"beats":4,"accents":1,"restart":null}})", FAIL},
            {state_head + R"({"on":true,"bpm":null,"subdivision":1,"beats":4,"accents":1}})", FAIL},
            {state_head + R"({"on":true,"bpm":120,"subdivision":1,"beats":4}})", FAIL},
        });
  const auto missing = read_json(state_head + R"({"on":true,"bpm":120,"subdivision":1,"beats":4}})");
  ASSERT_FALSE(missing.has_value());
  // The place where the fault's text matters: it has to name the missing key.
  EXPECT_NE(missing.error().message.find("accents"), std::string::npos) << missing.error().message;
}

TEST(ControlRead, RoomState) {
  const std::string metro = R"("metronome":{"on":false,"bpm":100,"subdivision":1,"beats":4,"accents":1})";
  // The closing brace is left off so that cases can add keys. Cases with members cannot build on
  // this, because a second "members" would fail as a repeated key, so they write the message out
  // in full.
  const std::string base = R"({"type":"state","you":1,"capacity":2,)" + metro + R"(,"roster":3,"members":[])";
  RoomSnapshot bare;
  bare.you = 1;
  bare.capacity = 2;
  bare.metronome = MetronomeState{false, 100.0, 1, 4, 1};
  bare.roster = 3;
  RoomSnapshot both = bare;
  both.mixer = 3;
  both.mix = Segment{1, 2};
  RoomSnapshot hidden = bare;
  hidden.hidden = true;
  // Works on a copy of the bare state, so one case's members do not leak into the next.
  const auto present = [&](std::vector<Presence> m) {
    RoomSnapshot s = bare;
    s.members = std::move(m);
    return C(s);
  };
  // Six optional fields at null give exactly the bare state, but "hidden" is a plain flag with a
  // default and refuses null. The same split applies within a member: "at" may be null, "lost" may
  // not. The positional member [5,[1,2,"up"],true] holds a positional spot, as arrays are taken at
  // each depth.
  check("state", {
                     {base + "}", C(bare)},
                     {base + R"(,"mixer":3,"mix":{"epoch":1,"seq":2}})", C(both)},
                     {base + R"(,"mix":null,"live":null,"pgm":null,"pgm_seek":null,"host":null,"foh":null})", C(bare)},
                     {base + R"(,"hidden":null})", FAIL},
                     {base + R"(,"hidden":true})", C(hidden)},
                     {base + R"(,"mix":{"epoch":-1,"seq":0}})", FAIL},
                     {base + R"(,"mix":{"epoch":4294967296,"seq":0}})", FAIL},
                     {base + R"(,"mix":{"epoch":1}})", FAIL},
                     {base + R"(,"live":{"stream":"s","audience":0,"paused":null}})", FAIL},
                     {base + R"(,"live":{"stream":"s"}})", FAIL},
                     {R"({"type":"state","you":1,"capacity":2,)" + metro + R"(,"roster":3,"members":[{"id":5}]})",
                      present({Presence{5}})},
                     {R"({"type":"state","you":1,"capacity":2,)" + metro + R"(,"roster":3,"members":[{"id":5,"at":null}]})",
                      present({Presence{5}})},
                     {R"({"type":"state","you":1,"capacity":2,)" + metro + R"(,"roster":3,"members":[{"id":5,"lost":null}]})",
                      FAIL},
                     {R"({"type":"state","you":1,"capacity":2,)" + metro + R"(,"roster":3,"members":[[5,[1,2,"up"],true]]})",
                      present({Presence{5, Spot{1, 2, Facing::up}, true}})},
                     {R"({"type":"state","you":1,"capacity":2,)" + metro + R"(,"roster":3,"members":null})", FAIL},
                 });
  // Required keys are tested in declaration order: you, capacity, metronome, roster, members.
  struct Missing {
    std::string json;
    // The backquotes are part of the text searched for, so the match is on the whole quoted key
    // and not on a piece of another word.
    const char* names;
  };
  // Each message lacks one key more than those before it in the order, and the keys present stand
  // in a different order. The second has members, roster and you but neither capacity nor
  // metronome, and the fault must name capacity, the one declared first.
  const Missing missing[] = {
      {R"({"type":"state"})", "`you`"},
      {R"({"type":"state","members":[],"roster":1,"you":1})", "`capacity`"},
      {R"({"type":"state","members":[],"roster":1,"you":1,"capacity":1})", "`metronome`"},
      {R"({"type":"state","members":[],"you":1,"capacity":1,)" + metro + "}", "`roster`"},
      {R"({"type":"state","roster":1,"you":1,"capacity":1,)" + metro + "}", "`members`"},
  };
  for (const Missing& m : missing) {
    const auto got = read_json(m.json);
    ASSERT_FALSE(got.has_value()) << m.json;
    EXPECT_NE(got.error().message.find(m.names), std::string::npos) << got.error().message;
  }
}

TEST(ControlRead, RosterMembers) {
  // Stops inside the open list, so each case brings one member and then closes the list and the
  // message.
  const std::string head = R"({"type":"roster","v":1,"part":0,"of":1,"members":[)";
  const auto one = [](RosterMember m) { return C(Roster{1, 0, 1, {m}}); };
  // The name must be present but may be empty. "seat":"player" gives the same member as no seat at
  // all, because player is the value for absence. In the positional form the null in third place
  // skips an optional field, and the fields after the sixth element keep their values for absence.
  check("roster", {
                      {head + R"({"id":9,"name":""}]})", one(RosterMember{.id = 9})},
                      {head + R"({"id":9,"name":"","seat":"player"}]})", one(RosterMember{.id = 9})},
                      {head + R"({"id":9}]})", FAIL},
                      {head + R"({"name":"a"}]})", FAIL},
                      {head + R"({"id":9,"name":"","gm":null}]})", FAIL},
                      {head + R"({"id":9,"name":"","geo":{"city":"台北"},"account":null,"look":null}]})",
                       one(RosterMember{.id = 9, .geo = Geo{.city = "台北"}})},
                      {head + R"([9,"n",null,"h=1",true,4]]})",
                       one(RosterMember{.id = 9, .name = "n", .look = "h=1", .metronome = true, .metronome_of = 4})},
                      {R"({"type":"roster","v":1,"part":0,"of":1,"members":[]})", C(Roster{1, 0, 1, {}})},
                      {R"({"type":"roster","v":1,"part":0,"members":[]})", FAIL},
                  });
  // Written back, a plain person carries no "seat".
  std::vector<std::uint8_t> out;
  // Writing appends nothing for the seat because player is what a reader assumes without it. The
  // comparison is byte for byte, so it also fixes the order of the keys.
  write_json(one(RosterMember{.id = 9}), out);
  EXPECT_EQ(std::string(out.begin(), out.end()), head + R"({"id":9,"name":""}]})");
}

TEST(ControlRead, LinkStatusRecords) {
  // An empty array or object for "geo" gives a record that is there but has no fields set, which
  // differs from null, where there is no record. An empty "net" fails, because its kind is
  // required. "link" needs its five totals in either form: three elements are too few, six too
  // many, and the object lacks one key.
  check("link status",
        {
            {R"({"type":"ping","net":["wired"]})", C(Ping{.net = Net{NetKind::wired}})},
            {R"({"type":"ping","net":[]})", FAIL},
            {R"({"type":"ping","net":["wifi",[-50,null,"2.4",6,72.2]]})",
             C(Ping{.net = Net{NetKind::wifi, Wifi{-50, std::nullopt, "2.4", 6, 72.2f}}})},
            {R"({"type":"ping","net":["wifi",null,1]})", FAIL},
            {R"({"type":"ping","net":{"wifi":{"rssi_dbm":-50}}})", FAIL},
            {R"({"type":"ping","net":{"kind":"wifi","wifi":{"channel":6}}})", FAIL},
            {R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-50,"channel":-1}}})", FAIL},
            {R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-50,"tx_mbps":null,"band":null}}})",
             C(Ping{.net = Net{NetKind::wifi, Wifi{-50}}})},
            {R"({"type":"ping","net":{"kind":"wifi","wifi":{"rssi_dbm":-50,"band":"6e"}}})",
             C(Ping{.net = Net{NetKind::wifi, Wifi{.rssi_dbm = -50, .band = "6e"}}})},
            {R"({"type":"ping","net":"wifi"})", FAIL},
            {R"({"type":"ping","geo":[]})", C(Ping{.geo = Geo{}})},
            {R"({"type":"ping","geo":{}})", C(Ping{.geo = Geo{}})},
            {R"({"type":"ping","geo":{"country":null,"asn":null}})", C(Ping{.geo = Geo{}})},
            {R"({"type":"ping","geo":["TW","N","C",7,"I"]})", C(Ping{.geo = Geo{"TW", "N", "C", 7, "I"}})},
            {R"({"type":"ping","geo":["TW","N","C",7,"I",0]})", FAIL},
            {R"({"type":"ping","geo":{"asn":-1}})", FAIL},
            {R"({"type":"ping","geo":null})", C(Ping{})},
            {R"({"type":"ping","link":[1,2,3]})", FAIL},
            {R"({"type":"ping","link":[1,2,3,4,5]})", C(Ping{.link = LinkTotals{1, 2, 3, 4, 5}})},
            {R"({"type":"ping","link":[1,2,3,4,5,6]})", FAIL},
            {R"({"type":"ping","link":{"pkts":1,"late":2,"lost":3,"jitter_sum_us":4}})", FAIL},
            {R"({"type":"ping","link":"x"})", FAIL},
        });
}

TEST(ControlRead, LiveMixMessages) {
  // set_live_mix carries changes, so its master_db and reverb may be null or absent; live_mix
  // carries the full mix and requires v, master_db and faders. Its reverb has a default, so it may
  // be absent but not null. The faders differ too: a change refuses a fifth element, while the
  // fader of the full mix ignores one. A reverb of 101 or 250 passes, as the type's limit of 255
  // is the one applied.
  check("live mix",
        {
            {R"({"type":"set_live_mix"})", C(LiveMixChange{})},
            {R"({"type":"set_live_mix","faders":null})", FAIL},
            {R"({"type":"set_live_mix","master_db":null,"reverb":null})", C(LiveMixChange{})},
            {R"({"type":"set_live_mix","reverb":101})", C(LiveMixChange{.reverb = 101})},
            {R"({"type":"set_live_mix","reverb":256})", FAIL},
            {R"({"type":"set_live_mix","faders":[{"id":1,"db":null}]})", C(LiveMixChange{.faders = {FaderChange{1}}})},
            {R"({"type":"set_live_mix","faders":[[1,-3,null,false]]})",
             C(LiveMixChange{.faders = {FaderChange{1, -3.0f, std::nullopt, false}}})},
            {R"({"type":"set_live_mix","faders":[{"db":1}]})", FAIL},
            {R"({"type":"set_live_mix","faders":[{"id":null}]})", FAIL},
            {R"({"type":"set_live_mix","faders":["x"]})", FAIL},
            {R"({"type":"set_live_mix","faders":[[1,0,0,true,5]]})", FAIL},
            {R"({"type":"live_mix","v":2,"master_db":-1.5,"faders":[]})", C(LiveMix{2, -1.5f, {}})},
            {R"({"type":"live_mix","v":2,"master_db":-1.5,"faders":[],"reverb":250})", C(LiveMix{2, -1.5f, {}, 250})},
            {R"({"type":"live_mix","v":2,"master_db":-1.5,"faders":[],"reverb":null})", FAIL},
            {R"({"type":"live_mix","v":2,"master_db":null,"faders":[]})", FAIL},
            {R"({"type":"live_mix","v":null,"master_db":0,"faders":[]})", FAIL},
            {R"({"type":"live_mix","v":2,"master_db":0})", FAIL},
            {R"({"type":"live_mix","v":2,"faders":[]})", FAIL},
            {R"({"type":"segment_done","epoch":4294967295,"seq":0})", C(Segment{4294967295u, 0})},
            {R"({"type":"segment_done","epoch":-1,"seq":0})", FAIL},
            {R"({"type":"segment_done","epoch":1})", FAIL},
        });
}

TEST(ControlRead, SmallRelayMessages) {
  // Short messages that combine rules tested singly above: the strict word in "closed" fails where
  // the open set in "emoted" gives `unknown`, a spot may hold its direction in the object form,
  // and take_pgm and kicked skip the keys they do not know, including nested ones.
  check("small",
        {
            {R"({"type":"closed","why":"later"})", FAIL},
            {R"({"type":"closed"})", FAIL},
            {R"({"type":"refused","why":"full"})", C(Refused{RefuseReason::full})},
            {R"({"type":"emoted","id":2,"kind":"wave"})", C(Emoted{2, EmoteKind::unknown})},
            {R"({"type":"emoted","kind":"clap"})", FAIL},
            {R"({"type":"emote","kind":"stick"})", C(Emote{EmoteKind::stick})},
            {R"({"type":"moved","id":2,"at":{"x":0,"y":0,"d":{"up":null}}})", C(Moved{2, Spot{0, 0, Facing::up}})},
            {R"({"type":"moved","id":2})", FAIL},
            {R"({"type":"moved","id":2,"at":null})", FAIL},
            {R"({"type":"move","at":{"x":0,"y":0,"d":"Up"}})", FAIL},
            {R"({"type":"move","at":{"x":0,"y":0}})", FAIL},
            {R"({"type":"pong","t":1,"hold_us":2,"members":[]})", C(Pong{1, 2, {}})},
            {R"({"type":"pong","t":1,"members":[]})", FAIL},
            {R"({"type":"audience_spots","part":0,"of":1,"spots":[[5,1,2,"left",0]]})",
             C(AudienceSpots{0, 1, {AudienceSpot{5, 1, 2, Facing::left}}})},
            {R"({"type":"audience_spots","part":0,"of":1})", FAIL},
            {R"({"type":"kicked","why":"host","x":[[[]]]})", C(Kicked{})},
            {R"({"type":"take_pgm","by":1})", C(TakePgm{})},
        });
}

}  // namespace
}  // namespace vt::control
