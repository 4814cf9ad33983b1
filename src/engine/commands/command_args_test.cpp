/*
 * Table-driven tests that pin how command arguments written as JSON text become typed records,
 * which refusal a bad argument earns, and what the follow-up checks and level functions return. A
 * row's text goes through args_value() into a JSON tree and through read_args() into a record, and
 * check() compares the outcome with the row's wanted record or refusal text. Records without an
 * equality operator, and the checks that run after a reading, have loops of their own. Refusals
 * are compared as whole strings, so a change of wording in the reader fails here. The tests share
 * no mutable state and need no order among themselves.
 */
#include "engine/commands/command_args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vt::commands {
namespace {

using events::CommandError;

// Serves two ends: the expected record value when a level exceeds the 32-bit range, and an input
// to the stored-level functions. Infinity equals itself, so it can stand in a wanted record.
constexpr float kInf = std::numeric_limits<float>::infinity();
// Used as an input only. NaN compares unequal even to itself, so a wanted record or wanted level
// holding it could never match.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One reading: the args as JSON text (nullptr: a command without "args"), and either the
// record read or the text that follows "參數不對:".
template <class R>
struct Case {
  const char* args;
  // Decides which way the row goes: a set value means the reading must succeed and equal it, an
  // empty one (written {} in the tables) means it must be refused.
  std::optional<R> want;
  // The refusal text without the common prefix, which check() puts in front. Rows that expect a
  // record leave it empty, and it is then not looked at.
  std::string error = "";
};

// Turns a row's text into the value read_args() takes over. The null pointer and the JSON text
// "null" both end as a null value, which is how a command without arguments looks to the reader.
json::Value args_value(const char* text) {
  if (text == nullptr) return json::Value{};
  auto tree = json::parse(text);
  // EXPECT and not ASSERT, because the fatal macros return without a value and so only work in
  // functions returning void. A row with broken JSON is therefore marked failed here and goes on
  // as null, which may bring a second failure from the reading.
  EXPECT_TRUE(tree) << text;
  return tree ? std::move(*tree) : json::Value{};
}

// Checks a refusal made while reading or by a check on the record: the code "bad_command", the
// complete message and no status. It is a template on the value type so that it takes results
// holding a record, a JoinBy or nothing at all. Refusals with another code, such as
// "invalid_path", have to be compared by hand.
template <class T>
void expect_refusal(const std::expected<T, CommandError>& got, const std::string& message) {
  // Must come first, since error() may not be called on a result that holds a value. A fatal
  // failure leaves this helper only; the caller's loop carries on with its next row.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "bad_command");
  EXPECT_EQ(got.error().message, message);
  EXPECT_FALSE(got.error().status);
}

// Runs one record's table. R must have an equality operator, which is why ApiCallArgs and
// AnalyticsEvent, whose JSON values are compared as text, do not come through here. The record
// type is named at the call, because the braced rows give the compiler nothing to deduce it from.
template <class R>
void check(const std::vector<Case<R>>& cases) {
  for (const Case<R>& c : cases) {
    SCOPED_TRACE(c.args == nullptr ? "(no args)" : c.args);
    auto got = read_args<R>(args_value(c.args));
    if (c.want) {
      // Guards the dereference below and prints the refusal that came instead of a record. Being
      // fatal, it ends check(), so the later rows of this table are not run after such a failure.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      // The prefix is added in this one place, so the tables list just the reading error. For
      // Volume with source 70000 the whole message becomes "參數不對:invalid value: integer `70000`,
      // expected u16".
      expect_refusal(got, std::string("參數不對:") + c.error);
    }
  }
}

// A value as compact JSON with the keys in the order the value holds them.
std::string text_of(const json::Value& v) {
  std::vector<std::uint8_t> out;
  json::Writer w(out);
  // A lambda cannot name itself inside its own initialiser, so it receives itself as the first
  // argument and passes that on for nested values. The written return type is needed too: with a
  // deduced one, the recursive calls would use the type before it is known.
  const auto put = [&w](const auto& self, const json::Value& x) -> void {
    switch (x.kind) {
      case json::Kind::null: w.null(); break;
      case json::Kind::boolean: w.boolean(x.b); break;
      case json::Kind::u64: w.u64(x.u); break;
      case json::Kind::i64: w.i64(x.i); break;
      case json::Kind::f64: w.f64(x.d); break;
      case json::Kind::text: w.text(x.s); break;
      case json::Kind::array:
        w.begin_array();
        for (const auto& item : x.items) self(self, item);
        w.end_array();
        break;
      case json::Kind::object:
        w.begin_object();
        // Members are written as they stand in the tree, without sorting. An expected text such as
        // {"a":...,"b":3} for a body given with "b" first therefore matches only if the tree
        // itself holds its keys in byte order.
        for (const auto& m : x.members) {
          w.key(m.first);
          self(self, m.second);
        }
        w.end_object();
        break;
    }
  };
  put(put, v);
  // The writer produces bytes; they are copied one for one into a string, so UTF-8 text stays as
  // it was and the result can be compared with a literal.
  return std::string(out.begin(), out.end());
}

// ---- rules shared by every record ----------------------------------------------------------

template <class R>
std::string null_refusal() {
  // Reads R from a null value and hands back the message as text. A record that accepted null
  // gives "(read)", so the table comparison fails with a clear text instead of error() being
  // called on a result that has none.
  auto got = read_args<R>(json::Value{});
  return got ? std::string("(read)") : got.error().message;
}

// Covers each type named in ArgsRecord except StateArgs, which accepts null and has its own test.
// Records whose fields are all optional refuse null as well, although they accept {}. The list is
// written by hand: a record added to the concept needs its own entry here.
TEST(CommandArgs, NullArgsAreRefusedWithEachRecordsName) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {null_refusal<SpaceChange>(), "SpaceChange"},         {null_refusal<Master>(), "Master"},
      {null_refusal<LiveMixForm>(), "LiveMixForm"},         {null_refusal<EarForm>(), "EarForm"},
      {null_refusal<ViewForm>(), "ViewForm"},               {null_refusal<LookChange>(), "LookChange"},
      {null_refusal<InstrumentChange>(), "InstrumentChange"}, {null_refusal<CharacterChange>(), "CharacterChange"},
      {null_refusal<BlockChange>(), "BlockChange"},         {null_refusal<AudioOn>(), "AudioOn"},
      {null_refusal<DeviceChoice>(), "DeviceChoice"},       {null_refusal<OutputArgs>(), "OutputArgs"},
      {null_refusal<PgmFile>(), "PgmFile"},                 {null_refusal<PgmCommand>(), "PgmCommand"},
      {null_refusal<JoinForm>(), "JoinForm"},               {null_refusal<SeatForm>(), "SeatForm"},
      {null_refusal<OpenForm>(), "OpenForm"},               {null_refusal<SoloForm>(), "SoloForm"},
      {null_refusal<Spot>(), "Spot"},                       {null_refusal<EmoteForm>(), "EmoteForm"},
      {null_refusal<RenameArgs>(), "RenameArgs"},           {null_refusal<RecordStartArgs>(), "RecordStartArgs"},
      {null_refusal<SettingsForm>(), "SettingsForm"},       {null_refusal<ApiCallArgs>(), "ApiCallArgs"},
      {null_refusal<TapArgs>(), "TapArgs"},                 {null_refusal<Say>(), "Say"},
      {null_refusal<SayAgain>(), "SayAgain"},               {null_refusal<Presence>(), "Presence"},
      {null_refusal<PageLog>(), "PageLog"},                 {null_refusal<AnalyticsEvent>(), "AnalyticsEvent"},
      {null_refusal<BootFailed>(), "BootFailed"},           {null_refusal<Volume>(), "Volume"},
      {null_refusal<ChannelChange>(), "ChannelChange"},     {null_refusal<MetronomeChange>(), "MetronomeChange"},
  };
  for (const auto& [got, name] : cases) {
    // The name in the message is the record's own type name, also for types that live in another
    // namespace, such as LiveMixForm, Spot and MetronomeChange.
    EXPECT_EQ(got, "參數不對:invalid type: null, expected struct " + name);
  }
}

