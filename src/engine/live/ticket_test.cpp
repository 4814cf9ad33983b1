/*
 * Checks the ticket functions as pure text and cache operations, with no network. The cache tests
 * pass in made-up instants, so ages such as 29 s and 30 s are exact and nothing sleeps. Tickets
 * come from ticket_for(), whose argument decides which object they permit. The form tests compare
 * whole bodies or refusals, since a single stray byte changes how a multipart form is split.
 */
#include "engine/live/ticket.h"

#include <gtest/gtest.h>


namespace vt::ticket {
namespace {

using namespace std::chrono_literals;

TEST(SegmentKeys, Names) {
  struct Case {
    const char* name;
    std::optional<SegmentKey> key;
  };
  // The first dash splits the name, directories are ignored, and 4294967295 is the largest number
  // that fits in 32 bits; one more is refused on either side of the dash. A plus is accepted
  // before the epoch but not before the sequence number.
  const std::vector<Case> cases = {
      {"s/7-init.mp4", SegmentKey{7, std::nullopt}},
      {"7-init.mp4", SegmentKey{7, std::nullopt}},
      {"+7-init.mp4", SegmentKey{7, std::nullopt}},
      {"7-12.m4s", SegmentKey{7, 12}},
      {"a/b/s/0-0.m4s", SegmentKey{0, 0}},
      {"4294967295-4294967295.m4s", SegmentKey{4294967295u, 4294967295u}},
      {"7-+12.m4s", std::nullopt},
      {"7-.m4s", std::nullopt},
      {"7-12.mp4", std::nullopt},
      {"-12.m4s", std::nullopt},
      {"7_12.m4s", std::nullopt},
      {"4294967296-1.m4s", std::nullopt},
      {"7-4294967296.m4s", std::nullopt},
      {"+-1.m4s", std::nullopt},
      {"7-1a.m4s", std::nullopt},
      {"7-init.mp4x", std::nullopt},
      {"s/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_segment_key(c.name), c.key) << c.name;
}

// The directory in the name plays no part, but the ticket's key must match to the byte: a bare
// "live/X/s/" is not enough, and "7-012" differs from "7-12" although both mean number 12.
TEST(SegmentKeys, ObjectKeyMustEqualThePrefix) {
  EXPECT_EQ(object_key("live/X/s/7-12.m4s", "X", "s/7-12.m4s"), "live/X/s/7-12.m4s");
  EXPECT_EQ(object_key("live/X/s/7-12.m4s", "X", "7-12.m4s"), "live/X/s/7-12.m4s");
  EXPECT_EQ(object_key("live/X/s/", "X", "s/7-12.m4s"), std::nullopt);
  EXPECT_EQ(object_key("live/X/s/7-012.m4s", "X", "s/7-12.m4s"), std::nullopt);
  EXPECT_EQ(object_key("live/Y/s/7-12.m4s", "X", "s/7-12.m4s"), std::nullopt);
}

// The smallest ticket the tests need: `key` is the full object key it permits, and the one field
// gives the form something to carry.
api_gen::LiveUpload ticket_for(std::string key) {
  api_gen::LiveUpload t;
  t.key_prefix = std::move(key);
  t.url = "https://storage.example/upload";
  t.fields = {{"policy", "p"}};
  return t;
}

// Stored at 100 s, the ticket is good at 129 s and stale at 130 s. A neighbouring number or
// another stream finds nothing, even while the ticket is fresh.
TEST(TicketCache, LookupWithinThirtySeconds) {
  TicketCache cache;
  const Instant t0{};
  ASSERT_TRUE(store_ticket(cache, "X", {7, 12}, ticket_for("live/X/s/7-12.m4s"), t0 + 100s));
  EXPECT_TRUE(lookup_ticket(cache, "X", {7, 12}, t0 + 129s));
  EXPECT_FALSE(lookup_ticket(cache, "X", {7, 12}, t0 + 130s));
  EXPECT_TRUE(lookup_ticket(cache, "X", {7, 12}, t0 + 50s));  // stamped later than now: fresh
  EXPECT_FALSE(lookup_ticket(cache, "X", {7, 13}, t0 + 100s));
  EXPECT_FALSE(lookup_ticket(cache, "Y", {7, 12}, t0 + 100s));
  EXPECT_EQ(cache.size(), 1u);  // a stale entry stays until the next store
}

// Follows one cache through a change of epoch, a store out of order and ageing; each step builds
// on the entries the previous ones left.
TEST(TicketCache, StorePrunesOtherEpochsAndLowerNumbers) {
  TicketCache cache;
  const Instant t0{};
  ASSERT_TRUE(store_ticket(cache, "X", {7, std::nullopt}, ticket_for("live/X/s/7-init.mp4"), t0));
  ASSERT_TRUE(store_ticket(cache, "X", {7, 3}, ticket_for("live/X/s/7-3.m4s"), t0));
  ASSERT_TRUE(store_ticket(cache, "X", {8, std::nullopt}, ticket_for("live/X/s/8-init.mp4"), t0));
  EXPECT_EQ(cache.size(), 1u);  // epoch 7 is gone
  ASSERT_TRUE(store_ticket(cache, "X", {8, 19}, ticket_for("live/X/s/8-19.m4s"), t0));
  ASSERT_TRUE(store_ticket(cache, "X", {8, 21}, ticket_for("live/X/s/8-21.m4s"), t0));
  // Arrives after 21 but with a lower number: 19 is below 20 and goes, 21 is above it and stays.
  // The stamp, one second later than the others, decides the next step.
  ASSERT_TRUE(store_ticket(cache, "X", {8, 20}, ticket_for("live/X/s/8-20.m4s"), t0 + 1s));
  EXPECT_FALSE(cache.contains({8, 19}));
  EXPECT_TRUE(cache.contains({8, 21}));
  EXPECT_TRUE(cache.contains({8, std::nullopt}));
  EXPECT_TRUE(cache.contains({8, 20}));
  // 30 s old: pruned by the next store (an init key keeps every sequence number).
  ASSERT_TRUE(store_ticket(cache, "X", {8, std::nullopt}, ticket_for("live/X/s/8-init.mp4"), t0 + 30s));
  // What is left is the new init entry and number 20; 21 was exactly 30 s old and went by age, not
  // by number.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains({8, 20}));  // 29 s old
  EXPECT_FALSE(cache.contains({8, 21}));
  // A ticket for another object is not stored and changes nothing.
  EXPECT_FALSE(store_ticket(cache, "X", {8, 23}, ticket_for("live/X/s/9-23.m4s"), t0 + 30s));
  EXPECT_EQ(cache.size(), 2u);
}

// The fields are given out of order and come out by byte value: "X-Upper", "policy",
// "x-goog-signature", as capitals sort before small letters. The segment holds a zero byte and a
// line break, which must arrive unchanged; the expected string therefore gives its length, 7.
TEST(UploadForm, BodyIsExact) {
  api_gen::LiveUpload t = ticket_for("live/X/s/7-12.m4s");
  t.fields = {{"x-goog-signature", "abc"}, {"policy", "eyJ9"}, {"X-Upper", "1"}};
  const std::vector<std::uint8_t> bytes = {'m', 'o', 'o', 'f', 0, '\r', '\n'};
  const auto body = form_body(t, "vantrelo-0123456789abcdef01234567", "live/X/s/7-12.m4s", "s/7-12.m4s", bytes);
  ASSERT_TRUE(body) << body.error();
  const std::string b = "--vantrelo-0123456789abcdef01234567\r\n";
  EXPECT_EQ(*body, b + "Content-Disposition: form-data; name=\"X-Upper\"\r\n\r\n1\r\n" +
                       b + "Content-Disposition: form-data; name=\"policy\"\r\n\r\neyJ9\r\n" +
                       b + "Content-Disposition: form-data; name=\"x-goog-signature\"\r\n\r\nabc\r\n" +
                       b + "Content-Disposition: form-data; name=\"key\"\r\n\r\nlive/X/s/7-12.m4s\r\n" +
                       b + "Content-Disposition: form-data; name=\"file\"; filename=\"s/7-12.m4s\"\r\nContent-Type: audio/mp4\r\n\r\n" +
                       std::string("moof\0\r\n", 7) + "\r\n--vantrelo-0123456789abcdef01234567--\r\n");
}

// Covers a quote, CR LF and a lone LF in a name, and CR LF and a lone CR in a value.
TEST(UploadForm, FieldsThatWouldAddPartsAreRefused) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"a\"b", "v"}, {"a\r\nb", "v"}, {"a\nb", "v"}, {"ok", "v\r\n--x"}, {"ok", "v\rw"}}) {
    api_gen::LiveUpload t = ticket_for("live/X/s/7-12.m4s");
    t.fields = {{name, value}};
    const auto body = form_body(t, "vantrelo-x", "live/X/s/7-12.m4s", "s/7-12.m4s", {});
    ASSERT_FALSE(body) << name;
    EXPECT_TRUE(body.error().starts_with("上傳憑證的欄位不對:")) << body.error();
    // The message quotes the field's name, so a line break in that name must not reach it
    // unescaped.
    EXPECT_EQ(body.error().find('\n'), std::string::npos);
  }
  api_gen::LiveUpload t = ticket_for("live/X/s/7-12.m4s");
  // The same quote that is refused in a name is accepted in a value, which stands in the body of
  // its part and not in a header.
  t.fields = {{"ok", "quote \" in a value is plain text"}};
  EXPECT_TRUE(form_body(t, "vantrelo-x", "k", "s/7-12.m4s", {}));
}

TEST(UploadForm, BoundariesAreFreshAndWellFormed) {
  const auto a = boundary(), b = boundary();
  ASSERT_TRUE(a && b);
  // 9 characters of "vantrelo-" and two digits for each of the 12 random bytes.
  ASSERT_EQ(a->size(), 9u + 24);
  EXPECT_TRUE(a->starts_with("vantrelo-")) << *a;
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 9), std::string::npos) << *a;
  // With 96 random bits, two equal boundaries are not to be expected by chance.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vt::ticket
