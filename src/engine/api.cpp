#include "engine/api.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/api_tasks.h"
#include "engine/https.h"
#include "engine/signin.h"

namespace vt::api {
namespace {

ApiError unreachable(std::string message) { return {std::nullopt, "unreachable", std::move(message), {}, {}}; }

// A request to the API with the fixed headers and the authentication header; no body.
api_thread::Task<std::expected<net::Response, ApiError>> send(const api_thread::ApiHandle& handle,
                                                               const net::HttpClient& client, std::string method,
                                                               const std::string& path) {
  net::Request request{std::move(method), handle.base_url + path,
                       {{"api-version", "1.0.0"}, {"accept", "application/json"}}, {}};
  if (const auto* dev = std::get_if<std::string>(&handle.auth)) {
    request.headers.emplace_back("x-dev-account", *dev);
  } else {
    // ID tokens come with the account work; without one the request cannot be made.
    co_return std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}});
  }
  request.headers.emplace_back("content-length", "0");
  auto reply = co_await https::send(client, std::move(request));
  if (!reply) co_return std::unexpected(unreachable(fmt::format("連不上 API Server({})", reply.error().description)));
  co_return std::move(*reply);
}

// The server's error body {"error", "message", "room_id"}; the status alone when it has none.
ApiError error_of(const net::Response& reply) {
  ApiError e{reply.status, "http_error", fmt::format("API Server 回了 {}", reply.status), {}, {}};
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return e;
  if (const auto it = body.find("error"); it != body.end() && it->is_string()) e.code = *it;
  if (const auto it = body.find("message"); it != body.end() && it->is_string()) e.message = *it;
  if (const auto it = body.find("room_id"); it != body.end() && it->is_number_integer())
    e.room_id = it->get<std::int64_t>();
  return e;
}

}  // namespace

std::string text_form(const ApiError& error) {
  if (error.status) return fmt::format("{} {}:{}", *error.status, error.code, error.message);
  return fmt::format("{}:{}", error.code, error.message);
}

std::shared_ptr<const net::HttpClient> current_client(const api_thread::ApiHandle& handle) {
  std::shared_lock hold(handle.client_cell->lock);
  return handle.client_cell->client;
}

api_thread::Task<std::expected<void, ApiError>> leave_room_variant(api_thread::ApiHandle handle,
                                                                   std::shared_ptr<const net::HttpClient> client,
                                                                   std::int64_t room_id) {
  if (handle.shared->outdated.load())
    co_return std::unexpected(ApiError{426, "app_outdated", "App 版本太舊了,請更新", {}, {}});
  auto reply = co_await send(handle, *client, "POST", fmt::format("/v1/rooms/{}/leave", room_id));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->status == 204) co_return std::expected<void, ApiError>{};
  co_return std::unexpected(error_of(*reply));
}

}  // namespace vt::api
