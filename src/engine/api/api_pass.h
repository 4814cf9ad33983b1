#pragma once
// The page's pass-through requests: any path under "/v1/" with the engine's authentication,
// the same local refusals, the single retry after a token refresh and the error flags as the
// typed calls, answered as a JSON value.
//
// Which thread may call what: pass_through and call_raw block (the token source, then the
// worker's answer): any ordinary engine thread or the blocking pool, never "api".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/api/api.h"
#include "engine/api/net.h"

namespace vt::api {

enum class Method : std::uint8_t { get, post, put, patch, delete_ };

// The reader's tree as the page's JSON value; depth is bounded by the reader. A key given twice
// keeps its last value, as a page reading the reply itself would.
nlohmann::json to_page_value(const json::Value& v);

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view method_word(Method method);

// A request the page sent: the base address, then `path` (already checked to lie under
// "/v1/"; spaces and other bytes a URL cannot carry are percent-encoded, "/" and escapes
// already made, "%" and two hexadecimal digits, kept). Refused
// locally when the app is outdated or the current sign-in suspended; a 401 with the account's
// ID token gets one refresh (on this thread) and one repeat, a failed refresh ending it with
// the refresh's error as it is; then the error flags with `generation`, and "signed_out" when
// the sign-in moved on meanwhile.
[[nodiscard]] std::expected<nlohmann::json, ApiError> pass_through(const api_thread::ApiHandle& handle, std::uint64_t generation,
                                                     Method method, std::string_view path,
                                                     const std::optional<nlohmann::json>& body);

// One request to `url` built on this thread (authentication header, the JSON body with its
// content type, content-length "0" for a bodiless POST, PUT or PATCH; no api-version) and
// sent by the handle's worker. No sign-in check: pass_through does that.
[[nodiscard]] std::expected<nlohmann::json, ApiError> call_raw(const api_thread::ApiHandle& handle, Method method, std::string url,
                                                 const std::optional<nlohmann::json>& body);

// What a raw request's reply gives: the location headers noted for every reply; a 2xx body as
// one JSON value (null when empty; at most 127 levels deep, only whitespace after it); any
// other status through error_from_response; no reply "unreachable" with the transport's text.
[[nodiscard]] std::expected<nlohmann::json, ApiError> raw_request(const std::expected<net::Response, net::TransportError>& sent,
                                                    const api_thread::ApiHandle& handle);

}  // namespace vt::api
