/*
 * Pins down the daw-link protocol from the bottom up: owner tokens, field offsets, ring
 * arithmetic, heartbeat ownership, names, opening, and last the plug-in's exchange of one DAW
 * block. The ring and ownership tests run on a zeroed block on the heap and pass clock readings in
 * as plain numbers, so no file is involved and liveness never depends on the real time. The
 * opening tests go through open() on a path in a temporary folder, and their fixture collects the
 * event names it must remove afterwards. Exchange builds on that fixture: it makes the link live
 * by writing the owner and heartbeat fields itself, then sends blocks through exchange_audio with
 * one generation variable carried from call to call.
 */
#include "daw-link/daw_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <limits>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/ipc/named_event.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::daw_link {
namespace {

// SplitMix64 seeded with 0 yields these first outputs (the state advances by the golden
// gamma before each mix); they pin the mixing constants and shifts.
TEST(OwnerSeed, MixMatchesSplitMix64Sequence) {
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ull), 0xe220a8397b1dcdafull);
  // The state after two steps is twice the gamma, wrapping modulo 2^64 as unsigned arithmetic
  // does: 0x13c6ef372fe94f82a loses its top digit and becomes 0x3c6ef372fe94f82a.
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ull * 2), 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ull * 3), 0x06c45d188009454full);
}

TEST(OwnerSeed, SeedCombinesClockAndProcessId) {
  // x = t XOR (p << 32); seed = mix(x + gamma). With t = 0 and p = 0 this is the first
  // SplitMix64 output of state 0.
  EXPECT_EQ(seed_from(0, 0), 0xe220a8397b1dcdafull);
  // The clock stays in the low bits and the process id starts at bit 32, so clock 5 and process 1
  // combine to 0x100000005 before the gamma is added.
  EXPECT_EQ(seed_from(5, 1), splitmix64_mix(((1ull << 32) ^ 5) + 0x9e3779b97f4a7c15ull));
  // Two processes that read the same millisecond still get different seeds, and so different token
  // sequences.
  EXPECT_NE(seed_from(1000, 7), seed_from(1000, 8));
}

TEST(OwnerSeed, TokensFollowSeedAndNeverZero) {
  EXPECT_EQ(token_from(0, 0), 0xe220a8397b1dcdafull);
  // The number n is added to the seed before the gamma, so token n is mix(seed + n + gamma). With
  // seed 0 and n equal to the gamma, that is mix(2 x gamma), the second output of the sequence
  // above.
  EXPECT_EQ(token_from(0, 0x9e3779b97f4a7c15ull), splitmix64_mix(0x9e3779b97f4a7c15ull * 2));
  // mix(0) is 0: the seed that lands there must give 1 instead.
  EXPECT_EQ(token_from(0 - 0x9e3779b97f4a7c15ull, 0), 1u);
}

TEST(OwnerSeed, SeedIsSharedAndTokensAreDistinctAcrossThreads) {
  const std::uint64_t seed = owner_seed();
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  // Each thread fills its own vector, so the draws need no lock here. The outer vector keeps its
  // four elements until the threads are joined, which keeps the captured references valid.
  for (auto& out : drawn)
    threads.emplace_back([&out, seed] {
      EXPECT_EQ(owner_seed(), seed);
      for (int i = 0; i < 500; ++i) out.push_back(owner_token());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& out : drawn) all.insert(out.begin(), out.end());
  // 4 threads x 500 draws = 2000. The set merges equal values, so a single token handed out twice
  // would make it smaller.
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.count(0), 0u);
}

// --- Layout ------------------------------------------------------------------------------

