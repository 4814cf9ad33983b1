#pragma once
// The system credential store as the sign-in service uses it: one secret (the sign-in
// refresh token) kept under a service name the application chooses.
// The system keyring implementation comes with the sign-in work; until then the in-memory
// store below stands in, so nothing secret ever lands in a plain file.
//
// Which thread may call what: any ordinary thread; implementations serialise their own
// access. Never the audio callbacks.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vt::credentials {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token; none when there is no entry.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> read() = 0;
  // Failure text begins "refresh token 存不進認證管理員:".
  [[nodiscard]] virtual std::expected<void, std::string> write(std::string_view token) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> remove() = 0;
};

// A store that lives as long as the process, one entry per service name.
std::unique_ptr<CredentialStore> memory_store(std::string service);

}  // namespace vt::credentials
