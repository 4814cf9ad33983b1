#pragma once
// The request side every REST operation shares: path parameters as path segments, the
// pre-send hook that puts the call's authentication header on the request, and the
// empty-body rule (also used by the page's pass-through requests).
//
// Pure functions; any thread.
#include <string>
#include <string_view>

#include "engine/api/api.h"
#include "engine/api/net.h"

namespace vt::core_api {

// `text` as one path segment: every byte outside printable ASCII, the space and the bytes
// " # % / < > ? ` { } become "%XX" (upper-case hex); every other byte stays.
std::string encode_path_segment(std::string_view text);

// `text` as a query value of application/x-www-form-urlencoded: ASCII letters, digits and
// "*", "-", ".", "_" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string form_encode(std::string_view text);

// The pre-send hook: the client's authentication header, replacing any header of that name,
// then the empty-body rule. The operation id is handed over and not used. Never fails.
void add_auth_header(const api::ApiClient& client, net::Request& request, std::string_view operation_id);

// content-length "0" on a POST, PUT or PATCH without a body (replacing any value); every
// other request is left as it is.
void zero_length_for_empty_body(net::Request& request);

}  // namespace vt::core_api
