#pragma once
// What the control message tests share: a message from its body, for tables of cases, and
// the text a message is written as.
#include <string>
#include <utility>
#include <vector>

#include "core/control/control.h"

namespace vt::control::testing {

template <class T>
Control C(T body) {
  return Control{std::move(body)};
}

// The message's JSON text.
inline std::string written(const Control& c) {
  std::vector<std::uint8_t> out;
  write_json(c, out);
  return std::string(out.begin(), out.end());
}

}  // namespace vt::control::testing
