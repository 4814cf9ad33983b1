/*
 * Keeps one shared service pointer behind a mutex; callers get their own shared_ptr copy, which
 * stays usable after the lock is released.
 */
#include "engine/signin.h"

#include <mutex>

#include "engine/api_thread.h"

namespace vt::signin {
namespace {

// Heap cells never destroyed: no static destructor runs while engine threads still live.
struct Cell {
  std::mutex lock;
  std::shared_ptr<SignInService> service;
};
Cell& cell() {
  // Concurrent first calls wait here until the one allocation is done.
  static Cell* c = new Cell;
  return *c;
}

}  // namespace

std::shared_ptr<SignInService> service() {
  std::lock_guard hold(cell().lock);
  return cell().service;
}

std::shared_ptr<SignInService> install(Keys keys, std::unique_ptr<credentials::CredentialStore> store) {
  std::lock_guard hold(cell().lock);
  if (!cell().service) {
    auto s = std::make_shared<SignInService>();
    s->keys = std::move(keys);
    s->store = std::move(store);
    s->sign_in = std::make_shared<api_thread::SignInGeneration>();
    // Stored last, so if an allocation above throws, the cell stays empty and a later install can
    // succeed.
    cell().service = std::move(s);
  }
  return cell().service;
}

void abort_requests(SignInService&) {}

}  // namespace vt::signin
