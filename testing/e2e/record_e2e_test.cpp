// Two engines on one data folder, each a test client of its own: a take that one of them
// records is repaired by the other's start only once its writer has died.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/record/record_take.h"
#include "engine/session/session_test_fixture.h"
#include "testing/e2e/client_driver.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct TwoEnginesOneFolder : ::testing::Test {
  session::testing::Standins standins;
  testing::TempDir dir{"vt-record-e2e-"};
  std::filesystem::path data() const { return dir.path / "data"; }
  std::filesystem::path note() const { return data() / std::string(record::kTakeNote); }
  std::filesystem::path takes() const { return dir.path / "takes"; }

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(standins.start()); }

  // A client on the shared data folder, shown in a room so that it may record.
  void start(e2e::ClientDriver& d, const std::string& account) {
    ASSERT_NO_FATAL_FAILURE(d.start_client(data(), standins.url, account, {"--quiet"}));
    d.send(1, "presence.set", {{"in_room", true}});
    ASSERT_TRUE(d.wait_for({1}));
  }
  void record(e2e::ClientDriver& d, std::uint64_t id) {
    d.send(id, "record.start", {{"folder", takes().string()}, {"tracks", {{"me", true}, {"members", false}, {"pgm", false},
                                                                         {"metronome", false}, {"mix", true}}}});
    ASSERT_TRUE(d.wait_for({id}));
    ASSERT_EQ(d.error_of(id), "ok");
  }
  // The mix file of the one take under takes(), once it holds more than `seconds` of audio.
  std::filesystem::path mix_after(double seconds) {
    std::filesystem::path found;
    const bool grown = testing::eventually([&] {
      std::error_code e;
      for (const auto& f : std::filesystem::recursive_directory_iterator(takes(), e))
        if (f.path().filename() == "混音.wav" && f.file_size(e) > 44 + seconds * 288000) {
          found = f.path();
          return true;
        }
      return false;
    });
    EXPECT_TRUE(grown);
    return found;
  }
  // The first engine, recording until its mix holds `seconds`; `mix` its file.
  void recording(e2e::ClientDriver& d, double seconds, std::filesystem::path& mix) {
    ASSERT_NO_FATAL_FAILURE(start(d, "rec-one"));
    ASSERT_NO_FATAL_FAILURE(record(d, 2));
    mix = mix_after(seconds);
    ASSERT_FALSE(mix.empty());
  }
  static std::uint32_t declared(const std::filesystem::path& wav) {
    const std::string b = testing::read_file(wav).value_or("");
    if (b.size() < 44) return 0;
    return std::uint8_t(b[40]) | std::uint8_t(b[41]) << 8 | std::uint8_t(b[42]) << 16 | std::uint32_t(std::uint8_t(b[43])) << 24;
  }
};

TEST_F(TwoEnginesOneFolder, ASecondEngineLeavesARunningTakeAndItsNoteWhole) {
  e2e::ClientDriver first, second;
  std::filesystem::path mix;
  ASSERT_NO_FATAL_FAILURE(recording(first, 1.5, mix));
  const std::string named = testing::read_file(note()).value_or("");
  EXPECT_EQ(named, mix.parent_path().string());
  const auto size = std::filesystem::file_size(mix);

  ASSERT_NO_FATAL_FAILURE(start(second, "rec-two"));  // its creation has looked at the note
  EXPECT_EQ(testing::read_file(note()).value_or(""), named);
  EXPECT_GE(std::filesystem::file_size(mix), size);
  (void)second.client.stop(10s);
  EXPECT_EQ(testing::read_file(note()).value_or(""), named);

  const auto grown = std::filesystem::file_size(mix);
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::file_size(mix) > grown + 288000; }));
  first.send(3, "record.stop");
  ASSERT_TRUE(first.wait_for({3}));
  EXPECT_EQ(first.error_of(3), "ok");
  // The first engine's own end finished the files and emptied its note.
  EXPECT_EQ(testing::read_file(note()).value_or("?"), "");
  EXPECT_EQ(declared(mix), std::filesystem::file_size(mix) - 44);
  EXPECT_GT(declared(mix) + 44, grown);  // all it wrote after the second engine's start kept
}

TEST_F(TwoEnginesOneFolder, ATakeWhoseEngineWasKilledIsRepairedByTheNextStart) {
  e2e::ClientDriver first, second;
  std::filesystem::path mix;
  ASSERT_NO_FATAL_FAILURE(recording(first, 2.0, mix));
  first.client.kill();
  EXPECT_EQ(testing::read_file(note()).value_or(""), mix.parent_path().string());
  EXPECT_LT(declared(mix), std::filesystem::file_size(mix) - 44);  // headers refresh every 10 s

  ASSERT_NO_FATAL_FAILURE(start(second, "rec-two"));
  EXPECT_EQ(testing::read_file(note()).value_or("?"), "");
  const auto size = std::filesystem::file_size(mix);
  EXPECT_EQ(declared(mix), size - 44);
  EXPECT_EQ((size - 44) % 6, 0u);
}

}  // namespace
}  // namespace vt
