#pragma once
// What the page's backing-track commands ask of the backing-track work: loading a file,
// handing the loaded track to the room, playing, seeking and dropping it.
// Stand-in: loading and sharing arrive with the backing-track work; until then every request
// that needs them is refused with a text that says so, never answered as done.
//
// Which thread may call what: any ordinary thread (the command threads).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/commands/command_result.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::pgm {

// The refusal of every request the stand-in cannot carry out.
inline constexpr std::string_view kNotYet = "這一版還不能放伴奏";

// Starts loading `path` on the thread "pgm-load"; none, or the refusal text.
[[nodiscard]] std::optional<std::string> spawn_load(engine_core::EngineCore& core, std::string name, bool youtube, std::string path);

// "讀不到「{path}」:{error}".
std::string load_error_text(std::string_view path, std::string_view error);

// `name` trimmed when that leaves something, else none.
[[nodiscard]] std::optional<std::string> non_empty_name(std::string_view name);
// The last component of `path` (after "/" or "\").
std::string file_name_text(std::string_view path);
// `name` without control characters (U+0000-U+001F, U+007F-U+009F), cut to `limit`
// characters.
std::string clean_name(std::string_view name, std::size_t limit);

// take true: the loaded track becomes the room's shared track; false: it starts playing.
[[nodiscard]] commands::CommandResult take_pending(engine_core::EngineCore& core, bool take);

// Takes the backing track's lock from an ordinary thread, yielding while the output callback
// holds it (the callback only ever tries it); false when the lock is poisoned.
bool hold_track(engine_core::EngineCore& core);

// Drops the loaded track.
void unload(engine_core::EngineCore& core);

// Resets the backing-track child link; none, or the refusal text.
[[nodiscard]] std::optional<std::string> open_child_socket(engine_core::EngineCore& core);

// Seek and play or pause of the room's shared track of `owner` and `song_id`: whether the
// local play state must follow, or the refusal text.
[[nodiscard]] std::expected<bool, std::string> seek_or_play(engine_core::EngineCore& core, std::uint16_t owner,
                                              std::uint32_t song_id, std::optional<double> seek,
                                              std::optional<bool> play);

}  // namespace vt::pgm
