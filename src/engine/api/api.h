#pragma once
// API calls: their error value, the cells every clone of the API context shares, the client of
// one call attempt with its authentication header, the sign-in check and the error flags.
// The calls themselves are tasks on the API worker: engine/api/api_tasks.h.
//
// Which thread may call what: any ordinary thread. auth_header and client_for_call may block
// on the sign-in service (a token refresh), so tasks run them on the blocking pool and never
// on "api". check_account returns holding the sign-in lock: its holder must not wait on the
// API runtime.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/control/control.h"
#include "engine/api/api_thread.h"
#include "engine/api/net.h"

namespace vt::api {

struct ApiError {
  std::optional<std::uint16_t> status;
  std::string code;  // snake_case; local ones: "unreachable", "signed_out", "local", "banned", "app_outdated"
  std::string message;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::int64_t> room_id;
  bool operator==(const ApiError&) const = default;
};

// "{status} {code}:{message}", or "{code}:{message}" without a status.
std::string text_form(const ApiError& error);

// The signed-in account as the engine keeps it from the API's replies.
struct AccountInfo {
  std::string account_id;
  std::string display_name;
  std::vector<std::string> skin;
  std::optional<std::string> character;
  bool gm = false;
  std::vector<std::string> flags;
  bool operator==(const AccountInfo&) const = default;
};

// The last location the server reported in a reply's headers.
struct GeoSlot {
  std::mutex lock;
  std::optional<control::Geo> geo;
};

struct SaveQueue;  // the ordered account writes: engine/api/api_queue.h

// The cells every clone of an ApiHandle shares. The atomics are read without a lock; the
// account slot is taken after the sign-in lock, never before it.
struct Shared {
  std::atomic<bool> outdated{false};                     // set for good by "app_outdated"
  std::atomic<std::uint64_t> banned_generation{~0ull};  // the suspended sign-in; all bits: none
  GeoSlot geo;
  std::mutex account_lock;
  std::optional<AccountInfo> account;
  std::shared_ptr<SaveQueue> saves;
};

// The engine's API context: the base address without its trailing "/", the authentication
// (a development account, or a token source whose sign-in generation the handle then shares;
// a fresh one otherwise), the client, a new worker and fresh shared cells. Fails only when
// the worker cannot start (the system's text).
[[nodiscard]] std::expected<api_thread::ApiHandle, std::string> new_handle(std::string_view base_url, api_thread::AuthSource auth,
                                                              net::HttpClient client);

// `base` without any trailing "/".
std::string_view without_trailing_slashes(std::string_view base);

// The current HTTPS client, taken under the cell's read lock.
std::shared_ptr<const net::HttpClient> current_client(const api_thread::ApiHandle& handle);

// The sign-in lock, held, while `generation` is still the current one; otherwise the lock is
// released and the outcome is "signed_out" "已經登出了".
[[nodiscard]] std::expected<std::unique_lock<std::mutex>, ApiError> check_account(api_thread::SignInGeneration& sign_in,
                                                                      std::uint64_t generation);

// What a call's final error says about the account and the app: "banned" stores `generation`
// as the banned one while it is still current; "app_outdated" sets the outdated flag for good.
// Exact codes only; anything else, and every success, changes nothing.
void note_error_flags(const api_thread::ApiHandle& handle, std::uint64_t generation, const ApiError& error);
template <class T>
void note_error_flags(const api_thread::ApiHandle& handle, std::uint64_t generation,
                      const std::expected<T, ApiError>& outcome) {
  if (!outcome) note_error_flags(handle, generation, outcome.error());
}
// The same rule for the outcome of a raw request.
template <class T>
void note_error_flags_raw(const api_thread::ApiHandle& handle, std::uint64_t generation,
                          const std::expected<T, ApiError>& outcome) {
  note_error_flags(handle, generation, outcome);
}

// The local refusals every call starts with: an outdated app (426 "app_outdated"), then a
// sign-in suspended under the current generation (403 "banned"). Nothing when neither holds.
[[nodiscard]] std::optional<ApiError> local_refusal(const api_thread::ApiHandle& handle);

using Header = std::pair<std::string, std::string>;

// The client of one call attempt: the base address, the shared HTTPS client and the
// authentication header that goes with every request of the attempt.
struct ApiClient {
  std::string base;  // no trailing "/"
  std::shared_ptr<const net::HttpClient> http;
  std::optional<Header> auth;
};

// x-dev-account with the development account, or authorization "Bearer {ID token}". Refused
// ("unreachable" "引擎正在結束") once the handle's worker is closed; "local" for an account or
// token that cannot be a header value; the token source's own error unchanged. May block.
[[nodiscard]] std::expected<Header, ApiError> auth_header(const api_thread::ApiHandle& handle);

// The client of one attempt, with a fresh authentication header. May block.
[[nodiscard]] std::expected<ApiClient, ApiError> client_for_call(const api_thread::ApiHandle& handle, std::string_view base,
                                                   std::shared_ptr<const net::HttpClient> http);

}  // namespace vt::api
