/*
 * Posts one chat line as a task. say_chat builds the JSON body and the path, send_json adds the
 * headers and awaits the transfer, and the outcome returns as success or an ApiError.
 */
#include "engine/api_chat_standin.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/api_error.h"
#include "engine/api_tasks.h"
#include "engine/https.h"

namespace vt::api {
namespace {

// The handle and client are references, so the caller must keep both alive until this task ends;
// say_chat does so by owning its copies while it awaits.
api_thread::Task<std::expected<net::Response, ApiError>> send_json(const api_thread::ApiHandle& handle,
                                                                    const net::HttpClient& client, std::string method,
                                                                    std::string path, std::optional<std::string> body) {
  net::Request request{std::move(method), handle.base_url + path,
                       {{"api-version", "1.0.0"}, {"accept", "application/json"}}, {}};
  const auto* dev = std::get_if<std::string>(&handle.auth);
  // Any other kind of authentication ends here, before anything is sent.
  if (!dev) co_return std::unexpected(signed_out_error());
  request.headers.emplace_back("x-dev-account", *dev);
  if (body) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(*body);
  }
  auto reply = co_await https::send(client, std::move(request));
  // Every transport failure becomes the kind "other"; just its description is carried over.
  if (!reply) co_return std::unexpected(transport_error({TransportKind::other, reply.error().description}));
  co_return std::move(*reply);
}

}  // namespace

api_thread::Task<std::expected<void, ApiError>> say_chat(api_thread::ApiHandle handle,
                                                         std::shared_ptr<const net::HttpClient> client,
                                                         std::string text, std::uint32_t nonce, std::int64_t room_id) {
  const std::string body = nlohmann::json{{"text", std::move(text)}, {"nonce", nonce}}.dump();
  auto reply = co_await send_json(handle, *client, "POST", fmt::format("/v1/rooms/{}/chat", room_id), body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Success is exactly 200; any other status, 204 included, is turned into an error.
  if (reply->status == 200) co_return std::expected<void, ApiError>{};
  co_return std::unexpected(error_from_response(reply->status, reply->headers, reply->body));
}

}  // namespace vt::api
