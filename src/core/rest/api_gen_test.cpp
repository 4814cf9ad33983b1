/*
 * Checks the decoders for rooms, tickets, accounts, live uploads, seats, chat and errors against
 * literal JSON bodies, and the request writers against the exact text they give. Two ways into
 * decoding are covered: the `decode_` functions take raw text and refuse a repeated key, while
 * `read_chat_event` takes a tree that is already parsed and lets the last value of a key win.
 * Refused bodies give an error with a fault kind, a text and a place, and `describe` joins the
 * text and the place. Many tests walk a table whose rows name themselves in the failure message.
 * The tests share only constants and small body builders, so their order does not matter.
 */
#include "core/rest/api_gen.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/json.h"

namespace vt::api_gen {
namespace {

// A valid room body with every field; tests replace or drop single members of it.
constexpr std::string_view kFullRoom = R"({
  "capacity": 8,
  "closes_at": "2026-01-02T08:00:00+08:00",
  "code": "ABC234",
  "foh_account_id": "acc-1",
  "id": 42,
  "live": {"started_at": "2026-01-01T23:00:00Z", "stream_id": "s1"},
  "minutes": 120,
  "name": "練團",
  "open": true,
  "public": false,
  "region": "tokyo",
  "relay": "r1",
  "scene": {"effect_id": "e1", "layout": [{"item_id": "amp", "x": -3, "y": 4}], "lit_items": ["amp"],
            "theme_id": "t1"},
  "state": "open"
})";

// The body of `kFullRoom` with member `key` replaced by `value`, or dropped when `value` is
// empty. Members sit one per line.
std::string room_with(std::string_view key, std::string_view value) {
  // Works on text, not on a parsed tree, so `value` goes in raw and may carry more than one value.
  // With key `relay` and value `"r1", "id": 42` the body gains a second `id`, which a tree could
  // not express as easily. A text value has to bring its own quotes.
  std::string body(kFullRoom);
  // The opening quote and the colon are part of the needle. Without the quote, a search for `id`
  // would stop inside `"foh_account_id":`, and without the colon, `open` could match a value such
  // as the one of `state`.
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = body.find(needle);
  // The check is EXPECT and not ASSERT because ASSERT returns without a value, which a function
  // returning a string cannot do. `key` has to be a top-level member of `kFullRoom`.
  EXPECT_NE(at, std::string::npos) << key;
  // A member ends at the comma before a line that is indented by exactly two spaces. The wrapped
  // line inside `scene` is indented deeper, so its comma does not match and `scene` is replaced or
  // dropped as a whole. Reformatting `kFullRoom` would break this search.
  auto end = body.find(",\n  \"", at);
  const bool last = end == std::string::npos;
  // The last member, `state`, has no comma after it, so its end is the newline before the closing
  // brace.
  if (last) end = body.find("\n}", at);
  if (value.empty()) {
    // Drop the member with its separating comma.
    if (last) {
      // The last member takes the comma in front of it along, because JSON allows no comma before
      // the closing brace. Erasing stops at `end`, so the newline and the brace stay.
      const auto comma = body.rfind(',', at);
      body.erase(comma, end - comma);
    } else {
      // `end` is at the comma, so two characters more take the comma and the newline too. The
      // indentation in front of the member stays behind and only adds blanks before the next key.
      body.erase(at, end + 2 - at);
    }
  } else {
    // The needle is written back because the replaced range starts at the key, not at the value.
    // For `capacity` and `8.0` the line becomes `"capacity": 8.0`, and the comma at `end` is kept.
    body.replace(at, end - at, needle + " " + std::string(value));
  }
  return body;
}

TEST(DecodeRoom, FullBody) {
  const auto room = decode_room(kFullRoom);
  // ASSERT leaves the test here, before `room->` below would read a value that is not there. The
  // streamed message is evaluated only on failure, so `error()` is not called on a decoded room.
  ASSERT_TRUE(room.has_value()) << describe(room.error());
  EXPECT_EQ(room->capacity, 8);
  // The offset is taken off: 08:00 at +08:00 on 2 January is midnight UTC, which is 1767312000
  // seconds after the epoch. The second number of the instant is 0, as the text has no fraction.
  EXPECT_EQ(room->closes_at, (datetime::Instant{1767312000, 0}));
  EXPECT_EQ(room->code, "ABC234");
  EXPECT_EQ(room->foh_account_id, "acc-1");
  EXPECT_EQ(room->id, 42);
  ASSERT_TRUE(room->live.has_value());
  EXPECT_EQ(room->live->stream_id, "s1");
  EXPECT_EQ(room->minutes, 120);
  EXPECT_EQ(room->name, "練團");
  EXPECT_TRUE(room->open);
  // The JSON key is `public`, a C++ keyword, hence the underscore on the member.
  EXPECT_FALSE(room->public_);
  EXPECT_EQ(room->region, RoomRegion::tokyo);
  EXPECT_EQ(room->relay, "r1");
  ASSERT_TRUE(room->scene.has_value());
  EXPECT_EQ(room->scene->effect_id, "e1");
  // Compares the whole list, so the count, the order and the negative `x` are checked at once. The
  // braces follow the order `item_id`, `x`, `y`.
  EXPECT_EQ(room->scene->layout, (std::vector<SpaceItem>{{"amp", -3, 4}}));
  EXPECT_EQ(room->scene->lit_items, std::vector<std::string>{"amp"});
  EXPECT_EQ(room->scene->theme_id, "t1");
  EXPECT_EQ(room->state, RoomState::open);
}

TEST(DecodeRoom, OptionalFieldsAbsentOrNull) {
  // Each of the six optional keys is tried twice, dropped with an empty value and then set to
  // `null`, which makes twelve bodies. The loop only asks that they decode; the body after it
  // checks what the members then hold.
  for (const std::string_view key : {"name", "relay", "live", "scene", "closes_at", "foh_account_id"}) {
    for (const std::string_view value : {"", "null"}) {
      std::string body = room_with(key, value);
      const auto room = decode_room(body);
      ASSERT_TRUE(room.has_value()) << key << "=" << value << ": " << describe(room.error());
    }
  }
  // Leaves out the six optional keys together and has no blanks between tokens, so it also covers
  // the compact spelling.
  const auto room = decode_room(
      R"({"capacity":8,"code":"ABC234","id":1,"minutes":60,"open":false,"public":true,"region":"taiwan","state":"starting"})");
  // The members below have to be empty optionals. An empty string or a default scene in their
  // place would fail, so callers can tell an absent name from an empty one.
  ASSERT_TRUE(room.has_value());
  EXPECT_EQ(room->name, std::nullopt);
  EXPECT_EQ(room->relay, std::nullopt);
  EXPECT_EQ(room->live, std::nullopt);
  EXPECT_EQ(room->scene, std::nullopt);
  EXPECT_EQ(room->closes_at, std::nullopt);
  EXPECT_EQ(room->foh_account_id, std::nullopt);
}