TEST(DawLinkBlock, FieldsSitAtTheirOffsets) {
  // The offsets are a contract between two binaries that map the same file. The static_assert on
  // the size would not notice two fields of equal width trading places; this table does.
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t want;
  } cases[] = {
      {"magic", offsetof(DawLinkBlock, magic), 0},
      {"version", offsetof(DawLinkBlock, version), 4},
      {"plugin_owner", offsetof(DawLinkBlock, plugin_owner), 8},
      {"plugin_heartbeat", offsetof(DawLinkBlock, plugin_heartbeat), 16},
      {"sample_rate", offsetof(DawLinkBlock, sample_rate), 24},
      {"block_frames", offsetof(DawLinkBlock, block_frames), 28},
      {"app_owner", offsetof(DawLinkBlock, app_owner), 32},
      {"app_heartbeat", offsetof(DawLinkBlock, app_heartbeat), 40},
      {"generation", offsetof(DawLinkBlock, generation), 48},
      {"blocks_written", offsetof(DawLinkBlock, blocks_written), 56},
      {"frames_dropped", offsetof(DawLinkBlock, frames_dropped), 64},
      {"ring_a_write", offsetof(DawLinkBlock, ring_a_write), 128},
      {"ring_a_read", offsetof(DawLinkBlock, ring_a_read), 192},
      {"ring_b_write", offsetof(DawLinkBlock, ring_b_write), 256},
      {"ring_b_read", offsetof(DawLinkBlock, ring_b_read), 320},
      {"ring_a", offsetof(DawLinkBlock, ring_a), 4096},
      {"ring_b", offsetof(DawLinkBlock, ring_b), 69632},
  };
  for (const auto& c : cases) EXPECT_EQ(c.offset, c.want) << c.name;
  EXPECT_EQ(sizeof(DawLinkBlock), 0x21000u);
  // The magic is the four bytes L, D, T, V in the file.
  std::uint32_t m = kMagic;
  // Stored low byte first, 0x5654444C lies in memory as 4C 44 54 56, which are the letters L, D,
  // T, V.
  EXPECT_EQ(std::memcmp(&m, "LDTV", 4), 0);
}

// --- Rings -------------------------------------------------------------------------------

class Rings : public ::testing::Test {
 protected:
  // Builds interleaved stereo where frame i holds first + i on the left and its negative on the
  // right, so a lost, repeated or channel-swapped frame shows up in the values.
  std::vector<float> frames(std::size_t n, float first) {
    std::vector<float> v;
    for (std::size_t i = 0; i < n; ++i) {
      v.push_back(first + static_cast<float>(i));
      v.push_back(-(first + static_cast<float>(i)));
    }
    return v;
  }
  // make_unique value-initialises the block, so every index, owner and counter starts at 0 in each
  // test.
  std::unique_ptr<DawLinkBlock> block_ = std::make_unique<DawLinkBlock>();
};

TEST_F(Rings, WriteStopsAtFreeSpace) {
  Ring a = daw_to_app(*block_);
  *a.write_index = 7692;  // 500 frames free
  *a.read_index = 0;
  EXPECT_EQ(free_space(a), 500u);
  EXPECT_EQ(write_frames(a, frames(600, 1)), 500u);
  // 7692 + 500 = 8192: the index moves only by what was stored, and the last 100 of the 600 frames
  // stay with the caller.
  EXPECT_EQ(*a.write_index, 8192u);
  EXPECT_EQ(free_space(a), 0u);
  EXPECT_EQ(write_frames(a, frames(1, 1)), 0u);
}

TEST_F(Rings, FramesWrapAroundTheSlotsInOrder) {
  Ring b = app_to_daw(*block_);
  *b.write_index = *b.read_index = 3 * 8192 + 8190;  // two slots before the wrap
  // The indices start at 32766, so the five frames go to slots 8190, 8191, 0, 1 and 2.
  ASSERT_EQ(write_frames(b, frames(5, 10)), 5u);
  EXPECT_EQ(block_->ring_b[2 * 8190], 10.0f);    // slot 8190
  EXPECT_EQ(block_->ring_b[2 * 0 + 1], -12.0f);  // the third frame wrapped to slot 0
  // There is room for 8 frames but only 5 are waiting, so the read has to stop at the write index.
  // The resize below cuts off the three frames that were not filled.
  std::vector<float> out(2 * 8, 0.0f);
  EXPECT_EQ(read_frames(b, out), 5u);
  out.resize(10);
  EXPECT_EQ(out, frames(5, 10));
  EXPECT_EQ(fill(b), 0u);
  EXPECT_EQ(read_frames(b, out), 0u);
}

