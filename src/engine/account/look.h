#pragma once
// Look codes: the local player's avatar as comma-separated key=value parts ("h=3,hc=1,i=g"),
// and the account's form of the same look, a list of look item ids ("hair.3", "hairColor.1").
// The engine treats part values as opaque text; the page decides what they mean.
//
// Pure; any thread.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::look {

// One row of the look-part table: the account's long name and the code's short key. The
// order of the table is part of the format: conversions emit parts in this order.
struct LookPart {
  std::string_view long_name;
  std::string_view key;
};
inline constexpr std::array<LookPart, 11> kParts{{{"hair", "h"},
                                                  {"hairColor", "hc"},
                                                  {"skin", "s"},
                                                  {"eyeShape", "es"},
                                                  {"eyes", "e"},
                                                  {"topStyle", "ts"},
                                                  {"top", "t"},
                                                  {"bottomStyle", "bs"},
                                                  {"bottom", "b"},
                                                  {"shoeStyle", "fs"},
                                                  {"shoes", "f"}}};

// The look item ids a code holds, in table order: per row the first part with the row's short
// key and a non-empty value gives long name + "." + value. Unknown keys (the instrument "i"
// among them) and parts without "=" give nothing. Never fails.
std::vector<std::string> parse(std::string_view code);

// The code from look item ids (the account's `skin`): per table row the first item made of the
// long name, a "." and a rest gives short key + "=" + rest; then every "i=" part of
// `previous` (at least two bytes) in its order. Joined with ","; none unless the result passes
// the look-code check.
[[nodiscard]] std::optional<std::string> compose(const std::vector<std::string>& items, std::string_view previous);

// The code with its instrument replaced: empty pieces and pieces beginning "i=" dropped, then
// "i=" + instrument appended. None when the instrument holds anything but ASCII letters and
// digits, or the result fails the look-code check.
[[nodiscard]] std::optional<std::string> instrument_part(std::string_view code, std::string_view instrument);

// The code's pieces without its instrument parts (pieces of at least two bytes beginning
// "i="), in order, empty pieces kept. The caller joins and checks them.
std::vector<std::string> without_instrument(std::string_view code);

// The pieces joined with ",".
std::string join(const std::vector<std::string>& pieces);

// The instrument the look names: the value of the first piece that starts with "i="; none
// when no piece does or that first one is empty. The state announcement and the automatic
// panning both read the instrument through this one rule.
[[nodiscard]] std::optional<std::string> instrument_of(std::string_view code);

// The look as the room sees it with a character chosen: "c=" + character, then only the
// look's "i=" pieces (each after a ","); without a character (or an empty one) the look itself.
std::string with_character(std::string_view code, std::string_view character);

// The refusal texts of "look.set" and "look.instrument".
inline constexpr std::string_view kBadLook = "外觀格式不對";
inline constexpr std::string_view kBadInstrument = "樂器代碼不對";

}  // namespace vt::look
