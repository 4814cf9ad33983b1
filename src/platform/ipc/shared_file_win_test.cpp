// The shared file and the named events between two processes: this test program starts
// itself a second time as the other end.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/ipc/named_event.h"
#include "platform/ipc/shared_file.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace vt::shared_file {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildVariable = "VT_IPC_CHILD";
constexpr std::size_t kBytes = 0x21000;

struct Names {
  fs::path file;
  std::string to_child, to_parent;
};

Names names_for(const std::string& base) {
  return {fs::temp_directory_path() / path_text::to_path(base + ".block"), "Local\\" + base + ".to-child",
          "Local\\" + base + ".to-parent"};
}

std::uint32_t word_at(const Mapping& m, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, static_cast<const char*>(m.data()) + at, 4);
  return v;
}

void put_word(const Mapping& m, std::size_t at, std::uint32_t v) { std::memcpy(static_cast<char*>(m.data()) + at, &v, 4); }

// The other end: answers the parent's number through the file, signals, waits to be woken in
// turn and marks that it was. Its exit code tells which step failed.
int child_main(const std::string& base) {
  const Names n = names_for(base);
  auto m = Mapping::open(n.file, kBytes);
  auto to_child = named_event::Event::open(n.to_child);
  auto to_parent = named_event::Event::open(n.to_parent);
  if (!m || !to_child || !to_parent) return 10;
  put_word(*m, 4, word_at(*m, 0) * 3 + 1);
  to_parent->signal();
  if (!to_child->wait(10000ms)) return 11;
  put_word(*m, 8, 0x444F4E45);  // "DONE"
  return 0;
}

// Before the tests run: in the second process, be the other end and leave.
[[maybe_unused]] const bool kChildRan = [] {
  const char* base = std::getenv(kChildVariable);
  if (base && *base) ::ExitProcess(UINT(child_main(base)));
  return false;
}();

TEST(SharedFileTwoProcesses, BytesAndSignalsCrossBetweenProcesses) {
  const std::string base = "vt-ipc-test-" + std::to_string(process::id());
  const Names n = names_for(base);
  auto m = Mapping::open(n.file, kBytes);
  auto to_child = named_event::Event::open(n.to_child);
  auto to_parent = named_event::Event::open(n.to_parent);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(to_child && to_parent);
  put_word(*m, 0, 14);

  wchar_t self[MAX_PATH * 4] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, DWORD(std::size(self))), 0u);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  ASSERT_TRUE(::SetEnvironmentVariableA(kChildVariable, base.c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const BOOL started =
      ::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
  ::SetEnvironmentVariableA(kChildVariable, nullptr);
  ASSERT_TRUE(started) << ::GetLastError();

  EXPECT_TRUE(to_parent->wait(20000ms)) << "the child's signal reaches this process";
  EXPECT_EQ(word_at(*m, 4), 43u) << "the child read this process's bytes and wrote its own";
  to_child->signal();
  const DWORD waited = ::WaitForSingleObject(child.hProcess, 20000);
  DWORD code = 99;
  ::GetExitCodeProcess(child.hProcess, &code);
  if (waited != WAIT_OBJECT_0) ::TerminateProcess(child.hProcess, 98);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  EXPECT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u) << "10: could not open; 11: was not woken";
  EXPECT_EQ(word_at(*m, 8), 0x444F4E45u) << "this process's signal woke the child";

  m = Mapping();
  std::error_code ignored;
  fs::remove(n.file, ignored);
}

}  // namespace
}  // namespace vt::shared_file