// A writer and a reader on two threads, as the plug-in's and the application's audio threads:
// every frame arrives once, in order, whole (the frames are published by the index).
TEST_F(Rings, TwoThreadsPassEveryFrameInOrder) {
  // A float holds whole numbers exactly up to 2^24, so frame numbers below 200000 can be compared
  // with ==. The total passes through the 8192 slots more than 24 times.
  constexpr std::size_t kTotal = 200000;
  Ring a = daw_to_app(*block_);
  // Both loops give up at this time, so a lost frame ends in a failed count instead of a test that
  // hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::thread writer([&] {
    std::size_t sent = 0;
    while (sent < kTotal && std::chrono::steady_clock::now() < deadline) {
      const std::size_t n = std::min<std::size_t>(64, kTotal - sent);
      // A nearly full ring may take fewer than n frames. Only the stored ones count as sent, so
      // the next batch is built again from the first frame that did not fit.
      sent += write_frames(a, frames(n, static_cast<float>(sent)));
      if (free_space(a) < 64) std::this_thread::yield();
    }
  });
  std::size_t got = 0;
  bool in_order = true;
  // Reads ask for up to 100 frames while writes bring up to 64, so the two sides do not keep to
  // the same chunk borders.
  std::vector<float> out(2 * 100);
  while (got < kTotal && std::chrono::steady_clock::now() < deadline) {
    const std::size_t n = read_frames(a, out);
    // Once a frame is wrong the flag stays false: the loop condition stops the comparison, while
    // the reader goes on draining so the writer can finish.
    for (std::size_t i = 0; i < n && in_order; ++i)
      in_order = out[2 * i] == static_cast<float>(got + i) && out[2 * i + 1] == -static_cast<float>(got + i);
    got += n;
    if (n == 0) std::this_thread::yield();
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(in_order);
}

TEST_F(Rings, ReadTakesAtMostTheRoomGivenAndSkipDropsTheRest) {
  Ring a = daw_to_app(*block_);
  ASSERT_EQ(write_frames(a, frames(300, 0)), 300u);
  std::vector<float> out(2 * 128);
  EXPECT_EQ(read_frames(a, out), 128u);
  EXPECT_EQ(out[0], 0.0f);
  // 300 written - 128 read = 172 still queued.
  EXPECT_EQ(fill(a), 172u);
  skip(a);
  EXPECT_EQ(fill(a), 0u);
  EXPECT_EQ(*a.read_index, 300u);
  *a.read_index = 400;  // a read index ahead of the writer counts as empty, and skip keeps it
  // A plain unsigned 300 - 400 would wrap to a huge fill and spoil free_space too; treating it as
  // 0 leaves the whole ring writable.
  EXPECT_EQ(fill(a), 0u);
  EXPECT_EQ(free_space(a), 8192u);
  skip(a);
  EXPECT_EQ(*a.read_index, 400u);
}

// --- Liveness and ownership --------------------------------------------------------------

TEST(DawLinkOwners, HeartbeatLivesBelow500Ms) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t heartbeat;
    std::uint64_t now;
    bool live;
  } cases[] = {
      {"none", 0, now, false},     {"fresh", now, now, true},         {"499", now - 499, now, true},
      {"500", now - 500, now, false}, {"600", now - 600, now, false},
      {"ahead-499", now + 499, now, true},  // written by a clock slightly ahead of ours
      {"ahead-500", now + 500, now, false},
      {"future", now + 5000, now, false},  // a clock set back: must not hold the end forever
      {"before-1970", now - 100000, 0, true}, {"none-before-1970", 0, 0, false},
  };
  // With a clock reading of 0 there is no age to judge, so in the last two rows only a non-zero
  // heartbeat decides.
  for (const auto& c : cases) EXPECT_EQ(heartbeat_live(c.heartbeat, c.now), c.live) << c.name;
  // A fresh heartbeat alone is not enough: owner 0 means the end is free.
  EXPECT_FALSE(end_alive(0, now, now));
  EXPECT_TRUE(end_alive(5, now, now));
}