// Each row gives a valid "db", which sorts before "source", so the refusal reported is the one for
// "source". A whole number outside the range is an "invalid value", while another kind is an
// "invalid type"; a number written with a point or exponent counts as another kind even when it is
// whole, as 2.0 and 1e3 do. 18446744073709551616 is one above the largest 64-bit integer, so it
// arrives as a floating point number and is refused by kind.
TEST(CommandArgs, ValuesAreDescribedInRefusals) {
  // Every JSON kind as it appears in an invalid-type message, through one u16 field.
  check<Volume>({
      {R"({"db":0,"source":null})", {}, "invalid type: null, expected u16"},
      {R"({"db":0,"source":false})", {}, "invalid type: boolean `false`, expected u16"},
      {R"({"db":0,"source":true})", {}, "invalid type: boolean `true`, expected u16"},
      {R"({"db":0,"source":-7})", {}, "invalid value: integer `-7`, expected u16"},
      {R"({"db":0,"source":2.0})", {}, "invalid type: floating point `2.0`, expected u16"},
      {R"({"db":0,"source":1e3})", {}, "invalid type: floating point `1000.0`, expected u16"},
      {R"({"db":0,"source":-0.0})", {}, "invalid type: floating point `-0.0`, expected u16"},
      {R"({"db":0,"source":0.1})", {}, "invalid type: floating point `0.1`, expected u16"},
      {R"({"db":0,"source":1e300})", {}, "invalid type: floating point `1e300`, expected u16"},
      {R"({"db":0,"source":18446744073709551616})", {},
       "invalid type: floating point `1.8446744073709552e19`, expected u16"},
      {R"({"db":0,"source":"say \"hi\"\\\n"})", {}, R"(invalid type: string "say \"hi\"\\\n", expected u16)"},
      {R"({"db":0,"source":"台北"})", {}, "invalid type: string \"台北\", expected u16"},
      {R"({"db":0,"source":[1]})", {}, "invalid type: sequence, expected u16"},
      {R"({"db":0,"source":{"a":1}})", {}, "invalid type: map, expected u16"},
      // "-0" is the integer 0, inside every unsigned range.
      {R"({"db":0,"source":-0})", Volume{.source = 0, .db = 0}},
  });
}

// Which error is reported depends on the sorted keys, not on the order in the text. In
// {"mute":1,"db":true} both members are wrong, "db" sorts before "mute", and so the boolean is the
// one named. In {"blocked":1} the required "account_id" is missing too, but the bad member ends
// the reading before missing fields are looked for.
TEST(CommandArgs, ObjectMembersAreVisitedInByteOrderWithTheLastOfARepeatedKey) {
  check<Master>({
      // The earlier "db" is never read: the text's last value is the member.
      {R"({"db":true,"db":2})", Master{.db = 2.0f}},
      {R"({"db":2,"db":true})", {}, "invalid type: boolean `true`, expected f32"},
      // Keys are compared byte for byte: "DB" is no field.
      {R"({"DB":true,"mute":false})", Master{.mute = false}},
      {R"({"mute":1,"db":true})", {}, "invalid type: boolean `true`, expected f32"},
  });
  // A refused member comes before a missing required key, and only the first missing key counts.
  check<BlockChange>({
      {R"({"blocked":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({})", {}, "missing field `account_id`"},
  });
}

// ---- mixer, live-mix and view ----------------------------------------------------------------

