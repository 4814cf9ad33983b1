#pragma once
// The REST API stand-in started for one test: its address and its control line; API contexts
// toward it, and a token source whose tokens a test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "engine/api/api.h"
#include "engine/api/token_source.h"
#include "testing/child_process.h"

namespace vt::api {
// Failures show the error as text.
inline void PrintTo(const ApiError& error, std::ostream* out) {
  *out << text_form(error) << (error.retry_after ? " retry_after=" + std::to_string(*error.retry_after) : "")
       << (error.room_id ? " room_id=" + std::to_string(*error.room_id) : "");
}
}  // namespace vt::api

namespace vt::api_standin {

using namespace std::chrono_literals;

// An API context toward `base` as engine creation makes it, with the x-app-features default
// header; the development account "tester" unless another authentication is given.
inline api_thread::ApiHandle test_handle(std::string base,
                                         api_thread::AuthSource auth = std::string("tester")) {
  auto client = net::build_api_client({{"x-app-features", "latest-ticket"}}, std::nullopt);
  EXPECT_TRUE(client);
  auto handle = api::new_handle(base, std::move(auth), client ? std::move(*client) : net::HttpClient{});
  EXPECT_TRUE(handle) << (handle ? "" : handle.error());
  return std::move(*handle);
}

// id_token gives the current token (or the scripted error); refresh moves on to the next
// scripted token, or fails with the scripted error when none is left.
class ScriptedTokens final : public api::TokenSource {
 public:
  explicit ScriptedTokens(std::deque<std::string> tokens) : tokens_(std::move(tokens)) {}

  [[nodiscard]] std::expected<std::string, api::ApiError> id_token() override {
    std::lock_guard hold(lock_);
    ++token_calls;
    if (throw_in_token) throw std::runtime_error("token store broke");
    if (token_error) return std::unexpected(*token_error);
    if (tokens_.empty()) return std::unexpected(api::ApiError{std::nullopt, "unauthenticated", "請先登入", {}, {}});
    return tokens_.front();
  }
  [[nodiscard]] std::expected<void, api::ApiError> refresh() override {
    std::lock_guard hold(lock_);
    ++refreshes;
    if (tokens_.size() < 2) {
      return std::unexpected(refresh_error.value_or(
          api::ApiError{std::nullopt, "unauthenticated", "登入已失效,請重新登入", {}, {}}));
    }
    tokens_.pop_front();
    return {};
  }

  std::atomic<int> token_calls{0};
  std::atomic<int> refreshes{0};
  std::optional<api::ApiError> token_error;    // set before the calls start
  std::atomic<bool> throw_in_token{false};     // id_token fails inside its blocking step
  std::optional<api::ApiError> refresh_error;  // instead of the default refusal

 protected:
  void forget_tokens() override {
    std::lock_guard hold(lock_);
    tokens_.clear();
  }

 private:
  std::mutex lock_;  // its own: never the sign-in generation's lock
  std::deque<std::string> tokens_;
};

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py"));
    ASSERT_TRUE(standin_.ok()) << standin_.error();
    url_ = child_process::string_field(standin_.ready_line(), "url").value_or("");
    ASSERT_FALSE(url_.empty());
  }

  // One control command; its answer line (empty when none came).
  std::string command(std::string_view line) { return standin_.request(line, 5s).value_or(""); }

  // A control command that must be accepted (a typo in a script fails the test here).
  std::string command_ok(std::string_view line) {
    std::string answer = command(line);
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << line << " -> " << answer;
    return answer;
  }

  // The recorded requests as the stand-in lists them.
  std::string requests() { return command(R"({"cmd":"requests"})"); }

  // Waits (bounded) until the stand-in has recorded a request to `path`.
  bool wait_recorded(std::string_view path) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < limit) {
      if (requests().find(std::string("\"path\":\"") + std::string(path) + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The recorded requests whose path begins with `path`, oldest first.
  nlohmann::json recorded(std::string_view path = "/") {
    nlohmann::json cmd = {{"cmd", "requests"}, {"path", std::string(path)}};
    const auto reply = nlohmann::json::parse(command(cmd.dump()), nullptr, false);
    if (reply.is_discarded() || !reply.contains("requests")) return nlohmann::json::array();
    return reply["requests"];
  }

  // The first request to `path` once the stand-in has answered it: its status is recorded after
  // the reply is written, which may be after the caller already has its outcome. Null when none
  // was answered within the bound.
  nlohmann::json answered(std::string_view path) {
    const nlohmann::json cmd = {{"cmd", "wait_request"}, {"path", std::string(path)}, {"timeout_ms", 10000}};
    const auto reply = nlohmann::json::parse(standin_.request(cmd.dump(), 15s).value_or("{}"), nullptr, false);
    return reply.is_object() ? reply.value("request", nlohmann::json()) : nlohmann::json();
  }

  child_process::Child standin_;
  std::string url_;
};

// `bytes` in padded standard base64, as the API sends tickets and keys.
inline std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Every value of header `name` (any case) in a recorded request.
inline std::vector<std::string> header_values(const nlohmann::json& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& pair : request.value("headers", nlohmann::json::array())) {
    std::string key = pair[0].get<std::string>();
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) out.push_back(pair[1].get<std::string>());
  }
  return out;
}

// The one value of header `name`; none when it is absent (or given more than once).
[[nodiscard]] inline std::optional<std::string> header_value(const nlohmann::json& request, std::string_view name) {
  auto values = header_values(request, name);
  if (values.size() != 1) return std::nullopt;
  return values[0];
}

}  // namespace vt::api_standin
