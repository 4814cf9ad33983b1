#pragma once
// The settings file as audio opening and the supervisor read and write it.
// Stand-in: the data folder, the file's path, the settings record and its load and save; the
// rest of the UI state is completed with the settings work.
//
// Ordinary threads only (file access, allocation, a lock); never the audio callbacks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt::app {

// Where settings.json lives; none outside library mode.
void set_data_dir(std::optional<std::filesystem::path> folder);

// The engine log file currently receiving standard output and error; none until engine
// creation installs one.
std::optional<std::filesystem::path> log_file_path();

// Runs `install` under the log path's lock with the recorded path; a path it returns becomes
// the recorded one. Holding the lock across the install means no reader sees a path whose
// file is not yet in place.
using LogInstall = std::function<std::expected<std::optional<std::filesystem::path>, std::string>(
    const std::optional<std::filesystem::path>& current)>;
std::expected<void, std::string> replace_log_file(const LogInstall& install);

// The path of settings.json, or "沒有設定檔資料夾(不是函式庫模式)" when no data folder is set.
std::expected<std::filesystem::path, std::string> settings_path();

struct SavedInput {
  std::string device;  // the open's label the choice was made for
  std::vector<std::uint64_t> channels;  // 1-based
  bool stereo = false;
  bool operator==(const SavedInput&) const = default;
};

struct SavedOutput {
  std::string device;
  std::vector<std::uint64_t> channels;  // 1-based
  bool operator==(const SavedOutput&) const = default;
};

struct SavedSpace {
  bool auto_pan = true;
  std::uint64_t reverb = 0;  // 0 to 100 as used; larger values are limited where read
  bool operator==(const SavedSpace&) const = default;
};

struct Settings {
  std::string name;
  std::optional<std::string> device;
  std::optional<std::string> output_device;
  std::optional<std::string> audio_system;  // "asio" or "wasapi"; none = automatic
  std::string look;
  std::string character;
  std::optional<SavedInput> input;
  std::optional<SavedOutput> output;
  std::optional<SavedSpace> space;
  bool mic_opened = false;
  bool operator==(const Settings&) const = default;
};

// The settings in the file; a failure for an unreadable file or bad JSON. Missing keys and
// entries of the wrong shape take their defaults.
std::expected<Settings, std::string> load_settings(const std::filesystem::path& path);

// The settings as pretty JSON (two-space indent, no final newline), in field order, with
// unset and default keys left out so the file only holds what was chosen.
std::string settings_text(const Settings& settings);

// Writes settings_text to the file; "寫不了 {path}" when the file cannot be written.
std::expected<void, std::string> save_settings(const Settings& settings, const std::filesystem::path& path);

}  // namespace vt::app
