/*
 * Makes the room session's calls: two kinds of ticket request, a room fetch and a chat line. The
 * first three pass a small coroutine to blocking_call and wait for the raw reply, which is decoded
 * back on the calling thread; say_chat is itself a task and awaits its reply. All four send
 * through send_json, and failures of transport, status or decoding come out as an ApiError.
 */
#include "engine/api_session_standin.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/api_error.h"
#include "engine/api_tasks.h"
#include "engine/https.h"

namespace vt::api {
namespace {

// The handle and client are held by reference and must outlive the awaited transfer. The path is
// appended to base_url as it stands, so it needs its leading slash.
api_thread::Task<std::expected<net::Response, ApiError>> send_json(const api_thread::ApiHandle& handle,
                                                                    const net::HttpClient& client, std::string method,
                                                                    std::string path, std::optional<std::string> body) {
  net::Request request{std::move(method), handle.base_url + path,
                       {{"api-version", "1.0.0"}, {"accept", "application/json"}}, {}};
  const auto* dev = std::get_if<std::string>(&handle.auth);
  // Without a string in auth there is no account to name, so the call ends before any transfer
  // starts.
  if (!dev) co_return std::unexpected(signed_out_error());
  request.headers.emplace_back("x-dev-account", *dev);
  // An absent body differs from an empty one: it also leaves out the content-type header.
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(*body);
  }
  auto reply = co_await https::send(client, std::move(request));
  if (!reply) co_return std::unexpected(transport_error({TransportKind::other, reply.error().description}));
  co_return std::move(*reply);
}

// Shared end of both ticket calls. The order matters: the reply must exist before its status is
// read, and a body is decoded as a ticket just when the status is 200.
std::expected<EntryTicket, ApiError> ticket_from(std::expected<net::Response, ApiError> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != 200) return std::unexpected(error_from_response(reply->status, reply->headers, reply->body));
  auto ticket = api_gen::decode_ticket(reply->body);
  if (!ticket) return std::unexpected(unreachable_error("API Server 的回應看不懂:" + ticket.error().text));
  return decode_ticket_reply({std::move(*ticket), reply->status, reply->headers});
}

}  // namespace

std::expected<EntryTicket, ApiError> request_ticket(const api_thread::ApiHandle& handle, const packet::RoomCode& code,
                                                    bool gm) {
  std::string text;
  packet::push_room_code(code, text);
  // The gm flag changes nothing but the prefix: /v1/gm/rooms/ instead of /v1/rooms/.
  const std::string path = (gm ? "/v1/gm/rooms/" : "/v1/rooms/") + text + "/tickets";
  // The unnamed argument is the sign-in generation; it can be ignored here because blocking_call
  // compares it itself once the reply is in.
  auto reply = blocking_call(handle, [path](api_thread::ApiHandle h, std::uint64_t) -> api_thread::Task<std::expected<net::Response, ApiError>> {
    co_return co_await send_json(h, *current_client(h), "POST", path, std::string("{}"));
  });
  return ticket_from(std::move(reply));
}

std::expected<EntryTicket, ApiError> request_seat_ticket(const api_thread::ApiHandle& handle, std::int64_t room_id,
                                                         std::optional<control::SeatKind> seat) {
  // Starts as an object because a default json value would dump as "null"; with no seat given the
  // body is "{}".
  nlohmann::json body = nlohmann::json::object();
  if (seat) body["seat"] = std::string(control::word(*seat));
  const std::string path = fmt::format("/v1/rooms/{}/seat-tickets", room_id);
  auto reply = blocking_call(handle, [path, text = body.dump()](api_thread::ApiHandle h, std::uint64_t)
                                         -> api_thread::Task<std::expected<net::Response, ApiError>> {
    co_return co_await send_json(h, *current_client(h), "POST", path, text);
  });
  return ticket_from(std::move(reply));
}

std::expected<api_gen::Room, ApiError> fetch_room(const api_thread::ApiHandle& handle, std::int64_t room_id) {
  const std::string path = fmt::format("/v1/rooms/{}", room_id);
  auto reply = blocking_call(handle, [path](api_thread::ApiHandle h, std::uint64_t) -> api_thread::Task<std::expected<net::Response, ApiError>> {
    // std::nullopt sends the GET without a body or content-type.
    co_return co_await send_json(h, *current_client(h), "GET", path, std::nullopt);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The same checks as in ticket_from, in the same order, but ending in a room.
  if (reply->status != 200) return std::unexpected(error_from_response(reply->status, reply->headers, reply->body));
  auto room = api_gen::decode_room(reply->body);
  if (!room) return std::unexpected(unreachable_error("API Server 的回應看不懂:" + room.error().text));
  return std::move(*room);
}

// Takes its arguments by value so that the coroutine frame owns them across the suspension in
// send_json, which holds references to the handle and client.
api_thread::Task<std::expected<void, ApiError>> say_chat(api_thread::ApiHandle handle,
                                                         std::shared_ptr<const net::HttpClient> client,
                                                         std::string text, std::uint32_t nonce, std::int64_t room_id) {
  // The text must be valid UTF-8, as dump() throws on anything else.
  const std::string body = nlohmann::json{{"text", std::move(text)}, {"nonce", nonce}}.dump();
  auto reply = co_await send_json(handle, *client, "POST", fmt::format("/v1/rooms/{}/chat", room_id), body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 200) co_return std::expected<void, ApiError>{};
  co_return std::unexpected(error_from_response(reply->status, reply->headers, reply->body));
}

}  // namespace vt::api
