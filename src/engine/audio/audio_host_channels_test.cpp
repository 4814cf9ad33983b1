/*
 * Table-driven tests for the channel choices of an open: the input mask, the output mapping, the
 * page's output change and the channel list text. The first two tables compare both the returned
 * value and the exact log lines, so a change of wording or an extra line fails them too. No audio
 * device is opened; descriptions are built by hand.
 */
#include "engine/audio/audio_host_channels.h"

#include <gtest/gtest.h>

#include "engine/audio/audio_test_fixture.h"

namespace vt::audio_host {
namespace {

using Lines = std::vector<std::string>;

// The device label is fixed to "Studio Box", so a case controls whether the saved choice applies
// through the device name it puts in the saved entry.
audio::OpenedAudio opened(std::uint64_t inputs, std::optional<std::uint64_t> channel = std::nullopt, bool daw = false) {
  audio::OpenedAudio o;
  o.device = "Studio Box";
  o.input_channels = inputs;
  o.input_channel = channel;
  o.daw = daw;
  return o;
}

TEST(AudioHostChannels, InputMask) {
  // The 0 is deliberately outside the 1-based range: it must be dropped, not wrapped. With 4
  // inputs 3 and 4 remain; with 2 inputs nothing does, yet stereo stays true.
  const SavedInputChoice saved{"Studio Box", {0, 3, 4}, true};
  struct Case {
    const char* name;
    audio::OpenedAudio o;
    bool library;
    std::optional<SavedInputChoice> saved;
    InputChoice want;
    Lines log;
  } cases[] = {
      {"output-only", opened(0, 0), true, saved, {0, false}, {}},
      {"fixed-channel", opened(4, 2), true, saved, {0b100, false}, {}},
      {"channel-33-detects", opened(40, 32), false, std::nullopt, {0, false}, {}},
      {"daw", opened(2, std::nullopt, true), true, saved, {0b11, true}, {}},
      {"saved-fits", opened(4), true, saved, {0b1100, true}, {"沿用上次的輸入軌:3 + 4(立體聲)"}},
      {"saved-does-not-fit", opened(2), true, saved, {0, true}, {}},
      {"saved-mono", opened(8), true, SavedInputChoice{"Studio Box", {5}, false}, {0b10000, false},
       {"沿用上次的輸入軌:5"}},
      {"saved-for-another-label", opened(4), true, SavedInputChoice{"Other", {1}, false}, {0, false}, {}},
      {"not-library-mode", opened(4), false, saved, {0, false}, {}},
      {"no-settings", opened(4), true, std::nullopt, {0, false}, {}},
      {"channel-beyond-the-mask", opened(40), true, SavedInputChoice{"Studio Box", {34, 2}, false}, {0b10, false},
       {"沿用上次的輸入軌:34 + 2"}},
  };
  for (const auto& c : cases) {
    // A new collector per case keeps one case's lines from being counted in the next.
    audio::testing::Lines lines;
    EXPECT_EQ(input_channel_mask(c.o, c.library, c.saved, lines.log()), c.want) << c.name;
    EXPECT_EQ(lines.take(), c.log) << c.name;
  }
}

TEST(AudioHostChannels, OutputAtOpen) {
  // Packed form of outputs 3/4: first is 2 and the high half is second 3 plus 1.
  const std::uint32_t three_four = 2 | (4u << 16);
  struct Case {
    const char* name;
    std::optional<std::string> kept;
    std::uint32_t current;
    std::uint64_t channels;
    std::optional<std::vector<std::uint64_t>> saved;
    OutputMapping want;
    Lines log;
  } cases[] = {
      {"same-device-keeps", "Box", three_four, 4, std::nullopt, {2, true, 3}, {}},
      {"same-device-too-few", "Box", three_four, 2, std::vector<std::uint64_t>{1, 2}, {0, true, 1}, {}},
      {"same-device-single", "Box", 3, 4, std::nullopt, {3, false, 0}, {}},
      {"saved-pair", "Old", 2u << 16, 8, std::vector<std::uint64_t>{3, 4}, {2, true, 3}, {"沿用上次的輸出聲道:3/4"}},
      {"saved-single", std::nullopt, 2u << 16, 8, std::vector<std::uint64_t>{5}, {4, false, 0},
       {"沿用上次的輸出聲道:5"}},
      {"saved-default-quiet", std::nullopt, 2u << 16, 2, std::vector<std::uint64_t>{1, 2}, {0, true, 1}, {}},
      {"saved-invalid", std::nullopt, 2u << 16, 2, std::vector<std::uint64_t>{3, 4}, {0, true, 1}, {}},
      {"nothing", std::nullopt, three_four, 8, std::nullopt, {0, true, 1}, {}},
  };
  // The opened device is "Box" in each case, so only a kept name of "Box" lets the current word
  // count. The case "nothing" shows that: its current word is 3/4, but without a kept device the
  // result is 1/2.
  for (const auto& c : cases) {
    audio::testing::Lines lines;
    EXPECT_EQ(output_choice_at_open(c.kept, c.current, "Box", c.channels, c.saved, lines.log()), c.want) << c.name;
    EXPECT_EQ(lines.take(), c.log) << c.name;
  }
}

TEST(AudioHostChannels, OutputSetFromThePage) {
  std::atomic<std::uint32_t> choice{2u << 16};
  const std::vector<std::uint64_t> adjacent = {3, 4}, even_start = {2, 3}, five = {5};
  // One atomic is used throughout, so the later failures are checked against the value this
  // success stored: 2 + 4 × 65536 = 262146.
  ASSERT_TRUE(apply_output_choice(adjacent, 4, choice));
  EXPECT_EQ(choice.load(), 262146u);
  EXPECT_EQ(apply_output_choice(even_start, 4, choice).error(),
            "輸出要選一對相鄰的聲道(1/2、3/4…)或單一聲道");
  // 5 is a valid shape for a single channel, so only the range check can refuse it on 4 outputs.
  EXPECT_EQ(apply_output_choice(five, 4, choice).error(), "輸出要在 1–4 之間");
  EXPECT_EQ(choice.load(), 262146u);  // failures leave it
  EXPECT_EQ(unpack_output_choice(262146u), (OutputMapping{2, true, 3}));
  // A word below 65536 has a high half of 0 and therefore reads as the single channel 5, not as a
  // pair.
  EXPECT_EQ(unpack_output_choice(5u), (OutputMapping{5, false, 0}));
}

TEST(AudioHostChannels, ChannelListText) {
  const std::vector<std::uint64_t> v = {0, 2};
  EXPECT_EQ(channel_list_text(v), "1、3");
  // An empty list gives empty text, with no separator left over.
  EXPECT_EQ(channel_list_text({}), "");
}

}  // namespace
}  // namespace vt::audio_host