TEST(CommandArgs, SpaceChange) {
  // All three fields are optional, yet the two shapes differ: {} leaves everything unset, while an
  // array has to hold three elements and uses null for the ones left alone. The length in the
  // refusal is the number of elements found, so [true] gives 1. Whole numbers are accepted for a
  // floating point field, and reverb 2 is stored as 2.0.
  check<SpaceChange>({
      {R"({})", SpaceChange{}},
      {R"({"reverb":0.35})", SpaceChange{.reverb = 0.35}},
      {R"({"auto_pan":null,"hear_self":true,"x":[1]})", SpaceChange{.hear_self = true}},
      {R"({"reverb":1,"reverb":2})", SpaceChange{.reverb = 2.0}},
      {R"([true,0.5,false])", SpaceChange{.auto_pan = true, .reverb = 0.5, .hear_self = false}},
      {R"([null,null,null])", SpaceChange{}},
      {R"([true])", {}, "invalid length 1, expected struct SpaceChange with 3 elements"},
      {R"([])", {}, "invalid length 0, expected struct SpaceChange with 3 elements"},
      {R"([true,null,null,1])", {}, "invalid length 4, expected fewer elements in array"},
      {R"({"reverb":"x"})", {}, R"(invalid type: string "x", expected f64)"},
      {R"({"auto_pan":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"("loud")", {}, R"(invalid type: string "loud", expected struct SpaceChange)"},
      {R"(3)", {}, "invalid type: integer `3`, expected struct SpaceChange"},
  });
}

// Levels are read straight into 32 bits, with the rounding and overflow that brings. 16777217 is
// 2^24 + 1, which a float cannot hold; it lies halfway between two floats and goes to the even
// one, 16777216. 1e39 is beyond the largest float, about 3.4e38, and is read as infinity, not
// refused; stored_master_db() deals with it later.
TEST(CommandArgs, Master) {
  // 1 + 2^-24 and a little more: straight to 32 bits it is 1 + 2^-23; through a double first
  // it would land on the tie and round to 1.
  const float above_tie = 1.0f + std::ldexp(1.0f, -23);
  check<Master>({
      {R"({})", Master{}},
      {R"({"db":2,"x":[1]})", Master{.db = 2.0f}},
      {R"({"db":-6})", Master{.db = -6.0f}},
      {R"({"db":null,"mute":true})", Master{.mute = true}},
      {R"({"db":3})", Master{.db = 3.0f}},
      {R"({"db":16777217})", Master{.db = 16777216.0f}},
      {R"({"db":1.0000000596046447753906251})", Master{.db = above_tie}},
      {R"({"db":1e39})", Master{.db = kInf}},
      {R"({"db":-1e39})", Master{.db = -kInf}},
      {R"([-3.5,false])", Master{.db = -3.5f, .mute = false}},
      {R"([1])", {}, "invalid length 1, expected struct Master with 2 elements"},
      {R"({"db":"loud"})", {}, R"(invalid type: string "loud", expected f32)"},
      {R"({"mute":"yes"})", {}, R"(invalid type: string "yes", expected a boolean)"},
  });
}

TEST(CommandArgs, LiveMixForm) {
  // The object form of one fader, with pan and mute left unset so that the comparison also proves
  // they stay empty.
  const LiveFaderForm three{.id = 3, .db = -6.0f};
  // The array order is master_db, faders, reverb, so [null,[],40] sets the reverb alone. The list
  // of faders may be missing or empty, with the same result, but not null, because it is a plain
  // list and not an optional one. Inside it each fader is a record of its own, in either shape,
  // and needs at least its id: [[3]] is enough, [[]] is not. Reverb is an 8-bit integer here, so
  // 255 passes, 300 is out of range and 0.5 is of the wrong kind.
  check<LiveMixForm>({
      {R"({})", LiveMixForm{}},
      {R"([])", LiveMixForm{}},
      {R"({"faders":[{"id":3,"db":-6}]})", LiveMixForm{.faders = {three}}},
      {R"({"faders":[[3]]})", LiveMixForm{.faders = {{.id = 3}}}},
      {R"({"faders":[[3,-6,0.5,true],{"id":4,"mute":false}]})",
       LiveMixForm{.faders = {{.id = 3, .db = -6.0f, .pan = 0.5f, .mute = true}, {.id = 4, .mute = false}}}},
      {R"([null,[],40])", LiveMixForm{.reverb = 40}},
      {R"({"master_db":-12,"reverb":255})", LiveMixForm{.master_db = -12.0f, .reverb = 255}},
      {R"({"faders":null})", {}, "invalid type: null, expected a sequence"},
      {R"({"faders":{}})", {}, "invalid type: map, expected a sequence"},
      {R"({"faders":[{"db":1}]})", {}, "missing field `id`"},
      {R"({"faders":[{"id":70000}]})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"faders":[5]})", {}, "invalid type: integer `5`, expected struct LiveFaderForm"},
      {R"({"faders":[[]]})", {}, "invalid length 0, expected struct LiveFaderForm with 4 elements"},
      {R"({"faders":[[3,1,2,true,9]]})", {}, "invalid length 5, expected fewer elements in array"},
      {R"({"faders":[{"id":1,"pan":"left"}]})", {}, R"(invalid type: string "left", expected f32)"},
      {R"({"reverb":300})", {}, "invalid value: integer `300`, expected u8"},
      {R"({"reverb":0.5})", {}, "invalid type: floating point `0.5`, expected u8"},
      {R"({"reverb":-1})", {}, "invalid value: integer `-1`, expected u8"},
      {R"([null,[],40,1])", {}, "invalid length 4, expected fewer elements in array"},
      {R"(true)", {}, "invalid type: boolean `true`, expected struct LiveMixForm"},
  });
}

TEST(CommandArgs, EarForm) {
  // Only live is required in the object, but the array has to spell out all three fields:
  // [true,true] is refused although the element it lacks is an optional one. A null live is
  // refused as a value of the wrong kind and not reported as missing, because the key is there.
  check<EarForm>({
      {R"({"live":true})", EarForm{.live = true}},
      {R"({"live":false,"cdn":true})", EarForm{.live = false, .cdn = true}},
      {R"([true,false,null])", EarForm{.live = true, .meter = false}},
      {R"({})", {}, "missing field `live`"},
      {R"({"live":null})", {}, "invalid type: null, expected a boolean"},
      {R"([true])", {}, "invalid length 1, expected struct EarForm with 3 elements"},
      {R"([true,true])", {}, "invalid length 2, expected struct EarForm with 3 elements"},
  });
}

TEST(CommandArgs, ViewForm) {
  // The refusal says "1 element" for a record with one field and "elements" for the larger ones.
  // Too many elements get a message of their own, which names the length found but not the record.
  check<ViewForm>({
      {R"({"audience":true})", ViewForm{.audience = true}},
      {R"([false])", ViewForm{.audience = false}},
      {R"({"audience":"yes"})", {}, R"(invalid type: string "yes", expected a boolean)"},
      {R"({})", {}, "missing field `audience`"},
      {R"([])", {}, "invalid length 0, expected struct ViewForm with 1 element"},
      {R"([true,1])", {}, "invalid length 2, expected fewer elements in array"},
  });
}

// ---- look, character, block and audio switches ----------------------------------------------

TEST(CommandArgs, LookChange) {
  // The text is taken as it stands: an empty look is a valid reading, and "hat=1" is not taken
  // apart. Refusing a look for its meaning is left to whoever handles the record.
  check<LookChange>({
      {R"({"look":""})", LookChange{.look = ""}},
      {R"(["hat=1"])", LookChange{.look = "hat=1"}},
      {R"({"look":null})", {}, "invalid type: null, expected a string"},
      {R"({})", {}, "missing field `look`"},
      {R"([])", {}, "invalid length 0, expected struct LookChange with 1 element"},
      {R"(5)", {}, "invalid type: integer `5`, expected struct LookChange"},
  });
}

TEST(CommandArgs, InstrumentChange) {
  // The instrument is a plain string to the reader, not one of the word lists, so an unfamiliar
  // name would not be refused at this stage. Only a value of another kind, a missing key or a
  // wrong length is.
  check<InstrumentChange>({
      {R"({"instrument":"bass"})", InstrumentChange{.instrument = "bass"}},
      {R"({"instrument":1})", {}, "invalid type: integer `1`, expected a string"},
      {R"({})", {}, "missing field `instrument`"},
      {R"([])", {}, "invalid length 0, expected struct InstrumentChange with 1 element"},
  });
}

TEST(CommandArgs, CharacterChange) {
  // The "look" member holds a number, which LookChange would refuse, but it names no field of this
  // record and is skipped without being examined.
  check<CharacterChange>({
      {R"({"character":"x","look":5})", CharacterChange{.character = "x"}},
      {R"({"character":[]})", {}, "invalid type: sequence, expected a string"},
      {R"({})", {}, "missing field `character`"},
      {R"([])", {}, "invalid length 0, expected struct CharacterChange with 1 element"},
      {R"(true)", {}, "invalid type: boolean `true`, expected struct CharacterChange"},
  });
}

TEST(CommandArgs, BlockChange) {
  // Both shapes fill the same fields, and the order of the keys in the text does not matter. A
  // missing "blocked" is refused although the struct initialises it with false: the initial value
  // does not make a required field optional.
  check<BlockChange>({
      {R"(["a1",false])", BlockChange{.account_id = "a1", .blocked = false}},
      {R"({"blocked":true,"account_id":"b2"})", BlockChange{.account_id = "b2", .blocked = true}},
      {R"({"account_id":"a1"})", {}, "missing field `blocked`"},
      {R"({"account_id":7,"blocked":true})", {}, "invalid type: integer `7`, expected a string"},
      {R"({"account_id":"a1","blocked":null})", {}, "invalid type: null, expected a boolean"},
      {R"(["a1"])", {}, "invalid length 1, expected struct BlockChange with 2 elements"},
      {R"(["a1",true,false])", {}, "invalid length 3, expected fewer elements in array"},
  });
}

TEST(CommandArgs, AudioOn) {
  // "input.mute" and "audio.capture" read the same record.
  check<AudioOn>({
      {R"({"on":true})", AudioOn{.on = true}},
      {R"([false])", AudioOn{.on = false}},
      {R"({"on":1})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"on":{}})", {}, "invalid type: map, expected a boolean"},
      {R"({})", {}, "missing field `on`"},
      {R"([])", {}, "invalid length 0, expected struct AudioOn with 1 element"},
  });
}

// ---- devices and backing tracks --------------------------------------------------------------

TEST(CommandArgs, DeviceChoice) {
  // One expected record for three spellings of the same word: the plain string, the object
  // {"asio":null}, and that object with its key repeated.
  const DeviceChoice asio{.input = "Mic", .backend = AudioSystem::asio};
  // An object without keys and an object with two get the same text, because the rule is exactly
  // one key and not a check on which words it holds.
  const char* single_key = "invalid value: map, expected map with a single key";
  // Output and backend may be left off the end of the array, so ["Mic"] is enough. Words are
  // compared with their case, and "ASIO" is refused. In the object form the key is the word and
  // its value must be null, so {"asio":0} fails on the 0. With two words in a list the refusal
  // joins them with "or"; with three or more it says "one of".
  check<DeviceChoice>({
      {R"({"input":"Mic"})", DeviceChoice{.input = "Mic"}},
      {R"(["Mic"])", DeviceChoice{.input = "Mic"}},
      {R"({"input":"Mic","backend":"asio"})", asio},
      {R"({"input":"Mic","backend":{"asio":null}})", asio},
      // A key repeated in the text is one member, so this is still a one-key object.
      {R"({"input":"Mic","backend":{"asio":null,"asio":null}})", asio},
      {R"({"input":"Mic","backend":"wasapi"})", DeviceChoice{.input = "Mic", .backend = AudioSystem::wasapi}},
      {R"({"input":"Mic","backend":null})", DeviceChoice{.input = "Mic"}},
      {R"(["Mic","Speakers","asio"])", DeviceChoice{.input = "Mic", .output = "Speakers", .backend = AudioSystem::asio}},
      {R"({"input":"Mic","backend":"ASIO"})", {}, "unknown variant `ASIO`, expected `asio` or `wasapi`"},
      {R"({"input":"Mic","backend":"WASAPI"})", {}, "unknown variant `WASAPI`, expected `asio` or `wasapi`"},
      {R"({"input":"Mic","backend":{"dsound":null}})", {}, "unknown variant `dsound`, expected `asio` or `wasapi`"},
      {R"({"input":"Mic","backend":1})", {}, "invalid type: integer `1`, expected string or map"},
      {R"({"input":"Mic","backend":["asio"]})", {}, "invalid type: sequence, expected string or map"},
      {R"({"input":"Mic","backend":{}})", {}, single_key},
      {R"({"input":"Mic","backend":{"asio":null,"wasapi":null}})", {}, single_key},
      {R"({"input":"Mic","backend":{"asio":0}})", {}, "invalid type: integer `0`, expected unit"},
      {R"({"output":"Speakers"})", {}, "missing field `input`"},
      {R"({"input":null})", {}, "invalid type: null, expected a string"},
      {R"([])", {}, "invalid length 0, expected struct DeviceChoice with 3 elements"},
  });
}

TEST(CommandArgs, OutputArgs) {
  using V = std::vector<std::uint64_t>;
  // Channels are 64-bit unsigned numbers, which the refusals call usize. 18446744073709551615 is
  // the largest and is kept; one more no longer fits an integer and arrives as a floating point
  // number, hence the "invalid type". An empty list is a valid reading, whereas a missing or null
  // one is refused. Repeats such as [3,3] are kept as given.
  check<OutputArgs>({
      {R"({"channels":[]})", OutputArgs{}},
      {R"({"channels":[1,2]})", OutputArgs{.channels = V{1, 2}}},
      {R"([[3,3]])", OutputArgs{.channels = V{3, 3}}},
      {R"({"channels":[18446744073709551615]})", OutputArgs{.channels = V{18446744073709551615u}}},
      {R"({"channels":[1.5]})", {}, "invalid type: floating point `1.5`, expected usize"},
      {R"({"channels":[-1]})", {}, "invalid value: integer `-1`, expected usize"},
      {R"({"channels":[2,"3"]})", {}, R"(invalid type: string "3", expected usize)"},
      {R"({"channels":[18446744073709551616]})", {},
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
      {R"({"channels":null})", {}, "invalid type: null, expected a sequence"},
      {R"({"channels":1})", {}, "invalid type: integer `1`, expected a sequence"},
      {R"({})", {}, "missing field `channels`"},
      {R"([])", {}, "invalid length 0, expected struct OutputArgs with 1 element"},
  });
}

TEST(CommandArgs, PgmFile) {
  // Shared by [] and ["file"], and the length is 1 in both. With an empty array the source may be
  // absent, so the reading passes over position 0 and stops at the path, position 1. The number is
  // thus the place of the first field that could not be left out, not always the count of elements
  // given.
  const char* short_array = "invalid length 1, expected struct PgmFile with 3 elements";
  // The source comes first in the array although it is optional, so an array that begins with the
  // path is misread: in ["a.mp3"] the path is taken for a source word and refused. A caller
  // without a source writes null there, as in [null,"p","Song"].
  check<PgmFile>({
      {R"({"path":"a.mp3"})", PgmFile{.path = "a.mp3"}},
      {R"({"source":{"youtube":null},"path":"x"})", PgmFile{.source = PgmSource::youtube, .path = "x"}},
      {R"(["file","a.mp3"])", PgmFile{.source = PgmSource::file, .path = "a.mp3"}},
      {R"([null,"p","Song"])", PgmFile{.path = "p", .name = "Song"}},
      {R"({"source":{"youtube":1},"path":"x"})", {}, "invalid type: integer `1`, expected unit"},
      {R"({"source":"mp3","path":"x"})", {}, "unknown variant `mp3`, expected `file` or `youtube`"},
      {R"([])", {}, short_array},
      {R"(["file"])", {}, short_array},
      {R"(["a.mp3"])", {}, "unknown variant `a.mp3`, expected `file` or `youtube`"},
      {R"({"source":"file"})", {}, "missing field `path`"},
      {R"(["file","a",null,null])", {}, "invalid length 4, expected fewer elements in array"},
  });
}

TEST(CommandArgs, PgmCommand) {
  // An absent or null field stays unset, which keeps it apart from one that is sent as false: the
  // array row gives unload as false and leaves take and discard empty. 65535 and 4294967295 are
  // the largest owner and song_id that fit. The seek position may be a whole number and is stored
  // as a double.
  check<PgmCommand>({
      {R"({})", PgmCommand{}},
      {R"({"seek":12})", PgmCommand{.seek = 12.0}},
      {R"({"owner":65535,"song_id":4294967295,"play":false})",
       PgmCommand{.owner = 65535, .song_id = 4294967295u, .play = false}},
      {R"([1,2,true,3.5,false,null,null])",
       PgmCommand{.owner = 1, .song_id = 2, .play = true, .seek = 3.5, .unload = false}},
      {R"({"owner":70000})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"song_id":5000000000})", {}, "invalid value: integer `5000000000`, expected u32"},
      {R"({"seek":"end"})", {}, R"(invalid type: string "end", expected f64)"},
      {R"({"take":"yes"})", {}, R"(invalid type: string "yes", expected a boolean)"},
      {R"([1,2,true])", {}, "invalid length 3, expected struct PgmCommand with 7 elements"},
      {R"([null,null,null,null,null,null,null,null])", {}, "invalid length 8, expected fewer elements in array"},
  });
}

// ---- room commands ---------------------------------------------------------------------------

TEST(CommandArgs, JoinForm) {
  // The id is a signed 64-bit number, and both ends of its range are read exactly.
  // 9223372036854775808, one above the top, still fits an unsigned integer, so it is refused as a
  // value out of range and not as floating point. An array skips a field in the middle with null,
  // as the second element does for gm, and may stop after any field.
  check<JoinForm>({
      {R"({})", JoinForm{}},
      {R"([])", JoinForm{}},
      {R"({"code":"ABC234","gm":true})", JoinForm{.code = "ABC234", .gm = true}},
      {R"({"id":-5,"seat":"audience"})", JoinForm{.id = -5, .seat = SeatKind::audience}},
      {R"({"id":9223372036854775807})", JoinForm{.id = std::numeric_limits<std::int64_t>::max()}},
      {R"({"id":-9223372036854775808})", JoinForm{.id = std::numeric_limits<std::int64_t>::min()}},
      {R"(["ABC234",null,9,"foh",true])",
       JoinForm{.code = "ABC234", .id = 9, .seat = SeatKind::foh, .muted = true}},
      {R"({"id":18446744073709551615,"seat":"player"})", {},
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"id":9223372036854775808})", {}, "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":1.5,"seat":"player"})", {}, "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"9"})", {}, R"(invalid type: string "9", expected i64)"},
      {R"({"seat":"Player"})", {}, "unknown variant `Player`, expected one of `player`, `audience`, `foh`"},
      {R"(["a",null,null,null,null,1])", {}, "invalid length 6, expected fewer elements in array"},
  });
}

