#pragma once
// What every API call needs of the sign-in service (the sign-in provider): the current ID
// token, a forced refresh, and the sign-in generation it shares with every ApiHandle. The
// sign-in service (engine/account/signin.h) is the one real source; tests script their own.
//
// Which thread may call what: any ordinary thread, never "api" (id_token and refresh may
// block on the network).
#include <expected>
#include <memory>
#include <string>

#include "engine/api/api.h"
#include "engine/api/api_thread.h"

namespace vt::api {

class TokenSource {
 public:
  TokenSource();  // with a fresh generation record at 0
  virtual ~TokenSource();
  TokenSource(const TokenSource&) = delete;
  TokenSource& operator=(const TokenSource&) = delete;

  // A copy of the current ID token, refreshed first when it is about to expire. May block.
  [[nodiscard]] virtual std::expected<std::string, ApiError> id_token() = 0;
  // A new ID token from the stored refresh token. May block.
  [[nodiscard]] virtual std::expected<void, ApiError> refresh() = 0;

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

}  // namespace vt::api
