// The Secret Service through libsecret: the Linux face of the system credential store.
#include <libsecret/secret.h>

#include <utility>

#include "platform/keyring/keyring.h"

namespace vt::keyring {
namespace {

// Serves both as the "user" attribute and as the prefix of the target, so changing it makes items
// already stored unfindable.
constexpr const char* kUser = "firebase-refresh-token";

// The attribute names here must match the name and value pairs that read(), write() and remove()
// pass; the null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.tolvane.vantrelo.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The error's text, and the error freed.
std::string take_error(GError* error) {
  // A null error is accepted and gives the fallback text, which write() relies on when the store
  // fails without setting one.
  std::string text = error && error->message ? error->message : "不明的錯誤";
  if (error && error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    text = "系統鑰匙圈(Secret Service)沒有在跑:" + text;
  // The text was copied above, so the error can go; callers must not touch it afterwards.
  if (error) g_error_free(error);
  return text;
}

// Holds no connection or cached secret, only the target; each operation is a blocking libsecret
// call that finds the item by target and user.
class KeyringStore final : public credentials::CredentialStore {
 public:
  explicit KeyringStore(std::string service) : target_(target(service)) {}

  std::expected<std::optional<std::string>, std::string> read() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "target", target_.c_str(), "user", kUser,
                                                nullptr);
    if (error) return std::unexpected(take_error(error));
    // Null without an error means no such item, reported as an empty optional rather than a
    // failure.
    if (!secret) return std::optional<std::string>{};
    std::string out(secret);
    // The secret is libsecret's own allocation and needs its matching free, after the copy is
    // made.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, std::string> write(std::string_view token) override {
    // A string_view need not end in a null, which the C call requires.
    const std::string text(token);
    GError* error = nullptr;
    // Storing under the same attributes replaces the earlier item, so a target keeps one token.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Vantrelo sign-in",
                                                   text.c_str(), nullptr, &error, "target", target_.c_str(), "user",
                                                   kUser, nullptr);
    if (error || !ok) return std::unexpected(take_error(error));
    return {};
  }

  std::expected<void, std::string> remove() override {
    GError* error = nullptr;
    (void)secret_password_clear_sync(schema(), nullptr, &error, "target", target_.c_str(), "user", kUser, nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};  // nothing to clear is no failure
  }

 private:
  std::string target_;
};

}  // namespace

// For service "demo" this gives "firebase-refresh-token.demo", keeping the services' items apart.
std::string target(std::string_view service) { return std::string(kUser) + "." + std::string(service); }

std::unique_ptr<credentials::CredentialStore> store(std::string service) {
  return std::make_unique<KeyringStore>(std::move(service));
}

}  // namespace vt::keyring