TEST(CommandArgs, JoinRoad) {
  struct Road {
    const char* args;
    // Empty means join_road() has to refuse the form.
    std::optional<JoinBy> want;
  };
  // An id counts only together with a seat. When a code is present too, the seat decides: with
  // "player" the code is used, with "foh" the id and seat are. Code and id without a seat go by
  // the code, and an id or a seat alone is refused. The rows with gm and muted show that these two
  // do not affect the choice.
  const Road cases[] = {
      {R"({"code":"ABC234"})", JoinBy::code},
      {R"({"code":"ABC234","gm":true,"muted":true})", JoinBy::code},
      {R"({"id":-5,"seat":"audience"})", JoinBy::id_and_seat},
      {R"({"id":9,"seat":"player","muted":true})", JoinBy::id_and_seat},
      {R"({"code":"ABC234","id":9,"seat":"player"})", JoinBy::code},
      {R"({"code":"ABC234","id":9,"seat":"foh"})", JoinBy::id_and_seat},
      {R"({"code":"ABC234","id":9})", JoinBy::code},
      {R"({})", std::nullopt},
      {R"({"id":12})", std::nullopt},
      {R"({"seat":"player"})", std::nullopt},
      {R"({"gm":true,"muted":true})", std::nullopt},
  };
  for (const Road& c : cases) {
    SCOPED_TRACE(c.args);
    auto form = read_args<JoinForm>(args_value(c.args));
    // Each row must be readable, even those that want a refusal; that refusal has to come from
    // join_road() and not from the reader.
    ASSERT_TRUE(form);
    const auto road = join_road(*form);
    if (c.want) {
      ASSERT_TRUE(road) << road.error().message;
      EXPECT_EQ(*road, *c.want);
    } else {
      expect_refusal(road, "參數不對:要有 code(或 id 與 seat)");
    }
  }
}

TEST(CommandArgs, SeatForm) {
  // The tail of the unknown-word message, listing the words in their declared order. Reordering or
  // adding a seat kind changes this text.
  const char* seats = "expected one of `player`, `audience`, `foh`";
  const char* single_key = "invalid value: map, expected map with a single key";
  // Null means something different for each field: an optional code treats it as absent, while the
  // required seat refuses it as being neither a string nor an object. In the object form the
  // word's value is checked as well, so {"foh":true} is refused even though the word is known.
  check<SeatForm>({
      {R"({"seat":{"foh":null}})", SeatForm{.seat = SeatKind::foh}},
      {R"({"seat":"player","code":null})", SeatForm{.seat = SeatKind::player}},
      {R"(["audience","X1"])", SeatForm{.seat = SeatKind::audience, .code = "X1"}},
      {R"(["foh"])", SeatForm{.seat = SeatKind::foh}},
      {R"({"seat":"Audience"})", {}, std::string("unknown variant `Audience`, ") + seats},
      {R"({"seat":{"boss":null}})", {}, std::string("unknown variant `boss`, ") + seats},
      {R"({"seat":{"foh":true}})", {}, "invalid type: boolean `true`, expected unit"},
      {R"({"seat":{"foh":null,"player":null}})", {}, single_key},
      {R"({"seat":3})", {}, "invalid type: integer `3`, expected string or map"},
      {R"({"seat":null})", {}, "invalid type: null, expected string or map"},
      {R"({"seat":"foh","code":5})", {}, "invalid type: integer `5`, expected a string"},
      {R"({})", {}, "missing field `seat`"},
      {R"([])", {}, "invalid length 0, expected struct SeatForm with 2 elements"},
  });
}

