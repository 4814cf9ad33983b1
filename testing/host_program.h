#pragma once
// Runs a program of the Linux machine the tests are built on (ffmpeg making a test's input
// files), in a given folder, to its end. Under Wine the Windows test program starts it
// through Wine, which runs a Linux program as it is, in the folder's Linux twin; Wine hands
// back no process to wait on and gives it none of our handles, so the end and the exit code
// come back as files in the folder. On Windows proper there is no such program and the run
// fails.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win_text.h"
#else
#include "platform/spawn.h"
#endif

namespace vt::testing {

// Empty when `program` (a Linux path) ran in `cwd` and succeeded, else what went wrong.
inline std::optional<std::string> run_host_program(const std::string& program, const std::vector<std::string>& args,
                                                   const std::filesystem::path& cwd,
                                                   std::chrono::seconds limit = std::chrono::seconds(60)) {
#ifdef _WIN32
  // The program runs inside a Linux shell that leaves its exit code and its output in two
  // files of the folder once it ends (the status one last, by a rename); no globbing, as the
  // arguments hold none of the shell's quotes.
  const std::filesystem::path status = cwd / ".host-status", output = cwd / ".host-output";
  std::wstring command = L"\"Z:\\bin\\sh\" -c \"set -f; " + win_text::wide(program) +
                         L" $* >.host-output 2>&1; echo $? >.host-status.new && mv .host-status.new .host-status\" sh";
  for (const std::string& a : args) command += L" \"" + win_text::wide(a) + L"\"";  // no quotes or spaces inside
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        cwd.wstring().c_str(), &startup, &info))
    return program + " cannot start here (Windows without Wine?)";
  if (info.hProcess) ::CloseHandle(info.hProcess);
  if (info.hThread) ::CloseHandle(info.hThread);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (!std::filesystem::exists(status, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return program + " did not finish in time";
    ::Sleep(20);
  }
  const auto text = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string code = text(status), said = text(output);
  std::filesystem::remove(status, ec);
  std::filesystem::remove(output, ec);
  if (code != "0\n") return program + " failed (" + code + "): " + said;
  return std::nullopt;
#else
  spawn::Spec spec;
  spec.program = program;
  spec.args = args;
  spec.env = spawn::environment_without({});
  spec.cwd = cwd;
  spec.limit = limit;
  std::string output;
  const auto ran = spawn::run(spec, [&](spawn::Stream, std::string_view line) { output.append(line).append("\n"); });
  if (!ran) return ran.error();
  if (ran->exit_code != 0) return program + " failed: " + output;
  return std::nullopt;
#endif
}

}  // namespace vt::testing
