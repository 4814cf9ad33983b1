#include "engine/record/record_take.h"

#include "engine/host/engine_core.h"

namespace vt::record {

std::optional<std::string> start(engine_core::EngineCore&, const std::string&, const commands::RecordPlan&,
                                 const std::string&, bool, const std::optional<session::RoomView>&) {
  return std::string(kNotYet);
}

std::optional<std::vector<std::string>> stop(engine_core::EngineCore&) { return std::nullopt; }

}  // namespace vt::record
