#pragma once
// Date-time texts of the REST API: RFC 3339 in reply bodies, the RFC 2822 form of the HTTP
// Date header. Pure functions; any thread.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vt::datetime {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z (negative before it) and the
// fraction of a second.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1e9
  auto operator<=>(const Instant&) const = default;
};

// "2026-01-02T03:04:05.25+08:00": date, "T" (or "t"), time with an optional fraction (digits
// beyond nanoseconds are dropped), and the offset "Z" (or "z") or a signed hh:mm below 24 h.
// A leap second (:60) counts as the first second of the next minute. The error says why, in
// fixed words: it never quotes the text.
[[nodiscard]] std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// "Thu, 01 Jan 1970 00:00:00 GMT" and the other RFC 2822 forms: optional day name (which
// must match the date), day, month name, year (two- and three-digit years as RFC 2822's
// obsolete form reads them), hh:mm with optional :ss, and a numeric or named zone. None when
// it does not parse, or when the zone offset is 24 hours or more.
[[nodiscard]] std::optional<Instant> parse_rfc2822(std::string_view text);

// Unix milliseconds of an instant at or after the epoch; none before it.
[[nodiscard]] std::optional<std::uint64_t> unix_ms(const Instant& at);

}  // namespace vt::datetime
