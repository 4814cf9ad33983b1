#pragma once
// The process-wide sign-in service.
// Stand-in: it keeps the credential store and the sign-in keys and reports "not signed in";
// the account work adds the sign-in flow, the ID token and its refresh.
//
// Which thread may call what: install on the thread that creates the engine; the rest from
// any ordinary thread.
#include <atomic>
#include <memory>
#include <string>

#include "platform/credentials.h"

namespace vt::api_thread {
struct SignInGeneration;
}

namespace vt::signin {

struct Keys {
  std::string firebase_api_key;
  std::string google_client_id;
  std::string google_client_secret;
};

struct SignInService {
  Keys keys;
  std::unique_ptr<credentials::CredentialStore> store;
  std::atomic<bool> signed_in{false};
  std::atomic<bool> busy{false};
  // Shared with the engine's API handle; moves on at every sign-out.
  std::shared_ptr<api_thread::SignInGeneration> sign_in;
};

// The process's service; empty until install.
std::shared_ptr<SignInService> service();

// Installs the service once per process; a later call keeps the first and releases `store`.
std::shared_ptr<SignInService> install(Keys keys, std::unique_ptr<credentials::CredentialStore> store);

// Aborts the API requests the service has started on its own worker (none in this stand-in).
void abort_requests(SignInService& service);

}  // namespace vt::signin
