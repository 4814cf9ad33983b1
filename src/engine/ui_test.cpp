/*
 * Pins down what the interface layer reports: the channel list taken from a bit mask, the snapshot
 * of a fresh and then altered engine core, and the JSON made from state and moves. Expected values
 * are exact, so a renamed key, another number form or a changed error text fails here. No files
 * are touched; the log path is just text.
 */
#include "engine/ui.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "engine/engine_core.h"

namespace vt::ui {
namespace {

using nlohmann::json;

TEST(Ui, LowestChannelListsTheLow32BitsAscending) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"empty", 0, {}},
      {"bits 0, 1, 5", 0b100011, {0, 1, 5}},
      {"bit 31 only", std::uint64_t{1} << 31, {31}},
      {"bits above 31 ignored", (std::uint64_t{1} << 32) | (std::uint64_t{1} << 63) | 4, {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(lowest_channel(c.mask), c.want) << c.name;
}

TEST(Ui, SnapshotShowsInputStereoAndLatencies) {
  auto core = std::make_unique<engine_core::EngineCore>();
  auto v = state_to_value(snapshot(*core, "events"));
  ASSERT_TRUE(v);
  // A core nobody has configured gives null for the input and both latencies, not 0.
  EXPECT_EQ((*v)["input"], nullptr);
  EXPECT_EQ((*v)["stereo"], false);
  EXPECT_EQ((*v)["device_latency_ms"], json::parse("[null,null]"));

  core->input_mask = 0b1100;  // channels 3 and 4
  core->input_stereo = 1;
  core->capture_latency_us = 5500;
  v = state_to_value(snapshot(*core, "events"));
  ASSERT_TRUE(v);
  // The lowest set bit of 0b1100 is bit 2, shown as 3 because the snapshot counts from 1, unlike
  // lowest_channel above.
  EXPECT_EQ((*v)["input"], 3);
  EXPECT_EQ((*v)["stereo"], true);
  EXPECT_EQ((*v)["device_latency_ms"], json::parse("[5.5,null]"));

  core->input_mask = 0b0110;  // channels 2 and 3: no pair
  EXPECT_EQ(snapshot(*core, "events").stereo, false);
  // Back to a mask that does form a pair, so the cleared flag alone must turn stereo off.
  core->input_mask = 0b1100;
  core->input_stereo = 0;
  EXPECT_EQ(snapshot(*core, "events").stereo, false);
}

TEST(Ui, StateValueKeysAndTheLogPath) {
  UiState s;
  s.log_file = "/tmp/記錄/Vantrelo.log";
  auto v = state_to_value(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"device_latency_ms":[null,null],"input":null,"log_file":"/tmp/記錄/Vantrelo.log","stereo":false})");

  // The byte 0xff occurs in no UTF-8 sequence, so the conversion has to fail as a whole.
  s.log_file = std::string("/tmp/\xff.log");
  v = state_to_value(s);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "path contains invalid UTF-8 characters");
}

TEST(Ui, MovesValue) {
  const std::map<std::uint16_t, Spot> moves = {
      {2, {.facing = 0, .x = 1, .y = 2}},  {10, {.facing = 1, .x = 3, .y = 4}},
      {7, {.facing = 2, .x = 0, .y = 0}},  {8, {.facing = 3, .x = 255, .y = 9}},
      {65535, {.facing = 9, .x = 5, .y = 6}},
  };
  auto v = moves_to_value(moves);
  ASSERT_TRUE(v);
  // Ids become text keys sorted by byte, hence "10" before "2"; the unknown facing 9 comes out as
  // "up".
  EXPECT_EQ(v->dump(), R"({"10":{"d":"down","x":3,"y":4},"2":{"d":"up","x":1,"y":2},)"
                       R"("65535":{"d":"up","x":5,"y":6},"7":{"d":"left","x":0,"y":0},)"
                       R"("8":{"d":"right","x":255,"y":9}})");
  auto empty = moves_to_value({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "{}");
}

}  // namespace
}  // namespace vt::ui
