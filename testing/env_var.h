#pragma once
// Tests that read the environment: one variable set or cleared for the life of the object,
// and put back as it was afterwards.
#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#endif

namespace vt::testing {

class EnvVar {
 public:
  // `value` null clears the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~EnvVar() { set(name_, old_ ? old_->c_str() : nullptr); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
#ifdef _WIN32
  // The C library's copy (std::getenv) and the system's UTF-16 block (what the platform code
  // reads) both; only the system's block can hold an empty value.
  static void set(const char* name, const char* value) {
    ::_putenv_s(name, value ? value : "");
    const auto wide = [](const char* utf8) {
      std::wstring out(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0)), L'\0');
      ::MultiByteToWideChar(CP_UTF8, 0, utf8, -1, out.data(), static_cast<int>(out.size()));
      out.pop_back();
      return out;
    };
    ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(value).c_str() : nullptr);
  }
#else
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
#endif

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vt::testing
