#pragma once
// Tests that read the environment: one variable set or cleared for the life of the object,
// and put back as it was afterwards.
#include <cstdlib>
#include <optional>
#include <string>

namespace vt::testing {

class EnvVar {
 public:
  // `value` null clears the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vt::testing
