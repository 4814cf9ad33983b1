/*
 * Pins down how errors are built, how Retry-After is read and clamped, and how location headers
 * are cleaned and stored. Most tests are tables: a row holds a name, an input and the wanted
 * result, and the name is printed when the row fails. The checks inside the loops are EXPECT, so
 * one bad row does not hide the ones after it. No network or server is involved; headers and
 * bodies are literals.
 */
#include "engine/api/api_error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vt::api {
namespace {

using api_gen::Headers;

// Compares the optionals as optionals: an absent retry time differs from 0, and an absent status
// from any number.
bool same(const ApiError& a, const ApiError& b) {
  return a.status == b.status && a.code == b.code && a.message == b.message && a.retry_after == b.retry_after &&
         a.room_id == b.room_id;
}

// Adds the retry time and the room to the text form, with "-" for absent, so a row that fails only
// on one of these shows the difference.
std::string shown(const ApiError& e) {
  return text_form(e) + " retry=" + (e.retry_after ? std::to_string(*e.retry_after) : "-") +
         " room=" + (e.room_id ? std::to_string(*e.room_id) : "-");
}

TEST(ApiErrorMaking, LocalErrors) {
  // The errors are made while the table is initialised; the loop below only compares them. The
  // aborted row has an empty description and so expects the bare message, without brackets.
  const struct {
    std::string_view name;
    ApiError got;
    ApiError want;
  } cases[] = {
      {"outdated", app_outdated_error(), {426, "app_outdated", "這個 App 太舊了,要更新才能繼續用", {}, {}}},
      {"banned", banned_error(), {403, "banned", "這個帳號已被停權", {}, {}}},
      {"signed out", signed_out_error(), {std::nullopt, "signed_out", "已經登出了", {}, {}}},
      {"unreachable", unreachable_error("引擎正在結束"), {std::nullopt, "unreachable", "引擎正在結束", {}, {}}},
      {"unreachable copy", unreachable_error_str("x"), {std::nullopt, "unreachable", "x", {}, {}}},
      {"connect", transport_error({TransportKind::connect, "Couldn't connect to server"}),
       {std::nullopt, "unreachable", "連不上 API Server(Couldn't connect to server)", {}, {}}},
      {"timeout", transport_error({TransportKind::timeout, "Timeout was reached"}),
       {std::nullopt, "unreachable", "API Server 太久沒回應(Timeout was reached)", {}, {}}},
      {"aborted without description", transport_error({TransportKind::aborted, ""}),
       {std::nullopt, "unreachable", "API 呼叫中止了", {}, {}}},
      {"other", transport_error({TransportKind::other, "SSL peer certificate"}),
       {std::nullopt, "unreachable", "API 連線出錯(SSL peer certificate)", {}, {}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(same(c.got, c.want)) << c.name << ": " << shown(c.got);
}

// failure is the variant itself, so the struct named in a row decides which lambda of
// error_from_client_error runs.
struct ClientCase {
  std::string_view name;
  ClientError failure;
  ApiError want;
};

TEST(ErrorFromClientError, Table) {
  // Spelled with capitals while the code looks up "retry-after", so the rows wanting 7 also need a
  // lookup that ignores case.
  const Headers retry7 = {{"Retry-After", "7"}};
  // The rate_limited row has "9" in its body and 7 in its header, and wants 7. An undocumented 200
  // is still an error here, since its body has no error code. A body that repeats the "error" key
  // does not count as an ErrorBody, so neither "a" nor "b" becomes the code.
  const ClientCase cases[] = {
      {"request not built", RequestNotBuilt{"bad url"}, {std::nullopt, "unreachable", "bad url", {}, {}}},
      {"transport", TransportFailure{TransportKind::connect, "refused"},
       {std::nullopt, "unreachable", "連不上 API Server(refused)", {}, {}}},
      {"documented body unreadable", BodyUnreadable{{TransportKind::other, "reset"}},
       {std::nullopt, "unreachable", "API 連線出錯(reset)", {}, {}}},
      {"error reply", ErrorReply{429, retry7, {"c", "rate_limited", "慢一點", "9", 12}},
       {429, "rate_limited", "慢一點", 7, 12}},
      {"error reply without retry", ErrorReply{404, {}, {std::nullopt, "no_room", "", std::nullopt, std::nullopt}},
       {404, "no_room", "API Server 回了 404", {}, {}}},
      {"server banned passes", ErrorReply{403, {}, {std::nullopt, "banned", "停權", std::nullopt, std::nullopt}},
       {403, "banned", "停權", {}, {}}},
      {"undecodable", Undecodable{{api_gen::Fault::missing_field, "missing field `skin`", 1, 30}},
       {std::nullopt, "unreachable", "API Server 的回應看不懂:missing field `skin` at line 1 column 30", {}, {}}},
      {"undocumented with body", UndocumentedStatus{503, retry7, R"({"error":"maintenance","message":"維修中"})"},
       {503, "maintenance", "維修中", 7, {}}},
      {"undocumented plain text", UndocumentedStatus{503, retry7, "Service Unavailable"},
       {503, "unreachable", "API Server 回了 503", 7, {}}},
      {"undocumented 404 without body", UndocumentedStatus{404, {}, ""},
       {404, "unreachable", "API Server 回了 404", {}, {}}},
      {"undocumented 410 html", UndocumentedStatus{410, {}, "<h1>Gone</h1>"},
       {410, "unreachable", "API Server 回了 410", {}, {}}},
      {"undocumented success status", UndocumentedStatus{200, {}, R"({"ok":true})"},
       {200, "unreachable", "API Server 回了 200", {}, {}}},
      {"undocumented with room", UndocumentedStatus{409, {}, R"({"error":"room_open","room_id":77})"},
       {409, "room_open", "API Server 回了 409", {}, 77}},
      {"undocumented repeated key", UndocumentedStatus{409, {}, R"({"error":"a","error":"b"})"},
       {409, "unreachable", "API Server 回了 409", {}, {}}},
  };
  for (const auto& c : cases) {
    const ApiError got = error_from_client_error(c.failure);
    EXPECT_TRUE(same(got, c.want)) << c.name << ": " << shown(got);
  }
}

// Guards the message of an undecodable reply against quoting values from the body, which may hold
// credentials.
TEST(ErrorFromClientError, UndecodableNeverCarriesTheBody) {
  // The ticket is a well-formed string placed ahead of the faulty field; the decoding fails on
  // connection_key, which is a number where a string is expected.
  const std::string body = R"({"ticket":"c2VjcmV0","connection_key":7})";
  const auto decoded = api_gen::decode_ticket(body);
  // Must stop the test on success, because error() may not be called on an expected that holds a
  // value.
  ASSERT_FALSE(decoded);
  const ApiError got = error_from_client_error(Undecodable{decoded.error()});
  EXPECT_EQ(got.status, std::nullopt);
  // Only the beginning is compared, which leaves the position text after it free.
  EXPECT_TRUE(got.message.starts_with("API Server 的回應看不懂:invalid type: integer `7`, expected a string"))
      << got.message;
  // Looks for the first four characters of the ticket, so a shortened quotation from its start
  // would be found as well.
  EXPECT_EQ(got.message.find("c2Vj"), std::string::npos);
}

struct RetryCase {
  std::string_view name;
  Headers headers;
  std::optional<std::uint64_t> want;
};

TEST(RetryAfter, Forms) {
  // The two u64 rows sit on either side of the limit: the largest value parses and the next one
  // gives none. "7\xC2\xA0" ends in a UTF-8 no-break space, which is refused as non-ASCII and not
  // trimmed. An unreadable first header is final: "x" followed by "5" gives none.
  const RetryCase cases[] = {
      {"seconds", {{"Retry-After", "120"}}, 120},
      {"spaces around", {{"retry-after", " 7 "}}, 7},
      {"tabs around", {{"retry-after", "\t7\t"}}, 7},
      {"plus sign", {{"retry-after", "+7"}}, 7},
      {"zero", {{"retry-after", "0"}}, 0},
      {"u64 max", {{"retry-after", "18446744073709551615"}}, 18446744073709551615ull},
      {"above u64", {{"retry-after", "18446744073709551616"}}, std::nullopt},
      {"negative", {{"retry-after", "-7"}}, std::nullopt},
      {"fraction", {{"retry-after", "1.5"}}, std::nullopt},
      {"empty", {{"retry-after", ""}}, std::nullopt},
      {"only plus", {{"retry-after", "+"}}, std::nullopt},
      {"two signs", {{"retry-after", "++7"}}, std::nullopt},
      {"inner space", {{"retry-after", "1 2"}}, std::nullopt},
      {"http date", {{"retry-after", "Fri, 31 Dec 1999 23:59:59 GMT"}}, std::nullopt},
      {"control byte", {{"retry-after", "7\x01"}}, std::nullopt},
      {"non-ascii byte", {{"retry-after", "7\xC2\xA0"}}, std::nullopt},
      {"absent", {{"content-type", "text/plain"}}, std::nullopt},
      {"first header counts", {{"Retry-After", "x"}, {"Retry-After", "5"}}, std::nullopt},
      {"first header counts, valid", {{"Retry-After", "5"}, {"Retry-After", "x"}}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.headers), c.want) << c.name;
}

TEST(RetryAfter, WaitIsClampedWhereUsed) {
  // Only the retry time varies; retry_wait_seconds does not look at the status or code.
  const auto wait = [](std::optional<std::uint64_t> retry) {
    ApiError e{429, "rate_limited", "", retry, {}};
    return retry_wait_seconds(e);
  };
  EXPECT_EQ(wait(std::nullopt), 1u);
  EXPECT_EQ(wait(0), 1u);
  EXPECT_EQ(wait(1), 1u);
  EXPECT_EQ(wait(30), 30u);
  // This line and the next test both sides of the upper limit: 3600 passes unchanged and 3601
  // comes down to 3600.
  EXPECT_EQ(wait(kMaxRetryWaitSeconds), kMaxRetryWaitSeconds);
  EXPECT_EQ(wait(kMaxRetryWaitSeconds + 1), kMaxRetryWaitSeconds);
  EXPECT_EQ(wait(18446744073709551615ull), kMaxRetryWaitSeconds);
}

// in owns its text because repeat builds some inputs at run time; the loop makes a view of it for
// the call.
struct CleanCase {
  std::string_view name;
  std::optional<std::string> in;
  std::optional<std::string> want;
};

// n counts copies, not bytes: 25 copies of a three-byte character are 75 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanGeoValue, Table) {
  // Rows around the limit: 58 letters and a quote cost exactly 60, so the quote stays and the b is
  // cut; with 59 letters the quote would make 61 and goes. In the row with 59 letters and " b" the
  // space still fits, the b does not, and the final trim then removes the space. Some literals are
  // split, as in "\x01" "B", because a hex escape would otherwise take the following B as another
  // digit.
  const CleanCase cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"plain", "Taipei", "Taipei"},
      {"chinese", "臺北市", "臺北市"},
      {"trimmed", "  Taipei \t", "Taipei"},
      {"unicode space trimmed", "\xE3\x80\x80新北市\xE3\x80\x80", "新北市"},
      {"25 CJK keeps 20", repeat("測", 25), repeat("測", 20)},
      {"only spaces and controls", " \x01\x02 \x7F ", std::nullopt},
      {"empty", "", std::nullopt},
      {"controls dropped and free", "A\x01" "B\xC2\x85" "C", "ABC"},
      {"quote costs 2", repeat("a", 58) + "\"b", repeat("a", 58) + "\""},
      {"quote at the edge cut", repeat("a", 59) + "\"", repeat("a", 59)},
      {"backslash costs 2", repeat("a", 59) + "\\", repeat("a", 59)},
      {"60 ascii kept", repeat("a", 60), repeat("a", 60)},
      {"61 ascii cut", repeat("a", 61), repeat("a", 60)},
      {"cut does not split a character", repeat("a", 58) + "測", repeat("a", 58)},
      {"trailing space after cut trimmed", repeat("a", 59) + " b", repeat("a", 59)},
      {"space before a dropped control stays inside", "a \x01" "b", "a b"},
  };
  for (const auto& c : cases) {
    // Both branches need the same type, hence the spelled-out optional. The view points into the
    // row, which outlives the call.
    const std::optional<std::string_view> in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
    EXPECT_EQ(clean_geo_value(in), c.want) << c.name;
  }
}

struct GeoCase {
  std::string_view name;
  Headers headers;
  std::optional<control::Geo> want;
};

TEST(GeoHeaders, Table) {
  // Sets three fields and leaves the rest of Geo at their defaults, so a row also fails if the
  // parser fills in anything more.
  const auto geo = [](std::optional<std::string> country, std::optional<std::string> region,
                      std::optional<std::string> city) {
    control::Geo g;
    g.country = std::move(country);
    g.region = std::move(region);
    g.city = std::move(city);
    return g;
  };
  // A blank value counts as absent: " " is trimmed away and "\x01" dropped, so that row has no
  // record at all. Invalid UTF-8 is replaced by sequence: the first two bytes of a three-byte
  // character give one U+FFFD, while the three bytes of an encoded surrogate give three.
  const GeoCase cases[] = {
      {"all three", {{"x-vantrelo-geo-country", "TW"}, {"X-Vantrelo-Geo-Region", "臺灣"}, {"x-vantrelo-geo-city", "臺北市"}},
       geo("TW", "臺灣", "臺北市")},
      {"only city", {{"x-vantrelo-geo-city", "高雄市"}}, geo(std::nullopt, std::nullopt, "高雄市")},
      {"none", {{"content-type", "application/json"}}, std::nullopt},
      {"all blank", {{"x-vantrelo-geo-country", " "}, {"x-vantrelo-geo-city", "\x01"}}, std::nullopt},
      {"first value", {{"x-vantrelo-geo-country", "JP"}, {"x-vantrelo-geo-country", "TW"}}, geo("JP", std::nullopt, std::nullopt)},
      {"invalid utf-8 replaced", {{"x-vantrelo-geo-city", "Tai\xFFpei"}}, geo(std::nullopt, std::nullopt, "Tai\xEF\xBF\xBDpei")},
      {"cut sequence one replacement", {{"x-vantrelo-geo-city", "a\xE6\xB8" "b"}},
       geo(std::nullopt, std::nullopt, "a\xEF\xBF\xBD" "b")},
      {"encoded surrogate replaced bytewise", {{"x-vantrelo-geo-city", "\xED\xA0\x80"}},
       geo(std::nullopt, std::nullopt, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) EXPECT_EQ(geo_from_headers(c.headers), c.want) << c.name;
}

// The steps share one slot and depend on their order, since each starts from the record the
// previous one left.
TEST(GeoHeaders, NoteReplacesOrKeepsTheSlot) {
  GeoSlot slot;
  note_geo_headers(slot, {{"content-type", "text/plain"}});
  EXPECT_EQ(slot.geo, std::nullopt);
  note_geo_headers(slot, {{"x-vantrelo-geo-country", "TW"}, {"x-vantrelo-geo-region", "臺灣"}});
  // Stops here if there is no record, because the lines below dereference it.
  ASSERT_TRUE(slot.geo);
  EXPECT_EQ(slot.geo->country, "TW");
  slot.geo->asn = 3462;  // filled elsewhere; a new reply's record replaces it whole
  // No headers means no location, so the record, with the asn set above, has to stay.
  note_geo_headers(slot, {});
  EXPECT_EQ(slot.geo->country, "TW");
  // Carries a city only. Country and region must become absent rather than keep "TW" and "臺灣":
  // values of two replies are never mixed.
  note_geo_headers(slot, {{"x-vantrelo-geo-city", "臺中市"}});
  ASSERT_TRUE(slot.geo);
  EXPECT_EQ(slot.geo->country, std::nullopt);
  EXPECT_EQ(slot.geo->region, std::nullopt);
  EXPECT_EQ(slot.geo->city, "臺中市");
  EXPECT_EQ(slot.geo->asn, std::nullopt);
  EXPECT_EQ(slot.geo->isp, std::nullopt);
}

}  // namespace
}  // namespace vt::api
