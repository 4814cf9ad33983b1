#pragma once
// Windows tests that run their own test program as the child, a stand-in for an outside
// program: the program's path, and the stand-in's part that writes down how it was started.
// Test code, Windows only.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/win_text.h"

namespace vt::testing {

inline std::filesystem::path self_program() {
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
  return path;
}

// This program's arguments after its own name, as a program reads them back.
inline std::vector<std::string> own_arguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(win_text::utf8(argv[i]).value_or("?"));
  ::LocalFree(argv);
  return out;
}

// The stand-in's part, from a static initialiser, before any test runs: when the variable
// `report` names a file, writes the arguments (one a line) there and exits with the code
// the variable `exit_code` holds (0 without it). Answers false otherwise.
inline bool stand_in(const char* report, const char* exit_code) {
  const char* file = std::getenv(report);
  if (!file) return false;
  std::ofstream out(path_text::to_path(file), std::ios::binary);
  for (const std::string& a : own_arguments()) out << a << '\n';
  out.close();
  const char* code = std::getenv(exit_code);
  std::_Exit(code ? std::atoi(code) : 0);
}

// The lines of a stand-in's report.
inline std::vector<std::string> report_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace vt::testing
