#include "engine/api.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/signin.h"

namespace vt::api {
namespace {

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  // Error bodies are small; anything beyond 64 KiB is not worth keeping.
  if (body->size() < 65536) body->append(data, std::min(size * count, 65536 - body->size()));
  return size * count;
}

int check_abort(void* aborted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(aborted)->load() ? 1 : 0;
}

ApiError unreachable(std::string message) { return {std::nullopt, "unreachable", std::move(message), {}, {}}; }

}  // namespace

std::expected<HttpReply, std::string> transfer(const HttpRequest& request, const net::HttpClient& client,
                                               const std::atomic<bool>& aborted) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(std::string("curl_easy_init"));
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  for (const auto& [name, value] : client.default_headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client.connect_timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout.count() * 1000));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_abort);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&aborted));
  if (client.local_address) curl_easy_setopt(curl, CURLOPT_INTERFACE, client.local_address->c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
  return reply;
}

namespace {

// A request to the API with the fixed headers and the authentication header; no body.
std::expected<HttpReply, ApiError> send(const api_thread::ApiHandle& handle, const net::HttpClient& client,
                                        std::string method, const std::string& path,
                                        const std::atomic<bool>& aborted) {
  HttpRequest request{std::move(method), handle.base_url + path,
                      {{"api-version", "1.0.0"}, {"accept", "application/json"}}, {}};
  if (const auto* dev = std::get_if<std::string>(&handle.auth)) {
    request.headers.emplace_back("x-dev-account", *dev);
  } else {
    // ID tokens come with the account work; without one the request cannot be made.
    return std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}});
  }
  request.headers.emplace_back("content-length", "0");
  auto reply = transfer(request, client, aborted);
  if (!reply) return std::unexpected(unreachable(fmt::format("連不上 API Server({})", reply.error())));
  return std::move(*reply);
}

// The server's error body {"error", "message", "room_id"}; the status alone when it has none.
ApiError error_of(const HttpReply& reply) {
  ApiError e{static_cast<std::uint16_t>(reply.status), "http_error",
             fmt::format("API Server 回了 {}", reply.status), {}, {}};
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

std::expected<void, ApiError> leave_room_variant(const api_thread::ApiHandle& handle,
                                                 const net::HttpClient& client, std::int64_t room_id,
                                                 const std::atomic<bool>& aborted) {
  if (handle.shared->outdated.load())
    return std::unexpected(ApiError{426, "app_outdated", "App 版本太舊了,請更新", {}, {}});
  auto reply = send(handle, client, "POST", fmt::format("/v1/rooms/{}/leave", room_id), aborted);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status == 204) return {};
  return std::unexpected(error_of(*reply));
}

}  // namespace vt::api
