// The recorder: the sample bytes, names and folders, takes fed the way the callbacks feed
// them and read back with soxi, members that join late or never speak, the 4 GB limit, a
// full disk (a small tmpfs in a private mount namespace), a killed process, a bounded stop,
// the writer thread that cannot start, and the release of a running recorder.
#include "engine/record/record_take.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/record/record_take_test_fixture.h"
#include "platform/threads.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace vt::record {
namespace {

using namespace std::chrono_literals;
using testing::Member;
using testing::Recorder;
using testing::soxi;
using vt::testing::TempDir;

record_plan::RecordPlan plan_of(record_feed::Flags f, std::vector<std::uint16_t> skip = {}) {
  return {.skip = std::move(skip), .tracks = {f.me, f.members, f.pgm, f.metronome, f.mix}};
}

room_view::MemberView member(std::uint16_t id, std::string name) {
  room_view::MemberView m;
  m.id = id;
  m.name = std::move(name);
  return m;
}

std::string bytes3(float x) {
  std::uint8_t b[3];
  put_sample(x, b);
  return fmt::format("{:02X} {:02X} {:02X}", b[0], b[1], b[2]);
}

TEST(RecordFormat, SamplesAreWrittenAsTheirThreeBytes) {
  struct Case {
    float x;
    const char* bytes;
  };
  const Case cases[] = {{1.0f, "FF FF 7F"},  {-1.0f, "01 00 80"},          {1.5f, "FF FF 7F"},
                        {0.5f, "00 00 40"},  {0x1p-24f, "00 00 00"},       {0x1p-23f, "01 00 00"},
                        {-2.0f, "01 00 80"}, {std::nanf(""), "00 00 00"}, {-0.5f, "00 00 C0"}};
  for (const Case& c : cases) EXPECT_EQ(bytes3(c.x), c.bytes) << c.x;
}

TEST(RecordFormat, HeaderFieldsAndSaturatingSizes) {
  const auto h = wav_header(2, 600);
  const std::vector<std::uint8_t> b(h.begin(), h.end());
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(testing::u32_at(b, 4), 636u);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(testing::u32_at(b, 16), 16u);
  EXPECT_EQ(b[20] | b[21] << 8, 1);
  EXPECT_EQ(b[22] | b[23] << 8, 2);
  EXPECT_EQ(testing::u32_at(b, 24), 48000u);
  EXPECT_EQ(testing::u32_at(b, 28), 288000u);
  EXPECT_EQ(b[32] | b[33] << 8, 6);
  EXPECT_EQ(b[34] | b[35] << 8, 24);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(testing::u32_at(b, 40), 600u);
  const auto big = wav_header(1, 4294967290ull);
  const std::vector<std::uint8_t> g(big.begin(), big.end());
  EXPECT_EQ(testing::u32_at(g, 4), 4294967295u);  // 36 + data saturates
  EXPECT_EQ(testing::u32_at(g, 40), 4294967290u);
}

TEST(RecordNames, FileNamesAreMadeSafe) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"con.txt", "_con.txt"}, {"COM1", "_COM1"},   {"COM10", "COM10"},   {"  a:b..  ", "a_b"},
                        {"...", "成員"},          {"   ", "成員"},     {"", "成員"},         {"lpt¹", "_lpt¹"},
                        {"nul .x", "_nul .x"},    {"a/b\\c|d", "a_b_c_d"}, {"x\x01y\u0085z", "x_y_z"},
                        {"Aux", "_Aux"},          {"auxiliary", "auxiliary"}, {"混音", "混音"}};
  for (const Case& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
  const std::string long_name(100, 'x');
  EXPECT_EQ(sanitize_name(long_name), std::string(80, 'x'));
  EXPECT_EQ(sanitize_name(std::string(79, 'x') + "一二"), std::string(79, 'x') + "一");  // characters, not bytes
}

