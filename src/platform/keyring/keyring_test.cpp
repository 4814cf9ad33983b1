#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/keyring/keyring.h"
#include "testing/env_var.h"

namespace vt::keyring {
namespace {

// Set by testing/keyring_session.sh, which runs these tests inside a private D-Bus session
// with its own unlocked gnome-keyring: no test ever touches the keyring of the person
// running them.
bool private_keyring() {
  const char* v = std::getenv("VT_KEYRING_SESSION");
  return v && std::string_view(v) == "1";
}

// What a read gives: the token, "(none)", or the failure in brackets.
std::string text_of(const std::expected<std::optional<std::string>, std::string>& read) {
  if (!read) return "[" + read.error() + "]";
  return read->value_or("(none)");
}

TEST(Keyring, ATokenMakesTheRoundTripThroughTheSecretService) {
  if (!private_keyring()) GTEST_SKIP() << "runs inside testing/keyring_session.sh";
  EXPECT_EQ(target("com.tolvane.vantrelo.test"), "firebase-refresh-token.com.tolvane.vantrelo.test");
  auto item = store("com.tolvane.vantrelo.test");
  auto other = store("com.tolvane.vantrelo.other");
  ASSERT_EQ(text_of(item->read()), "(none)");
  const auto first = item->write("refresh/1+\xE4\xB8\x80");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(item->write("refresh/2+\xE4\xB8\x80"));  // replaces, never adds
  // Another store of the same name finds it: nothing is kept in the object.
  EXPECT_EQ(text_of(store("com.tolvane.vantrelo.test")->read()), "refresh/2+\xE4\xB8\x80");
  EXPECT_EQ(text_of(other->read()), "(none)");
  ASSERT_TRUE(item->remove());
  EXPECT_EQ(text_of(item->read()), "(none)");
  EXPECT_TRUE(item->remove());  // nothing to remove is no failure
}

TEST(Keyring, WithoutASecretServiceEveryCallFailsWithAText) {
  if (private_keyring()) GTEST_SKIP() << "a Secret Service runs here";
  // A session bus that does not exist, so no keyring of this machine is ever reached.
  testing::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vt-no-bus");
  testing::EnvVar display("DISPLAY", nullptr);
  auto item = store("com.tolvane.vantrelo.test");
  const auto read = item->read();
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());
  EXPECT_FALSE(item->write("secret"));
}

}  // namespace
}  // namespace vt::keyring
