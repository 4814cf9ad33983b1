/*
 * Ends a sign-in by dropping the tokens and then advancing the shared generation, under one lock.
 */
#include "engine/api/token_source.h"

#include <mutex>

namespace vt::api {

TokenSource::TokenSource() : sign_in_(std::make_shared<api_thread::SignInGeneration>()) {}

TokenSource::~TokenSource() = default;

void TokenSource::sign_out() {
  std::lock_guard hold(sign_in_->lock);
  forget_tokens();
  sign_in_->generation.fetch_add(1);
}

}  // namespace vt::api