TEST(CommandArgs, OpenForm) {
  // Capacity is an 8-bit and minutes a 16-bit number, so 256 and 65536 are refused by the reader,
  // while a capacity of 0 passes it. When both required keys are missing, capacity is named, being
  // declared first. The JSON key is "public"; the field has an underscore because that word is
  // reserved in C++.
  check<OpenForm>({
      {R"([4,120])", OpenForm{.capacity = 4, .minutes = 120}},
      {R"({"capacity":4,"minutes":120,"public":true,"name":"n","theme_id":"theme.x","region":"tokyo"})",
       OpenForm{.capacity = 4, .minutes = 120, .public_ = true, .name = "n", .theme_id = "theme.x",
                .region = RoomRegion::tokyo}},
      {R"({"capacity":4,"minutes":120,"region":{"osaka":null}})",
       OpenForm{.capacity = 4, .minutes = 120, .region = RoomRegion::osaka}},
      // Limits on capacity and duration are the open handler's.
      {R"({"capacity":0,"minutes":65535})", OpenForm{.capacity = 0, .minutes = 65535}},
      {R"({"capacity":4})", {}, "missing field `minutes`"},
      {R"({"minutes":120})", {}, "missing field `capacity`"},
      {R"({})", {}, "missing field `capacity`"},
      {R"({"capacity":4,"minutes":120,"region":"seoul"})", {},
       "unknown variant `seoul`, expected one of `taiwan`, `hongkong`, `tokyo`, `osaka`"},
      {R"({"capacity":256,"minutes":120})", {}, "invalid value: integer `256`, expected u8"},
      {R"({"capacity":4,"minutes":65536})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"capacity":4,"minutes":120,"public":"yes"})", {}, R"(invalid type: string "yes", expected a boolean)"},
      {R"([4])", {}, "invalid length 1, expected struct OpenForm with 6 elements"},
      {R"([4,120,null,null,null,null,null])", {}, "invalid length 7, expected fewer elements in array"},
  });
}

TEST(CommandArgs, SoloForm) {
  // Unlike the seat and device words, an unfamiliar action is not a reading error but becomes
  // unknown, and check_solo() refuses it afterwards. The shape is still checked: {"wave":null} is
  // read as unknown, {"wave":1} is refused for the value after the key.
  check<SoloForm>({
      {R"({"action":"host_skip","of":7})", SoloForm{.action = SoloAction::host_skip, .of = 7}},
      {R"({"action":"join","of":null})", SoloForm{.action = SoloAction::join}},
      {R"(["pass"])", SoloForm{.action = SoloAction::pass}},
      {R"({"action":{"host_pass":null}})", SoloForm{.action = SoloAction::host_pass}},
      // Any other word passes the reading as the catch-all.
      {R"({"action":"skip"})", SoloForm{.action = SoloAction::unknown}},
      {R"({"action":{"wave":null}})", SoloForm{.action = SoloAction::unknown}},
      {R"({"action":{"wave":1}})", {}, "invalid type: integer `1`, expected unit"},
      {R"({"action":{}})", {}, "invalid value: map, expected map with a single key"},
      {R"({"action":5})", {}, "invalid type: integer `5`, expected string or map"},
      {R"({"action":"join","of":65536})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"of":7})", {}, "missing field `action`"},
      {R"([])", {}, "invalid length 0, expected struct SoloForm with 2 elements"},
  });
}

// The second half of the catch-all rule: what the reader lets through as unknown must be stopped
// before the command acts, with a message for the user in place of a reading error. The loops go
// over the known words written out by hand, so a new word has to be added to them to be covered.
TEST(CommandArgs, SoloAndEmoteRefuseTheCatchAll) {
  expect_refusal(check_solo(SoloForm{.action = SoloAction::unknown}), "參數不對:沒有這個 Solo 棒次操作");
  expect_refusal(check_emote(EmoteForm{.kind = EmoteKind::unknown}), "參數不對:沒有這種表情");
  for (const SoloAction a : {SoloAction::join, SoloAction::cancel, SoloAction::start, SoloAction::pass,
                             SoloAction::host_pass, SoloAction::host_skip}) {
    // Success carries no value, so the result is tested only for being one. On failure the word of
    // the action is printed, since the loop sets no trace.
    EXPECT_TRUE(check_solo(SoloForm{.action = a})) << control::word(a);
  }
  for (const EmoteKind k : {EmoteKind::stick, EmoteKind::clap, EmoteKind::whistle}) {
    EXPECT_TRUE(check_emote(EmoteForm{.kind = k})) << control::word(k);
  }
}

TEST(CommandArgs, Spot) {
  // The coordinates are 8-bit, so 255 is the last one read and 256 is refused. Whether a spot lies
  // inside a room is not checked here. The direction is a strict word list: "north" is an error
  // and not a catch-all.
  check<Spot>({
      {R"([3,4,"left"])", Spot{.x = 3, .y = 4, .d = Facing::left}},
      {R"({"x":1,"y":2,"d":{"left":null}})", Spot{.x = 1, .y = 2, .d = Facing::left}},
      {R"({"d":"right","x":255,"y":0})", Spot{.x = 255, .y = 0, .d = Facing::right}},
      {R"({"x":256,"y":0,"d":"up"})", {}, "invalid value: integer `256`, expected u8"},
      {R"({"x":3,"y":4})", {}, "missing field `d`"},
      {R"({"x":3,"y":4,"d":"north"})", {},
       "unknown variant `north`, expected one of `up`, `down`, `left`, `right`"},
      {R"({"x":1,"y":2,"d":3})", {}, "invalid type: integer `3`, expected string or map"},
      {R"([3,4])", {}, "invalid length 2, expected struct Spot with 3 elements"},
      {R"([3,4,"up",0])", {}, "invalid length 4, expected fewer elements in array"},
  });
}

TEST(CommandArgs, EmoteForm) {
  // The kind follows the same catch-all rule as the solo action: "wave" is read as unknown and
  // left to check_emote(), while a number is refused at once because it is no word at all.
  check<EmoteForm>({
      {R"({"kind":"clap"})", EmoteForm{.kind = EmoteKind::clap}},
      {R"(["whistle"])", EmoteForm{.kind = EmoteKind::whistle}},
      {R"({"kind":"wave"})", EmoteForm{.kind = EmoteKind::unknown}},
      {R"({"kind":1})", {}, "invalid type: integer `1`, expected string or map"},
      {R"({})", {}, "missing field `kind`"},
      {R"([])", {}, "invalid length 0, expected struct EmoteForm with 1 element"},
  });
}

TEST(CommandArgs, RenameArgs) {
  // An empty name is a successful reading, distinct from a null or missing one, so the command can
  // answer it with its own message.
  check<RenameArgs>({
      {R"({"name":""})", RenameArgs{.name = ""}},
      {R"(["阿明"])", RenameArgs{.name = "阿明"}},
      {R"({})", {}, "missing field `name`"},
      {R"({"name":null})", {}, "invalid type: null, expected a string"},
      {R"([])", {}, "invalid length 0, expected struct RenameArgs with 1 element"},
  });
}

// ---- recording and settings ------------------------------------------------------------------

