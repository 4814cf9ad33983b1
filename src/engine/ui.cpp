/*
 * Copies a few engine atomics into a plain record and turns that record into JSON, with separate
 * helpers for stage positions and sign-in status. snapshot does all the reading of the engine;
 * state_to_value then works on the copy alone. Of the two JSON conversions, only the log path can
 * make one return an error.
 */
#include "engine/ui.h"

#include "core/text.h"

#include <mutex>

#include "engine/signin.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "engine/app.h"
#include "engine/engine_core.h"

namespace vt::ui {
namespace {

std::optional<double> latency_ms(std::uint64_t us) {
  if (us == 0) return std::nullopt;
  return static_cast<double>(us) / 1000.0;
}

// Any channel pair 1+2, 3+4, ... 31+32 fully in the mask.
bool holds_pair(std::uint64_t mask) {
  constexpr std::uint64_t kLowOfPairs = 0x55555555;
  // A bit survives only if its upper neighbour is set too and its index is even: 0b1100 leaves bit
  // 2 (channels 3+4), while 0b0110 leaves bit 1, which the constant drops.
  return (mask & (mask >> 1) & kLowOfPairs) != 0;
}


const char* facing_word(std::uint8_t facing) {
  switch (facing) {
    case 1: return "down";
    case 2: return "left";
    case 3: return "right";
    // Also catches values above 3, so every byte yields a word.
    default: return "up";
  }
}

}  // namespace

std::vector<std::uint32_t> lowest_channel(std::uint64_t mask) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < 32; ++i) {
    if ((mask >> i) & 1) out.push_back(i);
  }
  return out;
}

UiState snapshot(const engine_core::EngineCore& core, std::string_view /*reader_name*/) {
  // Loaded once so that input and stereo describe the same mask.
  const std::uint64_t mask = core.input_mask.load(std::memory_order_relaxed);
  const auto channels = lowest_channel(mask);
  UiState s;
  // Indices ascend, so the front is the lowest: mask 0b1100 gives {2, 3} and input 3.
  if (!channels.empty()) s.input = std::uint64_t{channels.front()} + 1;
  s.stereo = core.input_stereo.load(std::memory_order_relaxed) != 0 && holds_pair(mask);
  s.log_file = app::log_file_path();
  s.device_latency_ms = {latency_ms(core.capture_latency_us.load(std::memory_order_relaxed)),
                         latency_ms(core.playback_latency_us.load(std::memory_order_relaxed))};
  return s;
}

std::expected<nlohmann::json, std::string> state_to_value(const UiState& state) {
  nlohmann::json v = nlohmann::json::object();
  v["input"] = state.input ? nlohmann::json(*state.input) : nlohmann::json(nullptr);
  v["stereo"] = state.stereo;
  if (state.log_file) {
    std::string text = state.log_file->string();
    // Checked here because nlohmann's dump throws on invalid UTF-8 by default.
    if (!text::valid_utf8(text)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    v["log_file"] = std::move(text);
  } else {
    v["log_file"] = nullptr;
  }
  auto& latency = v["device_latency_ms"] = nlohmann::json::array();
  for (const auto& ms : state.device_latency_ms) {
    latency.push_back(ms ? nlohmann::json(*ms) : nlohmann::json(nullptr));
  }
  return v;
}

std::expected<nlohmann::json, std::string> moves_to_value(const std::map<std::uint16_t, Spot>& moves) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [id, spot] : moves) {
    v[std::to_string(id)] = {{"d", facing_word(spot.facing)}, {"x", spot.x}, {"y", spot.y}};
  }
  return v;
}

AccountView account_state(const api_thread::ApiHandle& handle) {
  {
    // Held only for this check; released before the sign-in service is consulted.
    std::lock_guard hold(handle.shared->account_lock);
    if (handle.shared->account) return {true, false};
  }
  if (std::holds_alternative<std::string>(handle.auth)) return {};
  const auto service = signin::service();
  if (!service) return {};
  return {service->signed_in.load(), service->busy.load()};
}

}  // namespace vt::ui