TEST(RecordNames, NamesAreUniqueWithoutRegardToCase) {
  std::vector<std::string> used;
  EXPECT_EQ(unique_name(used, "混音"), "混音");
  EXPECT_EQ(unique_name(used, "混音"), "混音-2");
  EXPECT_EQ(unique_name(used, "Bob"), "Bob");
  EXPECT_EQ(unique_name(used, "bob"), "bob-2");
  EXPECT_EQ(unique_name(used, "BOB"), "BOB-3");
  EXPECT_TRUE(has_member(3, {1, 3}));
  EXPECT_FALSE(has_member(2, {1, 3}));
}

TEST(RecordTake, FileNamesOfTheTracks) {
  TempDir dir("rec-names");
  Recorder r;
  room_view::RoomView room;
  room.you = 1;
  room.members = {member(1, "我自己"), member(2, "混音"), member(3, "Bob"), member(7, "略過")};
  ASSERT_EQ(start(r.state, dir.path.string(), plan_of(record_feed::kAllTracks, {7}),
                  "con.txt", false, room), std::nullopt);
  // Joining later: the roster handler adds them.
  room.members.insert(room.members.end(), {member(4, "bob"), member(5, "  a:b..  "), member(6, "COM1"), member(8, "")});
  add_tracks(r.state, room);
  for (int i = 0; i < 10; ++i)
    r.block(480, 0.1f, {{2, 1, 0.1f}, {3, 2, 0.1f}, {4, 1, 0.1f}, {5, 1, 0.1f}, {6, 1, 0.1f}, {7, 1, 0.1f}});
  ASSERT_TRUE(stop(r.state));
  EXPECT_EQ(testing::wav_names(testing::take_folder(dir.path)),
            (std::vector<std::string>{"Bob.wav", "_COM1.wav", "a_b.wav", "bob-2.wav", "伴奏.wav", "我-_con.txt.wav",
                                      "混音-2.wav", "混音.wav", "節拍器.wav"}));
}

TEST(RecordTake, FoldersByTheSecondAndTheirRefusals) {
  TempDir dir("rec-folders");
  Recorder r;
  r.state.clock = [] { return disk_file::LocalTime{2026, 3, 7, 19, 5, 9}; };
  const record_plan::RecordPlan none = plan_of(record_feed::kNoTracks);
  ASSERT_EQ(start(r.state, dir.path.string(), none, "我", false, std::nullopt), std::nullopt);
  EXPECT_EQ(start(r.state, dir.path.string(), none, "我", false, std::nullopt), "已經在錄音了");
  const auto first = stop(r.state);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tracks, 0u);  // no tracks: the folder and the writer all the same
  EXPECT_EQ(first->phase, Phase::saved);
  ASSERT_EQ(start(r.state, dir.path.string(), none, "我", false, std::nullopt), std::nullopt);
  ASSERT_TRUE(stop(r.state));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"2026-03-07 19.05.09", "2026-03-07 19.05.09-2"}));
  EXPECT_FALSE(stop(r.state));  // nothing runs

  EXPECT_EQ(start(r.state, "", none, "我", false, std::nullopt), "還沒選錄音要存在哪個資料夾");
  r.state.limits.min_free_bytes = std::uint64_t(1) << 62;
  EXPECT_EQ(start(r.state, (dir.path / "新的" / "夾").string(), none, "我", false, std::nullopt),
            "硬碟剩不到 1 GB,騰出空間再錄");
  r.state.limits.min_free_bytes = 0;
  // A folder under a file cannot be made.
  vt::testing::write_file(dir.path / "file", "x");
  const auto refused = start(r.state, (dir.path / "file" / "takes").string(), none, "我", false, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("建不了錄音資料夾 " + (dir.path / "file" / "takes").string() + "/2026-03-07 19.05.09:"))
      << *refused;
  EXPECT_FALSE(r.state.take.has_value());
}

