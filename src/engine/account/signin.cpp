#include "engine/account/signin.h"

#include <mutex>

#include "engine/api/api_thread.h"

namespace vt::signin {
namespace {

// Heap cells never destroyed: no static destructor runs while engine threads still live.
struct Cell {
  std::mutex lock;
  std::shared_ptr<SignInService> service;
};
Cell& cell() {
  static Cell* c = new Cell;
  return *c;
}

api::ApiError unauthenticated(std::string message) {
  return api::ApiError{std::nullopt, "unauthenticated", std::move(message), std::nullopt, std::nullopt};
}

}  // namespace

TokenSource::TokenSource() : sign_in_(std::make_shared<api_thread::SignInGeneration>()) {}

TokenSource::~TokenSource() = default;

void TokenSource::sign_out() {
  std::lock_guard hold(sign_in_->lock);
  forget_tokens();
  sign_in_->generation.fetch_add(1);
}

SignInService::SignInService(Keys k, std::unique_ptr<credentials::CredentialStore> s)
    : keys(std::move(k)), store(std::move(s)) {}

std::expected<std::string, api::ApiError> SignInService::id_token() { return std::unexpected(unauthenticated("請先登入")); }

std::expected<void, api::ApiError> SignInService::refresh() {
  return std::unexpected(unauthenticated("登入已失效,請重新登入"));
}

void SignInService::forget_tokens() { signed_in.store(false); }

std::shared_ptr<SignInService> service() {
  std::lock_guard hold(cell().lock);
  return cell().service;
}

std::shared_ptr<SignInService> install(Keys keys, std::unique_ptr<credentials::CredentialStore> store) {
  std::lock_guard hold(cell().lock);
  if (!cell().service) cell().service = std::make_shared<SignInService>(std::move(keys), std::move(store));
  return cell().service;
}

void abort_requests(SignInService&) {}

}  // namespace vt::signin

namespace vt::signin {

std::expected<std::string, std::string> google_sign_in(SignInService&, engine_core::EngineCore&) {
  return std::unexpected(std::string("這一版還不能用 Google 登入"));
}

}  // namespace vt::signin
