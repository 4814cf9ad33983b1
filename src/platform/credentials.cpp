/*
 * Keeps one secret in process memory behind a mutex, zeroing the held bytes before they are
 * replaced or dropped. read() returns a copy, so a later write() or remove() leaves the caller's
 * string as it was.
 */
#include "platform/credentials.h"

#include <mutex>
#include <utility>

#include <sodium.h>

namespace vt::credentials {
namespace {

void wipe(std::string& secret) {
  // A plain memset just before the memory is freed could be optimised away; sodium_memzero is not.
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

class MemoryStore final : public CredentialStore {
 public:
  ~MemoryStore() override {
    if (value_) wipe(*value_);
  }

  std::expected<std::optional<std::string>, std::string> read() override {
    std::lock_guard hold(lock_);
    return value_;
  }

  std::expected<void, std::string> write(std::string_view token) override {
    std::lock_guard hold(lock_);
    // Wiped first, because the assignment may free the old buffer.
    if (value_) wipe(*value_);
    value_ = std::string(token);
    return {};
  }

  std::expected<void, std::string> remove() override {
    std::lock_guard hold(lock_);
    if (value_) wipe(*value_);
    value_.reset();
    return {};
  }

 private:
  std::mutex lock_;
  std::optional<std::string> value_;
};

}  // namespace

std::unique_ptr<CredentialStore> memory_store() { return std::make_unique<MemoryStore>(); }

}  // namespace vt::credentials