TEST(RecordTake, TheWriterThreadThatCannotStart) {
  TempDir dir("rec-spawn");
  Recorder r;
  threads::fail_next_spawn_for_testing("record");
  const auto refused = start(r.state, dir.path.string(), plan_of({}), "我", false, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with("開不了寫檔執行緒:")) << *refused;
  EXPECT_FALSE(r.live.load());
  EXPECT_EQ(view(r.state), std::nullopt);
  EXPECT_EQ(start(r.state, dir.path.string(), plan_of({}), "我", false, std::nullopt), std::nullopt);
  ASSERT_TRUE(stop(r.state));
}

TEST(RecordTake, TwoAndAHalfSecondsOfMeAndTheMix) {
  TempDir dir("rec-2.5");
  Recorder r;
  ASSERT_EQ(start(r.state, dir.path.string(), plan_of({.me = true, .members = false, .pgm = false, .mix = true}), "小明",
                  false, std::nullopt),
            std::nullopt);
  const std::filesystem::path folder = testing::take_folder(dir.path);
  r.seconds(2.5, 0.25f);
  const auto live = view(r.state);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->phase, Phase::recording);
  EXPECT_EQ(live->seconds, 2u);
  const auto s = stop(r.state);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (RecordSummary{.folder = folder.string(), .error = std::nullopt, .seconds = 2,
                               .bytes = 2 * 44 + 120000 * 3 + 120000 * 6, .dropped = 0, .own_glitches = 0,
                               .tracks = 2, .phase = Phase::saved}));
  EXPECT_EQ(view(r.state), s);
  EXPECT_EQ(testing::wav_names(folder), (std::vector<std::string>{"我-小明.wav", "混音.wav"}));
  const auto me = folder / "我-小明.wav";
  const auto mix = folder / "混音.wav";
  EXPECT_EQ(soxi(me, "-r"), "48000");
  EXPECT_EQ(soxi(me, "-b"), "24");
  EXPECT_EQ(soxi(me, "-c"), "1");
  EXPECT_EQ(soxi(mix, "-r"), "48000");
  EXPECT_EQ(soxi(mix, "-b"), "24");
  EXPECT_EQ(soxi(mix, "-c"), "2");
  EXPECT_EQ(soxi(me, "-s"), "120000");
  EXPECT_EQ(soxi(mix, "-s"), "120000");
  const auto b = testing::bytes_of(me);
  EXPECT_EQ(testing::u32_at(b, 28), 144000u);
  EXPECT_EQ(b[32], 3);
  EXPECT_EQ(testing::u32_at(testing::bytes_of(mix), 28), 288000u);
  EXPECT_EQ(fmt::format("{:02X} {:02X} {:02X}", b[44 + 3000], b[45 + 3000], b[46 + 3000]), bytes3(0.25f));
  const auto log = r.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "開始錄音:" + folder.string());
  EXPECT_EQ(log[1], "錄音結束(ok):2 秒、2 個檔、掉了 0 段、自己那軌補靜音或丟掉 0 次," + folder.string());
}

