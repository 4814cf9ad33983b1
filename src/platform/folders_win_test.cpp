/*
 * Checks the Windows folder lookups against the system's own calls and against paths written as
 * UTF-16. The environment tests set a variable, then compare whole paths, with null standing for
 * unset. The private-folder tests make real folders and read their access lists back through two
 * helpers: one lists the SIDs that are allowed in, the other finds the SID of the user running the
 * test.
 */
#include "platform/folders.h"

#include <windows.h>
// windows.h first: the two below need its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::folders {
namespace {

using testing::EnvVar;
namespace fs = std::filesystem;

// The user's folder names are not ASCII for many users: they must come through as UTF-16.
constexpr const char* kChinese = "C:\\Users\\\xE9\x99\xB3\\AppData\\Local";  // C:\Users\陳\AppData\Local

// The expected paths are wide literals, so they do not pass through the conversion being tested:
// the bytes E9 99 B3 must arrive as the single unit 9673.
TEST(Folders, EnvironmentFoldersAreReadAsUtf16) {
  struct Case {
    const char* label;
    const char* value;
    std::optional<fs::path> want;
  } cases[] = {
      {"ascii", "C:\\Users\\u\\AppData\\Roaming", fs::path(L"C:\\Users\\u\\AppData\\Roaming")},
      {"chinese", kChinese, fs::path(L"C:\\Users\\\u9673\\AppData\\Local")},
      {"empty", "", fs::path()},
      {"unset", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar v("APPDATA", c.value);
    EXPECT_EQ(from_environment("APPDATA"), c.want) << c.label;
  }
}

// The two copies are read by different routes: from_environment asks the system, _wgetenv asks the
// C library. Updating just one of them would fail one of the checks.
TEST(Folders, ASetVariableReachesTheSystemsBlockAndTheCLibrarysCopy) {
  EnvVar v("APPDATA", nullptr);
  set_environment("APPDATA", kChinese);
  EXPECT_EQ(from_environment("APPDATA"), fs::path(L"C:\\Users\\\u9673\\AppData\\Local"));
  const wchar_t* copy = ::_wgetenv(L"APPDATA");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::wstring(copy), L"C:\\Users\\\u9673\\AppData\\Local");
}

TEST(Folders, AValueThatIsNotUnicodeCountsAsUnset) {
  EnvVar v("LOCALAPPDATA", nullptr);
  // D800 is the first half of a surrogate pair, and the "n" after it is no second half. It is set
  // through the system call because valid UTF-8 cannot carry it.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\bad\xD800name"));
  EXPECT_EQ(from_environment("LOCALAPPDATA"), std::nullopt);
  EXPECT_EQ(shared_memory(), temporary());
}

// The relative and empty rows are where the two lookups part: local_data wants an absolute path
// and goes to the temporary folder, while shared_memory returns the value itself.
TEST(Folders, LocalDataAndTheSharedFolderFollowLocalAppData) {
  const fs::path temp = temporary();
  struct Case {
    const char* label;
    const char* local;
    fs::path local_data;
    fs::path shared;
  } cases[] = {
      {"set", kChinese, fs::path(L"C:\\Users\\\u9673\\AppData\\Local"), fs::path(L"C:\\Users\\\u9673\\AppData\\Local")},
      // The plug-in takes the value as it stands, so the shared folder does too.
      {"relative", "rel\\x", temp, fs::path(L"rel\\x")},
      {"empty", "", temp, fs::path()},
      {"unset", nullptr, temp, temp},
  };
  for (const auto& c : cases) {
    EnvVar v("LOCALAPPDATA", c.local);
    EXPECT_EQ(local_data(), c.local_data) << c.label;
    EXPECT_EQ(shared_memory(), c.shared) << c.label;
  }
}

TEST(Folders, TheTemporaryFolderIsTheSystemsWithoutItsSeparator) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  // At least two characters, so that taking the separator off below leaves a path.
  ASSERT_GT(n, 1u);
  std::wstring system(buffer, n);
  ASSERT_EQ(system.back(), L'\\');
  system.pop_back();
  EXPECT_EQ(temporary(), fs::path(system));
  EXPECT_TRUE(fs::is_directory(temporary()));
}

// The SIDs the allowing entries of a folder's access list name.
std::vector<std::wstring> allowed_on(const fs::path& folder) {
  std::vector<std::wstring> out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // This call returns its error code directly. On failure the list stays empty, which the test
  // then reports as the user's SID missing.
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
    return out;
  // `dacl` points into `descriptor`, so only the latter is freed, after the loop. A null list,
  // which in Windows lets everyone in, also yields no SIDs and so fails the test.
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    // Entries of other kinds, such as denials, are passed over; they have no place among the SIDs
    // allowed in.
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    // SidStart is the first part of a SID stored inside the entry, so its address serves as the
    // SID's.
    if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid)) {
      out.emplace_back(sid);
      ::LocalFree(sid);
    }
  }
  ::LocalFree(descriptor);
  return out;
}

// Asks the system separately instead of using the code under test, so a wrong SID there cannot
// agree with itself here. Empty when the SID cannot be turned into text.
std::wstring own_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256] = {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid);
  std::wstring out = sid ? sid : L"";
  ::LocalFree(sid);
  return out;
}

TEST(Folders, APrivateFolderIsNewEachTimeAndTheUsersAlone) {
  vt::testing::TempDir base("private");
  ASSERT_FALSE(base.path.empty());
  // Both calls get the same base and prefix, so only the drawn ending can tell the two folders
  // apart.
  auto a = make_private(base.path, "vantrelo-youtube-1-");
  auto b = make_private(base.path, "vantrelo-youtube-1-");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().wstring().starts_with(L"vantrelo-youtube-1-")) << *a;
  // The prefix plus exactly six drawn characters.
  EXPECT_EQ(a->filename().wstring().size(), std::wstring(L"vantrelo-youtube-1-").size() + 6);
  EXPECT_EQ(a->parent_path(), base.path);
  EXPECT_TRUE(fs::is_directory(*a));
  // The user, and at most the system account (which Wine always lists); a folder made
  // without the access list also lets everyone (S-1-1-0) read.
  const std::vector<std::wstring> allowed = allowed_on(*a);
  // Also proves that the list is not empty, without which the loop below would pass having checked
  // nothing.
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), own_sid()), allowed.end());
  // S-1-5-18 is the system account; any other SID besides the user's fails.
  for (const std::wstring& sid : allowed) EXPECT_TRUE(sid == own_sid() || sid == L"S-1-5-18") << sid;
  // A missing parent is no name collision, so the call gives up at the first attempt, and its text
  // names the folder.
  auto none = make_private(base.path / "missing", "x-");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("missing"), std::string::npos) << none.error();
}

TEST(Folders, APrivateFolderTakesAPrefixOutsideAscii) {
  vt::testing::TempDir base("private");
  // The prefix arrives as UTF-8 and must appear in the folder's name as the UTF-16 units 6DF7 and
  // 97F3, not as one character for each byte.
  auto made = make_private(base.path, "\xE6\xB7\xB7\xE9\x9F\xB3-");  // 混音-
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(made->filename().wstring().starts_with(L"\u6df7\u97f3-")) << made->filename().wstring();
}

}  // namespace
}  // namespace vt::folders
