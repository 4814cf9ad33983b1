#pragma once
// Which tracks a recording takes: the members skipped and the five track flags. Plain values;
// the commands read them (commands/command_args.h), the recorder starts a take on them.
#include <cstdint>
#include <vector>

#include "engine/util/app.h"

namespace vt::record_plan {

// The five track flags of a recording, with their values for absent keys: the record the
// settings file keeps.
using RecordTracks = app::RecordTracks;

// Which tracks a recording takes. Read from one flat object only: "skip" (a list of member
// ids, read first whatever the keys' order) beside the five flags; no array shape.
struct RecordPlan {
  std::vector<std::uint16_t> skip;
  RecordTracks tracks;
  bool operator==(const RecordPlan&) const = default;
};

}  // namespace vt::record_plan