TEST(DawLinkOwners, KeepAliveClaimsHoldsAndYields) {
  auto b = std::make_unique<DawLinkBlock>();
  constexpr std::uint64_t t0 = 1'700'000'000'000;
  // 40 frames wait in ring A before an application exists; the claim below has to discard them so
  // that it starts with current audio.
  write_frames(daw_to_app(*b), std::vector<float>(2 * 40, 0.5f));  // stale DAW audio

  EXPECT_EQ(keep_alive(*b, End::App, 11, t0), KeepAlive::Claimed);
  EXPECT_EQ(b->app_owner, 11u);
  EXPECT_EQ(b->app_heartbeat, t0);
  EXPECT_EQ(b->generation, 1u);
  EXPECT_EQ(fill(daw_to_app(*b)), 0u);  // the claim dropped what was queued

  EXPECT_EQ(keep_alive(*b, End::App, 11, t0 + 100), KeepAlive::Held);
  EXPECT_EQ(b->app_heartbeat, t0 + 100);
  EXPECT_EQ(b->generation, 1u);

  // The last beat was at t0 + 100, so at t0 + 599 it is 499 ms old and token 11 still holds the
  // end.
  EXPECT_EQ(keep_alive(*b, End::App, 22, t0 + 599), KeepAlive::HeldByOther);
  EXPECT_EQ(b->app_owner, 11u);
  // 500 ms after the last beat the end is gone and can be claimed.
  EXPECT_EQ(keep_alive(*b, End::App, 22, t0 + 600), KeepAlive::Claimed);
  EXPECT_EQ(b->app_owner, 22u);
  EXPECT_EQ(b->generation, 2u);

  // The plug-in end has its own owner and heartbeat, so the application's claims at later times do
  // not matter to it.
  EXPECT_EQ(keep_alive(*b, End::Plugin, 33, t0, 44100), KeepAlive::Claimed);
  EXPECT_EQ(b->sample_rate, 44100u);
  EXPECT_EQ(b->generation, 2u);  // only application claims raise it
  // The rate goes out with every heartbeat, not just with the claim, so a DAW that changes its
  // rate is seen at the next keep-alive.
  EXPECT_EQ(keep_alive(*b, End::Plugin, 33, t0 + 100, 48000), KeepAlive::Held);
  EXPECT_EQ(b->sample_rate, 48000u);
}

// An owner that died just before the clock was set back left a heartbeat in the future: it is
// gone once it lies 500 ms ahead, so the end is not held for as long as the clock went back; a
// living owner rewrites its heartbeat within 100 ms and keeps its end.
TEST(DawLinkOwners, AHeartbeatFarInTheFutureDoesNotHoldTheEnd) {
  constexpr std::uint64_t now = 1'700'000'000'000;
  // Both ends follow the same rule, so each is tried on a fresh block. The sample rate passed
  // along matters only to the plug-in end.
  for (const End end : {End::App, End::Plugin}) {
    auto b = std::make_unique<DawLinkBlock>();
    (end == End::App ? b->app_owner : b->plugin_owner) = 5;
    (end == End::App ? b->app_heartbeat : b->plugin_heartbeat) = now + 499;
    EXPECT_EQ(keep_alive(*b, end, 9, now, 48000), KeepAlive::HeldByOther);
    (end == End::App ? b->app_heartbeat : b->plugin_heartbeat) = now + 3'600'000;  // an hour ahead
    EXPECT_EQ(keep_alive(*b, end, 9, now, 48000), KeepAlive::Claimed);
    EXPECT_EQ(end == End::App ? b->app_owner : b->plugin_owner, 9u);
  }
}

TEST(DawLinkOwners, ReleaseGivesUpOnlyTheOwnEnd) {
  auto b = std::make_unique<DawLinkBlock>();
  b->app_owner = 5;
  b->app_heartbeat = 99;
  b->plugin_owner = 6;
  b->plugin_heartbeat = 98;
  // Release goes by the token alone and takes no clock reading, so the old heartbeats 99 and 98
  // play no part.
  release(*b, 7);  // holds neither end
  EXPECT_EQ(b->app_owner, 5u);
  EXPECT_EQ(b->plugin_owner, 6u);
  release(*b, 6);
  EXPECT_EQ(b->plugin_owner, 0u);
  EXPECT_EQ(b->plugin_heartbeat, 0u);
  EXPECT_EQ(b->app_owner, 5u);
  EXPECT_EQ(b->app_heartbeat, 99u);
}

