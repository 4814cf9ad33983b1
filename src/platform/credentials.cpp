#include "platform/credentials.h"

#include <map>
#include <mutex>
#include <utility>

#include <sodium.h>

namespace vt::credentials {
namespace {

// Shared by every store of the process, like the system store is; never destroyed, so no
// static destructor runs while engine threads still use it.
struct Entries {
  std::mutex lock;
  std::map<std::string, std::string, std::less<>> by_service;
};
Entries& entries() {
  static Entries* all = new Entries;
  return *all;
}

void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
}

class MemoryStore final : public CredentialStore {
 public:
  explicit MemoryStore(std::string service) : service_(std::move(service)) {}

  std::expected<std::optional<std::string>, std::string> read() override {
    Entries& e = entries();
    std::lock_guard hold(e.lock);
    const auto it = e.by_service.find(service_);
    if (it == e.by_service.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  std::expected<void, std::string> write(std::string_view token) override {
    Entries& e = entries();
    std::lock_guard hold(e.lock);
    std::string& slot = e.by_service[service_];
    wipe(slot);
    slot.assign(token);
    return {};
  }

  std::expected<void, std::string> remove() override {
    Entries& e = entries();
    std::lock_guard hold(e.lock);
    const auto it = e.by_service.find(service_);
    if (it != e.by_service.end()) {
      wipe(it->second);
      e.by_service.erase(it);
    }
    return {};
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<CredentialStore> memory_store(std::string service) {
  return std::make_unique<MemoryStore>(std::move(service));
}

}  // namespace vt::credentials
