#pragma once
// The sign-in service: the one place that holds the signed-in user's identity-service tokens
// and hands a valid ID token to every REST call.
//
// Life of a sign-in: the service is created once per process (install) and starts the thread
// "storage", which reads the stored refresh token from the credential store once and then
// writes or deletes it as jobs arrive. A desktop sign-in (or the restored refresh token) gives
// a token set: store_tokens keeps the ID token with its expiry, the refresh token, and queues
// the write. id_token hands out the ID token while it is valid for more than five minutes and
// refreshes it otherwise; a refused refresh or a sign-out forgets everything, queues the
// delete and moves the sign-in generation on, so every call that captured the old generation
// ends with "signed_out" when it applies its result.
//
// Which thread may call what: install on the thread that creates the engine; the rest from
// any ordinary thread, never from "api" (id_token, refresh and the requests wait for the
// service's own worker). Locks: the sign-in generation's lock is the only one held while
// another is taken; inside it the service's cells are locked one at a time, each only to copy
// or replace a short text. No request, file access or credential-store call happens under any
// lock of the service.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/api.h"
#include "engine/api/net.h"
#include "engine/api/token_source.h"
#include "engine/util/channel.h"
#include "platform/credentials.h"

namespace vt::signin {

struct Keys {
  std::string firebase_api_key;  // the identity service's web API key
  std::string google_client_id;
  std::string google_client_secret;
};

struct SignInEndpoints {
  std::string authorize;  // OAuth authorization
  std::string token;      // OAuth token
  std::string sign_in;    // identity sign-in with the identity provider
  std::string refresh;    // identity secure token
  bool operator==(const SignInEndpoints&) const = default;
};

// The endpoints under `base` (every trailing "/" removed; empty counts as a base):
// base + "/auth", "/token", "/signInWithIdp", "/refresh"; the built-in addresses without one.
SignInEndpoints endpoints_for(const std::optional<std::string>& base);
// endpoints_for VANTRELO_SIGNIN_BASE when it is set and valid UTF-8.
SignInEndpoints endpoints();

struct IdToken {
  std::string token;
  std::uint64_t expires_at_ms = 0;  // Unix epoch
};

struct StorageState {
  std::atomic<std::uint64_t> token_version{0};  // one more at every stored or cleared token set
  std::atomic<bool> reading{true};              // until the start-up read of the store is done
};

struct PendingSignIn {
  std::string state;     // 22 characters of base64url
  std::string verifier;  // 43 characters of base64url
  std::string redirect_uri;
};

// A lock around an optional text.
struct TextCell {
  mutable std::mutex lock;
  std::optional<std::string> value;
  std::optional<std::string> get() const {
    std::lock_guard hold(lock);
    return value;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard hold(lock);
    value = std::move(v);
  }
};

// A job for the thread "storage": the refresh token to write, or none for the delete.
struct StorageJob {
  std::optional<std::string> write;
};

enum class FailureKind : std::uint8_t {
  rejected,     // the service refused the request
  unreachable,  // no usable answer (transport, time-out, 408, 429, 5xx, undecodable, stopping)
};

// The failure of a sign-in request; the message goes to the log only.
struct SignInFailure {
  FailureKind kind = FailureKind::unreachable;
  std::string message;
  bool operator==(const SignInFailure&) const = default;
};

struct GoogleToken {
  std::string id_token;
};
struct FirebaseSignIn {
  std::string id_token;  // idToken
  std::string refresh_token;  // refreshToken
  std::string expires_in;  // expiresIn
};
struct FirebaseRefresh {
  std::string id_token;
  std::string refresh_token;
  std::string expires_in;
};

using WallClock = std::function<std::uint64_t()>;  // milliseconds since the Unix epoch
using Log = std::function<void(std::string_view line)>;

// One log line on standard error (the engine log), control characters shown as blanks so a
// server's text cannot forge lines.
void stderr_log(std::string_view line);

// The ID token's margin: a token is reused while it is valid for more than this.
inline constexpr std::uint64_t kRefreshMarginMs = 300000;

class SignInService final : public api::TokenSource {
 public:
  // Use start_service: the storage thread, the worker and the client are made there.
  SignInService(Keys keys, SignInEndpoints endpoints);
  ~SignInService() override;

  // The refresh step first when the ID token is valid for 300000 ms or less; "waiting_storage"
  // while the stored token is still being read; "請先登入" with neither token.
  [[nodiscard]] std::expected<std::string, api::ApiError> id_token() override;
  // Renews the ID token with the refresh token: a refusal signs out ("登入已失效,請重新登入"),
  // an unreachable service changes nothing but login_error.
  [[nodiscard]] std::expected<void, api::ApiError> refresh() override;

