/*
 * Two table-driven tests: one feeds argument texts to the parser and compares the Input or the
 * exact error text, the other runs input_warnings on a freshly filled selection and compares the
 * masks, the stereo flag and the restart count. A refused choice must leave the selection as it
 * was, so its expected state is the one before the call. The nlohmann entry point gets two checks
 * of its own after the parse table.
 */
#include "engine/commands/input_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/rt/cells.h"

namespace vt::input_choice {
namespace {

using nlohmann::json;

TEST(InputChoice, ParseInput) {
  struct Case {
    const char* args;
    std::optional<Input> want;  // none: refused with `error`
    const char* error = "";
  };
  using V = std::vector<std::uint64_t>;
  // The largest 64-bit number is accepted because parsing does not check ranges, and a repeated
  // unknown key because just the three known keys are tracked. In the case with "x" and then 2 the
  // type error wins, as the first value is read before the second key is met.
  const Case cases[] = {
      {"{}", Input{}},
      {R"({"channel":null,"channels":null,"stereo":null})", Input{}},
      {R"({"channel":3})", Input{.channel = 3}},
      {R"({"channels":[1,2],"stereo":true,"other":{"x":1}})", Input{.channels = V{1, 2}, .stereo = true}},
      {R"({"channels":[]})", Input{.channels = V{}}},
      {R"({"channel":18446744073709551615})", Input{.channel = 18446744073709551615u}},
      {R"({"other":1,"other":2})", Input{}},
      {R"([5,null,false])", Input{.channel = 5, .stereo = false}},
      {R"({"channel":1,"channel":2})", std::nullopt, "duplicate field `channel`"},
      {R"({"stereo":null,"stereo":true})", std::nullopt, "duplicate field `stereo`"},
      {R"({"channel":"x","channel":2})", std::nullopt, R"(invalid type: string "x", expected usize)"},
      {"null", std::nullopt, "invalid type: null, expected struct Input"},
      {R"("a\"b")", std::nullopt, R"(invalid type: string "a\"b", expected struct Input)"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected struct Input"},
      {R"({"channel":-1})", std::nullopt, "invalid value: integer `-1`, expected usize"},
      {R"({"channel":2.0})", std::nullopt, "invalid type: floating point `2.0`, expected usize"},
      {R"({"channel":1e3})", std::nullopt, "invalid type: floating point `1000.0`, expected usize"},
      {R"({"channel":[1]})", std::nullopt, "invalid type: sequence, expected usize"},
      {R"({"channels":3})", std::nullopt, "invalid type: integer `3`, expected a sequence"},
      {R"({"channels":[1,null]})", std::nullopt, "invalid type: null, expected usize"},
      {R"({"stereo":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {R"({"stereo":{}})", std::nullopt, "invalid type: map, expected a boolean"},
      {"[5]", std::nullopt, "invalid length 1, expected struct Input with 3 elements"},
      {"[1,null,null,4]", std::nullopt, "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto got = parse_input_text(c.args);
    if (c.want) {
      // The error is streamed just when the assertion fails, so accepted cases do not read it.
      // ASSERT also ends the test before a refused result is dereferenced.
      ASSERT_TRUE(got) << c.args << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.args;
    } else {
      ASSERT_FALSE(got) << c.args;
      EXPECT_EQ(got.error().code, "bad_command") << c.args;
      EXPECT_EQ(got.error().message, std::string("參數不對:") + c.error) << c.args;
      EXPECT_FALSE(got.error().status) << c.args;
    }
  }

  // Cut-off text fails in the JSON parser, whose wording is not pinned: the prefix must be there,
  // with something after it.
  const auto broken = parse_input_text(R"({"channel":)");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("參數不對:")) << broken.error().message;
  EXPECT_GT(broken.error().message.size(), std::string("參數不對:").size());

  const auto parsed = parse_input(json::parse(R"({"stereo":false,"channels":[3,4]})"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Input{.channels = V{3, 4}, .stereo = false}));
  // A null document is not an empty object: it is refused at the top level, though a null field
  // counts as missing.
  const auto null_args = parse_input(json(nullptr));
  ASSERT_FALSE(null_args);
  EXPECT_EQ(null_args.error().message, "參數不對:invalid type: null, expected struct Input");
}

TEST(InputChoice, InputWarnings) {
  // A plain copy of the atomics, so that the states before and after compare with one ==.
  struct Selection {
    std::uint64_t mask;
    std::uint8_t stereo;
    std::uint64_t loopback;
    bool operator==(const Selection&) const = default;
  };
  struct Case {
    const char* name;
    Selection before;
    std::uint64_t channel_count;
    Input input;
    std::optional<std::string> refusal;
    Selection after;  // ignored when refused: nothing may change then
    // How far detect_restarts must move; for a refusal the count must stay, whatever stands here.
    std::uint32_t restarts = 0;
  };
  using V = std::vector<std::uint64_t>;
  const std::string stereo_text = "立體聲要選一對相鄰的輸入,例如 Input 1 + 2";
  // Channel 1 is bit 0 in the masks. With loopback 0b1, asking for 1 + 2 keeps channel 2 alone, so
  // the mask is 0b10 and the stereo flag falls to 0. Channel 40 gets no mask bit, and channel 65
  // lies beyond the 64 bits of the loopback mask even when they are all set.
  const Case cases[] = {
      {"empty args: detection", {0b11, 1, 0b1}, 2, {}, std::nullopt, {0, 0, 0}, 1},
      {"empty channel list: detection", {0b11, 1, 0b100}, 4, {.channels = V{}}, std::nullopt, {0, 0, 0}, 1},
      {"pair keeps the stereo flag", {0, 1, 0}, 2, {.channels = V{1, 2}}, std::nullopt, {0b11, 1, 0}},
      {"pair keeps mono", {0, 0, 0}, 2, {.channels = V{1, 2}}, std::nullopt, {0b11, 0, 0}},
      {"pair made mono", {0, 1, 0}, 2, {.channels = V{1, 2}, .stereo = false}, std::nullopt, {0b11, 0, 0}},
      {"stereo on 1+2+3", {0, 0, 0}, 4, {.channels = V{1, 2, 3}, .stereo = true}, std::nullopt, {0b111, 1, 0}},
      {"2+3 is no pair", {0b1, 0, 0}, 4, {.channels = V{2, 3}, .stereo = true}, stereo_text},
      {"stereo on one channel", {0b1, 0, 0}, 4, {.channel = 1, .stereo = true}, stereo_text},
      {"loopback channel dropped", {0, 1, 0b1}, 2, {.channels = V{1, 2}}, std::nullopt, {0b10, 0, 0b1}},
      {"all loopback", {0b1, 0, 0b1100}, 4, {.channels = V{3, 4}}, "Input 3、Input 4 是耳機裡的聲音(回送),送出去團員會聽到回音"},
      {"single loopback", {0b1, 0, 0b10}, 4, {.channel = 2}, "Input 2 是耳機裡的聲音(回送),送出去團員會聽到回音"},
      {"above the count", {0b1, 0, 0}, 4, {.channel = 5}, "輸入要在 1–4 之間"},
      {"channel 0", {0b1, 0, 0}, 4, {.channel = 0}, "輸入要在 1–4 之間"},
      {"one bad in the list", {0b1, 0, 0b1}, 4, {.channels = V{1, 9}}, "輸入要在 1–4 之間"},
      {"list wins over channel", {0, 0, 0}, 4, {.channel = 9, .channels = V{2}}, std::nullopt, {0b10, 0, 0}},
      {"above 32 dropped", {0b1, 0, 0b1}, 64, {.channel = 40}, std::nullopt, {0, 0, 0b1}, 1},
      {"above 64 never loopback", {0b1, 0, ~std::uint64_t{0}}, 70, {.channel = 65}, std::nullopt,
       {0, 0, ~std::uint64_t{0}}, 1},
  };
  for (const auto& c : cases) {
    auto owned = std::make_unique<cells::Input>();
    auto& selection = *owned;
    selection.input_mask = c.before.mask;
    selection.input_stereo = c.before.stereo;
    selection.loopback_mask = c.before.loopback;
    // Starting from 10 shows that the counter is raised by one and not set to a fixed number.
    selection.detect_restarts = 10;
    const auto got = input_warnings(selection, c.channel_count, c.input);
    EXPECT_EQ(got, c.refusal) << c.name;
    const Selection now{selection.input_mask, selection.input_stereo, selection.loopback_mask};
    // For a refusal the old state is the expected one, so a partial store would be caught.
    EXPECT_EQ(now, c.refusal ? c.before : c.after) << c.name;
    EXPECT_EQ(selection.detect_restarts.load(), 10 + (c.refusal ? 0 : c.restarts)) << c.name;
  }
}

}  // namespace
}  // namespace vt::input_choice