// One row of the table below. `body` is a `std::string` and not a view because `room_with` returns
// a temporary, and a view of it would dangle once the row is built. An empty `text` matches any
// description, since every string starts with the empty one.
struct RoomCase {
  std::string_view name;
  std::string body;
  std::optional<Fault> fault;  // none: decodes
  std::string_view text = {};  // the start of the description, when given
};

TEST(DecodeRoom, EdgeCases) {
  // Numbers are judged by spelling before size: `8.0` and `8e0` are of the wrong type although
  // they equal 8, while 9223372036854775808, one above the i64 maximum, is an integer with an
  // invalid value. A repeated `id` is refused even when both values are 42, but `ID` beside `id`
  // is just an unknown key and is skipped. The array form takes the values in the alphabetical
  // order of the keys, from `capacity` to `state`, and needs all 14: an absent optional is written
  // as `null`, so 13 or 15 values are refused.
  const RoomCase cases[] = {
      {"missing minutes", room_with("minutes", ""), Fault::missing_field, "missing field `minutes`"},
      {"missing open", room_with("open", ""), Fault::missing_field, "missing field `open`"},
      {"missing public", room_with("public", ""), Fault::missing_field, "missing field `public`"},
      {"missing region", room_with("region", ""), Fault::missing_field, "missing field `region`"},
      {"missing state", room_with("state", ""), Fault::missing_field, "missing field `state`"},
      {"missing capacity", room_with("capacity", ""), Fault::missing_field, "missing field `capacity`"},
      {"missing code", room_with("code", ""), Fault::missing_field, "missing field `code`"},
      {"missing id", room_with("id", ""), Fault::missing_field, "missing field `id`"},
      {"required text null", room_with("code", "null"), Fault::invalid_type,
       "invalid type: null, expected a string"},
      {"fifth city", room_with("region", R"("seoul")"), Fault::unknown_variant,
       "unknown variant, expected one of `taiwan`, `hongkong`, `tokyo`, `osaka`"},
      {"region in capitals", room_with("region", R"("Tokyo")"), Fault::unknown_variant},
      {"unknown state", room_with("state", R"("opening")"), Fault::unknown_variant},
      {"region as number", room_with("region", "2"), Fault::invalid_type},
      {"capacity 8.0", room_with("capacity", "8.0"), Fault::invalid_type,
       "invalid type: floating point `8.0`, expected i64"},
      {"capacity 8e0", room_with("capacity", "8e0"), Fault::invalid_type},
      {"capacity as text", room_with("capacity", R"("8")"), Fault::invalid_type},
      {"id above i64", room_with("id", "9223372036854775808"), Fault::invalid_value,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id far above u64", room_with("id", "123456789012345678901234"), Fault::invalid_value},
      {"id below i64", room_with("id", "-9223372036854775809"), Fault::invalid_value},
      {"id at i64 max", room_with("id", "9223372036854775807"), std::nullopt},
      {"id at i64 min", room_with("id", "-9223372036854775808"), std::nullopt},
      {"open as text", room_with("open", R"("true")"), Fault::invalid_type},
      {"open as 1", room_with("open", "1"), Fault::invalid_type},
      {"unknown key skipped", room_with("relay", R"("r1", "extra": {"deep": [1, {"x": null}]})"), std::nullopt},
      {"repeated key", room_with("relay", R"("r1", "id": 42)"), Fault::duplicate_field, "duplicate field `id`"},
      {"repeated optional key", room_with("relay", R"("r1", "relay": "r1")"), Fault::duplicate_field},
      {"scene with only theme", room_with("scene", R"({"theme_id": "t"})"), std::nullopt},
      {"scene layout null", room_with("scene", R"({"theme_id": "t", "layout": null})"), Fault::invalid_type,
       "invalid type: null, expected a sequence"},
      {"scene lit item not a string", room_with("scene", R"({"theme_id": "t", "lit_items": ["a", 3]})"),
       Fault::invalid_type},
      {"scene unknown key", room_with("scene", R"({"theme_id": "t", "mood": "dark"})"), std::nullopt},
      {"scene repeated key", room_with("scene", R"({"theme_id": "t", "theme_id": "t"})"),
       Fault::duplicate_field},
      {"scene without theme", room_with("scene", R"({"effect_id": "e"})"), Fault::missing_field,
       "missing field `theme_id`"},
      {"space item without y", room_with("scene", R"({"theme_id": "t", "layout": [{"item_id": "a", "x": 1}]})"),
       Fault::missing_field, "missing field `y`"},
      {"space item as array", room_with("scene", R"({"theme_id": "t", "layout": [["a", 1, 2]]})"), std::nullopt},
      {"live without stream", room_with("live", R"({"started_at": "2026-01-01T00:00:00Z"})"),
       Fault::missing_field},
      {"live bad date", room_with("live", R"({"started_at": "yesterday", "stream_id": "s"})"),
       Fault::invalid_value},
      {"closes_at as number", room_with("closes_at", "1767312000"), Fault::invalid_type,
       "invalid type: integer `1767312000`, expected an RFC 3339 formatted date and time string"},
      {"closes_at space separator", room_with("closes_at", R"("2026-01-02 08:00:00Z")"), Fault::invalid_value},
      {"second value after", std::string(kFullRoom) + " {}", Fault::syntax},
      {"text after", std::string(kFullRoom) + "x", Fault::syntax},
      {"trailing whitespace", std::string(kFullRoom) + " \t\r\n", std::nullopt},
      {"empty body", "", Fault::syntax},
      {"only whitespace", "  \n", Fault::syntax},
      {"not a record", "42", Fault::invalid_type, "invalid type: integer `42`, expected struct Room"},
      {"as array", R"([8, null, "ABC234", null, 1, null, 60, null, true, true, "osaka", null, null, "closed"])",
       std::nullopt},
      {"array too short", R"([8, null, "ABC234", null, 1, null, 60, null, true, true, "osaka", null, null])",
       Fault::invalid_length, "invalid length 13, expected struct Room with 14 elements"},
      {"array too long",
       R"([8, null, "ABC234", null, 1, null, 60, null, true, true, "osaka", null, null, "closed", 1])",
       Fault::invalid_length},
      {"key case matters", room_with("id", "1, \"ID\": 2"), std::nullopt},
  };
  // Rows without a fault only have to decode. The others have to match in fault kind and in the
  // start of the text, so a row may give just the part it cares about.
  for (const auto& c : cases) {
    const auto got = decode_room(c.body);
    if (!c.fault) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      continue;
    }
    // A row that decodes by mistake ends the test here, because reading `error()` of an expected
    // that holds a value is undefined. The rows after it are then not run.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().fault, *c.fault) << c.name << ": " << describe(got.error());
    EXPECT_TRUE(got.error().text.starts_with(c.text)) << c.name << ": " << got.error().text;
    // Lines count from 1. This holds for the empty body too, where there is no character to point
    // at.
    EXPECT_GE(got.error().line, 1u) << c.name;
  }
}