TEST(RecordTake, LateMembersStartWithSilenceAndSilentMembersAreMono) {
  TempDir dir("rec-late");
  Recorder r;
  room_view::RoomView room;
  room.you = 1;
  room.members = {member(1, "我")};
  ASSERT_EQ(start(r.state, dir.path.string(), plan_of({.me = false, .members = true, .pgm = false, .mix = true}), "我",
                  false, room),
            std::nullopt);
  r.seconds(30, 0.0f);
  room.members.push_back(member(5, "Bob"));
  room.members.push_back(member(6, "Ann"));  // listed, never heard
  add_tracks(r.state, room);
  // Faster than real time: Bob speaks once the writer has taken his track over.
  ASSERT_TRUE(vt::testing::eventually([&] { return r.live.load()->control->wanted[0].load() != 0; }));
  r.seconds(5, 0.0f, {{5, 1, 0.5f}});
  const auto s = stop(r.state);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tracks, 3u);
  const std::filesystem::path folder = testing::take_folder(dir.path);
  for (const char* name : {"Bob.wav", "Ann.wav", "混音.wav"}) EXPECT_EQ(soxi(folder / name, "-s"), "1680000") << name;
  EXPECT_EQ(soxi(folder / "Bob.wav", "-c"), "1");
  EXPECT_EQ(soxi(folder / "Ann.wav", "-c"), "1");
  const auto bob = testing::bytes_of(folder / "Bob.wav");
  ASSERT_EQ(bob.size(), 44u + 1680000 * 3);
  const auto first_nonzero = std::find_if(bob.begin() + 44, bob.end(), [](std::uint8_t v) { return v != 0; });
  EXPECT_GE(first_nonzero - bob.begin(), std::ptrdiff_t(44 + 30 * 48000 * 3));  // 30 s of exact zeros
  for (std::size_t f = 1680000 - 4 * 48000; f < 1680000; f += 997)  // the last 4 s: Bob
    EXPECT_EQ(fmt::format("{:02X} {:02X} {:02X}", bob[44 + 3 * f], bob[45 + 3 * f], bob[46 + 3 * f]), "00 00 40") << f;
  const auto ann = testing::bytes_of(folder / "Ann.wav");
  EXPECT_TRUE(std::all_of(ann.begin() + 44, ann.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(RecordTake, AMemberWhoLeavesAndReturnsKeepsTheTrack) {
  TempDir dir("rec-return");
  Recorder r;
  room_view::RoomView room;
  room.you = 1;
  room.members = {member(1, "我"), member(5, "Bob")};
  ASSERT_EQ(start(r.state, dir.path.string(), plan_of({.me = false, .members = true, .pgm = false, .mix = false}), "我",
                  false, room),
            std::nullopt);
  r.seconds(0.5, 0.0f, {{5, 1, 0.5f}});
  room.members = {member(1, "我"), member(9, "Bob")};  // back with a new id
  add_tracks(r.state, room);
  EXPECT_EQ(r.live.load()->route[5].load(), 0);
  EXPECT_EQ(r.live.load()->route[9].load(), 1);
  ASSERT_TRUE(stop(r.state));
  EXPECT_EQ(testing::wav_names(testing::take_folder(dir.path)), std::vector<std::string>{"Bob.wav"});
}

TEST(RecordTake, TheFileLimitEndsTheTakeAtACommonLength) {
  TempDir dir("rec-limit");
  Recorder r;
  r.state.limits.max_data_bytes = 48000 * 6;  // one second of the stereo mix
  ASSERT_EQ(start(r.state, dir.path.string(), plan_of({.me = true, .members = false, .pgm = false, .mix = true}), "我",
                  false, std::nullopt),
            std::nullopt);
  // At the pace of real time, so the writer's passes take a little each.
  for (int b = 0; b < 200 && !writer_failed(r.state); ++b) {
    r.block(480, 0.1f);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(vt::testing::eventually([&] { return writer_failed(r.state); }));
  const auto s = stop(r.state);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, Phase::error);
  EXPECT_EQ(s->error, "單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著");
  const std::filesystem::path folder = testing::take_folder(dir.path);
  const std::string frames = soxi(folder / "混音.wav", "-s");
  EXPECT_EQ(soxi(folder / "我-我.wav", "-s"), frames);
  EXPECT_LE(std::stoul(frames), 48000u);
  EXPECT_GT(std::stoul(frames), 0u);
  const auto log = r.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "錄音寫檔出錯:單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著"), log.end());
  EXPECT_TRUE(log.back().starts_with("錄音結束(write_error):")) << log.back();
}

TEST(RecordTake, ABoundedStopLeavesTheFinishToTheWriter) {
  TempDir dir("rec-bound");
  Recorder r;
  ASSERT_EQ(start(r.state, dir.path.string(), plan_of({.me = true, .members = false, .pgm = false, .mix = true}), "我",
                  false, std::nullopt),
            std::nullopt);
  r.seconds(0.5, 0.1f);
  disk_file::slow_flush_for_testing(800ms);  // every file's flush at the finish
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(r.state, 100ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 700ms);
  EXPECT_FALSE(r.live.load());
  EXPECT_EQ(view(r.state)->phase, Phase::recording);  // still finishing
  const bool saved = vt::testing::eventually([&] {
    reap(r.state);
    const auto v = view(r.state);
    return v && v->phase == Phase::saved;
  });
  disk_file::slow_flush_for_testing(0ms);
  ASSERT_TRUE(saved);
  const std::filesystem::path folder = testing::take_folder(dir.path);
  EXPECT_EQ(soxi(folder / "混音.wav", "-s"), "24000");
  EXPECT_EQ(soxi(folder / "我-我.wav", "-s"), "24000");
}

