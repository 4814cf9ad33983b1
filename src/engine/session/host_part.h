#pragma once
// The engine host's part of the engine core: what creation sets up and teardown ends (the API
// handle, the statistics record, the servers' bases, the engine clock, the stop flag), the
// account's look and the page's room presence. It lives inside the engine core
// (EngineCore::host_part).
//
// Which thread may call what: the atomics and the Locked fields from any thread; `api_handle`,
// `engine_stats` and `clock` are set by creation before any engine thread starts
// and only read after (tests may point `clock.manual` at their own time first).
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/account/account_state.h"
#include "engine/api/api_thread.h"
#include "engine/audio/audio_host_core.h"
#include "engine/rt/cells.h"
#include "engine/rt/stats.h"

namespace vt::host_part {

struct HostPart {
  std::atomic<bool> stopping{false};
  std::atomic<bool> room_presence{false};    // the page shows us in a room or joined
  std::shared_ptr<api_thread::ApiHandle> api_handle;
  std::shared_ptr<stats::EngineStats> engine_stats;
  audio_host::Locked<bool> null_audio;
  audio_host::Locked<std::optional<std::string>> account_look;
  audio_host::Locked<std::optional<std::string>> account_character;
  // The account's record (saved profile, pending blocks, save errors), shared with the account
  // completions, which may outlive the core.
  std::shared_ptr<account_state::ProfileCell> account_profile = std::make_shared<account_state::ProfileCell>();
  audio_host::Locked<std::string> listen_base;
  audio_host::Locked<std::string> api_base;
  cells::Clock clock;
};

}  // namespace vt::host_part