TEST(DawLinkOwners, HeaderResetKeepsRingsAndCounters) {
  auto b = std::make_unique<DawLinkBlock>();
  std::memset(b.get(), 0, sizeof(DawLinkBlock));
  // The magic is right and only the version differs, which must be enough to trigger the reset.
  b->version = 2;
  b->magic = kMagic;
  b->app_owner = 1;
  b->plugin_owner = 2;
  b->app_heartbeat = 3;
  b->plugin_heartbeat = 4;
  b->sample_rate = 44100;
  b->generation = 9;
  b->blocks_written = 10;
  b->ring_a_write = 12;
  b->ring_a[3] = 0.25f;
  EXPECT_TRUE(reset_header_if_needed(*b));
  EXPECT_EQ(b->version, 1u);
  EXPECT_EQ(b->magic, kMagic);
  // The fields held 1, 2, 3 and 4, too small for the sum to wrap, so a total of 0 means that all
  // four were cleared.
  EXPECT_EQ(b->app_owner + b->plugin_owner + b->app_heartbeat + b->plugin_heartbeat, 0u);
  EXPECT_EQ(b->sample_rate, 44100u);
  EXPECT_EQ(b->generation, 9u);
  EXPECT_EQ(b->blocks_written, 10u);
  EXPECT_EQ(b->ring_a_write, 12u);
  EXPECT_EQ(b->ring_a[3], 0.25f);
  b->app_owner = 1;
  EXPECT_FALSE(reset_header_if_needed(*b));  // a set-up header is left alone
  EXPECT_EQ(b->app_owner, 1u);
}

// --- Names -------------------------------------------------------------------------------

TEST(DawLinkNames, Fnv1a64) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(DawLinkNames, EventNameHashesTheLowerCasedPath) {
  EXPECT_EQ(event_name(""), "Local\\Vantrelo.daw-link.cbf29ce484222325");
  const std::string a = event_name("/Home/U/.local/share/Vantrelo/daw-link");
  // The two spellings differ only in case and must give one name; otherwise the ends would signal
  // and wait on different events.
  EXPECT_EQ(a, event_name("/home/u/.local/share/vantrelo/DAW-LINK"));
  EXPECT_NE(a, event_name("/home/u/.local/share/vantrelo/daw-link2"));
  // 24 characters of prefix + 16 hexadecimal digits = 40. The fixed length also requires leading
  // zeros of the hash to be kept.
  ASSERT_EQ(a.size(), 40u);  // 41 code units with the terminating NUL
  EXPECT_EQ(a.substr(0, 24), "Local\\Vantrelo.daw-link.");
  for (char c : a.substr(24)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

#if defined(_WIN32)
// Both ends call default_path(): the block lives in the user's local application data.
TEST(DawLinkNames, DefaultPathIsUnderLocalAppData) {
  testing::EnvVar local("LOCALAPPDATA", "C:\\Users\\Ada\\AppData\\Local");
  EXPECT_EQ(default_path(), std::filesystem::path(L"C:\\Users\\Ada\\AppData\\Local\\Vantrelo\\daw-link"));
}
#else
// Both ends call default_path(): the block lives on tmpfs, never under the home folder.
TEST(DawLinkNames, DefaultPathIsOnTmpfs) {
  {
    testing::EnvVar runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(default_path(), std::filesystem::path("/run/user/1000/Vantrelo/daw-link"));
  }
  // Without a runtime folder the path falls back to /dev/shm, the usual tmpfs mount on Linux.
  testing::EnvVar runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(default_path(), std::filesystem::path("/dev/shm/Vantrelo/daw-link"));
}
#endif

// --- Opening -----------------------------------------------------------------------------

class DawLinkOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    // The file sits one folder below the temporary one, so open() has to create that folder as
    // well.
    path_ = temp_.path / "Vantrelo" / "daw-link";
  }
  void TearDown() override {
    // Each call of opened() adds a name, so a test that opens the same path twice has its event
    // name removed twice.
    for (const auto& n : names_) named_event::remove(n);
  }
  DawLink opened() {
    auto l = open(path_);
    EXPECT_TRUE(l) << l.error().message();
    names_.push_back(l->event_name());
    // DawLink can only be moved. The emptied handle is destroyed on return, so the move must leave
    // it nothing to release, unmap or close.
    return std::move(*l);
  }
  testing::TempDir temp_{"daw-link"};
  std::filesystem::path path_;
  std::vector<std::string> names_;
};

