#pragma once
// The account's record in the engine core: what the account holds for the current sign-in,
// block changes made before the blocked list arrived and the last save errors. The look and
// the character themselves are cells of their own beside it in the core.
//
// Which thread may call what: any ordinary thread, under `lock`. The lock is taken alone or
// inside the sign-in generation's lock (the account completions), never the other way round,
// and never together with the look or character cell.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vt::account_state {

// The profile the account holds once the queued saves are done, as loaded for one sign-in.
struct SavedProfile {
  std::uint64_t generation = 0;    // the sign-in generation it was loaded under
  std::vector<std::string> looks;  // look item ids
  std::optional<std::string> character;
  bool operator==(const SavedProfile&) const = default;
};

// A block (true) or unblock made before the blocked list of the sign-in was applied.
struct PendingBlock {
  std::string account_id;
  bool blocked = false;
  bool operator==(const PendingBlock&) const = default;
};

struct ProfileRecord {
  std::optional<SavedProfile> saved;
  std::vector<PendingBlock> pending_blocks;
  std::optional<std::string> look_error;   // the last failed look or character save
  std::optional<std::string> block_error;  // the last failed block change
  bool blocks_loaded = false;              // the blocked list of this sign-in was applied
  bool operator==(const ProfileRecord&) const = default;
};

// Waits `delay` unless `stop` says the engine ends first; false when it does. The account
// worker's and the blocked-list retry's waits go through it, so a test can scale them.
using Sleep = std::function<bool(std::chrono::milliseconds delay, const std::function<bool()>& stop)>;

struct ProfileCell {
  mutable std::mutex lock;
  ProfileRecord record;
  Sleep sleep;  // set before the engine's threads start; empty: real time in short slices
};

}  // namespace vt::account_state
