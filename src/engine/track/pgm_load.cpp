/*
 * Refuses requests to load, take, link or seek a track with kNotYet and leaves the core untouched.
 * The text helpers depend on nothing but their arguments. unload() changes the track and the
 * playing flag, and does so only between hold_track() and the unlock.
 */
#include "engine/track/pgm_load.h"

#include <thread>

#include "core/json/text.h"
#include "engine/host/engine_core.h"

namespace vt::pgm {

std::optional<std::string> spawn_load(engine_core::EngineCore&, std::string, bool, std::string) {
  return std::string(kNotYet);
}

std::string load_error_text(std::string_view path, std::string_view error) {
  return "讀不到「" + std::string(path) + "」:" + std::string(error);
}

std::optional<std::string> non_empty_name(std::string_view name) {
  const std::string_view trimmed = text::trim(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string file_name_text(std::string_view path) {
  // Both separators count, so "a\b/c.mp3" gives "c.mp3"; a path that ends in one gives an empty
  // name.
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string clean_name(std::string_view name, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < name.size() && kept < limit;) {
    const char32_t c = text::next_scalar(name, pos);
    // Skipped characters do not use up the limit: "a", a tab, then "bc" with a limit of 2 gives
    // "ab".
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    text::append_utf8(out, c);
    ++kept;
  }
  return out;
}

commands::CommandResult take_pending(engine_core::EngineCore&, bool) {
  return commands::error_body("failed", std::string(kNotYet));
}

// After true the caller holds the lock and must release it itself, as unload() does.
bool hold_track(engine_core::EngineCore& core) {
  // The lock is the output callback's: try it, never block on it.
  for (;;) {
    const auto got = core.pgm.lock.try_lock();
    if (got == own_track::TryLock::Try::taken) return true;
    if (got == own_track::TryLock::Try::poisoned) return false;
    std::this_thread::yield();
  }
}

void unload(engine_core::EngineCore& core) {
  // With a poisoned lock the track and the playing flag stay as they are.
  if (!hold_track(core)) return;
  core.pgm.track.reset();
  core.pgm.playing.store(0);
  core.pgm.lock.unlock();
}

std::optional<std::string> open_child_socket(engine_core::EngineCore&) { return std::string(kNotYet); }

std::expected<bool, std::string> seek_or_play(engine_core::EngineCore&, std::uint16_t, std::uint32_t,
                                              std::optional<double>, std::optional<bool>) {
  return std::unexpected(std::string(kNotYet));
}

}  // namespace vt::pgm
