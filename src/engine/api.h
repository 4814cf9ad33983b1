#pragma once
// API calls and their error value.
// Stand-in: ApiError with its text form, the current client, and the one call engine teardown
// makes (leaving a room), over a plain blocking transfer. The API transport and API-calls
// work replace the transport, the error mapping and the call wrapper.
//
// Which thread may call what: leave_room_variant runs as a task on an API worker; the rest on
// any ordinary thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/api_thread.h"
#include "engine/net.h"

namespace vt::api {

struct ApiError {
  std::optional<std::uint16_t> status;
  std::string code;  // snake_case; local ones: "unreachable", "signed_out", "local", ...
  std::string message;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::int64_t> room_id;
};

// One HTTP transfer (the transport stand-in): method, full URL, headers beside the client's
// defaults, and a body.
struct HttpRequest {
  std::string method;
  std::string url;
  net::Headers headers;
  std::string body;
};
struct HttpReply {
  long status = 0;
  std::string body;  // at most 64 KiB kept
};
// Gives up when `aborted` turns true; the error is the transport's text.
std::expected<HttpReply, std::string> transfer(const HttpRequest& request, const net::HttpClient& client,
                                               const std::atomic<bool>& aborted);

// "{status} {code}:{message}", or "{code}:{message}" without a status.
std::string text_form(const ApiError& error);

// The current HTTPS client, taken under the cell's read lock.
std::shared_ptr<const net::HttpClient> current_client(const api_thread::ApiHandle& handle);

// POST /v1/rooms/{id}/leave; success is 204. Gives up when `aborted` turns true.
std::expected<void, ApiError> leave_room_variant(const api_thread::ApiHandle& handle,
                                                 const net::HttpClient& client, std::int64_t room_id,
                                                 const std::atomic<bool>& aborted);

}  // namespace vt::api
