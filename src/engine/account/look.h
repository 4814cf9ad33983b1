#pragma once
// Reading a look code (comma-separated key=value items such as "h=spiky,hc=green,i=bass").
// Pure; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::look {

// The instrument the look names: the value of the first item that starts with "i="; none when
// no item does or that first one is empty. The state announcement and the automatic panning
// both read the instrument through this one rule.
[[nodiscard]] std::optional<std::string> instrument_of(std::string_view look);

// The look as the room sees it with a character chosen: "c=" + character, then only the look's
// "i=" items (each after a ","); without a character (or an empty one) the look itself.
std::string with_character(std::string_view look, std::string_view character);

// The look with its instrument item replaced by "i=" + code (added at the end when it has
// none); none for a code that is not 1 to 32 of a-z 0-9 "-" "_", or when the result is no
// valid look.
[[nodiscard]] std::optional<std::string> instrument_part(std::string_view look, std::string_view code);

// The look's items that do not start with "i=", in their order, joined with ",".
std::string without_instrument(std::string_view look);

// The look's non-empty items in their order.
std::vector<std::string> items(std::string_view look);

}  // namespace vt::look