// A take started while the one before is still finishing holds the note from its start: a
// crash now repairs the new take, and the old one's end leaves the note alone.
TEST(RecordTake, ATakeStartedWhileTheLastOneFinishesHoldsTheNote) {
  TempDir dir("rec-handover");
  const auto note = dir.path / std::string(kTakeNote);
  Recorder r;
  r.state.take_note = note;
  const auto plan = plan_of({.me = true, .members = false, .pgm = false, .mix = true});
  ASSERT_EQ(start(r.state, (dir.path / "takes").string(), plan, "我", false, std::nullopt), std::nullopt);
  r.seconds(0.2, 0.1f);
  const std::string first = vt::testing::read_file(note).value_or("?");
  disk_file::slow_flush_for_testing(800ms);  // every file's flush at the finish: over 1.6 s
  EXPECT_EQ(stop(r.state, 50ms), std::nullopt);
  ASSERT_EQ(start(r.state, (dir.path / "more").string(), plan, "我", false, std::nullopt), std::nullopt);
  disk_file::slow_flush_for_testing(0ms);
  const std::filesystem::path second = testing::take_folder(dir.path / "more");
  EXPECT_EQ(vt::testing::read_file(note).value_or("?"), second.string());
  EXPECT_NE(first, second.string());
  // Once the first take's writer is done and reaped, the note still names the running take.
  ASSERT_TRUE(vt::testing::eventually([&] {
    reap(r.state);
    const auto b = testing::bytes_of(std::filesystem::path(first) / "混音.wav");
    return b.size() == 44 + 6 * 9600 && testing::u32_at(b, 40) == 6 * 9600;  // finished, all of it
  }));
  reap(r.state);
  EXPECT_EQ(vt::testing::read_file(note).value_or("?"), second.string());
  r.seconds(0.2, 0.1f);
  ASSERT_TRUE(stop(r.state));
  EXPECT_EQ(vt::testing::read_file(note).value_or("?"), "");
  for (const auto& line : r.log()) EXPECT_EQ(line.find("記不下錄音資料夾"), std::string::npos) << line;
}

TEST(RecordTake, ReleasingTheRecorderFinishesTheTake) {
  TempDir dir("rec-release");
  std::filesystem::path folder;
  {
    Recorder r;
    ASSERT_EQ(start(r.state, dir.path.string(), plan_of({.me = false, .members = false, .pgm = true, .mix = false}),
                    "我", false, std::nullopt),
              std::nullopt);
    r.seconds(1, 0.0f);
    folder = testing::take_folder(dir.path);
  }
  const auto b = testing::bytes_of(folder / "伴奏.wav");
  ASSERT_EQ(b.size(), 44u + 48000 * 6);
  EXPECT_EQ(testing::u32_at(b, 40), 48000u * 6);
  EXPECT_EQ(testing::u32_at(b, 4), 48000u * 6 + 36);
}

