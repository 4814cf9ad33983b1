#pragma once
// The settings file as audio opening reads it.
// Stand-in: the data folder, the file's path and the `output` entry only; the other settings,
// saving and the rest of the UI state are completed with the settings work.
//
// Ordinary threads only (file access, allocation, a lock); never the audio callbacks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vt::app {

// Where settings.json lives; none outside library mode.
void set_data_dir(std::optional<std::filesystem::path> folder);

// The path of settings.json, or "沒有設定檔資料夾(不是函式庫模式)" when no data folder is set.
std::expected<std::filesystem::path, std::string> settings_path();

struct SavedOutput {
  std::string device;
  std::vector<std::uint64_t> channels;  // 1-based
};

struct Settings {
  std::optional<SavedOutput> output;
};

// The settings in the file; a failure for an unreadable file or bad JSON. Missing keys and
// entries of the wrong shape take their defaults.
std::expected<Settings, std::string> load_settings(const std::filesystem::path& path);

}  // namespace vt::app
