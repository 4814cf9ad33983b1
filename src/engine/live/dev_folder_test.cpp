/*
 * Runs dev_folder_write against a real folder under the system's temporary directory and reads the
 * results back from disk. The fixture starts a test without that folder and deletes it afterwards.
 * The cases cover replacing a file, refused names, subfolders, a folder that cannot be made, and a
 * reader that runs alongside repeated writes.
 */
#include "engine/live/dev_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace vt::dev_folder {
namespace {

class DevFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; removing the folder
    // first clears what an earlier run with the same id left.
    dir_ = std::filesystem::temp_directory_path() / ("vt-dev-folder-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string read(const std::filesystem::path& p) {
    // A file that cannot be opened reads as an empty string, so the comparison with the expected
    // content fails.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
  std::filesystem::path dir_;
};

TEST_F(DevFolder, WritesBelowLiveAndTheKeyAndReplacesWhole) {
  const DevFolderSink sink{dir_ / "out"};
  ASSERT_TRUE(dev_folder_write(sink, "room-7", "1700-init.mp4", bytes("first")));
  ASSERT_TRUE(dev_folder_write(sink, "room-7", "1700-init.mp4", bytes("second")));
  EXPECT_EQ(read(dir_ / "out" / "live" / "room-7" / "1700-init.mp4"), "second");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ / "out" / "live" / "room-7")) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left
}

TEST_F(DevFolder, NamesThatLeaveTheirFolderAreRefusedBeforeAnythingIsMade) {
  const DevFolderSink sink{dir_ / "out"};
  struct Case {
    const char* key;
    const char* name;
  };
  for (const Case c : {Case{"k", ".."}, Case{"k", "."}, Case{"k", "a//b"}, Case{"k", "a/../b"}, Case{"k", "s/./x"}, Case{"k", "s/"}, Case{"k", "/etc/passwd"}, Case{"..", "x"},
                       Case{"a/../..", "x"}, Case{"/abs", "x"}, Case{"k", ""}, Case{"k", "a\\b"}}) {
    const auto r = dev_folder_write(sink, c.key, c.name, bytes("x"));
    ASSERT_FALSE(r) << c.key << " " << c.name;
    EXPECT_EQ(r.error(), std::string("檔名不對:") + c.name);
  }
  // Even `out` does not exist, which shows that the names are checked ahead of create_directories.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
}

TEST_F(DevFolder, ASlashInTheNameMakesASubfolder) {
  const DevFolderSink sink{dir_};
  ASSERT_TRUE(dev_folder_write(sink, "X", "s/7-12.m4s", bytes("seg")));
  EXPECT_EQ(read(dir_ / "live" / "X" / "s" / "7-12.m4s"), "seg");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "live" / "X" / "s")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"7-12.m4s"});
}

TEST_F(DevFolder, AFolderThatCannotBeMadeFailsWithItsText) {
  std::filesystem::create_directories(dir_);
  // A regular file stands where the sink's folder would be, so no folder can be made below it.
  std::ofstream(dir_ / "file") << "not a folder";
  const auto r = dev_folder_write(DevFolderSink{dir_ / "file"}, "k", "n", bytes("x"));
  ASSERT_FALSE(r);
  // Compares the start of the text, as the system's own message after the colon varies.
  EXPECT_EQ(r.error().rfind("建不了資料夾 " + (dir_ / "file" / "live" / "k").string() + ":", 0), 0u) << r.error();
}

TEST_F(DevFolder, AReaderNeverSeesAPartialFile) {
  const DevFolderSink sink{dir_};
  // Equal sizes and different letters: a short, empty or mixed read equals neither and counts as
  // bad.
  const std::string big(1 << 20, 'a'), other(1 << 20, 'b');
  // The file exists before the reader starts, so finding none at that path also counts as bad.
  ASSERT_TRUE(dev_folder_write(sink, "k", "seg.m4s", bytes(big)));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string s = read(dir_ / "live" / "k" / "seg.m4s");
      if (s != big && s != other) ++bad;
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(dev_folder_write(sink, "k", "seg.m4s", bytes(i % 2 ? big : other)));
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vt::dev_folder
