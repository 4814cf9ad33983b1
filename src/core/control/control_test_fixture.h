#pragma once
// What the control message tests share: a message from its body, for tables of cases.
#include <utility>

#include "core/control/control.h"

namespace vt::control::testing {

template <class T>
Control C(T body) {
  return Control{std::move(body)};
}

}  // namespace vt::control::testing
