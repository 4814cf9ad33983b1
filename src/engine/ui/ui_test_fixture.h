#pragma once
// What the snapshot's tests share: the log file's member as the text form writes it in this
// process (none, or the path an engine creation recorded).
#include <optional>
#include <string>

#include "core/json/json.h"
#include "engine/host/app.h"
#include "platform/path_text.h"

namespace vt::ui::testing {

inline std::string log_member() {
  const auto path = app::log_file_path();
  if (!path) return R"("log_file":null)";
  std::string text;
  vt::json::append_escaped(text, path_text::to_text(*path));
  return R"("log_file":)" + text;
}

}  // namespace vt::ui::testing