TEST_F(DawLinkOpen, FreshFileGetsAHeader) {
  DawLink l = opened();
  EXPECT_EQ(std::filesystem::file_size(path_), 135168u);
  // Eight bytes cover both header words: the four letters, then version 1 stored low byte first as
  // 01 00 00 00.
  EXPECT_EQ(std::memcmp(&l.block(), "LDTV\x01\0\0\0", 8), 0);
  EXPECT_EQ(l.block().plugin_owner, 0u);
  EXPECT_EQ(l.block().app_owner, 0u);
  EXPECT_NE(l.token(), 0u);
}

TEST_F(DawLinkOpen, HandlesShareTheBlockAndTheEventButNotTheToken) {
  DawLink a = opened();
  DawLink b = opened();
  EXPECT_NE(a.token(), b.token());
  EXPECT_EQ(a.event_name(), b.event_name());
  // Each handle has its own mapping of the same file, so a store through one is visible through
  // the other.
  a.block().sample_rate = 44100;
  EXPECT_EQ(b.block().sample_rate, 44100u);
  a.signal();
  EXPECT_TRUE(b.wait(std::chrono::seconds(5)));
  // The event resets itself when a wait succeeds, so the single signal is used up and this wait
  // runs into its timeout.
  EXPECT_FALSE(b.wait(std::chrono::milliseconds(10)));
}

TEST_F(DawLinkOpen, DroppingAHandleReleasesItsEnd) {
  // A second handle keeps the block mapped, so its fields can still be read after the
  // application's handle is gone.
  DawLink keeper = opened();
  {
    DawLink app = opened();
    ASSERT_EQ(keep_alive(app.block(), End::App, app.token(), 1'700'000'000'000), KeepAlive::Claimed);
    EXPECT_EQ(keeper.block().app_owner, app.token());
  }
  EXPECT_EQ(keeper.block().app_owner, 0u);
  EXPECT_EQ(keeper.block().app_heartbeat, 0u);
}

TEST_F(DawLinkOpen, ReopenKeepsASetUpBlock) {
  {
    DawLink a = opened();
    // 77 stands for some other process's token. Dropping this handle releases only what its own
    // token holds, and reopening a valid header does not clear owners, even one whose heartbeat is
    // 0.
    a.block().plugin_owner = 77;  // a plug-in holds its end
    a.block().generation = 5;
  }
  DawLink b = opened();
  EXPECT_EQ(b.block().plugin_owner, 77u);
  EXPECT_EQ(b.block().generation, 5u);
}

TEST_F(DawLinkOpen, FailuresAreTheSystemsErrors) {
  // Creates the last path component, the block's own name, as a directory, so opening it as a file
  // has to fail.
  std::filesystem::create_directories(path_);  // a folder where the file should be
  auto l = open(path_);
  ASSERT_FALSE(l);
#if defined(_WIN32)
  EXPECT_EQ(l.error(), std::errc::permission_denied) << "what Windows reports for opening a folder as a file";
#else
  EXPECT_EQ(l.error(), std::errc::is_a_directory);
#endif
}

// --- The plug-in's exchange --------------------------------------------------------------

class Exchange : public DawLinkOpen {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000'000;
  void SetUp() override {
    DawLinkOpen::SetUp();
    link_ = std::make_unique<DawLink>(opened());
    // Sets the two conditions of a live link directly instead of through keep_alive. The
    // application's owner field stays 0 because the exchange looks only at its heartbeat.
    b().plugin_owner = link_->token();
    b().app_heartbeat = kNow;
  }
  void TearDown() override {
    // The link goes first: its destructor still writes to the block and holds the event, which the
    // base class then removes by name.
    link_.reset();
    DawLinkOpen::TearDown();
  }
  DawLinkBlock& b() { return link_->block(); }
  // Return audio from the application: frame k is (k + 1) / 1024 on the left, negated on the right.
  void app_returns(std::size_t frames, std::size_t first = 0) {
    // Multiples of 1/1024 and their sums with 0.5 are exact in a float, so the tests can compare
    // with ==. Up to 1023 frames, the values also stay below kReturnLimit and pass unchanged.
    std::vector<float> v;
    for (std::size_t k = first; k < first + frames; ++k) {
      v.push_back(float(k + 1) / 1024);
      v.push_back(-float(k + 1) / 1024);
    }
    ASSERT_EQ(write_frames(app_to_daw(b()), v), frames);
  }
  std::optional<std::size_t> run(std::vector<float>& block, std::uint64_t now = kNow) {
    // The block is changed in place, and seen_ lives on between calls, so only the first live run
    // of a test meets an unknown generation.
    return exchange_audio(*link_, seen_, block, now);
  }
  std::unique_ptr<DawLink> link_;
  std::uint64_t seen_ = ~0ull;
};

