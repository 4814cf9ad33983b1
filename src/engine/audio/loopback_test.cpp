/*
 * Runs the loopback check on synthetic level histories, with no audio device involved. The helpers
 * stamp the mix's and the inputs' rings slot by slot, with channel 1 a delayed copy of the
 * headphone envelope where a match is wanted. The tests then call check() at a chosen slot and
 * look at the masks, the log lines and the hooks. Slot numbers are passed in directly, so nothing
 * here depends on real time.
 */
#include "engine/audio/loopback.h"

#include <gtest/gtest.h>

#include <bit>

#include "engine/audio/audio_test_fixture.h"
#include "engine/session/engine_core.h"

namespace vt::loopback {
namespace {

constexpr std::uint64_t kNow = 1000;  // 10 s after the origin

// A host with two inputs whose log, events and state announcements are captured. The hooks capture
// `this`, so the object must stay where it was built.
struct Check {
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<audio_host::HostCore> hc = std::make_shared<audio_host::HostCore>();
  audio::testing::Lines lines;
  std::vector<std::string> events;
  int announces = 0;
  audio_host::AudioHost host;

  Check() {
    host.cells = engine_core::callback_cells(core);
    host.host_core = hc;
    host.input_channels = 2;
    host.log = lines.log();
    hc->post_event = [this](const std::string& name, const audio_host::Properties& p) {
      // Records only the first property of an event.
      events.push_back(name + " " + p.at(0).first + "=" + p.at(0).second);
    };
    hc->announce_state = [this] { ++announces; };
  }
};

// A busy envelope: each 10 ms level drawn from a fixed sequence.
float envelope(std::uint64_t t) {
  // The level depends on t alone, so a copy delayed by d slots is simply envelope(t - d). Values
  // run from 0.05 to just under 0.15, loud and varied enough to be judged.
  std::uint64_t x = t * 6364136223846793005ull + 1442695040888963407ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return 0.05f + 0.1f * float(x % 1000) / 1000.0f;
}

void fill_output(engine_core::EngineCore& core, std::uint64_t from, std::uint64_t to, float (*level)(std::uint64_t)) {
  for (std::uint64_t t = from; t < to; ++t) {
    auto& s = core.mix.output_levels[t % engine_core::kHistorySlots];
    // The level goes in before the stamp, because a matching stamp is what tells the reader that
    // the slot is valid.
    s.level = std::bit_cast<std::uint32_t>(level(t));
    s.tick = t;
  }
}

void fill_input(engine_core::EngineCore& core, std::size_t channel, std::uint64_t from, std::uint64_t to,
                std::int64_t delay) {
  for (std::uint64_t t = from; t < to; ++t) {
    auto& s = core.input.input_levels[channel][t % engine_core::kHistorySlots];
    // Slots before the delay has passed hold silence; the test also keeps the unsigned subtraction
    // from wrapping.
    s.level = std::bit_cast<std::uint32_t>(t >= std::uint64_t(delay) ? envelope(t - delay) : 0.0f);
    s.slot = t;
  }
}

// Stays at or below 0.0015, under the 0.003 mean that a feed needs. flat() is loud enough but
// never changes.
float quiet(std::uint64_t t) { return 0.001f + 0.0005f * float(t % 2); }
float flat(std::uint64_t) { return 0.2f; }

TEST(Loopback, FirstDifferences) {
  EXPECT_EQ(first_differences({1, 4, 9}), (std::vector<float>{3, 5}));
  EXPECT_TRUE(first_differences({2}).empty());
  EXPECT_TRUE(first_differences({}).empty());
}

TEST(Loopback, WhichChannelsAreMarked) {
  struct Case {
    const char* name;
    float (*headphones)(std::uint64_t);
    std::int64_t delay;         // of channel 1 against the feed
    std::uint64_t valid_slots;  // of the window, from its start
    bool marked;
  } cases[] = {
      {"150 ms late is found", envelope, 15, 300, true},
      {"in time is found", envelope, 0, 300, true},
      {"250 ms late is not", envelope, 25, 300, false},
      {"quiet feed", quiet, 0, 300, false},
      {"flat feed", flat, 0, 300, false},
      {"79 slots", envelope, 0, 79, false},
      {"80 slots", envelope, 0, 80, true},
  };
  for (const auto& c : cases) {
    Check k;
    // The same window start that check() computes, 1000 - 302 = 698. With 79 valid slots the feed
    // ends at 776, one slot short of the minimum of 80; a delay of 25 slots lies beyond the 20
    // that are tried.
    const std::uint64_t start = kNow - 302;
    fill_output(*k.core, 0, start + c.valid_slots, c.headphones);
    fill_input(*k.core, 0, 0, kNow, c.delay);
    // Channel 2 carries something unrelated.
    for (std::uint64_t t = 0; t < kNow; ++t) {
      auto& s = k.core->input.input_levels[1][t % engine_core::kHistorySlots];
      // The same sequence read far away from the feed's position, so it has similar levels but no
      // delay within reach lines it up.
      s.level = std::bit_cast<std::uint32_t>(envelope(t + 7777));
      s.slot = t;
    }
    check(k.host, kNow);
    EXPECT_EQ(k.core->input.loopback_mask.load(), c.marked ? 1u : 0u) << c.name;
    const auto lines = k.lines.take();
    EXPECT_EQ(lines.size(), c.marked ? 1u : 0u) << c.name;
    if (c.marked && !lines.empty()) {
      EXPECT_EQ(lines[0].rfind("Input 1 是回送軌(你耳機裡的聲音,相似度 ", 0), 0u) << lines[0];
    }
  }
}

TEST(Loopback, SelectionAndEchoPause) {
  struct Case {
    const char* name;
    std::uint64_t selected;
    std::uint64_t mask_after;
    std::vector<std::string> tail;  // lines after the marking line
    bool pause;
  } cases[] = {
      {"not selected", 0b10, 0b10, {}, false},
      {"one of two", 0b11, 0b10, {"Input 1 是回送軌,從送出的軌拿掉,剩 Input 2"}, false},
      {"the only one", 0b01, 0,
       {"Input 1 是回送軌,從送出的軌拿掉,改回自動偵測", "送的軌全是回送軌:因為回音暫停送出,等使用者按「恢復」"}, true},
  };
  for (const auto& c : cases) {
    Check k;
    fill_output(*k.core, 0, kNow, envelope);
    // Three slots late, so channel 1 is marked in every case and only the selection differs.
    fill_input(*k.core, 0, 0, kNow, 3);
    k.core->input.input_mask = c.selected;
    const auto restarts = k.core->input.detect_restarts.load();
    check(k.host, kNow);
    EXPECT_EQ(k.core->input.input_mask.load(), c.mask_after) << c.name;
    auto lines = k.lines.take();
    // Must hold before the marking line is erased, since erasing from an empty vector is
    // undefined.
    ASSERT_FALSE(lines.empty()) << c.name;
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.tail) << c.name;
    EXPECT_EQ(k.core->input.echo_pause_mask.load(), c.pause ? 1u : 0u) << c.name;
    EXPECT_EQ(k.core->input.detect_restarts.load(), restarts + (c.pause ? 1 : 0)) << c.name;
    EXPECT_EQ(k.announces, c.pause ? 1 : 0) << c.name;
    EXPECT_EQ(k.events, c.pause ? std::vector<std::string>{"echo_pause interface=no"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(Loopback, ResetWaitsForNewHistory) {
  Check k;
  // History is already complete past the reset, so only loopback_since can hold the later checks
  // back.
  fill_output(*k.core, 0, kNow + 400, envelope);
  fill_input(*k.core, 0, 0, kNow + 400, 0);
  k.hc->loopback_reset = true;
  check(k.host, kNow);
  EXPECT_EQ(k.core->input.loopback_mask.load(), 0u);
  EXPECT_EQ(k.hc->loopback_since.load(), kNow);
  // The window starts at 1301 - 302 = 999, one slot too early; the next check starts at exactly
  // 1000.
  check(k.host, kNow + 301);  // the window still starts before the reset
  EXPECT_EQ(k.core->input.loopback_mask.load(), 0u);
  check(k.host, kNow + 302);
  EXPECT_EQ(k.core->input.loopback_mask.load(), 1u);
}

}  // namespace
}  // namespace vt::loopback
