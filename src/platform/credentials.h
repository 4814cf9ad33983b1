#pragma once
// The credential store as the sign-in service uses it: one secret (the sign-in refresh token)
// kept under the application's identifier. Two kinds: the system's store (the Secret Service
// here, the generic credential on Windows) and one in memory only.
//
// Which thread may call what: one thread at a time per store (the sign-in service's thread
// "storage" is the only caller); a store call may wait for the system as long as it needs.
// Never the audio callbacks.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vt::credentials {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token; none when there is no entry; the store's description of a failure.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read() = 0;
  // The store's description of a failure.
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view token) = 0;
  // Removing an entry that does not exist succeeds.
  [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;
};

// A store in memory only, created empty: nothing it holds survives it.
std::unique_ptr<CredentialStore> memory_store();

}  // namespace vt::credentials