TEST_F(Exchange, PassesThroughUntouchedWhenNotLive) {
  struct Case {
    const char* name;
    std::uint64_t owner_delta;  // added to the own token
    std::uint64_t heartbeat;
  } cases[] = {
      {"other-owner", 1, kNow},       {"no-application", 0, 0},
      {"application-500", 0, kNow - 500}, {"application-far-ahead", 0, kNow + 500},
  };
  for (const auto& c : cases) {
    b().plugin_owner = link_->token() + c.owner_delta;
    b().app_heartbeat = c.heartbeat;
    // Return audio is waiting in every case, so an exchange that wrongly went ahead would have
    // something to add and would move the read index.
    app_returns(10);
    // Copies the whole block, rings included, so the comparison below catches a change in any
    // byte.
    const DawLinkBlock before = b();
    std::vector<float> block(2 * 64, 0.25f);
    EXPECT_FALSE(run(block)) << c.name;
    EXPECT_EQ(block, std::vector<float>(2 * 64, 0.25f)) << c.name;
    EXPECT_EQ(std::memcmp(&before, &b(), sizeof before), 0) << c.name;
    // Opens a second handle on the same event and polls it with no waiting time; a signal sent by
    // the exchange would be found here.
    EXPECT_FALSE(named_event::Event::open(link_->event_name())->wait(std::chrono::milliseconds(0))) << c.name;
    skip(app_to_daw(b()));
  }
}

TEST_F(Exchange, LiveWithinTheWindowInBothDirections) {
  for (const std::uint64_t hb : {kNow - 499, kNow + 499, kNow}) {
    b().app_heartbeat = hb;
    std::vector<float> block(2 * 8, 0.0f);
    EXPECT_TRUE(run(block)) << hb;
  }
  EXPECT_EQ(b().blocks_written, 3u);
  EXPECT_EQ(b().block_frames, 8u);
}

TEST_F(Exchange, SendsTheBlockAndSignalsOnce) {
  std::vector<float> block;
  // Values up to 63 arrive unchanged in ring A: the limit of 1.0 applies to return audio only, not
  // to what the DAW sends.
  for (int i = 0; i < 2 * 32; ++i) block.push_back(float(i));
  const std::vector<float> sent = block;
  // 0 and an empty result differ: 0 means the link is live but no return audio was waiting, empty
  // means it is not live.
  ASSERT_EQ(run(block), 0u);  // nothing to return yet
  EXPECT_EQ(block, sent);
  std::vector<float> arrived(2 * 32);
  EXPECT_EQ(read_frames(daw_to_app(b()), arrived), 32u);
  EXPECT_EQ(arrived, sent);
  EXPECT_EQ(b().blocks_written, 1u);
  EXPECT_EQ(b().frames_dropped, 0u);
  auto app_event = named_event::Event::open(link_->event_name());
  EXPECT_TRUE(app_event->wait(std::chrono::milliseconds(0)));
  EXPECT_FALSE(app_event->wait(std::chrono::milliseconds(0)));
}

TEST_F(Exchange, ReturnAudioIsReadInChunksAndTrimmedToTheNewestBlock) {
  struct Case {
    const char* name;
    std::size_t block, waiting;
    std::size_t added;      // frames of the block that get return audio
    std::size_t first;      // index of the first return frame added (after any trim)
    std::size_t left;       // frames still queued afterwards
  } cases[] = {
      {"short", 256, 100, 100, 0, 0},         {"two-chunks-short", 512, 300, 300, 0, 0},
      {"exactly-two-blocks", 256, 512, 256, 0, 256}, {"trimmed", 256, 1000, 256, 744, 0},
      {"three-chunks", 600, 600, 600, 0, 0},  {"three-chunks-more", 600, 900, 600, 0, 300},
  };
  for (const auto& c : cases) {
    std::vector<float> first(2 * c.block, 0.0f);
    run(first);  // the first live block takes up the generation (and drops nothing queued)
    app_returns(c.waiting);
    std::vector<float> block(2 * c.block, 0.5f);
    // With 1000 frames waiting and a block of 256, the backlog exceeds 512, so 744 frames are
    // dropped and the newest 256 added; frame 0 gets 745/1024. With exactly 512 waiting nothing is
    // trimmed, and 256 stay queued for the next block.
    EXPECT_EQ(run(block), c.added) << c.name;
    for (std::size_t k = 0; k < c.block; ++k) {
      const float want = k < c.added ? 0.5f + float(c.first + k + 1) / 1024 : 0.5f;
      ASSERT_EQ(block[2 * k], want) << c.name << " frame " << k;
      ASSERT_EQ(block[2 * k + 1], k < c.added ? 0.5f - float(c.first + k + 1) / 1024 : 0.5f) << c.name;
    }
    EXPECT_EQ(fill(app_to_daw(b())), c.left) << c.name;
    skip(app_to_daw(b()));
    skip(daw_to_app(b()));
  }
}