TEST(DecodeRoom, SameInstantAcrossOffsets) {
  // 08:00 at +08:00 and 00:00 at Z are the same moment, so the two rooms must compare equal in
  // `closes_at`. The decoded value therefore must not keep the offset it was written with.
  const auto a = decode_room(room_with("closes_at", R"("2026-03-04T08:00:00+08:00")"));
  const auto b = decode_room(room_with("closes_at", R"("2026-03-04T00:00:00Z")"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->closes_at, b->closes_at);
}

TEST(DecodeRoom, ArrayFormEqualsObject) {
  // The object leaves out the six optional keys and the array below writes `null` in their six
  // places. Comparing whole rooms proves both that the places line up with the keys and that
  // absent and `null` give the same result.
  const auto obj = decode_room(
      R"({"capacity":8,"code":"ABC234","id":1,"minutes":60,"open":true,"public":true,"region":"osaka","state":"closed"})");
  const auto arr =
      decode_room(R"([8, null, "ABC234", null, 1, null, 60, null, true, true, "osaka", null, null, "closed"])");
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(*obj, *arr);
}

TEST(DecodeRoom, EnumWordsInOrder) {
  // Each word is tested in both directions: decoding must give the enumerator, and `region_word`
  // must give back the same word. A word changed on one side only fails here. A new region needs a
  // row of its own, as nothing ties the table to the enum.
  const std::pair<std::string_view, RoomRegion> regions[] = {
      {"taiwan", RoomRegion::taiwan}, {"hongkong", RoomRegion::hongkong},
      {"tokyo", RoomRegion::tokyo},   {"osaka", RoomRegion::osaka}};
  for (const auto& [word, region] : regions) {
    const auto room = decode_room(room_with("region", "\"" + std::string(word) + "\""));
    ASSERT_TRUE(room) << word;
    EXPECT_EQ(room->region, region);
    EXPECT_EQ(region_word(region), word);
  }
  // The same round trip for the states, through `state_word`.
  const std::pair<std::string_view, RoomState> states[] = {
      {"starting", RoomState::starting}, {"open", RoomState::open},
      {"failed", RoomState::failed},     {"closed", RoomState::closed}};
  for (const auto& [word, state] : states) {
    const auto room = decode_room(room_with("state", "\"" + std::string(word) + "\""));
    ASSERT_TRUE(room) << word;
    EXPECT_EQ(room->state, state);
    EXPECT_EQ(state_word(state), word);
  }
}

TEST(DecodeError, PlacesTheFault) {
  // `code` and other required keys are missing too, but the wrong type is met first and is what
  // gets reported.
  const auto got = decode_room("{\n  \"capacity\": 8.5\n}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().line, 2u);
  // The position is where reading stood after the bad value. On the second line, counting from 1,
  // `8.5` fills columns 15 to 17, so the fault is placed at column 18.
  EXPECT_EQ(describe(got.error()), "invalid type: floating point `8.5`, expected i64 at line 2 column 18");
  // The colon after `code` is missing, so this fails as syntax, on the second line. Only the line
  // is checked, not the column.
  const auto syntax = decode_room("{\"capacity\": 8,\n\"code\" 1}");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().fault, Fault::syntax);
  EXPECT_EQ(syntax.error().line, 2u);
}

TEST(DecodeError, NeverQuotesBodyTexts) {
  // The texts of a body may be tickets or keys: a fault names kinds, keys and places only.
  const std::string secret = "c2ChveM9XCPhJ1pzmW==";
  // Places the text where a careless message could repeat it: as a date that does not parse,
  // beside a value of the wrong type, in an array of the wrong length, as a value where a boolean
  // belongs, and as an unknown key. The last one matters because a repeated or missing known key
  // is quoted by name.
  const std::string bodies[] = {
      R"({"connection_key": ")" + secret + R"(", "expires_at": ")" + secret + R"(", "host": true})",
      R"({"connection_key": 1, "ticket": ")" + secret + R"("})",
      R"([")" + secret + R"("])",
      R"({"host": ")" + secret + R"("})",
      R"({")" + secret + R"(": 1})",
  };
  for (const auto& body : bodies) {
    const auto got = decode_ticket(body);
    ASSERT_FALSE(got) << body;
    // Searches for the first four characters only, so a message that quotes a shortened form of
    // the text fails as well.
    EXPECT_EQ(describe(got.error()).find("c2Vj"), std::string::npos) << describe(got.error());
  }
  // For an enum the message lists the accepted words and leaves out the word that was given, so
  // the text must not show up here either.
  const auto region = decode_room(room_with("region", "\"" + secret + "\""));
  ASSERT_FALSE(region);
  EXPECT_EQ(describe(region.error()).find("c2Vj"), std::string::npos);
}

// One row for `decode_error`. The row needs no fault kind, because the test only asks whether the
// body decodes and, if so, to what.
struct ErrorCase {
  std::string_view name;
  std::string_view body;
  std::optional<Error> want;  // none: undecodable
};

TEST(DecodeErrorRecord, Table) {
  // `error` and `message` are required, while `code`, `min_version` and `room_id` may be absent.
  // The array form follows the key order `code`, `error`, `message`, `min_version`, `room_id`, so
  // `[null,"x","m",null,3]` sets the room to 3. Plain text such as a gateway's error page has to
  // come back as a refusal, not as an empty record.
  const ErrorCase cases[] = {
      {"full", R"({"code":"c","error":"no_room","message":"沒有","min_version":"2.0","room_id":7})",
       Error{"c", "no_room", "沒有", "2.0", 7}},
      {"required only", R"({"error":"x","message":"m"})", Error{std::nullopt, "x", "m", std::nullopt, std::nullopt}},
      {"room_id null", R"({"error":"x","message":"m","room_id":null})",
       Error{std::nullopt, "x", "m", std::nullopt, std::nullopt}},
      {"unknown key", R"({"error":"x","message":"m","hint":[1,2]})",
       Error{std::nullopt, "x", "m", std::nullopt, std::nullopt}},
      {"as array", R"([null,"x","m",null,3])", Error{std::nullopt, "x", "m", std::nullopt, 3}},
      {"no message", R"({"error":"x"})", std::nullopt},
      {"no error", R"({"message":"m"})", std::nullopt},
      {"message null", R"({"error":"x","message":null})", std::nullopt},
      {"repeated error", R"({"error":"x","message":"m","error":"x"})", std::nullopt},
      {"room_id fraction", R"({"error":"x","message":"m","room_id":1.0})", std::nullopt},
      {"plain text", "Bad Gateway", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_error(c.body);
    // The two branches keep `*got` and `got.error()` apart: each may be read only in the state it
    // belongs to.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// One row for `decode_error_body`, which gives a smaller record than `decode_error`: an error
// word, a message and a room.
struct ErrorBodyCase {
  std::string_view name;
  std::string_view body;
  std::optional<ErrorBody> want;  // none: unreadable
};

TEST(DecodeErrorBody, Table) {
  // More lenient than `decode_error` in one point and stricter in another. A missing `message`
  // becomes an empty string instead of a refusal, but the array form is refused. `code` and
  // `min_version` count as unknown keys here and are skipped. Repeated keys and a second value
  // after the first are refused as before.
  const ErrorBodyCase cases[] = {
      {"full", R"({"error":"room_open","message":"已經開了","room_id":9})", ErrorBody{"room_open", "已經開了", 9}},
      {"no message is empty", R"({"error":"x"})", ErrorBody{"x", "", std::nullopt}},
      {"room_id null", R"({"error":"x","room_id":null})", ErrorBody{"x", "", std::nullopt}},
      {"unknown keys", R"({"error":"x","code":"c","min_version":"1"})", ErrorBody{"x", "", std::nullopt}},
      {"trailing whitespace", "{\"error\":\"x\"}\r\n", ErrorBody{"x", "", std::nullopt}},
      {"no error", R"({"message":"m"})", std::nullopt},
      {"repeated key", R"({"error":"x","message":"a","message":"b"})", std::nullopt},
      {"room_id above i64", R"({"error":"x","room_id":9223372036854775808})", std::nullopt},
      {"array is not an error body", R"(["x","m",null])", std::nullopt},
      {"second value", R"({"error":"x"}{"error":"y"})", std::nullopt},
      {"html", "<html>502</html>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_error_body(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// The array form, in the key order `connection_key`, `expires_at`, `host`, `relay`, `room_id`,
// `ticket`. It serves both as an accepted body and, with a comma added, as a refused one.
constexpr std::string_view kTicketArray =
    R"(["a2V5", "2026-01-02T03:04:05+08:00", true, "1.2.3.4:5", -1, "dGlj"])";

TEST(DecodeTicket, AnyOrderAndExtraKeys) {
  // 03:04:05 at +08:00 on 2 January is 19:04:05 UTC on 1 January, or 1767294245 seconds. The last
  // body below writes the UTC form, and all five have to give this one ticket. The room number is
  // negative on purpose: the decoder sets no lower limit but that of i64.
  const Ticket want{"a2V5", datetime::Instant{1767294245, 0}, true, "1.2.3.4:5", -1, "dGlj"};
  const std::string_view bodies[] = {
      R"({"connection_key":"a2V5","expires_at":"2026-01-02T03:04:05+08:00","host":true,"relay":"1.2.3.4:5","room_id":-1,"ticket":"dGlj"})",
      R"({"ticket":"dGlj","room_id":-1,"relay":"1.2.3.4:5","host":true,"expires_at":"2026-01-02T03:04:05+08:00","connection_key":"a2V5"})",
      R"({"extra":{"a":[1]},"ticket":"dGlj","room_id":-1,"relay":"1.2.3.4:5","host":true,"expires_at":"2026-01-02T03:04:05+08:00","connection_key":"a2V5","more":[{}]})",
      kTicketArray,
      "  \n" R"(["a2V5", "2026-01-01T19:04:05Z", true, "1.2.3.4:5", -1, "dGlj"])" "\t ",
  };
  for (const auto body : bodies) {
    const auto got = decode_ticket(body);
    ASSERT_TRUE(got.has_value()) << body << ": " << describe(got.error());
    EXPECT_EQ(*got, want) << body;
  }
}

// As in the room table, `body` owns its text because `ticket_with` returns a temporary. There is
// no row for success here, so `fault` is not optional.
struct TicketCase {
  std::string_view name;
  std::string body;
  Fault fault;
  std::string_view text;
};

std::string ticket_with(std::string_view replace_key, std::string_view value) {
  // Returns a valid ticket body with the value of one key replaced by raw JSON. The body is
  // compact and its texts hold no escaped quotes, which the search for the closing quote below
  // relies on. `replace_key` has to be one of the six keys.
  std::string body = R"({"connection_key":"a2V5","expires_at":"2026-01-02T03:04:05+08:00","host":true,)"
                     R"("relay":"1.2.3.4:5","room_id":-1,"ticket":"dGlj"})";
  const std::string needle = "\"" + std::string(replace_key) + "\":";
  // Points just past the colon, at the first character of the old value, so the key itself stays.
  // In `room_with` the position is that of the key.
  const auto at = body.find(needle) + needle.size();
  // A text value is skipped up to its closing quote before the next comma or brace is looked for,
  // so one inside the text would not end it early. Other values are searched from their start: for
  // `room_id` the range covers `-1` and stops at the comma. The brace is needed for `ticket`,
  // which comes last.
  auto end = body.find_first_of(",}", body[at] == '"' ? body.find('"', at + 1) : at);
  // Because the value is raw, `true,"host":true` for `host` yields the key twice, which is how the
  // duplicate case is made.
  body.replace(at, end - at, value);
  return body;
}

TEST(DecodeTicket, Refusals) {
  // When several keys are missing, the first in key order is named: `{}` reports `connection_key`,
  // and a body without `host` and `relay` reports `host`. Type faults name the kind found, and
  // quote the value only for numbers, as in "integer `80`" against plain "string" or "sequence". A
  // `text` of `""` leaves the wording open, so that row checks the fault kind alone.
  const TicketCase cases[] = {
      {"empty object", "{}", Fault::missing_field, "missing field `connection_key`"},
      {"lacks ticket", R"({"connection_key":"k","expires_at":"2026-01-01T00:00:00Z","host":true,"relay":"r","room_id":1})",
       Fault::missing_field, "missing field `ticket`"},
      {"lacks host and relay", R"({"connection_key":"k","expires_at":"2026-01-01T00:00:00Z","room_id":1,"ticket":"t"})",
       Fault::missing_field, "missing field `host`"},
      {"host twice, same value", ticket_with("host", "true,\"host\":true"), Fault::duplicate_field,
       "duplicate field `host`"},
      {"room_id above i64", ticket_with("room_id", "9223372036854775808"), Fault::invalid_value,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"room_id 12.0", ticket_with("room_id", "12.0"), Fault::invalid_type,
       "invalid type: floating point `12.0`, expected i64"},
      {"host as string", ticket_with("host", R"("true")"), Fault::invalid_type,
       "invalid type: string, expected a boolean"},
      {"host null", ticket_with("host", "null"), Fault::invalid_type, "invalid type: null, expected a boolean"},
      {"expires_at number", ticket_with("expires_at", "5"), Fault::invalid_type,
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"expires_at without offset", ticket_with("expires_at", R"("2026-01-02T03:04:05")"), Fault::invalid_value,
       ""},
      {"relay number", ticket_with("relay", "80"), Fault::invalid_type, "invalid type: integer `80`, expected a string"},
      {"ticket array", ticket_with("ticket", "[1]"), Fault::invalid_type, "invalid type: sequence, expected a string"},
      {"five values", R"(["a2V5", "2026-01-02T03:04:05+08:00", true, "1.2.3.4:5", -1])", Fault::invalid_length,
       "invalid length 5, expected struct Ticket with 6 elements"},
      {"seven values", R"(["a2V5", "2026-01-02T03:04:05+08:00", true, "1.2.3.4:5", -1, "dGlj", 0])",
       Fault::invalid_length, "invalid length 7"},
      {"a string", R"("ticket")", Fault::invalid_type, "invalid type: string, expected struct Ticket"},
      {"trailing character", std::string(kTicketArray) + ",", Fault::syntax, ""},
      {"empty", "", Fault::syntax, ""},
      {"whitespace", " \r\n\t", Fault::syntax, ""},
  };
  // The loop mirrors the one for rooms but without a success branch, as every row has to be
  // refused.
  for (const auto& c : cases) {
    const auto got = decode_ticket(c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().fault, c.fault) << c.name << ": " << describe(got.error());
    EXPECT_TRUE(got.error().text.starts_with(c.text)) << c.name << ": " << got.error().text;
  }
}

TEST(DecodeTicket, RoomIdLimits) {
  // Both ends of i64 must survive unchanged, which would fail if the number passed through a
  // double on the way. One above the upper end is refused in the table above. The first pair
  // spells out its type, and the braces after it are converted to it.
  for (const auto& [text, want] : {std::pair<std::string_view, std::int64_t>{"9223372036854775807", INT64_MAX},
                                   {"-9223372036854775808", INT64_MIN},
                                   {"-1", -1},
                                   {"0", 0}}) {
    const auto got = decode_ticket(ticket_with("room_id", text));
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->room_id, want);
  }
}

TEST(DecodeMe, MinimalBody) {
  // `skin` is empty but has to be present, whereas `flags` may be left out and then gives an empty
  // list. Both end up as `{}` in the record, so the difference shows only in which bodies are
  // refused.
  const auto me = decode_me(R"({"account_id":"a","display_name":"阿明","skin":[]})");
  ASSERT_TRUE(me.has_value()) << describe(me.error());
  EXPECT_EQ(*me, (Me{"a", std::nullopt, std::nullopt, "阿明", {}, std::nullopt, {}}));
}

TEST(DecodeMe, FullBody) {
  // 4294967295 is the largest u32, so the badge number must not be read as a signed 32-bit value.
  // The unknown `future` key is skipped with its nested content.
  const auto me = decode_me(
      R"({"account_id":"a","badge":{"item":"star","lit":true,"number":4294967295},"character":"cat",)"
      R"("display_name":"d","flags":["x","y"],"gm":false,"skin":["s1","s2"],"future":{"k":[null]}})");
  ASSERT_TRUE(me.has_value()) << describe(me.error());
  EXPECT_EQ(*me, (Me{"a", Badge{"star", true, 4294967295u}, "cat", "d", {"x", "y"}, false, {"s1", "s2"}}));
}

// Here `body` can be a view, as every row is a literal. `error` is the full text of the fault and
// is compared as a whole, unlike the prefixes used for rooms and tickets.
struct MeCase {
  std::string_view name;
  std::string_view body;
  std::optional<std::string_view> error;  // none: decodes; otherwise the text
};

TEST(DecodeMe, Table) {
  // `null` means absent only for the optional members `badge`, `character` and `gm`; for the lists
  // it is a type fault, even for `flags`, which may be left out. A badge number has to lie between
  // 1 and 4294967295: 0, -1 and 4294967296 are invalid values, but `1.0` and `1e0` are of the
  // wrong type. Faults are reported in body order, so `"gm":1,"gm":true` names the wrong type and
  // does not reach the repeat.
  const MeCase cases[] = {
      {"nulls give none", R"({"account_id":"a","badge":null,"character":null,"display_name":"d","gm":null,"skin":[]})",
       std::nullopt},
      {"flags null", R"({"account_id":"a","display_name":"d","flags":null,"skin":[]})",
       "invalid type: null, expected a sequence"},
      {"skin missing", R"({"account_id":"a","display_name":"d"})", "missing field `skin`"},
      {"skin and account missing", R"({"display_name":"d"})", "missing field `account_id`"},
      {"skin null", R"({"account_id":"a","display_name":"d","skin":null})", "invalid type: null, expected a sequence"},
      {"skin element a number", R"({"account_id":"a","display_name":"d","skin":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"gm repeated", R"({"account_id":"a","display_name":"d","skin":[],"gm":true,"gm":true})",
       "duplicate field `gm`"},
      {"gm as text", R"({"account_id":"a","display_name":"d","skin":[],"gm":"yes"})",
       "invalid type: string, expected a boolean"},
      {"account id a number", R"({"account_id":5,"display_name":"d","skin":[]})",
       "invalid type: integer `5`, expected a string"},
      {"character a number", R"({"account_id":"a","character":1,"display_name":"d","skin":[]})",
       "invalid type: integer `1`, expected a string"},
      {"nested unknown", R"({"account_id":"a","display_name":"d","skin":[],"x":{"y":[{"z":{}}]}})", std::nullopt},
      {"badge number 0", R"({"account_id":"a","badge":{"item":"i","lit":true,"number":0},"display_name":"d","skin":[]})",
       "invalid value: integer `0`, expected a nonzero u32"},
      {"badge number 2^32",
       R"({"account_id":"a","badge":{"item":"i","lit":true,"number":4294967296},"display_name":"d","skin":[]})",
       "invalid value: integer `4294967296`, expected a nonzero u32"},
      {"badge number negative",
       R"({"account_id":"a","badge":{"item":"i","lit":true,"number":-1},"display_name":"d","skin":[]})",
       "invalid value: integer `-1`, expected a nonzero u32"},
      {"badge number 1.0",
       R"({"account_id":"a","badge":{"item":"i","lit":true,"number":1.0},"display_name":"d","skin":[]})",
       "invalid type: floating point `1.0`, expected a nonzero u32"},
      {"badge number 1e0",
       R"({"account_id":"a","badge":{"item":"i","lit":true,"number":1e0},"display_name":"d","skin":[]})",
       "invalid type: floating point `1e0`, expected a nonzero u32"},
      {"badge without lit", R"({"account_id":"a","badge":{"item":"i","number":1},"display_name":"d","skin":[]})",
       "missing field `lit`"},
      {"badge lit twice",
       R"({"account_id":"a","badge":{"item":"i","lit":true,"lit":true,"number":1},"display_name":"d","skin":[]})",
       "duplicate field `lit`"},
      {"badge as array", R"({"account_id":"a","badge":["i",false,3],"display_name":"d","skin":[]})", std::nullopt},
      {"wrong type before repeat is reported first", R"({"gm":1,"gm":true,"account_id":"a","display_name":"d","skin":[]})",
       "invalid type: integer `1`, expected a boolean"},
      {"second value", R"({"account_id":"a","display_name":"d","skin":[]} {})", "unexpected byte after the value"},
      {"trailing whitespace", "{\"account_id\":\"a\",\"display_name\":\"d\",\"skin\":[]}\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_me(c.body);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, *c.error) << c.name;
    // The place is not part of `text`; `describe` adds it. This check keeps the two apart for each
    // refused row.
    EXPECT_NE(describe(got.error()).find(" at line "), std::string::npos) << c.name;
  }
}

TEST(DecodeLiveUpload, AcceptsTheFourKeysInAnyOrderWithExtras) {
  const auto got = decode_live_upload(
      R"({"url":"https://u/up","extra":[1,{"a":2}],"key_prefix":"live/s1/","fields":{"policy":"p","key":"k"},)"
      R"("expires_at":"2026-01-02T03:04:05+08:00"})");
  ASSERT_TRUE(got.has_value()) << describe(got.error());
  // The expected fields name `key` before `policy`, while the body has them the other way round,
  // so the order in the body must not affect the comparison. The outer keys are shuffled too and
  // mixed with an unknown one.
  EXPECT_EQ(*got, (LiveUpload{datetime::Instant{1767294245, 0}, {{"key", "k"}, {"policy", "p"}}, "live/s1/", "https://u/up"}));
}

TEST(DecodeLiveUpload, Refusals) {
  struct Case {
    std::string_view name;
    std::string_view body;
    Fault fault;
    std::string_view text;
  };
  // `fields` is a map with free keys, so its entries cannot be checked against a list of names.
  // They still follow the common rules: a value has to be text, and a key given twice is refused
  // and named, as with `k`. An empty list is not taken for an empty map.
  const Case cases[] = {
      {"no key_prefix", R"({"expires_at":"2026-01-01T00:00:00Z","fields":{},"url":"u"})", Fault::missing_field,
       "missing field `key_prefix`"},
      {"url twice", R"({"expires_at":"2026-01-01T00:00:00Z","fields":{},"key_prefix":"p","url":"u","url":"u"})",
       Fault::duplicate_field, "duplicate field `url`"},
      {"a field that is not text", R"({"expires_at":"2026-01-01T00:00:00Z","fields":{"n":1},"key_prefix":"p","url":"u"})",
       Fault::invalid_type, "invalid type: integer `1`, expected a string"},
      {"a field given twice", R"({"expires_at":"2026-01-01T00:00:00Z","fields":{"k":"a","k":"b"},"key_prefix":"p","url":"u"})",
       Fault::duplicate_field, "duplicate field `k`"},
      {"fields as a list", R"({"expires_at":"2026-01-01T00:00:00Z","fields":[],"key_prefix":"p","url":"u"})",
       Fault::invalid_type, "invalid type: sequence, expected a map"},
      {"expiry without offset", R"({"expires_at":"2026-01-01T00:00:00","fields":{},"key_prefix":"p","url":"u"})",
       Fault::invalid_value, ""},
  };
  for (const Case& c : cases) {
    const auto got = decode_live_upload(c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().fault, c.fault) << c.name << ": " << describe(got.error());
    EXPECT_TRUE(got.error().text.starts_with(c.text)) << c.name << ": " << got.error().text;
  }
}

TEST(RequestBodies, CompactWithAbsentFieldsLeftOut) {
  // Absent members are left out instead of written as `null`, so a request with nothing set is
  // `{}`.
  EXPECT_EQ(write_body(SeatTicketRequest{}), "{}");
  EXPECT_EQ(write_body(SeatTicketRequest{control::SeatKind::player}), R"({"seat":"player"})");
  EXPECT_EQ(write_body(SeatTicketRequest{control::SeatKind::audience}), R"({"seat":"audience"})");
  EXPECT_EQ(write_body(SeatTicketRequest{control::SeatKind::foh}), R"({"seat":"foh"})");
  EXPECT_EQ(write_body(LiveUploadRequest{}), "{}");
  EXPECT_EQ(write_body(LiveUploadRequest{true, std::nullopt}), R"({"init":true})");
  EXPECT_EQ(write_body(LiveUploadRequest{std::nullopt, 17}), R"({"seq":17})");
  // `false` is a value that was set and must be written; only an empty optional is left out. A
  // writer that tested the flag's value instead of its presence would lose `init` here.
  EXPECT_EQ(write_body(LiveUploadRequest{false, -3}), R"({"init":false,"seq":-3})");
}

TEST(RequestBodies, TheCallsBodiesInTheirKeyOrder) {
  using control::SeatKind;
  // `got` is filled while the table is built, so all the writers run before the first comparison.
  struct Case {
    std::string got;
    std::string_view want;
  } cases[] = {
      {write_body(OpenRoomRequest{3, 120, std::nullopt, false, std::nullopt, std::nullopt}),
       R"({"capacity":3,"minutes":120,"public":false})"},
      {write_body(OpenRoomRequest{5, 240, "週五團練", true, RoomRegion::osaka, "t-1"}),
       R"({"capacity":5,"minutes":240,"name":"週五團練","public":true,"region":"osaka","theme_id":"t-1"})"},
      {write_body(OpenRoomRequest{-1, 0, "", false, RoomRegion::taiwan, std::nullopt}),
       R"({"capacity":-1,"minutes":0,"name":"","public":false,"region":"taiwan"})"},
      {write_body(SeatChangeRequest{std::nullopt, SeatKind::audience}), R"({"seat":"audience"})"},
      {write_body(SeatChangeRequest{"ABC234", SeatKind::player}), R"({"code":"ABC234","seat":"player"})"},
      {write_body(SeatChangeRequest{"", SeatKind::foh}), R"({"code":"","seat":"foh"})"},
      {write_body(AccountUpdateRequest{"ABC"}), R"({"display_name":"ABC"})"},
      {write_body(AccountUpdateRequest{"a\"b\\c 阿明\n"}), R"({"display_name":"a\"b\\c 阿明\n"})"},
      {write_body(ChatLineRequest{0, "hi"}), R"({"nonce":0,"text":"hi"})"},
      {write_body(ChatLineRequest{4294967295u, "說\"嗨\"\\"}), R"({"nonce":4294967295,"text":"說\"嗨\"\\"})"},
  };
  // The texts are compared byte for byte, so key order and missing blanks count. An empty name or
  // code is still written, in contrast to an absent one. The raw strings hold the escapes
  // literally: a quote, a backslash and a newline must come out as `\"`, `\\` and `\n`, while
  // Chinese characters stay as they are. A capacity of -1 passes through, as the writer does not
  // check ranges.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// One row for `decode_seat_changed`. `error` is used only when `want` is empty, and then it is the
// full text.
struct SeatCase {
  std::string_view name;
  std::string_view body;
  std::optional<SeatChanged> want;  // none: the body is refused
  std::string_view error = {};      // the refusal's text
};

TEST(DecodeSeatChanged, Table) {
  using control::SeatKind;
  // `code` may be absent or `null`, but `seat` has to be there and match one of three words
  // exactly, so `Player` is refused. In the array form `code` comes first and may not be left out:
  // `["foh"]` has length 1 and is refused, while `[null,"audience"]` decodes.
  const SeatCase cases[] = {
      {"seat alone", R"({"seat":"foh"})", SeatChanged{std::nullopt, SeatKind::foh}},
      {"code null", R"({"code":null,"seat":"player"})", SeatChanged{std::nullopt, SeatKind::player}},
      {"code and seat", R"({"seat":"audience","code":"ABC234"})", SeatChanged{"ABC234", SeatKind::audience}},
      {"further keys", R"({"seat":"player","room":{"x":[1]},"n":2})", SeatChanged{std::nullopt, SeatKind::player}},
      {"array form", R"([null,"audience"])", SeatChanged{std::nullopt, SeatKind::audience}},
      {"array form with code", R"(["ABC234","foh"])", SeatChanged{"ABC234", SeatKind::foh}},
      {"word case matters", R"({"seat":"Player"})", std::nullopt,
       "unknown variant, expected one of `player`, `audience`, `foh`"},
      {"no seat", R"({"code":"ABC234"})", std::nullopt, "missing field `seat`"},
      {"seat twice", R"({"seat":"player","seat":"player"})", std::nullopt, "duplicate field `seat`"},
      {"seat null", R"({"seat":null})", std::nullopt, "invalid type: null, expected variant identifier"},
      {"code a number", R"({"code":7,"seat":"foh"})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {"array too short", R"(["foh"])", std::nullopt, "invalid length 1, expected struct SeatChanged with 2 elements"},
      {"a string", R"("foh")", std::nullopt, "invalid type: string, expected struct SeatChanged"},
  };
  for (const auto& c : cases) {
    const auto got = decode_seat_changed(c.body);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      EXPECT_EQ(*got, *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
  }
}

// Also used as an element of `lines` in the event tests below, so a change here reaches them too.
constexpr std::string_view kLine =
    R"({"account_id":"a1","name":"阿明","nonce":7,"said_at":"2024-05-01T20:30:00+08:00","seat":"audience","seq":12,"text":"hi"})";

TEST(DecodeChatLine, FullBodyAndArrayForm) {
  // 20:30 at +08:00 is 12:30 UTC, or 1714566600 seconds. The array form below writes the UTC time
  // and has to give an equal line.
  const ChatLine want{"a1", "阿明", 7, datetime::Instant{1714566600, 0}, control::SeatKind::audience, 12, "hi"};
  const auto line = decode_chat_line(kLine);
  ASSERT_TRUE(line.has_value()) << describe(line.error());
  EXPECT_EQ(*line, want);
  const auto array = decode_chat_line(R"(["a1","阿明",7,"2024-05-01T12:30:00Z","audience",12,"hi"])");
  ASSERT_TRUE(array.has_value()) << describe(array.error());
  EXPECT_EQ(*array, want);
}

// Shared by the chat line table and the event refusals. In the first, an empty `error` means the
// body decodes and `?` means it is refused with any wording; the second uses full texts only.
struct LineCase {
  std::string_view name;
  std::string_view body;
  std::string_view error;  // empty: decodes
};

TEST(DecodeChatLine, Table) {
  // `seat` is the one member that may be absent or `null`, but a word outside the three is still
  // refused and not treated as absent. `nonce` and `seq` may be negative. The array form has no
  // such freedom: six values without the seat are refused, since the places after it would shift.
  const LineCase cases[] = {
      {"seat absent", R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":1,"text":"t"})", ""},
      {"seat null",
       R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seat":null,"seq":1,"text":"t"})", ""},
      {"negative seq and nonce",
       R"({"account_id":"a","name":"n","nonce":-1,"said_at":"2024-05-01T12:30:00Z","seq":-3,"text":"t"})", ""},
      {"no name", R"({"account_id":"a","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":1,"text":"t"})",
       "missing field `name`"},
      {"seat outside the three",
       R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seat":"gm","seq":1,"text":"t"})",
       "unknown variant, expected one of `player`, `audience`, `foh`"},
      {"nonce with a fraction",
       R"({"account_id":"a","name":"n","nonce":1.5,"said_at":"2024-05-01T12:30:00Z","seq":1,"text":"t"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"seq above 64 bits",
       R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":9223372036854775808,"text":"t"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"said_at without offset",
       R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00","seq":1,"text":"t"})", "?"},
      {"text a number", R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":1,"text":5})",
       "invalid type: integer `5`, expected a string"},
      {"a key twice in a reply body",
       R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":1,"seq":2,"text":"t"})",
       "duplicate field `seq`"},
      {"array of six", R"(["a","n",1,"2024-05-01T12:30:00Z",1,"t"])",
       "invalid length 6, expected struct ChatLine with 7 elements"},
  };
  for (const auto& c : cases) {
    const auto got = decode_chat_line(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // The wording of the date fault is left open, so `?` skips the comparison. That the body was
    // refused has been checked above.
    if (c.error != "?") {
      EXPECT_EQ(got.error().text, c.error) << c.name;
    }
  }
}

// The chat part as the events reply carries it: read from the reply's tree.
std::expected<ChatEvent, DecodeError> chat_event(std::string_view body) {
  // `read_chat_event` needs both the tree and the text it was parsed from, so the two have to
  // belong together. Parsing must succeed in each test that comes through here: these tests are
  // about the shape of the part, not about syntax.
  auto tree = json::parse(body);
  EXPECT_TRUE(tree.has_value()) << body;
  // EXPECT does not stop the function, so this return keeps an empty result from being
  // dereferenced. The default error makes the caller's own checks run on a refusal.
  if (!tree) return std::unexpected(DecodeError{});
  return read_chat_event(*tree, body);
}

TEST(ReadChatEvent, ObjectAndArrayForms) {
  // `room_id` stands before `lines` and an unknown `more` after it, so neither order nor extra
  // keys may matter.
  const auto event = chat_event(std::string(R"({"room_id":7,"lines":[)") + std::string(kLine) + R"(],"more":1})");
  ASSERT_TRUE(event.has_value()) << describe(event.error());
  EXPECT_EQ(event->room_id, 7);
  EXPECT_EQ(event->denied, std::nullopt);
  ASSERT_EQ(event->lines.size(), 1u);
  EXPECT_EQ(event->lines[0].seq, 12);
  // The array order is `denied`, `lines`, `room_id`. The list of lines may be empty, and the room
  // number may be negative.
  const auto array = chat_event(R"(["no_room",[],-4])");
  ASSERT_TRUE(array.has_value()) << describe(array.error());
  EXPECT_EQ(*array, (ChatEvent{"no_room", {}, -4}));
}

TEST(ReadChatEvent, ARepeatedKeyCountsWithItsLastValue) {
  // The earlier values would each fail on their own.
  const auto event = chat_event(
      R"({"room_id":"x","room_id":8,"denied":5,"denied":null,"lines":[{"account_id":"a","name":"n","nonce":1,)"
      R"("said_at":"2024-05-01T12:30:00Z","seq":1,"seq":"bad","seq":3,"text":"t"}]})");
  ASSERT_TRUE(event.has_value()) << describe(event.error());
  EXPECT_EQ(event->room_id, 8);
  EXPECT_EQ(event->denied, std::nullopt);
  ASSERT_EQ(event->lines.size(), 1u);
  EXPECT_EQ(event->lines[0].seq, 3);
}

TEST(ReadChatEvent, LinesThatDoNotReadCanBeLeftOut) {
  // Four lines: a good one, one without `name`, the bare number 7, and a good one in array form
  // with a `null` seat.
  constexpr std::string_view body =
      R"({"room_id":7,"lines":[{"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":1,"text":"t"},)"
      R"({"account_id":"a","nonce":2,"said_at":"2024-05-01T12:30:00Z","seq":2,"text":"t"},7,)"
      R"(["a","n",3,"2024-05-01T12:30:00Z",null,3,"t"]]})";
  auto tree = json::parse(body);
  ASSERT_TRUE(tree.has_value());
  // Passing this list changes how a bad line is treated: its error is collected here and the other
  // lines are kept. Without it, a single bad line refuses the whole event, as the refusals below
  // show.
  std::vector<DecodeError> skipped;
  const auto event = read_chat_event(*tree, body, &skipped);
  ASSERT_TRUE(event.has_value()) << describe(event.error());
  // The kept lines close up and stay in body order, so the fourth one is at index 1. The sizes are
  // asserted before the lists are indexed.
  ASSERT_EQ(event->lines.size(), 2u);
  EXPECT_EQ(event->lines[0].seq, 1);
  EXPECT_EQ(event->lines[1].seq, 3);
  // The errors follow body order as well: first the missing `name`, then the number.
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].text, "missing field `name`");
  EXPECT_EQ(skipped[1].text, "invalid type: integer `7`, expected struct ChatLine");
  // The part itself must still read.
  const std::string_view bad = R"({"lines":[]})";
  auto bad_tree = json::parse(bad);
  ASSERT_TRUE(bad_tree.has_value());
  EXPECT_FALSE(read_chat_event(*bad_tree, bad, &skipped).has_value());
}

TEST(ReadChatEvent, Refusals) {
  // The texts match those of the raw decoders, such as the floating point fault for `7.0`, so both
  // ways in report a fault alike. `lines` and `room_id` are required, while a missing `denied`
  // raises no fault. In the array form it still needs its place, and two values are refused.
  const LineCase cases[] = {
      {"no lines", R"({"room_id":7})", "missing field `lines`"},
      {"no room", R"({"lines":[]})", "missing field `room_id`"},
      {"lines an object", R"({"lines":{},"room_id":7})", "invalid type: map, expected a sequence"},
      {"a line without name",
       R"({"lines":[{"account_id":"a","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":1,"text":"t"}],"room_id":7})",
       "missing field `name`"},
      {"room id with a fraction", R"({"lines":[],"room_id":7.0})", "invalid type: floating point `7.0`, expected i64"},
      {"array of two", R"([null,[]])", "invalid length 2, expected struct ChatEvent with 3 elements"},
      {"denied a number", R"({"denied":1,"lines":[],"room_id":7})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto got = chat_event(c.body);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text, c.error) << c.name;
  }
}

TEST(FirstHeader, CaseInsensitiveFirstValue) {
  // Holds the same name twice in different case. The entry that comes first has to win, even
  // though the second one has the more usual spelling.
  const Headers headers = {{"Content-Type", "a"}, {"retry-after", "1"}, {"Retry-After", "2"}};
  EXPECT_EQ(first_header(headers, "retry-after"), "1");
  EXPECT_EQ(first_header(headers, "CONTENT-TYPE"), "a");
  EXPECT_EQ(first_header(headers, "date"), std::nullopt);
  // The whole name has to match: `content-typ` is only the beginning of a name in the list and
  // finds nothing.
  EXPECT_EQ(first_header(headers, "content-typ"), std::nullopt);
}

}  // namespace
}  // namespace vt::api_gen