// ---- a full disk and a killed process, in processes of their own ----------------------

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs argv with `env` added; the exit status (or -signal).
int run(std::vector<std::string> argv, std::vector<std::string> env, std::function<bool()> kill_when = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> all = std::move(env);
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1000;
  if (kill_when) {
    (void)vt::testing::eventually(kill_when);  // killed then at the latest
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Inside a private mount namespace with a 3 MB tmpfs at VT_SMALL_DISK.
TEST(RecordDisk, DISABLED_FullDiskInside) {
  const char* disk = std::getenv("VT_SMALL_DISK");
  ASSERT_NE(disk, nullptr);
  Recorder r;
  ASSERT_EQ(start(r.state, disk, plan_of({.me = true, .members = false, .pgm = true, .mix = true}), "我", false,
                  std::nullopt),
            std::nullopt);
  for (int i = 0; i < 200 && !writer_failed(r.state); ++i) r.seconds(0.5, 0.3f);
  ASSERT_TRUE(writer_failed(r.state));
  const auto s = stop(r.state);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase, Phase::error);
  EXPECT_EQ(s->error, "硬碟滿了,錄音停止;已經錄好的檔案留著");
  const auto log = r.log();
  EXPECT_TRUE(log.back().starts_with("錄音結束(disk_full):")) << log.back();
  const std::filesystem::path folder = testing::take_folder(disk);
  const std::string frames = soxi(folder / "混音.wav", "-s");
  EXPECT_GT(std::stoul(frames), 48000u);
  for (const char* name : {"我-我.wav", "伴奏.wav", "混音.wav"}) {
    EXPECT_EQ(soxi(folder / name, "-s"), frames) << name;
    const auto b = testing::bytes_of(folder / name);
    EXPECT_EQ(b.size(), 44 + testing::u32_at(b, 40)) << name;  // the header declares the whole file
  }
}

TEST(RecordDisk, AFullDiskEndsTheTakeWithEveryFilePlayable) {
  // A small disk of our own needs a private mount namespace; a machine may allow none.
  if (run({"unshare", "-rm", "true"}, {}) != 0) GTEST_SKIP() << "no private mount namespace on this machine";
  TempDir mount_point("rec-small");
  const int status = run({"unshare", "-rm", "sh", "-c",
                          "mount -t tmpfs -o size=3m vt-small \"$0\" && exec \"$1\" --gtest_also_run_disabled_tests "
                          "--gtest_filter=RecordDisk.DISABLED_FullDiskInside",
                          mount_point.path.string(), self()},
                         {"VT_SMALL_DISK=" + mount_point.path.string()});
  EXPECT_EQ(status, 0);
}

// Records at the pace of real time until killed, its headers refreshed every second, or every
// 10 s as the engine does when VT_KILL_NOTE names the engine's note of the running take.
TEST(RecordDisk, DISABLED_KilledInside) {
  const char* folder = std::getenv("VT_KILL_DIR");
  ASSERT_NE(folder, nullptr);
  Recorder r;
  if (const char* note = std::getenv("VT_KILL_NOTE"))
    r.state.take_note = note;
  else
    r.state.limits.header_interval = 1000ms;
  ASSERT_EQ(start(r.state, folder, plan_of({.me = true, .members = false, .pgm = false, .mix = true}), "我", false,
                  std::nullopt),
            std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  for (int b = 0;; ++b) {
    r.block(480, 0.2f);
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(10000) * (b + 1));
  }
}

// What the parent sees of one file of a take being recorded, look by look: a change of the
// declared length is a refresh of the headers, which writes out everything the writer holds
// first, so it declares at least what the file held at the look before it.
struct WatchedFile {
  const char* name;
  std::uint64_t size = 0;      // at the last look
  std::uint32_t declared = 0;  // at the last look
  int refreshes = 0;           // seen
  std::uint64_t covered = 0;   // data the last refresh seen must declare
  void look(const std::filesystem::path& folder) {
    std::error_code e;
    const std::uint64_t now = std::filesystem::file_size(folder / name, e);
    if (e || now < 44) return;
    std::vector<std::uint8_t> header(44);
    std::ifstream in(folder / name, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(header.data()), 44)) return;
    const std::uint32_t d = testing::u32_at(header, 40);
    if (d != declared) {
      ++refreshes;
      covered = size > 44 ? size - 44 : 0;
    }
    size = now;
    declared = d;
  }
};

