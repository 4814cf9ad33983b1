// Many threads changing and reading one settings file at once, while the recorded data folder
// is copied and the field owners' cycle runs beside them. Under ThreadSanitizer this checks
// that the writers' lock and the data-folder lock leave nothing unsynchronised; under any
// build that no cycle is lost and no reader meets a partial file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/util/app.h"
#include "testing/settings_cycles.h"

namespace vt {
namespace {

TEST(SettingsStress, WritersReadersAndFieldOwnersTogether) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const auto dir = base / ("vt-settings-stress-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "settings.json") << "{\"name\": \"stress\", \"mic_opened\": false}";
  app::set_data_dir(dir);

  // A field owner toggling mic_opened through the data folder while the cycles run.
  std::atomic<bool> done{false};
  std::atomic<int> toggles{0};
  std::thread owner([&] {
    while (!done.load()) {
      app::change_settings("開過麥克風", [](app::Settings& s) {
        s.mic_opened = !s.mic_opened;
        return true;
      }, [](std::string_view line) { ADD_FAILURE() << line; });
      toggles.fetch_add(1);
    }
  });
  const testing::CycleOutcome out = testing::run_settings_cycles(dir / "settings.json", 8, 250, 4);
  done.store(true);
  owner.join();

  EXPECT_EQ(out.failed_cycles, 0u);
  EXPECT_EQ(out.counts, std::vector<std::string>(8, "250"));
  EXPECT_EQ(out.unreadable_reads, 0u);
  const auto last = app::load_settings();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->mic_opened, toggles.load() % 2 == 1);  // no toggle lost either
  EXPECT_EQ(last->name, "stress");

  app::set_data_dir(std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vt
