#pragma once
// Stand-in for the UI state snapshot, to be replaced by the UI-state work, not grown: only the
// keys the events thread and its tests need ("input", "stereo", "log_file" and the meter key
// "device_latency_ms"), plus the two small routines that are already complete
// (lowest_channel, moves_to_value).
//
// Ordinary threads only (allocation); never the audio callbacks.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/api_thread.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::ui {

struct UiState {
  std::optional<std::uint64_t> input;  // lowest input channel in use, from 1
  bool stereo = false;                 // flag set and the mask holds an adjacent pair
  std::optional<std::filesystem::path> log_file;
  std::array<std::optional<double>, 2> device_latency_ms;  // input, output; none while 0
};

// A member's place on the stage: facing 0 up, 1 down, 2 left, 3 right.
struct Spot {
  std::uint8_t facing = 0;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
};

// The 0-based indices of the bits set below bit 32, ascending.
std::vector<std::uint32_t> lowest_channel(std::uint64_t mask);

// The state as the reader named `reader_name` sees it now.
UiState snapshot(const engine_core::EngineCore& core, std::string_view reader_name);

// The state as a JSON object; fails with "path contains invalid UTF-8 characters" when the
// log file's path is not valid UTF-8.
std::expected<nlohmann::json, std::string> state_to_value(const UiState& state);

// {"<id>": {"d", "x", "y"}} for every entry; "d" is "down", "left", "right" or "up".
std::expected<nlohmann::json, std::string> moves_to_value(const std::map<std::uint16_t, Spot>& moves);

// The account part of the snapshot as the host loop reads it.
struct AccountView {
  bool signed_in = false;  // an account record, else the sign-in service's own status
  bool busy = false;       // the sign-in service is still working (never with an account record)
};
AccountView account_state(const api_thread::ApiHandle& handle);

}  // namespace vt::ui