TEST(CommandArgs, RecordStartArgs) {
  // Setting the metronome is enough to have all five flags on, because the other four default to
  // true and the metronome alone defaults to false. A change to those defaults alters what this
  // constant means.
  const RecordTracks all_on{.metronome = true};
  // In JSON the skip list and the flags sit side by side in "tracks", while the record keeps the
  // flags in a nested member, hence .tracks = {.tracks = ...}. Flags left out take their defaults,
  // so {} equals giving no tracks at all. The plan has to be an object: an array of flags, which
  // "record_tracks" in the settings accepts, is refused here, and so is null.
  check<RecordStartArgs>({
      {R"({"folder":"D:/Takes"})", RecordStartArgs{.folder = "D:/Takes"}},
      {R"(["D:/Takes"])", RecordStartArgs{.folder = "D:/Takes"}},
      {R"({"folder":"f","tracks":{}})", RecordStartArgs{.folder = "f"}},
      {R"({"folder":"f","tracks":{"metronome":true}})", RecordStartArgs{.folder = "f", .tracks = {.tracks = all_on}}},
      {R"({"folder":"f","tracks":{"volume":5,"metronome":true}})",
       RecordStartArgs{.folder = "f", .tracks = {.tracks = all_on}}},
      {R"({"folder":"f","tracks":{"me":false,"members":true,"skip":[4,9],"pgm":false,"metronome":false,"mix":true}})",
       RecordStartArgs{.folder = "f", .tracks = {.skip = {4, 9}, .tracks = {.me = false, .pgm = false}}}},
      {R"(["f",{"pgm":false,"skip":[]}])", RecordStartArgs{.folder = "f", .tracks = {.tracks = {.pgm = false}}}},
      {R"({"folder":"D:/Takes","tracks":null})", {}, "invalid type: null, expected struct RecordPlan"},
      {R"({"tracks":{}})", {}, "missing field `folder`"},
      {R"({"folder":"f","tracks":[true]})", {}, "invalid type: sequence, expected struct RecordPlan"},
      {R"([])", {}, "invalid length 0, expected struct RecordStartArgs with 2 elements"},
      {R"({"folder":"f","tracks":{"skip":[3,70000],"me":1}})", {}, "invalid value: integer `70000`, expected u16"},
      // "skip" is read before the flags although "me" sorts first.
      {R"({"folder":"f","tracks":{"me":"x","skip":[-1]}})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"folder":"f","tracks":{"skip":3}})", {}, "invalid type: integer `3`, expected a sequence"},
      {R"({"folder":"f","tracks":{"skip":null}})", {}, "invalid type: null, expected a sequence"},
      {R"({"folder":"f","tracks":{"mix":1}})", {}, "invalid type: integer `1`, expected a boolean"},
      {R"({"folder":"f","tracks":{"members":null}})", {}, "invalid type: null, expected a boolean"},
      {R"(["f",{},1])", {}, "invalid length 3, expected fewer elements in array"},
  });
}

TEST(CommandArgs, SettingsForm) {
  // For record_tracks an empty object and null differ: {} gives a set value holding the default
  // flags, null leaves the field unset. Its array form may stop early, and the flags not reached
  // keep their defaults, so [false] switches off only the first, "me". A sixth element is refused
  // with the nested array's length, 6, not that of the outer one.
  check<SettingsForm>({
      {R"({})", SettingsForm{}},
      {R"([])", SettingsForm{}},
      {R"({"look":null,"name":"amy","record_folder":"D:/rec"})", SettingsForm{.name = "amy", .record_folder = "D:/rec"}},
      {R"({"record_tracks":{}})", SettingsForm{.record_tracks = RecordTracks{}}},
      {R"({"record_tracks":{"metronome":true}})", SettingsForm{.record_tracks = RecordTracks{.metronome = true}}},
      {R"({"record_tracks":[false]})", SettingsForm{.record_tracks = RecordTracks{.me = false}}},
      {R"({"record_tracks":[true,false,true,true,false]})",
       SettingsForm{.record_tracks = RecordTracks{.members = false, .metronome = true, .mix = false}}},
      {R"({"record_tracks":{"me":false,"volume":5}})", SettingsForm{.record_tracks = RecordTracks{.me = false}}},
      {R"({"record_tracks":null})", SettingsForm{}},
      {R"(["blue","amy","D:/rec",[true,false]])",
       SettingsForm{.look = "blue", .name = "amy", .record_folder = "D:/rec", .record_tracks = RecordTracks{.members = false}}},
      {R"({"record_tracks":5})", {}, "invalid type: integer `5`, expected struct RecordTracks"},
      {R"({"record_tracks":[true,true,true,true,true,true]})", {}, "invalid length 6, expected fewer elements in array"},
      {R"({"record_tracks":{"mix":"no"}})", {}, R"(invalid type: string "no", expected a boolean)"},
      {R"({"look":5})", {}, "invalid type: integer `5`, expected a string"},
      {R"(["a","b","c",null,1])", {}, "invalid length 5, expected fewer elements in array"},
  });
}

// ---- pass-through, chat, presence and reports ------------------------------------------------

TEST(CommandArgs, ApiCallArgs) {
  struct Call {
    const char* args;
    const char* method;
    const char* path;
    const char* body;  // nullptr: no body
  };
  // Successful readings, checked field by field. A null body counts as no body, but a null inside
  // one is data and stays, as in [null,"t"]. A method in small letters is accepted here because
  // the reader treats it as any string.
  const Call reads[] = {
      // Read first; the method check comes after.
      {R"({"method":"get","path":"/v1/me"})", "get", "/v1/me", nullptr},
      {R"({"method":"GET","path":"/v1/me","body":null})", "GET", "/v1/me", nullptr},
      {R"(["POST","/v1/x",{"a":1}])", "POST", "/v1/x", R"({"a":1})"},
      {R"(["PUT","/v1/x",[null,"t"]])", "PUT", "/v1/x", R"([null,"t"])"},
      // The body is taken over as the tree holds it: keys in byte order, the last of a repeat.
      {R"({"path":"/v1/me","method":"PATCH","body":{"b":2,"a":[1,{"z":0,"y":1}],"b":3}})", "PATCH", "/v1/me",
       R"({"a":[1,{"y":1,"z":0}],"b":3})"},
  };
  for (const Call& c : reads) {
    SCOPED_TRACE(c.args);
    auto got = read_args<ApiCallArgs>(args_value(c.args));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->path, c.path);
    // Fatal, because the comparison below dereferences the body. It also tells "no body" apart
    // from an empty one.
    ASSERT_EQ(got->body.has_value(), c.body != nullptr);
    if (c.body != nullptr) {
      // JSON values have no comparison the test could rely on, so the body is written out again
      // and compared as text, which covers the key order and the number kinds as well.
      EXPECT_EQ(text_of(*got->body), c.body);
    }
  }
  // Faults in the record's shape, found before the method or path is judged. Body may be left off
  // an array but path may not, so ["GET"] is refused with length 1.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"method":"GET"})", "missing field `path`"},
      {R"({"path":"/v1/me"})", "missing field `method`"},
      {R"(["GET"])", "invalid length 1, expected struct ApiCallArgs with 3 elements"},
      {R"(["GET","/v1/me",null,1])", "invalid length 4, expected fewer elements in array"},
      {R"({"method":1,"path":"/v1/me"})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [args, error] : refusals) {
    SCOPED_TRACE(args);
    auto got = read_args<ApiCallArgs>(args_value(args));
    expect_refusal(got, std::string("參數不對:") + error);
  }
}

// Pins the order of the three stages: reading, method, path. The row with "Get" and "/x" is wrong
// in both method and path and must name the method; the row without a path fails in the reading
// and so carries the reader's prefix, which the other two messages do not have.
TEST(CommandArgs, ApiCallChecksMethodThenPath) {
  struct Check {
    const char* args;
    const char* code;  // nullptr: passes
    const char* message;
  };
  const Check cases[] = {
      {R"({"method":"GET","path":"/v1/rooms"})", nullptr, ""},
      {R"({"method":"POST","path":"/v1/rooms","body":null})", nullptr, ""},
      {R"({"method":"PUT","path":"/v1/me"})", nullptr, ""},
      {R"({"method":"PATCH","path":"/v1/me"})", nullptr, ""},
      {R"({"method":"DELETE","path":"/v1/rooms/7"})", nullptr, ""},
      {R"({"method":"get","path":"/v1/me"})", "bad_command", "method 只能是 GET、POST、PUT、PATCH、DELETE:get"},
      {R"({"method":"OPTIONS","path":"/v1/me"})", "bad_command",
       "method 只能是 GET、POST、PUT、PATCH、DELETE:OPTIONS"},
      // The method is looked at before the path.
      {R"({"method":"Get","path":"/x"})", "bad_command", "method 只能是 GET、POST、PUT、PATCH、DELETE:Get"},
      {R"({"method":"GET","path":"/v1/../x"})", "invalid_path", "只能轉 /v1/ 底下的路徑:/v1/../x"},
      {R"({"method":"GET"})", "bad_command", "參數不對:missing field `path`"},
  };
  for (const Check& c : cases) {
    SCOPED_TRACE(c.args);
    auto got = check_api_call(args_value(c.args));
    if (c.code == nullptr) {
      EXPECT_TRUE(got) << got.error().message;
      // A passing row is done here; going on would ask a successful result for its error.
      continue;
    }
    ASSERT_FALSE(got);
    // Compared by hand instead of through expect_refusal(), because the path refusal has the code
    // "invalid_path".
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_FALSE(got.error().status);
  }
}

