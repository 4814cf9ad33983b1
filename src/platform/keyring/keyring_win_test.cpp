#include <windows.h>
// windows.h first: wincred.h needs its types.
#include <wincred.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/keyring/keyring.h"

namespace vt::keyring {
namespace {

// Set by cmake/wine-run.sh: the Wine prefix of the build tree has a credential manager of its
// own, so no test ever touches the store of the person running them.
bool private_store() {
  const char* v = std::getenv("VT_KEYRING_SESSION");
  return v && std::string_view(v) == "1";
}

std::string text_of(const std::expected<std::optional<std::string>, std::string>& read) {
  if (!read) return "[" + read.error() + "]";
  return read->value_or("(none)");
}

// "refresh/" + U+4E00 + U+1F3B8 (a surrogate pair in UTF-16).
const std::string kToken = "refresh/\xE4\xB8\x80\xF0\x9F\x8E\xB8";

TEST(Keyring, ATokenMakesTheRoundTripThroughTheCredentialManager) {
  if (!private_store()) GTEST_SKIP() << "runs in the build tree's private Wine prefix";
  auto item = store("com.tolvane.vantrelo.test");
  auto other = store("com.tolvane.vantrelo.other");
  ASSERT_TRUE(item->remove());
  ASSERT_EQ(text_of(item->read()), "(none)");
  const auto first = item->write("refresh/1");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(item->write(kToken));  // replaces, never adds
  EXPECT_EQ(text_of(store("com.tolvane.vantrelo.test")->read()), kToken);
  EXPECT_EQ(text_of(other->read()), "(none)");
  ASSERT_TRUE(item->remove());
  EXPECT_EQ(text_of(item->read()), "(none)");
  EXPECT_TRUE(item->remove());  // nothing to remove is no failure
}

// What another version of the application reads: the record as the system holds it.
TEST(Keyring, TheCredentialIsTheGenericOneOtherVersionsRead) {
  if (!private_store()) GTEST_SKIP() << "runs in the build tree's private Wine prefix";
  auto item = store("com.tolvane.vantrelo.test");
  ASSERT_TRUE(item->write(kToken));
  CREDENTIALW* found = nullptr;
  ASSERT_TRUE(::CredReadW(L"firebase-refresh-token.com.tolvane.vantrelo.test", CRED_TYPE_GENERIC, 0, &found))
      << ::GetLastError();
  EXPECT_EQ(std::wstring(found->UserName), L"firebase-refresh-token");
  EXPECT_EQ(found->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(found->AttributeCount, 0u);
  const std::string blob(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
  ::CredFree(found);
  const std::string want("r\0e\0f\0r\0e\0s\0h\0/\0\x00\x4E\x3C\xD8\xB8\xDF", 22);  // UTF-16LE, no final zero
  EXPECT_EQ(blob, want);
  ASSERT_TRUE(item->remove());
}

// A credential of this target that is not UTF-16 text (written by something else) is a
// failure to read, never a token made up from it.
TEST(Keyring, ASecretThatIsNotUtf16FailsWithAText) {
  if (!private_store()) GTEST_SKIP() << "runs in the build tree's private Wine prefix";
  struct Case {
    const char* label;
    std::string blob;
  } cases[] = {
      {"odd-length", std::string("a\0b", 3)},
      {"lone-surrogate", std::string("a\0\x3C\xD8", 4)},
  };
  for (auto& c : cases) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(L"firebase-refresh-token.com.tolvane.vantrelo.bad");
    credential.UserName = const_cast<wchar_t*>(L"firebase-refresh-token");
    credential.CredentialBlobSize = static_cast<DWORD>(c.blob.size());
    credential.CredentialBlob = reinterpret_cast<BYTE*>(c.blob.data());
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    ASSERT_TRUE(::CredWriteW(&credential, 0)) << c.label;
    const auto read = store("com.tolvane.vantrelo.bad")->read();
    ASSERT_FALSE(read) << c.label << ": " << text_of(read);
    EXPECT_FALSE(read.error().empty()) << c.label;
  }
  EXPECT_TRUE(store("com.tolvane.vantrelo.bad")->remove());
}

}  // namespace
}  // namespace vt::keyring