TEST(RecordDisk, AKilledProcessLeavesHeadersAtMostOneRefreshBehind) {
  TempDir dir("rec-kill");
  std::array<WatchedFile, 2> files{{{"我-我.wav"}, {"混音.wav"}}};
  const int status = run({self(), "--gtest_also_run_disabled_tests", "--gtest_filter=RecordDisk.DISABLED_KilledInside"},
                         {"VT_KILL_DIR=" + dir.path.string()}, [&] {
                           // Killed once the mix holds 3.5 s of audio and each file's headers
                           // were seen refreshed twice.
                           std::error_code e;
                           std::filesystem::path folder;
                           for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path, e))
                             if (f.path().filename() == "混音.wav") folder = f.path().parent_path();
                           if (folder.empty()) return false;
                           for (WatchedFile& f : files) f.look(folder);
                           return files[1].size > 44 + 3.5 * 288000 && files[0].refreshes >= 2 && files[1].refreshes >= 2;
                         });
  EXPECT_EQ(status, -SIGKILL);
  const std::filesystem::path folder = testing::take_folder(dir.path);
  for (const WatchedFile& f : files) {
    const auto b = testing::bytes_of(folder / f.name);
    ASSERT_GT(b.size(), 44u) << f.name;
    const std::uint64_t on_disk = b.size() - 44;
    const std::uint64_t declared = testing::u32_at(b, 40);
    EXPECT_EQ(testing::u32_at(b, 4), declared + 36) << f.name;
    EXPECT_GE(f.refreshes, 2) << f.name;
    EXPECT_LE(declared, on_disk) << f.name;
    // Everything the file held before the writer's last refresh seen is declared: the header
    // is at most one refresh behind, however busy the machine kept the writer.
    EXPECT_GE(declared, f.covered) << f.name;
    EXPECT_GE(declared, f.declared) << f.name;  // headers never go back
    EXPECT_NE(soxi(folder / f.name, "-s"), "0") << f.name;  // readable as it stands
  }
}

// The mix file of the take under `takes`; empty before there is one.
std::filesystem::path mix_file(const std::filesystem::path& takes) {
  std::error_code e;
  for (const auto& f : std::filesystem::recursive_directory_iterator(takes, e))
    if (f.path().filename() == "混音.wav") return f.path();
  return {};
}

// A take killed mid-way, 3.5 s in (before the first header refresh): the next start of the
// recorder, as engine creation runs it, finds the note and finishes the take, every file then
// declaring all of its data and all of the same length.
TEST(RecordDisk, ATakeKilledMidWayIsRepairedAtTheNextStart) {
  TempDir dir("rec-repair");
  const auto note = dir.path / std::string(kTakeNote);
  const auto takes = dir.path / "takes";
  const auto mix = [&] { return mix_file(takes); };
  const int status = run({self(), "--gtest_also_run_disabled_tests", "--gtest_filter=RecordDisk.DISABLED_KilledInside"},
                         {"VT_KILL_DIR=" + takes.string(), "VT_KILL_NOTE=" + note.string()}, [&] {
                           std::error_code e;
                           const auto m = mix();
                           return !m.empty() && std::filesystem::file_size(m, e) > 44 + 3.5 * 288000;
                         });
  EXPECT_EQ(status, -SIGKILL);
  const std::filesystem::path folder = testing::take_folder(takes);
  ASSERT_TRUE(std::filesystem::exists(note));
  const auto declared = [&](const char* name) { return testing::u32_at(testing::bytes_of(folder / name), 40); };
  EXPECT_EQ(declared("我-我.wav"), 0u);  // as the kill left them
  EXPECT_EQ(declared("混音.wav"), 0u);

  Recorder again;
  again.state.take_note = note;
  repair_unfinished(again.state);
  std::optional<std::uint64_t> frames;
  for (const auto& [name, channels] : {std::pair{"我-我.wav", 1u}, std::pair{"混音.wav", 2u}}) {
    const auto b = testing::bytes_of(folder / name);
    ASSERT_GT(b.size(), 44u + 3 * 144000u) << name;
    EXPECT_EQ(testing::u32_at(b, 40), b.size() - 44) << name;  // the header declares all of the data
    EXPECT_EQ(testing::u32_at(b, 4), b.size() - 8) << name;
    const std::uint64_t f = (b.size() - 44) / (3 * channels);
    EXPECT_EQ((b.size() - 44) % (3 * channels), 0u) << name;
    if (frames) {
      EXPECT_EQ(f, *frames) << name;  // cut to the shortest
    }
    frames = f;
    EXPECT_EQ(soxi(folder / name, "-s"), std::to_string(f)) << name;
  }
  const auto log = again.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], fmt::format("上次沒收好的錄音補好了:{}(2 個檔、{} 秒)", folder.string(), frames.value_or(0) / 48000));
  EXPECT_EQ(vt::testing::read_file(note).value_or("?"), "");  // it names no take now
  // A finished take, or no note at all: nothing to do, nothing said.
  repair_unfinished(again.state);
  std::filesystem::remove(note);
  repair_unfinished(again.state);
  EXPECT_EQ(again.log().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(note));
}