TEST(CommandArgs, ApiPaths) {
  // The first "?" divides the rules. Before it ".." is refused anywhere, even inside a name as in
  // "/v1/a..b", and so is any "%"; after it both are accepted, provided two hexadecimal digits
  // follow the "%". "%2", "%" and "%4g" fail on that. A second "?" is not among the query
  // characters, nor are "+" and "#". The prefix is matched exactly with its closing slash, so
  // "/v1" and "/v1?x=1" are too short.
  const std::pair<const char*, bool> cases[] = {
      {"/v1/rooms", true},
      {"/v1/", true},
      {"/v1/rooms/12/seat", true},
      {"/v1/a-b_c.d~e", true},
      {"/v1/rooms?x=1&y=a%20b", true},
      {"/v1/rooms?", true},
      {"/v1/rooms?a..b", true},
      {"/v1/rooms?q=a b", true},
      {"/v1/rooms?city=台北", true},
      {"/v1/rooms?x=%41bc", true},
      {"/v1/rooms?x=%2e%2e%2F", true},
      {"/v1/rooms?/-_.~=&, !'()*@:;$", true},
      {"", false},
      {"/v1", false},
      {"/V1/rooms", false},
      {"v1/rooms", false},
      {"/v1?x=1", false},
      {"/v2/rooms", false},
      {"/v1/../x", false},
      {"/v1/..", false},
      {"/v1/rooms/..", false},
      {"/v1/a..b", false},
      {"/v1/a%20b", false},
      {"/v1/a b", false},
      // Escapes never reach the server's path: an encoded dot segment or separator is refused.
      {"/v1/%2e%2e/admin", false},
      {"/v1/%2E%2E", false},
      {"/v1/rooms%2f..%2fadmin", false},
      {"/v1/rooms%2Fadmin", false},
      {"/v1/a%5cb", false},
      {"/v1/a\\b", false},
      {"/v1/台北", false},
      {"/v1/rooms#top", false},
      {"/v1/rooms?x=%2", false},
      {"/v1/rooms?x=%", false},
      {"/v1/rooms?x=%zz", false},
      {"/v1/rooms?x=%4g", false},
      {"/v1/rooms?a+b", false},
      {"/v1/rooms?a#b", false},
      {"/v1/rooms?a?b", false},
      {"/v1/rooms?a\"b", false},
      {"/v1/rooms?a\nb", false},
      {"/v1/rooms?a<b>", false},
  };
  for (const auto& [path, allowed] : cases) {
    EXPECT_EQ(api_path_allowed(path), allowed) << path;
  }
}

TEST(CommandArgs, TapArgs) {
  // The word list has one entry, so the refusal names it without "one of". An accepted row equals
  // the default record, since that entry is also the field's initial value. The value after the
  // key must be null; an empty object does not count as nothing.
  check<TapArgs>({
      {R"({"track":"metronome"})", TapArgs{}},
      {R"({"track":{"metronome":null}})", TapArgs{}},
      {R"(["metronome"])", TapArgs{}},
      {R"({"track":"pgm"})", {}, "unknown variant `pgm`, expected `metronome`"},
      {R"({"track":{"metronome":{}}})", {}, "invalid type: map, expected unit"},
      {R"({})", {}, "missing field `track`"},
      {R"([])", {}, "invalid length 0, expected struct TapArgs with 1 element"},
  });
}

TEST(CommandArgs, Say) {
  // The one table besides StateArgs that uses a null pointer for a command sent without arguments,
  // here with a refusal. A string in place of the record is quoted in the message with its quotes
  // and line break escaped again, so the text stays on one line.
  check<Say>({
      {R"({"text":"hi","x":1})", Say{.text = "hi"}},
      {R"(["嗨 🎸"])", Say{.text = "嗨 🎸"}},
      {nullptr, {}, "invalid type: null, expected struct Say"},
      {R"(["a","b"])", {}, "invalid length 2, expected fewer elements in array"},
      {R"("say \"hi\"\n")", {}, R"(invalid type: string "say \"hi\"\n", expected struct Say)"},
      {R"({"text":5})", {}, "invalid type: integer `5`, expected a string"},
      {R"({})", {}, "missing field `text`"},
      {R"([])", {}, "invalid length 0, expected struct Say with 1 element"},
  });
}

TEST(CommandArgs, SayAgain) {
  // The nonce has to fit 32 bits: 4294967295 is read and 4294967296 is refused as out of range. A
  // number sent as a string is not converted.
  check<SayAgain>({
      {R"({"nonce":4294967295})", SayAgain{.nonce = 4294967295u}},
      {R"([7])", SayAgain{.nonce = 7}},
      {R"({"nonce":4294967296})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"nonce":-1})", {}, "invalid value: integer `-1`, expected u32"},
      {R"({"nonce":"1"})", {}, R"(invalid type: string "1", expected u32)"},
      {R"({})", {}, "missing field `nonce`"},
      {R"([])", {}, "invalid length 0, expected struct SayAgain with 1 element"},
  });
}

TEST(CommandArgs, Presence) {
  // joined may be left out and is then false, but it is a plain boolean and not an optional one,
  // so null is refused where absence is accepted. Giving joined alone does not help, because
  // in_room has no such allowance.
  check<Presence>({
      {R"({"in_room":true})", Presence{.in_room = true, .joined = false}},
      {R"([false])", Presence{}},
      {R"([true])", Presence{.in_room = true}},
      {R"([true,true])", Presence{.in_room = true, .joined = true}},
      {R"({"in_room":true,"joined":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"joined":true})", {}, "missing field `in_room`"},
      {R"([])", {}, "invalid length 0, expected struct Presence with 2 elements"},
      {R"([true,false,true])", {}, "invalid length 3, expected fewer elements in array"},
  });
}

TEST(CommandArgs, PageLog) {
  // The text has to be a string already: false is refused and not turned into the word "false" for
  // the log.
  check<PageLog>({
      {R"({"text":"boom"})", PageLog{.text = "boom"}},
      {R"({"text":false})", {}, "invalid type: boolean `false`, expected a string"},
      {R"({})", {}, "missing field `text`"},
      {R"([])", {}, "invalid length 0, expected struct PageLog with 1 element"},
  });
}

TEST(CommandArgs, AnalyticsEvent) {
  struct Event {
    const char* args;
    const char* name;
    std::vector<std::pair<std::string, std::string>> params;  // key, value as JSON
  };
  // Parameter values may be of any kind and are kept unread, including null and nested objects.
  // Leaving params out gives an empty map, the same as {}.
  const Event reads[] = {
      {R"({"name":"room_emote"})", "room_emote", {}},
      {R"(["room_emote"])", "room_emote", {}},
      {R"({"name":"room_emote","params":{"kind":"clap","n":2}})", "room_emote", {{"kind", R"("clap")"}, {"n", "2"}}},
      // Any value type inside; keys in byte order; the last of a repeated key.
      {R"({"name":"x","params":{"b":1,"a":null,"b":[2,{"y":true}]}})", "x", {{"a", "null"}, {"b", R"([2,{"y":true}])"}}},
  };
  for (const Event& c : reads) {
    SCOPED_TRACE(c.args);
    auto got = read_args<AnalyticsEvent>(args_value(c.args));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->name, c.name);
    std::vector<std::pair<std::string, std::string>> params;
    // The map is copied into a list of key and text pairs in the order it is walked, so the
    // comparison below checks that order along with the contents.
    for (const auto& [key, value] : got->params) params.emplace_back(key, text_of(value));
    EXPECT_EQ(params, c.params);
  }
  // Null is refused for params as a whole, although it is accepted as the value of a single
  // parameter.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"name":"x","params":[1]})", "invalid type: sequence, expected a map"},
      {R"({"name":"x","params":null})", "invalid type: null, expected a map"},
      {R"({"params":{}})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct AnalyticsEvent with 2 elements"},
  };
  for (const auto& [args, error] : refusals) {
    SCOPED_TRACE(args);
    auto got = read_args<AnalyticsEvent>(args_value(args));
    expect_refusal(got, std::string("參數不對:") + error);
  }
}