  const Keys keys;
  const SignInEndpoints urls;
  net::HttpClient http;
  std::shared_ptr<api_thread::ApiThread> worker;
  std::optional<channel::Sender<StorageJob>> storage_jobs;
  std::shared_ptr<TextCell> refresh_token = std::make_shared<TextCell>();
  std::shared_ptr<TextCell> login_error = std::make_shared<TextCell>();
  std::shared_ptr<StorageState> storage_state = std::make_shared<StorageState>();
  mutable std::mutex id_lock;
  std::optional<IdToken> id;
  mutable std::mutex pending_lock;
  std::optional<PendingSignIn> pending;
  mutable std::mutex cancel_lock;
  std::shared_ptr<std::atomic<bool>> listener_cancel;
  WallClock now_ms;  // the precise system time unless a test drives it
  Log log = stderr_log;

 protected:
  void forget_tokens() override;
};

// Builds the service: the thread "storage" over `store` (without it the service runs without
// persistence, logging "開不了儲存執行緒:{}"), its own worker ("開不了 API 執行緒") and its own
// client with a 10 s limit per request ("建不了 HTTPS 用戶端").
[[nodiscard]] std::expected<std::shared_ptr<SignInService>, std::string> start_service(
    Keys keys, SignInEndpoints endpoints, std::unique_ptr<credentials::CredentialStore> store, WallClock now_ms = {},
    Log log = stderr_log);

// The process's service; empty until install.
std::shared_ptr<SignInService> service();

// Tests only: forgets the process's service, so that tests sharing a process do not see each
// other's; the next install makes a new one. Holders of the old one keep it.
void reset_service_for_testing();

// Creates the service once per process from `keys` and endpoints(); a later call keeps the
// first and releases `store`. Without a store the service keeps its token in memory only.
[[nodiscard]] std::expected<std::shared_ptr<SignInService>, std::string> install(
    Keys keys, std::unique_ptr<credentials::CredentialStore> store);

// True when an ID token (expired or not) or a refresh token is held.
bool status(const SignInService& service);

// Forgets the ID token, the refresh token and the pending attempt, counts a new token
// version and queues the delete. The caller moves the generation on.
void clear_tokens(SignInService& service);

// Keeps a new token set: the refresh token (and its queued write), then the ID token expiring
// `lifetime` seconds from now (one hour when the text is no plain decimal number), and clears
// login_error. Cannot fail.
void store_tokens(SignInService& service, std::string id_token, std::string refresh_token, std::string_view lifetime);

// The lifetime text as seconds: trimmed, an optional "+", decimal digits, no overflow.
[[nodiscard]] std::optional<std::uint64_t> lifetime_seconds(std::string_view text);

// Stores a completed desktop sign-in while `generation` is still current, and moves the
// generation on; "signed_out" otherwise (nothing stored).
[[nodiscard]] std::expected<void, api::ApiError> complete_sign_in(SignInService& service, std::uint64_t generation,
                                                                  FirebaseSignIn reply);

// The three requests, each run on the service's worker while the caller waits.
[[nodiscard]] std::expected<GoogleToken, SignInFailure> request_google_token(SignInService& service,
                                                                             std::string_view code,
                                                                             std::string_view verifier,
                                                                             std::string_view redirect_uri);
[[nodiscard]] std::expected<FirebaseSignIn, SignInFailure> request_firebase_sign_in(SignInService& service,
                                                                                    std::string_view google_id_token,
                                                                                    std::string_view redirect_uri);
[[nodiscard]] std::expected<FirebaseRefresh, SignInFailure> request_refresh(SignInService& service,
                                                                            std::string_view refresh_token);

// The bodies the requests send.
std::string google_token_form(const Keys& keys, std::string_view code, std::string_view verifier,
                              std::string_view redirect_uri);
std::string firebase_sign_in_body(std::string_view google_id_token, std::string_view redirect_uri);
std::string refresh_form(std::string_view refresh_token);

// How a reply is judged: 2xx decoded as the record (undecodable: unreachable "回應看不懂:…");
// 408, 429 and 5xx unreachable "HTTP {status}"; any other status rejected "HTTP {status}
// {message}", the message from /error/message or a string "error".
[[nodiscard]] std::expected<GoogleToken, SignInFailure> judge_google_token(std::uint16_t status, std::string_view body);
[[nodiscard]] std::expected<FirebaseSignIn, SignInFailure> judge_firebase_sign_in(std::uint16_t status,
                                                                                  std::string_view body);
[[nodiscard]] std::expected<FirebaseRefresh, SignInFailure> judge_refresh(std::uint16_t status, std::string_view body);

// Sign-in percent-encoding: ASCII letters, digits and "-" "." "_" "~" stay, every other byte
// becomes "%XX" (upper-case hex); a space is %20.
std::string percent_encode(std::string_view text);

// The ApiError of a refusal of the sign-in: 401 "unauthenticated" with `message`.
api::ApiError unauthenticated_error(std::string message);

// Aborts the requests running on the service's worker; the worker stays open.
void abort_requests(SignInService& service);

}  // namespace vt::signin
