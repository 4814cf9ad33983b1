#pragma once
// Loading a backing track: the page's file is read, decoded, converted to 48 kHz and given
// its loudness gain on a thread "pgm-load" of its own, then left as the pending track until
// it is taken or discarded. Only the last load started installs its result.
//
// Which thread may call what: spawn_load() and the name helpers on any ordinary thread (the
// command thread); prepare_track() on the loading thread (tests call it directly).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session/engine_core_fwd.h"
#include "engine/session/session.h"
#include "engine/track/pgm.h"

namespace vt::pgm_load {

inline constexpr std::uint64_t kMaxFileBytes = 400ull * 1048576;  // 419,430,400
inline constexpr const char* kTooBig = "檔案太大(最多 400 MB)";
inline constexpr const char* kSuperseded = "伴奏準備好時已經取消或換了另一首:丟掉";

// What a loading thread owns: the file, the track's name and source, the load generation it
// started under, the pending slot it installs into and the engine's log.
struct LoadJob {
  std::filesystem::path path;
  std::string name;
  control::PgmSource source = control::PgmSource::file;
  std::uint64_t generation = 0;
  std::shared_ptr<pgm_state::Loads> loads;
  session::LogSink log;
};

// Starts loading `path` on the thread "pgm-load": the pending track is dropped and `name`
// shows as loading. The error is the system's text when the thread cannot start.
[[nodiscard]] std::optional<std::string> spawn_load(pgm_state::PgmState& pgm, const session::SessionShared& session, std::string name,
                                                     bool youtube, std::string path);

// The whole of a load: read (at most kMaxFileBytes), decode, measure, install.
void prepare_track(LoadJob job);

// The file's bytes, read in pieces so that a file growing meanwhile (or a pipe) is cut off
// once it passes `limit`: then kTooBig. Other errors are the system's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const std::filesystem::path& path,
                                                                   std::uint64_t limit);

// "讀不到「{path}」:{error}".
std::string load_error_text(std::string_view path, std::string_view error);

// `name` when it is not empty after trimming white space (untrimmed then), else none.
[[nodiscard]] std::optional<std::string> non_empty_name(std::string_view name);
// The last component of `path` (after "/" or "\").
std::string file_name_text(std::string_view path);
// `name` without control characters (U+0000-U+001F, U+007F-U+009F), cut to `limit`
// characters.
std::string clean_name(std::string_view name, std::size_t limit);

}  // namespace vt::pgm_load