TEST(CommandArgs, BootFailed) {
  // Of several missing fields the one declared first is named, so {} reports "step", and "webkit"
  // is reported only once a step is there.
  check<BootFailed>({
      {R"({"step":"script","webkit":"webview2"})", BootFailed{.step = "script", .webkit = "webview2"}},
      {R"(["fonts","webview2"])", BootFailed{.step = "fonts", .webkit = "webview2"}},
      {R"(["script"])", {}, "invalid length 1, expected struct BootFailed with 2 elements"},
      {R"({"webkit":"w"})", {}, "missing field `step`"},
      {R"({})", {}, "missing field `step`"},
      {R"({"step":"s"})", {}, "missing field `webkit`"},
  });
}

// ---- volume, channel and metronome -----------------------------------------------------------

TEST(CommandArgs, Volume) {
  // The source takes the full 16-bit range. 70000 and -1 are whole numbers outside it and count as
  // invalid values; 1.5 is refused for its type. The level is read as given, without limits,
  // because clamping belongs to the step that stores it.
  check<Volume>({
      {R"({"source":3,"db":-6})", Volume{.source = 3, .db = -6.0f}},
      {R"([65535,0.5])", Volume{.source = 65535, .db = 0.5f}},
      {R"({"source":70000,"db":0})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"source":-1,"db":0})", {}, "invalid value: integer `-1`, expected u16"},
      {R"({"source":1.5,"db":0})", {}, "invalid type: floating point `1.5`, expected u16"},
      // With both wrong, "db" sorts first and is the one reported.
      {R"({"source":"a","db":"b"})", {}, R"(invalid type: string "b", expected f32)"},
      {R"({"source":3})", {}, "missing field `db`"},
      {R"([3])", {}, "invalid length 1, expected struct Volume with 2 elements"},
  });
}

TEST(CommandArgs, ChannelChange) {
  // The level is optional in the object but must have its place in the array: [3,null] is the
  // shortest array that passes, and [3] is refused. Null leaves a setting unset, so a change to
  // mute alone carries no level. The high cut stays a double at this point; rounding it to a whole
  // amount is the work of stored_hicut().
  check<ChannelChange>({
      {R"({"source":3})", ChannelChange{.source = 3}},
      {R"({"source":3,"mute":null})", ChannelChange{.source = 3}},
      {R"({"source":3,"mute":true})", ChannelChange{.source = 3, .mute = true}},
      {R"([3,null,null,null,null,null])", ChannelChange{.source = 3}},
      {R"([3,null])", ChannelChange{.source = 3}},
      {R"([3,-6,true,false,0.5,80])",
       ChannelChange{.source = 3, .db = -6.0f, .mute = true, .solo = false, .pan = 0.5f, .hicut = 80.0}},
      {R"([3])", {}, "invalid length 1, expected struct ChannelChange with 6 elements"},
      {R"({"source":70000,"db":0})", {}, "invalid value: integer `70000`, expected u16"},
      {R"({"source":3,"hicut":"x"})", {}, R"(invalid type: string "x", expected f64)"},
      {R"({"db":0})", {}, "missing field `source`"},
      {R"([3,null,null,null,null,null,1])", {}, "invalid length 7, expected fewer elements in array"},
  });
}

TEST(CommandArgs, MetronomeChange) {
  // Written without the prefix, which check() adds as it does for the reading errors.
  const char* tempo = "bpm 要在 30–300 之間";
  // Both ends of the tempo range are allowed: 30 and 300 pass, 29.9 and 300.5 do not. The limit
  // applies to a given tempo only, so an absent or null bpm leaves the field unset and is
  // accepted. The own flag is a plain boolean, so it defaults to false and refuses null, unlike
  // the optional fields before it.
  check<MetronomeChange>({
      {R"({})", MetronomeChange{}},
      {R"([])", MetronomeChange{}},
      {R"({"bpm":120})", MetronomeChange{.bpm = 120.0}},
      {R"({"on":null})", MetronomeChange{}},
      {R"([true,96])", MetronomeChange{.on = true, .bpm = 96.0}},
      {R"({"volume":1,"own":true})", MetronomeChange{.own = true}},
      {R"([false,30,2,12,65535,4294967295,true])",
       MetronomeChange{.on = false, .bpm = 30.0, .subdivision = 2, .beats = 12, .accents = 65535,
                       .beat_one_ago_ms = 4294967295u, .own = true}},
      {R"({"bpm":300})", MetronomeChange{.bpm = 300.0}},
      {R"({"bpm":null})", MetronomeChange{}},
      {R"({"own":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"beats":300})", {}, "invalid value: integer `300`, expected u8"},
      {R"({"subdivision":-1})", {}, "invalid value: integer `-1`, expected u8"},
      {R"({"accents":65536})", {}, "invalid value: integer `65536`, expected u16"},
      {R"({"beat_one_ago_ms":4294967296})", {}, "invalid value: integer `4294967296`, expected u32"},
      {R"({"bpm":"fast"})", {}, R"(invalid type: string "fast", expected f64)"},
      {R"([null,null,null,null,null,null,false,1])", {}, "invalid length 8, expected fewer elements in array"},
      // A tempo the click could not divide by is refused, never passed on.
      {R"({"bpm":0})", {}, tempo},
      {R"({"bpm":-120})", {}, tempo},
      {R"({"bpm":29.9})", {}, tempo},
      {R"({"bpm":300.5})", {}, tempo},
      {R"({"bpm":1e300})", {}, tempo},
      // A reading fault comes before the tempo's limit.
      {R"({"bpm":0,"beats":300})", {}, "invalid value: integer `300`, expected u8"},
  });
}

TEST(CommandArgs, StateArgs) {
  // The exception to the rule that null is refused in place of a record. It holds for the
  // arguments as a whole: inside an object a null reader is still an error, and a number in place
  // of the record is refused as usual.
  check<StateArgs>({
      // No arguments and an empty object name the same reader.
      {nullptr, StateArgs{}},
      {R"({})", StateArgs{}},
      {R"([])", StateArgs{}},
      {R"({"reader":"page"})", StateArgs{.reader = "page"}},
      {R"(["x"])", StateArgs{.reader = "x"}},
      {R"({"reader":null})", {}, "invalid type: null, expected a string"},
      {R"(["a","b"])", {}, "invalid length 2, expected fewer elements in array"},
      {R"(5)", {}, "invalid type: integer `5`, expected struct StateArgs"},
  });
}

// ---- levels as stored ------------------------------------------------------------------------

TEST(CommandArgs, StoredLevels) {
  // Infinity has a direction, so it is clamped to the matching side, 1 or -1; NaN has none and
  // goes to the centre. A position already in range comes back bit for bit, which lets the loop
  // compare floats exactly.
  const std::tuple<float, float> pans[] = {{-2, -1}, {2, 1}, {0.456f, 0.456f}, {kNaN, 0}, {kInf, 1}, {-kInf, -1}};
  for (const auto& [given, stored] : pans) EXPECT_EQ(stored_pan(given), stored) << given;

  // An empty result and 0 mean different things. -3 is a number below the range and is stored as
  // 0, whereas NaN and infinity give no amount at all and leave the stored one alone. Halves go up
  // here: 42.5 becomes 43, and 42.4 becomes 42.
  const std::tuple<double, std::optional<std::uint8_t>> hicuts[] = {
      {150, 100}, {-3, 0}, {42.5, 43}, {42.4, 42}, {100, 100}, {double(kNaN), std::nullopt}, {double(kInf), std::nullopt},
  };
  for (const auto& [given, stored] : hicuts) EXPECT_EQ(stored_hicut(given), stored) << given;

  // The level scale runs from -60 to 24 dB, so 30 is held to 24 and -100 to -60. Halves move away
  // from zero on both sides: 2.5 gives 3 and -2.5 gives -3. Infinity is not held to an end of the
  // scale as a pan position is; like NaN it gives 0 dB.
  const std::tuple<float, float> masters[] = {
      {30, 24}, {-100, -60}, {2.6f, 3}, {2.5f, 3}, {-2.5f, -3}, {-0.4f, 0}, {kNaN, 0}, {kInf, 0}, {-kInf, 0},
  };
  for (const auto& [given, stored] : masters) EXPECT_EQ(stored_master_db(given), stored) << given;
}

}  // namespace
}  // namespace vt::commands
