#pragma once
// The system credential store: the Secret Service (through libsecret) on Linux, one item whose
// attributes are the target "firebase-refresh-token." + the application's identifier and the
// user name "firebase-refresh-token". On Windows one generic credential of the credential
// manager with that target and user name, the token as UTF-16LE without a terminating zero,
// persisted for the user's roaming profile. A library of its own, so that only the application
// links libsecret (the DAW plug-in shares the rest of the platform code).
//
// Which thread may call what: as credentials.h says; every call may wait for the D-Bus
// session as long as it needs. Without a running Secret Service every call fails with a text
// saying so; nothing is ever kept in a plain file instead.
#include <memory>
#include <string>
#include <string_view>

#include "platform/credentials.h"

namespace vt::keyring {

// The store for `service`. It keeps no open handle: every call addresses the item anew.
std::unique_ptr<credentials::CredentialStore> store(std::string service);

// The item's target for `service`.
std::string target(std::string_view service);

}  // namespace vt::keyring
