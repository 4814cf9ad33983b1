/*
 * Tests the two URL encoders with tables, then the header rules on hand-built requests whose
 * complete header list is compared, so order, spelling and leftovers count too.
 */
#include "engine/api/core_api.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::core_api {
namespace {

TEST(EncodePathSegment, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The rows with control bytes give an explicit length, because a string built from the bare
  // literal would stop at the zero byte.
  const Case cases[] = {
      {"ABC234", "ABC234"},                  // a room code goes out unchanged
      {"-5", "-5"},                          // a negative room id
      {"a b/c", "a%20b%2Fc"},
      {"\"#%<>?`{}", "%22%23%25%3C%3E%3F%60%7B%7D"},
      {std::string("\x01\x1F\x7F", 3), "%01%1F%7F"},
      {"caf\xC3\xA9", "caf%C3%A9"},           // every byte of a non-ASCII character
      {"~!$&'()*+,;=:@[]|^\\", "~!$&'()*+,;=:@[]|^\\"},  // the rest of printable ASCII stays
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

TEST(FormEncode, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A literal plus must become "%2B", since a bare one reads back as a space. The tilde is encoded
  // here, although a path segment keeps it.
  const Case cases[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"a&b=c", "a%26b%3Dc"},
      {"+%/~", "%2B%25%2F%7E"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("\0\n", 2), "%00%0A"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

TEST(ZeroLengthForEmptyBody, OnlyBodilessPostPutPatch) {
  struct Case {
    std::string method;
    std::string body;
    bool zero;
  };
  const Case cases[] = {
      {"POST", "", true},  {"PUT", "", true},     {"PATCH", "", true},
      {"GET", "", false},  {"DELETE", "", false}, {"HEAD", "", false},
      {"POST", "{}", false}, {"PUT", "{\"a\":1}", false},
  };
  for (const Case& c : cases) {
    // The stale length of 12 shows both outcomes: replaced by 0 under the rule, untouched
    // otherwise.
    net::Request r{c.method, "https://x/v1/y", {{"Content-Length", "12"}, {"accept", "application/json"}}, c.body};
    zero_length_for_empty_body(r);
    // Replacing keeps the header's place and its original spelling.
    const net::Headers expected =
        c.zero ? net::Headers{{"Content-Length", "0"}, {"accept", "application/json"}}
               : net::Headers{{"Content-Length", "12"}, {"accept", "application/json"}};
    EXPECT_EQ(r.headers, expected) << c.method << " " << c.body;
  }
}

TEST(AddAuthHeader, ReplacesAHeaderOfThatNameAndAppliesTheEmptyBodyRule) {
  // The hook uses only the stored header, so the second field can be null.
  api::ApiClient client{"https://x", nullptr, api::Header{"authorization", "Bearer new"}};
  // Two old values in different case: the first is overwritten in place and the second has to
  // disappear, or two credentials would go out.
  net::Request r{"POST", "https://x/v1/rooms/1/leave", {{"Authorization", "Bearer old"}, {"AUTHORIZATION", "Bearer older"}}, ""};
  add_auth_header(client, r, "leave_room");
  EXPECT_EQ(r.headers, (net::Headers{{"Authorization", "Bearer new"}, {"content-length", "0"}}));

  // Without a stored header the request goes out unchanged apart from the empty-body rule.
  client.auth.reset();
  // A GET falls outside the empty-body rule, so nothing is added at all.
  net::Request get{"GET", "https://x/v1/me", {{"accept", "application/json"}}, ""};
  add_auth_header(client, get, "get_me");
  EXPECT_EQ(get.headers, (net::Headers{{"accept", "application/json"}}));
}

}  // namespace
}  // namespace vt::core_api
