/*
 * Turns the failure of an API call into one ApiError and reads the retry and location headers of
 * replies. error_from_client_error chooses by variant alternative: failures without a usable reply
 * end in unreachable_error, and undocumented statuses go through error_from_response. Retry-After
 * is parsed while the error is built but clamped only when retry_wait_seconds is asked. Location
 * values are cleaned one by one, then stored together in the caller's slot, the only shared state
 * touched here.
 */
#include "engine/api/api_error.h"

#include <charconv>

#include <fmt/format.h>

#include "core/json/text.h"

namespace vt::api {
namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 16 does not deduce aggregates by itself

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }

// The text of a reply the server sent without one: what it answered, as a person can read it.
std::string status_text(std::uint16_t status) { return fmt::format("API Server 回了 {}", status); }

std::string message_or_status(std::string message, std::uint16_t status) {
  return message.empty() ? status_text(status) : std::move(message);
}

}  // namespace

ApiError unreachable_error(std::string text) { return ApiError{std::nullopt, "unreachable", std::move(text), {}, {}}; }

ApiError unreachable_error_str(std::string_view text) { return unreachable_error(std::string(text)); }

ApiError app_outdated_error() { return ApiError{426, "app_outdated", "這個 App 太舊了,要更新才能繼續用", {}, {}}; }

ApiError banned_error() { return ApiError{403, "banned", "這個帳號已被停權", {}, {}}; }

ApiError signed_out_error() { return ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}; }

ApiError transport_error(const TransportFailure& failure) {
  std::string_view what;
  switch (failure.kind) {
    case TransportKind::connect: what = "連不上 API Server"; break;
    case TransportKind::timeout: what = "API Server 太久沒回應"; break;
    case TransportKind::aborted: what = "API 呼叫中止了"; break;
    case TransportKind::other: what = "API 連線出錯"; break;
  }
  if (failure.description.empty()) return unreachable_error_str(what);
  return unreachable_error(fmt::format("{}({})", what, failure.description));
}

TransportFailure transport_failure(const net::TransportError& error) {
  using Kind = net::TransportError::Kind;
  // Connect and timed_out are told apart; any other kind becomes other, so aborted never comes
  // from this mapping.
  const TransportKind kind = error.kind == Kind::connect ? TransportKind::connect
                             : error.kind == Kind::timed_out ? TransportKind::timeout
                                                             : TransportKind::other;
  return {kind, error.description};
}

ApiError error_from_client_error(const ClientError& failure) {
  // The set must accept each alternative of ClientError: a new one does not compile until it has a
  // lambda here.
  return std::visit(
      Overloaded{
          [](const RequestNotBuilt& f) { return unreachable_error(f.text); },
          [](const TransportFailure& f) { return transport_error(f); },
          [](const BodyUnreadable& f) { return transport_error(f.failure); },
          [](const Undecodable& f) {
            return unreachable_error("API Server 的回應看不懂:" + api_gen::describe(f.error));
          },
          [](const ErrorReply& f) {
            // The wait comes from the headers alone, even when the decoded body carries more
            // fields.
            return ApiError{f.status, f.body.error, message_or_status(f.body.message, f.status),
                            retry_after_seconds(f.headers), f.body.room_id};
          },
          [](const UndocumentedStatus& f) { return error_from_response(f.status, f.headers, f.body); },
      },
      failure);
}

ApiError error_from_response(std::uint16_t status, const api_gen::Headers& headers, std::string_view body) {
  // Read before the body is decoded, so both returns below carry it.
  const auto retry = retry_after_seconds(headers);
  if (auto parsed = api_gen::decode_error_body(body)) {
    return ApiError{status, std::move(parsed->error), message_or_status(std::move(parsed->message), status), retry,
                    parsed->room_id};
  }
  return ApiError{status, "unreachable", status_text(status), retry, std::nullopt};
}

std::optional<std::uint64_t> retry_after_seconds(const api_gen::Headers& headers) {
  const auto value = api_gen::first_header(headers, "retry-after");
  if (!value) return std::nullopt;
  // Checks the untrimmed value, so a control byte at either end refuses it too. The cast makes
  // bytes from 0x80 up compare as large numbers whatever the sign of char.
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  std::string_view v = *value;
  while (!v.empty() && is_ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ascii_space(v.back())) v.remove_suffix(1);
  // from_chars takes no leading plus, so one is dropped here. "++7" keeps its second plus and
  // fails the digit check.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t seconds = 0;
  // Only digits are left, so the remaining failure is overflow: 18446744073709551616 is one too
  // large.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return seconds;
}

std::uint64_t retry_wait_seconds(const ApiError& error) {
  const std::uint64_t wait = error.retry_after.value_or(1);
  if (wait < 1) return 1;
  return wait > kMaxRetryWaitSeconds ? kMaxRetryWaitSeconds : wait;
}

std::optional<std::string> clean_geo_value(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  std::string out;
  std::size_t cost = 0;
  // next_scalar moves pos past the character it returns, which is what lets the continue below
  // make progress.
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(trimmed, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    // Cost is counted in UTF-8 bytes: twenty three-byte characters reach 60 and a twenty-first
    // would make 63.
    cost += (c == '"' || c == '\\') ? 2 : pos - start;
    // Tested before appending, so a character is kept whole or not at all, and nothing after the
    // first that does not fit is tried.
    if (cost > 60) break;
    out.append(trimmed.substr(start, pos - start));
  }
  // Only the end: white space at the front was trimmed before, or follows a dropped control.
  const std::string_view kept = text::trim(out);
  // kept is a view into out, so the distance from out's start to kept's end is the length to keep.
  // An empty view is handled apart, without using its pointer.
  out.resize(kept.empty() ? 0 : static_cast<std::size_t>(kept.data() + kept.size() - out.data()));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<control::Geo> geo_from_headers(const api_gen::Headers& headers) {
  const auto field = [&](std::string_view name) -> std::optional<std::string> {
    const auto value = api_gen::first_header(headers, name);
    if (!value) return std::nullopt;
    // Repaired before cleaning, so an inserted U+FFFD counts as three bytes towards the limit.
    return clean_geo_value(text::lossy_utf8(*value));
  };
  control::Geo geo;
  geo.country = field("x-vantrelo-geo-country");
  geo.region = field("x-vantrelo-geo-region");
  geo.city = field("x-vantrelo-geo-city");
  if (!geo.country && !geo.region && !geo.city) return std::nullopt;
  return geo;
}

void note_geo_headers(GeoSlot& slot, const api_gen::Headers& headers) {
  // Parsed before the lock is taken, which keeps string work out of the locked section.
  auto geo = geo_from_headers(headers);
  if (!geo) return;
  const std::lock_guard hold(slot.lock);
  slot.geo = std::move(geo);
}

}  // namespace vt::api
