#pragma once
// The process-wide records of the engine's files: the data folder with the settings file
// settings.json, and the path of the engine log.
//
// The settings file is the only copy of the settings: every user reads the whole record,
// changes the fields it owns and writes the whole record back. Writes replace the file in one
// step (a reader sees the old text or the new, never a part), and every writer of this
// process runs its read-change-write cycle under one lock, so concurrent cycles lose nothing.
//
// Ordinary threads only (file access, allocation, locks); never the audio callbacks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::app {

// Where settings.json lives: engine creation records its data folder (each creation
// replaces it); none before. Tests clear it again.
void set_data_dir(std::optional<std::filesystem::path> folder);

// Library mode: engine creation sets it for the rest of the process; settings are read and
// saved only while it is set (a program built on the engine without creation never touches them).
void set_library_mode();
[[nodiscard]] bool library_mode();

// The engine log file currently receiving standard output and error; none until engine
// creation installs one.
[[nodiscard]] std::optional<std::filesystem::path> log_file_path();

// Runs `install` under the log path's lock with the recorded path; a path it returns becomes
// the recorded one. Holding the lock across the install means no reader sees a path whose
// file is not yet in place.
using LogInstall = std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
    const std::optional<std::filesystem::path>& current)>;
[[nodiscard]] std::expected<void, std::string> replace_log_file(const LogInstall& install);

inline constexpr std::string_view kNoDataFolder = "沒有設定檔資料夾(不是函式庫模式)";

// The recorded data folder joined with "settings.json"; kNoDataFolder when none is recorded.
[[nodiscard]] std::expected<std::filesystem::path, std::string> settings_path();

// ---- the record ----------------------------------------------------------------------
// Fields in the order of the file's keys.

struct SavedInput {
  std::string device;                  // the input device the channels belong to
  std::vector<std::uint64_t> channels;  // numbered from 1; users skip a 0
  bool stereo = false;
  bool operator==(const SavedInput&) const = default;
};

struct SavedOutput {
  std::string device;
  std::vector<std::uint64_t> channels;  // numbered from 1
  bool operator==(const SavedOutput&) const = default;
};

// The room-space sound of the player's mix; also the snapshot's "space".
struct SpaceSettings {
  bool auto_pan = true;
  bool hear_self = false;   // in memory only: never written, false in every record read
  std::uint8_t reverb = 0;  // the engine uses values above 100 as 100
  bool operator==(const SpaceSettings&) const = default;
};

// Which tracks a recording takes; the defaults are those of an absent key.
struct RecordTracks {
  bool me = true;
  bool members = true;
  bool pgm = true;
  bool metronome = false;
  bool mix = true;
  bool operator==(const RecordTracks&) const = default;
};

struct Settings {
  std::string name;  // display name when no account name is known
  std::optional<std::string> device;
  std::optional<std::string> output_device;
  std::optional<std::string> audio_system;  // "asio" or "wasapi"; none = automatic
  std::optional<std::string> look;
  std::optional<SavedInput> input;
  std::optional<SavedOutput> output;
  std::map<std::string, std::string> pending_looks;  // account id -> look not yet confirmed
  std::optional<std::string> character;
  std::map<std::string, std::string> pending_characters;  // account id -> full character
  SpaceSettings space;
  std::optional<std::string> record_folder;
  std::optional<RecordTracks> record_tracks;
  bool mic_opened = false;  // a file without the key reads true
  bool operator==(const Settings&) const = default;
};

// The record users start from without a usable file: name from USER, else USERNAME, else
// empty; everything else at its default (no options, empty maps, the default space, no
// record tracks, mic_opened false).
Settings default_settings();

// ---- reading and writing -------------------------------------------------------------

// The record a settings text holds; none when the text is not a usable settings file.
// Unknown keys are skipped; a missing name, a repeated key, a wrong type or trailing text
// refuse the whole file, except that an unusable "space" reads as the default space.
[[nodiscard]] std::optional<Settings> parse_settings(std::string_view text);

// The record in the file; none when it is missing, unreadable or refused. Reports nothing.
[[nodiscard]] std::optional<Settings> load_settings(const std::filesystem::path& path);
// The same for the file at settings_path(); none without a data folder.
[[nodiscard]] std::optional<Settings> load_settings();
// load_settings() for engine creation, which then starts on the default record: a file that
// is there but cannot be used is logged, as "設定檔 {path} 讀不懂,先用預設值" when its bytes
// were refused, or "設定檔 {path} 讀不了({reason}),先用預設值" when the system could not read it.
[[nodiscard]] std::optional<Settings> load_settings_or_log(const std::function<void(std::string_view line)>& log);

// The file's text: pretty-printed with two spaces per level, keys in field order, always
// name, device, output_device, look and mic_opened (null for none), other keys only when set
// or not at their default; no line break after the final "}".
std::string settings_text(const Settings& settings);

// A failed save: `text` is what users show and log; `cause` the system's error beneath it.
struct SaveError {
  std::string text;
  std::string cause;
  std::string full() const;  // text, then ": " and the cause when there is one
};

// Writes the whole record (under the writers' lock), creating the folder and every missing
// one above it. A folder that cannot be created gives the system's error as the text; a file
// that cannot be written gives "寫不了 {path}" caused by the system's error, and the previous
// file stays as it was.
[[nodiscard]] std::expected<void, SaveError> save_settings(const Settings& settings, const std::filesystem::path& path);

// What a read-change-write cycle does when the file cannot be used.
enum class Unusable : std::uint8_t {
  leave_untouched,     // a missing or refused file: no change, nothing written
  start_from_default,  // change the default record; an unreadable file is first kept aside
};

struct Updated {
  bool written = false;                               // the change asked for a save, which was made
  std::optional<std::filesystem::path> kept_aside;    // where an unreadable file was moved
};

// One read-change-write cycle under the writers' lock: reads the file, hands the record to
// `change` and saves it when `change` returns true. `change` runs under the lock and must not
// touch the settings file itself. A read that fails for a reason of the system (anything but
// a missing file) fails the cycle with "讀不了 {path}" and that reason, in either mode, and
// changes nothing. An unreadable file (read, then refused) is never overwritten: with
// start_from_default it is first renamed beside the file (kept_aside_name), and a failed
// rename fails the cycle with "改不了名 {path}" before anything is written.
[[nodiscard]] std::expected<Updated, SaveError> update_settings(const std::filesystem::path& path,
                                                  const std::function<bool(Settings& settings)>& change,
                                                  Unusable unusable = Unusable::leave_untouched);

// Writes `settings` only when no file exists yet (under the writers' lock); true when it
// wrote one.
[[nodiscard]] std::expected<bool, SaveError> create_settings(const Settings& settings, const std::filesystem::path& path);
// The same with the record made under the writers' lock, so values that field owners set just
// before (finding no file to change) are taken in rather than lost.
[[nodiscard]] std::expected<bool, SaveError> create_settings(const std::function<Settings()>& make, const std::filesystem::path& path);

// The first free name for keeping an unreadable settings file aside:
// "settings.json.unreadable", else "settings.json.unreadable-2", "-3", ...
std::filesystem::path kept_aside_name(const std::filesystem::path& path);

// The report of a kept-aside file: "設定檔讀不了,舊檔另存成 {path}".
std::string kept_aside_text(const std::filesystem::path& kept);

// The cycle of a user that owns some fields: nothing without a data folder or a readable
// file; a failed cycle is logged as "{what}存不了:{text}: {cause}" (the system's reason kept).
void change_settings(std::string_view what, const std::function<bool(Settings& settings)>& change,
                     const std::function<void(std::string_view line)>& log);

}  // namespace vt::app
