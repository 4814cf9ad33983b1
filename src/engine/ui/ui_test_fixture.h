#pragma once
// What the snapshot's tests share: figures that are not finite, and the log file's member as
// the text form writes it in this process (none, or the path an engine creation recorded).
#include <limits>
#include <optional>
#include <string>

#include "core/json/json.h"
#include "engine/util/app.h"
#include "platform/path_text.h"

namespace vt::ui::testing {

// Figures that are not finite, which the snapshot never writes as numbers.
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline std::string log_member() {
  const auto path = app::log_file_path();
  if (!path) return R"("log_file":null)";
  std::string text;
  vt::json::append_escaped(text, path_text::to_text(*path));
  return R"("log_file":)" + text;
}

}  // namespace vt::ui::testing
