#pragma once
// A data folder set for the settings code while it lives, so a failed assertion cannot leave
// later tests with a folder already removed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/app.h"
#include "testing/temp_dir.h"

namespace vt::app::testing {

// The folder is the data folder from construction to destruction; none again afterwards.
struct SettingsDir : vt::testing::TempDir {
  explicit SettingsDir(std::string_view prefix = "settings") : TempDir(prefix) { app::set_data_dir(path); }
  ~SettingsDir() { app::set_data_dir(std::nullopt); }

  std::filesystem::path file() const { return path / "settings.json"; }
  void write(std::string_view text) const { vt::testing::write_file(file(), text); }
  // The file's bytes; none when there is no file.
  [[nodiscard]] std::optional<std::string> read() const { return vt::testing::read_file(file()); }
};

}  // namespace vt::app::testing
