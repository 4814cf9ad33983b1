#pragma once
// The input choice of "input.set": its arguments read from the page and checked against the
// open input and the loopback findings before the callbacks' selection takes it.
//
// Which thread may call what: any ordinary thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/util/events.h"

namespace vt::cells {
struct Input;
}
namespace vt::json {
struct Value;
}

namespace vt::input_choice {

using events::CommandError;

struct Input {
  std::optional<std::uint64_t> channel;                // 1-based
  std::optional<std::vector<std::uint64_t>> channels;  // 1-based
  std::optional<bool> stereo;
  bool operator==(const Input&) const = default;
};

// Reads the arguments of "input.set" from their JSON text: an object with the optional keys
// "channel", "channels" and "stereo" (null counts as missing, other keys are ignored, one of
// the three given twice is refused), or an array of the three in that order. A refusal is
// "bad_command" with "參數不對:" and the reading error.
[[nodiscard]] std::expected<Input, CommandError> parse_input_text(std::string_view args_text);
// The same for the project's own read value, which keeps repeated keys as they came.
[[nodiscard]] std::expected<Input, CommandError> parse_input_value(const json::Value& args);
// The same for an already parsed value (which can hold no repeated key).
[[nodiscard]] std::expected<Input, CommandError> parse_input(const nlohmann::json& args);

// Checks the choice against the open input's `channel_count` and the loopback findings; when
// it is acceptable, stores it in the callbacks' input selection and returns none, otherwise
// returns the refusal text and changes nothing.
[[nodiscard]] std::optional<std::string> input_warnings(cells::Input& selection, std::uint64_t channel_count,
                                                        const Input& input);

}  // namespace vt::input_choice
