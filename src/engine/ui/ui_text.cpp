// The text form of the snapshot: written in one pass straight from the record, keys in table
// order, with the room protocol's JSON writer (its escaping and shortest number forms are the
// ones this text uses).
#include <cstdint>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_write.h"

namespace vt::ui {

std::string snapshot_text(const UiState& state) {
  std::vector<std::uint8_t> out;
  out.reserve(16384);  // a full room runs to kilobytes: growing from a small buffer copies it over and over
  json::Writer w(out);
  if (!fields::put_state(w, state)) return "{}";
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());  // one block copy
}

std::string snapshot_json(engine_core::EngineCore* core) {
  if (!core) return "{}";
  return snapshot_text(snapshot(*core, "snapshot"));
}

}  // namespace vt::ui