// Two engines on one data folder: while a take records in another process, a second
// recorder's start leaves that take and its note as they are, and its own take records
// without a note; once the first process is killed, its take is repaired as any other.
TEST(RecordDisk, ATakeAnotherProcessStillRecordsIsLeftWhole) {
  TempDir dir("rec-two");
  const auto note = dir.path / std::string(kTakeNote);
  const auto takes = dir.path / "takes";
  const auto mix = [&] { return mix_file(takes); };
  bool checked = false;
  const int status = run({self(), "--gtest_also_run_disabled_tests", "--gtest_filter=RecordDisk.DISABLED_KilledInside"},
                         {"VT_KILL_DIR=" + takes.string(), "VT_KILL_NOTE=" + note.string()}, [&] {
                           std::error_code e;
                           const auto m = mix();
                           if (m.empty() || std::filesystem::file_size(m, e) <= 44 + 2.5 * 288000) return false;
                           const std::string named = vt::testing::read_file(note).value_or("?");
                           EXPECT_EQ(named, m.parent_path().string());
                           const auto size = std::filesystem::file_size(m, e);
                           Recorder second;  // the second engine's recorder, as creation runs it
                           second.state.take_note = note;
                           repair_unfinished(second.state);
                           EXPECT_EQ(vt::testing::read_file(note).value_or("?"), named);
                           EXPECT_GE(std::filesystem::file_size(m, e), size);  // not cut back
                           const std::filesystem::path own = dir.path / "own";
                           EXPECT_EQ(start(second.state, own.string(), plan_of({.me = true, .members = false, .pgm = false, .mix = true}),
                                           "我", false, std::nullopt),
                                     std::nullopt);
                           second.seconds(0.2, 0.2f);
                           EXPECT_TRUE(stop(second.state));
                           EXPECT_EQ(vt::testing::read_file(note).value_or("?"), named);  // its end leaves the other's note
                           const auto lines = second.log();
                           EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                                "另一個 Vantrelo 正在用同一個資料夾錄音,它的錄音不去動:" + note.string()),
                                     1);
                           EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                                "記不下錄音資料夾,當掉的話這次錄音不會自動補好:另一個 Vantrelo 正在用同一個資料夾錄音"),
                                     1);
                           for (const auto& l : lines) EXPECT_EQ(l.find("補好了"), std::string::npos) << l;
                           checked = true;
                           return true;
                         });
  EXPECT_EQ(status, -SIGKILL);
  ASSERT_TRUE(checked);
  const std::filesystem::path folder = testing::take_folder(takes);
  Recorder after;
  after.state.take_note = note;
  repair_unfinished(after.state);
  const auto log = after.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("上次沒收好的錄音補好了:" + folder.string())) << log[0];
  const auto b = testing::bytes_of(folder / "混音.wav");
  EXPECT_EQ(testing::u32_at(b, 40), b.size() - 44);
  EXPECT_EQ(vt::testing::read_file(note).value_or("?"), "");
}

}  // namespace
}  // namespace vt::record
