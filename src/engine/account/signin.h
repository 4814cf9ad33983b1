#pragma once
// The sign-in service as the API sees it (TokenSource) and the process-wide service.
// Stand-in: SignInService keeps the credential store and the sign-in keys and nobody is ever
// signed in, so its token is "請先登入"; the account work replaces it with the sign-in flow,
// the stored tokens and their refresh.
//
// Which thread may call what: install on the thread that creates the engine; the rest from
// any ordinary thread, never from "api" (id_token and refresh may block on the network).
// Locks: a token source's own token lock is not the sign-in generation's lock, and nobody
// holding the generation's lock waits on the API runtime.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "engine/api/api.h"
#include "platform/credentials.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::signin {

// What every API call needs of the sign-in service: the current ID token, a forced refresh,
// and the sign-in generation it shares with every ApiHandle.
class TokenSource {
 public:
  TokenSource();  // with a fresh generation record at 0
  virtual ~TokenSource();
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // A copy of the current ID token, refreshed first when it is about to expire. May block.
  [[nodiscard]] virtual std::expected<std::string, api::ApiError> id_token() = 0;
  // A new ID token from the stored refresh token. May block.
  [[nodiscard]] virtual std::expected<void, api::ApiError> refresh() = 0;

  // Forgets the tokens and moves the generation on by one, both under the generation's lock,
  // so a check under that lock sees the old sign-in or the new one, never a mix.
  void sign_out();
  const std::shared_ptr<api_thread::SignInGeneration>& generation() const { return sign_in_; }

 protected:
  // Called under the generation's lock: must not take it again nor wait on the API.
  virtual void forget_tokens() = 0;

 private:
  std::shared_ptr<api_thread::SignInGeneration> sign_in_;
};

struct Keys {
  std::string firebase_api_key;
  std::string google_client_id;
  std::string google_client_secret;
};

class SignInService final : public TokenSource {
 public:
  SignInService(Keys keys, std::unique_ptr<credentials::CredentialStore> store);

  // "unauthenticated" "請先登入": nobody signs in yet.
  [[nodiscard]] std::expected<std::string, api::ApiError> id_token() override;
  // "unauthenticated" "登入已失效,請重新登入": there is no refresh token to use.
  [[nodiscard]] std::expected<void, api::ApiError> refresh() override;

  Keys keys;
  std::unique_ptr<credentials::CredentialStore> store;
  std::atomic<bool> signed_in{false};
  std::atomic<bool> busy{false};

 protected:
  void forget_tokens() override;
};

// The process's service; empty until install.
std::shared_ptr<SignInService> service();

// Installs the service once per process; a later call keeps the first and releases `store`.
std::shared_ptr<SignInService> install(Keys keys, std::unique_ptr<credentials::CredentialStore> store);

// Starts the browser sign-in and gives the address to open, or the refusal text.
// Stand-in: the browser sign-in arrives with the account work; until then it is refused.
[[nodiscard]] std::expected<std::string, std::string> google_sign_in(SignInService& service, engine_core::EngineCore& core);

// Aborts the API requests the service has started on its own worker (none in this stand-in).
void abort_requests(SignInService& service);

}  // namespace vt::signin
