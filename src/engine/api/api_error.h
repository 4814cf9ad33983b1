#pragma once
// ApiError as every API call makes it: the local refusals, transport failures, the failures
// of the generated client (documented error replies, undecodable bodies, undocumented
// statuses), Retry-After, and the location headers of replies.
//
// Pure functions, any thread, except note_geo_headers, which takes the geo slot's mutex for
// the moment it replaces the record. Nothing here reads the network: the caller hands over
// the status, headers and body it has read.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/rest/api_gen.h"
#include "core/control/control.h"
#include "engine/api/api.h"

namespace vt::api {

using ErrorBody = api_gen::ErrorBody;

// "unreachable" with `text` as message and nothing else; the first takes the text over.
[[nodiscard]] ApiError unreachable_error(std::string text);
[[nodiscard]] ApiError unreachable_error_str(std::string_view text);

// The local refusals, with the statuses the server would have sent.
[[nodiscard]] ApiError app_outdated_error();  // 426 "app_outdated"
[[nodiscard]] ApiError banned_error();        // 403 "banned"
[[nodiscard]] ApiError signed_out_error();    // "signed_out", no status

// A failure of the HTTPS client with no reply to read. The transport maps its own failure
// codes onto the kind; the description is the client's own text.
enum class TransportKind : std::uint8_t { connect, timeout, aborted, other };
struct TransportFailure {
  TransportKind kind = TransportKind::other;
  std::string description;
};
// "unreachable" with a message naming the kind and carrying the description; no status.
[[nodiscard]] ApiError transport_error(const TransportFailure& failure);
// The HTTPS transport's failure in these terms.
TransportFailure transport_failure(const net::TransportError& error);

// The failures of one generated-client call, as the operation functions report them.
struct RequestNotBuilt {  // also a failed pre-send hook
  std::string text;
};
struct BodyUnreadable {  // a documented reply whose body could not be received
  TransportFailure failure;
};
struct Undecodable {  // a documented status (success or error) whose body does not fit
  api_gen::DecodeError error;
};
struct ErrorReply {  // a documented error status with its decoded body
  std::uint16_t status = 0;
  api_gen::Headers headers;
  api_gen::Error body;
};
struct UndocumentedStatus {  // any other status; `body` empty when it could not be read
  std::uint16_t status = 0;
  api_gen::Headers headers;
  std::string body;
};
using ClientError =
    std::variant<RequestNotBuilt, TransportFailure, BodyUnreadable, Undecodable, ErrorReply, UndocumentedStatus>;

// The one ApiError of a client failure. Only error replies and undocumented statuses carry a
// status, retry time or room; an error reply's empty message becomes "API Server 回了 {status}".
[[nodiscard]] ApiError error_from_client_error(const ClientError& failure);

// An undocumented status: the status and Retry-After always; code, message and room from an
// ErrorBody, or "unreachable" with "API Server 回了 {status}" when the body is not one. A body
// without a message (or with an empty one) gets that same text, so no error reads empty.
[[nodiscard]] ApiError error_from_response(std::uint16_t status, const api_gen::Headers& headers, std::string_view body);

// The whole seconds of the first Retry-After: trimmed, an optional "+", digits fitting 64
// bits; none for anything else (an HTTP date included) or a byte outside visible ASCII and tab.
[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(const api_gen::Headers& headers);

// The longest wait any use of a retry time honours; a server asking for more gets this.
inline constexpr std::uint64_t kMaxRetryWaitSeconds = 3600;
// The wait an error asks for, clamped to 1..kMaxRetryWaitSeconds (absent or 0 gives 1).
std::uint64_t retry_wait_seconds(const ApiError& error);

// A location header value made safe to keep and show: Unicode white space trimmed, control
// characters dropped, cut before 60 bytes' worth (quote and backslash count 2); none when
// nothing is left.
[[nodiscard]] std::optional<std::string> clean_geo_value(std::optional<std::string_view> value);

// country, region and city from the x-vantrelo-geo-* headers (UTF-8, invalid bytes become
// U+FFFD), cleaned; none when all three are absent after cleaning.
[[nodiscard]] std::optional<control::Geo> geo_from_headers(const api_gen::Headers& headers);

// Replaces the slot's record when the reply carried any location; otherwise leaves it.
void note_geo_headers(GeoSlot& slot, const api_gen::Headers& headers);

}  // namespace vt::api
