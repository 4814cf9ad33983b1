// The credential manager's generic credential: the Windows face of the system credential store.
#include <windows.h>
// windows.h first: wincred.h needs its types.
#include <wincred.h>

#include <utility>

#include "platform/keyring/keyring.h"
#include "platform/win_text.h"

namespace vt::keyring {
namespace {

// Used both as the credential's user name and as the prefix of its target. Changing it changes the
// target, so credentials stored before would no longer be found.
constexpr const char* kUser = "firebase-refresh-token";

// Takes the code as an argument because a later system call may overwrite GetLastError(). An
// odd-sized blob gives "CredReadW:", the system's text and " (13)".
std::string failure(const char* step, DWORD code) {
  return std::string(step) + ":" + win_text::message(code) + " (" + std::to_string(code) + ")";
}

// Wipes a copy of the secret when it goes.
struct WipedBytes {
  std::string bytes;
  ~WipedBytes() { ::SecureZeroMemory(bytes.data(), bytes.size()); }
};

class CredentialStore final : public credentials::CredentialStore {
 public:
  explicit CredentialStore(std::string service) : target_(win_text::wide(target(service))) {}

  std::expected<std::optional<std::string>, std::string> read() override {
    CREDENTIALW* found = nullptr;
    if (!::CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      const DWORD code = ::GetLastError();
      // An absent credential is a successful read of nothing; the other codes become errors.
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>{};
      return std::unexpected(failure("CredReadW", code));
    }
    // Frees the credential on each return below. The blob pointer leads into the same allocation,
    // so it must not be used once this is gone.
    const std::unique_ptr<CREDENTIALW, decltype(&::CredFree)> hold(found, &::CredFree);
    const DWORD size = found->CredentialBlobSize;
    // The halving below would silently drop the last byte of an odd blob.
    if (size % 2 != 0) return std::unexpected(failure("CredReadW", ERROR_INVALID_DATA));
    std::wstring units(size / 2, L'\0');
    // The low byte comes first: 3C D8 becomes 0xD83C.
    for (std::size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<wchar_t>(found->CredentialBlob[2 * i] | (found->CredentialBlob[2 * i + 1] << 8));
    // The result is checked only after the wipe, so the UTF-16 copy is cleared on failure too.
    auto text = win_text::utf8(units);
    ::SecureZeroMemory(units.data(), units.size() * sizeof(wchar_t));
    if (!text) return std::unexpected(failure("CredReadW", ERROR_INVALID_DATA));
    return std::optional<std::string>(std::move(*text));
  }

  std::expected<void, std::string> write(std::string_view token) override {
    const std::wstring units = win_text::wide(token);
    WipedBytes blob;
    // Reserving the full size keeps push_back from reallocating, which would leave an unwiped
    // piece of the token in freed memory.
    blob.bytes.reserve(units.size() * 2);
    // U+4E00 goes out as 00 4E.
    for (const wchar_t u : units) {
      blob.bytes.push_back(static_cast<char>(u & 0xFF));
      blob.bytes.push_back(static_cast<char>((u >> 8) & 0xFF));
    }
    // CREDENTIALW takes pointers to mutable text, hence local strings; they must live until
    // CredWriteW returns.
    std::wstring user = win_text::wide(kUser);
    std::wstring comment = L"Vantrelo sign-in";
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target_.c_str());
    credential.UserName = user.data();
    credential.Comment = comment.data();
    // Counted in bytes, not in UTF-16 units.
    credential.CredentialBlobSize = static_cast<DWORD>(blob.bytes.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.bytes.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    // Replaces an existing credential of this target whole.
    if (!::CredWriteW(&credential, 0)) return std::unexpected(failure("CredWriteW", ::GetLastError()));
    return {};
  }

  std::expected<void, std::string> remove() override {
    if (::CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0)) return {};
    const DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return {};  // nothing to remove is no failure
    return std::unexpected(failure("CredDeleteW", code));
  }

 private:
  std::wstring target_;
};

}  // namespace

std::string target(std::string_view service) { return std::string(kUser) + "." + std::string(service); }

std::unique_ptr<credentials::CredentialStore> store(std::string service) {
  return std::make_unique<CredentialStore>(std::move(service));
}

}  // namespace vt::keyring
