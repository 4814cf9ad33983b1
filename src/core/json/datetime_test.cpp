/*
 * Checks the two date parsers and the millisecond conversion against fixed instants. Both table
 * tests loop over named cases in which an empty expected value means that the text must be
 * refused. Many rows spell the one instant 1767294245, which is 2026-01-01T19:04:05Z, in different
 * zones and forms, so an offset with the wrong sign shows up as a mismatch. The other tests look
 * at the wording of an error and at instants on both sides of the epoch.
 */
#include "core/json/datetime.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vt::datetime {
namespace {

struct Rfc3339Case {
  std::string_view name;
  std::string_view text;
  std::optional<Instant> want;  // none: refused
};

TEST(Rfc3339, Table) {
  // The "largest offset" row spells out its sum: 1767311999 is 23:59:59 read as UTC, and 23 h 59
  // min, or 86340 seconds, come off it.
  const Rfc3339Case cases[] = {
      {"utc", "2026-01-01T19:04:05Z", Instant{1767294245, 0}},
      {"plus offset is the same instant", "2026-01-02T03:04:05+08:00", Instant{1767294245, 0}},
      {"minus offset", "2026-01-01T14:04:05-05:00", Instant{1767294245, 0}},
      {"lower-case t and z", "2026-01-01t19:04:05z", Instant{1767294245, 0}},
      {"fraction kept", "2026-01-01T19:04:05.25Z", Instant{1767294245, 250000000}},
      {"digits beyond nanoseconds dropped", "2026-01-01T19:04:05.1234567891Z", Instant{1767294245, 123456789}},
      {"epoch", "1970-01-01T00:00:00Z", Instant{0, 0}},
      {"before the epoch", "1969-12-31T23:59:59Z", Instant{-1, 0}},
      {"leap day", "2024-02-29T00:00:00Z", Instant{1709164800, 0}},
      {"leap second is the next minute", "2016-12-31T23:59:60Z", Instant{1483228800, 0}},
      {"largest offset", "2026-01-01T23:59:59+23:59", Instant{1767311999 - 86340, 0}},
      {"no offset", "2026-01-01T19:04:05", std::nullopt},
      {"offset of a day", "2026-01-01T19:04:05+24:00", std::nullopt},
      {"offset minutes 60", "2026-01-01T19:04:05+01:60", std::nullopt},
      {"offset without colon", "2026-01-01T19:04:05+0800", std::nullopt},
      {"no such day", "2025-02-29T00:00:00Z", std::nullopt},
      {"month 13", "2025-13-01T00:00:00Z", std::nullopt},
      {"hour 24", "2025-01-01T24:00:00Z", std::nullopt},
      {"second 61", "2025-01-01T00:00:61Z", std::nullopt},
      {"empty fraction", "2025-01-01T00:00:00.Z", std::nullopt},
      {"trailing text", "2025-01-01T00:00:00Z ", std::nullopt},
      {"date only", "2025-01-01", std::nullopt},
      {"short year", "225-01-01T00:00:00Z", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    if (c.want) {
      // ASSERT ends the test here, because the next line dereferences `got`. The message is built
      // only when the check fails, which is also when error() may be read.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      // Instant's defaulted comparison covers seconds and nanoseconds together.
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(Rfc3339, ErrorNeverQuotesTheText) {
  // Refused at the first character, where the year wants a digit.
  const auto got = parse_rfc3339("secret-token-1234");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find("secret"), std::string::npos);
}

// Holds seconds alone, since this form has no fraction; the loop expects `nanos` to be 0 for each
// accepted row.
struct Rfc2822Case {
  std::string_view name;
  std::string_view text;
  std::optional<std::int64_t> want_seconds;  // none: not usable
};

TEST(Rfc2822, Table) {
  // "no seconds" expects five less than its neighbours because a missing :ss counts as 0. "wrong
  // day name" is well formed throughout and is refused only because that date was a Thursday.
  const Rfc2822Case cases[] = {
      {"http date", "Thu, 01 Jan 2026 19:04:05 GMT", 1767294245},
      {"epoch", "Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"no day name", "01 Jan 2026 19:04:05 GMT", 1767294245},
      {"numeric zone", "Fri, 02 Jan 2026 03:04:05 +0800", 1767294245},
      {"negative zone", "Thu, 01 Jan 2026 14:04:05 -0500", 1767294245},
      {"named zone", "Thu, 01 Jan 2026 14:04:05 EST", 1767294245},
      {"UT", "Thu, 01 Jan 2026 19:04:05 UT", 1767294245},
      {"one-digit day", "Thu, 1 Jan 2026 19:04:05 GMT", 1767294245},
      {"no seconds", "Thu, 01 Jan 2026 19:04 GMT", 1767294240},
      {"names in any case", "thu, 01 JAN 2026 19:04:05 gmt", 1767294245},
      {"two-digit year", "Thu, 01 Jan 26 19:04:05 GMT", 1767294245},
      {"surrounding spaces", "  Thu, 01 Jan 2026 19:04:05 GMT  ", 1767294245},
      {"largest zone", "Thu, 01 Jan 2026 19:04:05 +2359", 1767294245 - 86340},
      {"zone of 24 hours", "Thu, 01 Jan 2026 19:04:05 +2400", std::nullopt},
      {"zone of -24 hours", "Thu, 01 Jan 2026 19:04:05 -2400", std::nullopt},
      {"zone minutes 60", "Thu, 01 Jan 2026 19:04:05 +0060", std::nullopt},
      {"wrong day name", "Fri, 01 Jan 2026 19:04:05 GMT", std::nullopt},
      {"unknown day name", "Xyz, 01 Jan 2026 19:04:05 GMT", std::nullopt},
      {"unknown month", "Thu, 01 Foo 2026 19:04:05 GMT", std::nullopt},
      {"no zone", "Thu, 01 Jan 2026 19:04:05", std::nullopt},
      {"iso form", "2026-01-01T19:04:05Z", std::nullopt},
      {"not a date", "soon", std::nullopt},
      {"no such day", "31 Feb 2026 00:00:00 GMT", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc2822(c.text);
    if (c.want_seconds) {
      // Has to stop the test on failure, as `got->` below needs a value.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->seconds, *c.want_seconds) << c.name;
      EXPECT_EQ(got->nanos, 0u) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

TEST(UnixMs, EpochAndBefore) {
  EXPECT_EQ(unix_ms(Instant{0, 0}), 0u);
  // One nanosecond short of 251 ms, so rounding instead of cutting would fail here.
  EXPECT_EQ(unix_ms(Instant{1767294245, 250999999}), 1767294245250u);
  // One second before the epoch is refused, while second 0 above is still accepted.
  EXPECT_EQ(unix_ms(Instant{-1, 0}), std::nullopt);
}

}  // namespace
}  // namespace vt::datetime
