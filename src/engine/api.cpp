/*
 * Runs a room call as a coroutine and turns its outcome into a value or an ApiError.
 * leave_room_variant first checks the shared outdated flag, then awaits send, which adds the
 * headers and passes the request to the HTTPS layer. Transport faults go through failure_of into
 * the error mapping, while replies come back whole and are judged by their status.
 */
#include "engine/api.h"

#include <fmt/format.h>

#include <mutex>

#include "engine/api_error.h"
#include "engine/api_tasks.h"
#include "engine/https.h"
#include "engine/signin.h"

namespace vt::api {
namespace {

// The transport's failure in the terms of the error mapping.
TransportFailure failure_of(const net::TransportError& e) {
  using Kind = net::TransportError::Kind;
  // Whatever is neither a connect failure nor a time-out falls into other.
  const TransportKind kind = e.kind == Kind::connect ? TransportKind::connect
                             : e.kind == Kind::timed_out ? TransportKind::timeout
                                                         : TransportKind::other;
  return {kind, e.description};
}

// A request to the API with the fixed headers and the authentication header; no body.
api_thread::Task<std::expected<net::Response, ApiError>> send(const api_thread::ApiHandle& handle,
                                                               const net::HttpClient& client, std::string method,
                                                               const std::string& path) {
  net::Request request{std::move(method), handle.base_url + path,
                       {{"api-version", "1.0.0"}, {"accept", "application/json"}}, {}};
  // Only a development account can authenticate here; with any other source the call ends before
  // anything is sent.
  if (const auto* dev = std::get_if<std::string>(&handle.auth)) {
    request.headers.emplace_back("x-dev-account", *dev);
  } else {
    // ID tokens come with the account work; without one the request cannot be made.
    co_return std::unexpected(signed_out_error());
  }
  request.headers.emplace_back("content-length", "0");
  auto reply = co_await https::send(client, std::move(request));
  // Only a transport fault is an error at this level; a reply with status 500 is returned like any
  // other.
  if (!reply) co_return std::unexpected(transport_error(failure_of(reply.error())));
  co_return std::move(*reply);
}

}  // namespace

std::string text_form(const ApiError& error) {
  if (error.status) return fmt::format("{} {}:{}", *error.status, error.code, error.message);
  return fmt::format("{}:{}", error.code, error.message);
}

std::shared_ptr<const net::HttpClient> current_client(const api_thread::ApiHandle& handle) {
  // Held just long enough to copy the pointer. The copy keeps the client alive even if the cell is
  // given another one.
  std::shared_lock hold(handle.client_cell->lock);
  return handle.client_cell->client;
}

// Handle and client are taken by value, so the coroutine owns them while suspended; send only
// borrows references to them.
api_thread::Task<std::expected<void, ApiError>> leave_room_variant(api_thread::ApiHandle handle,
                                                                   std::shared_ptr<const net::HttpClient> client,
                                                                   std::int64_t room_id) {
  if (handle.shared->outdated.load())
    co_return std::unexpected(app_outdated_error());
  auto reply = co_await send(handle, *client, "POST", fmt::format("/v1/rooms/{}/leave", room_id));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // 204 alone is success; even a 200 goes to the error mapping.
  if (reply->status == 204) co_return std::expected<void, ApiError>{};
  co_return std::unexpected(error_from_response(reply->status, reply->headers, reply->body));
}

}  // namespace vt::api