TEST_F(Exchange, ReturnQueuedBeforeAClaimIsNeverPlayed) {
  app_returns(50);  // waiting before this link's first live block
  std::vector<float> block(2 * 64, 0.0f);
  // seen_ is still all ones and the generation is 0, so this run counts as a new claim and
  // discards the 50 waiting frames.
  EXPECT_EQ(run(block), 0u);
  EXPECT_EQ(block, std::vector<float>(2 * 64, 0.0f));
  app_returns(20);
  // The 20 frames above were queued before the generation rose, so the next run drops them. Frames
  // queued after that run belong to the current claim and are played.
  field(b().generation).fetch_add(1);  // the application claimed its end anew
  EXPECT_EQ(run(block), 0u);
  app_returns(20);
  EXPECT_EQ(run(block), 20u);
}

TEST_F(Exchange, ARingWithoutRoomDropsTheEndOfTheBlock) {
  struct Case {
    const char* name;
    std::uint64_t unread;
    std::size_t block;
    std::size_t stored;
  } cases[] = {{"partly", 8000, 512, 192}, {"full", 8192, 512, 0}, {"huge-block", 0, 9000, 8192}};
  for (const auto& c : cases) {
    Ring a = daw_to_app(b());
    skip(a);
    // Moves the write index ahead of the emptied ring to fake unread frames. 8000 unread leave
    // 8192 - 8000 = 192 free, so a block of 512 loses its last 320 frames.
    const std::uint64_t w0 = *a.write_index + c.unread;
    *a.write_index = w0;
    // The counters run on through all cases, so each case compares against its own starting
    // values.
    const std::uint64_t dropped0 = b().frames_dropped, blocks0 = b().blocks_written;
    std::vector<float> block(2 * c.block, 1.0f);
    ASSERT_TRUE(run(block)) << c.name;
    EXPECT_EQ(*a.write_index - w0, c.stored) << c.name;
    EXPECT_EQ(b().frames_dropped - dropped0, c.block - c.stored) << c.name;
    // The block is counted and the event signalled even when the ring is full and not one frame
    // was stored.
    EXPECT_EQ(b().blocks_written - blocks0, 1u) << c.name;
    // This wait also uses up the signal, so the next case starts with a clear event.
    EXPECT_TRUE(named_event::Event::open(link_->event_name())->wait(std::chrono::milliseconds(0))) << c.name;
  }
}

TEST_F(Exchange, ReturnSamplesAreCheckedBeforeTheyAreAdded) {
  std::vector<float> block(2 * 4, 0.0f);
  // Takes up the generation first; otherwise the samples queued below would be dropped as audio
  // from an older claim.
  run(block);
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> sent = {std::nanf(""), inf, -inf, 7.0f, -3.0f, 0.5f, 1.0f, -1.0f};
  ASSERT_EQ(write_frames(app_to_daw(b()), sent), 4u);
  std::vector<float> out(2 * 4, 0.25f);
  ASSERT_EQ(run(out), 4u);
  // NaN and both infinities add 0, so 0.25 stays. 7 is held to 1 and gives 1.25; -3 is held to -1
  // and gives -0.75. The limit applies to the return sample, not the sum, so 1.25 is a valid
  // result.
  EXPECT_EQ(out, (std::vector<float>{0.25f, 0.25f, 0.25f, 1.25f, -0.75f, 0.75f, 1.25f, -0.75f}));
}

}  // namespace
}  // namespace vt::daw_link
