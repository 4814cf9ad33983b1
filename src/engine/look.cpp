/*
 * Reads and rewrites a comma-separated list of items that start with a key such as `i=` or `c=`.
 * Both functions go through one splitter, which hands out views into the input and stops early
 * when the callback returns false.
 */
#include "engine/look.h"

namespace vt::look {
namespace {

template <class F>
void for_each_item(std::string_view look, F f) {
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = look.find(',', at);
    const std::string_view item = look.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (!f(item)) return;
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

}  // namespace

std::optional<std::string> instrument_of(std::string_view look) {
  std::optional<std::string> out;
  for_each_item(look, [&](std::string_view item) {
    if (!item.starts_with("i=")) return true;
    // The first `i=` item decides even when it is empty: `i=,i=x` gives no value.
    if (item.size() > 2) out = std::string(item.substr(2));
    return false;
  });
  return out;
}

std::string with_character(std::string_view look, std::string_view character) {
  if (character.empty()) return std::string(look);
  // Only `i=` items are carried over: `c=a,i=x,z=1` with character `b` becomes `c=b,i=x`.
  std::string out = "c=";
  out += character;
  for_each_item(look, [&](std::string_view item) {
    if (item.starts_with("i=")) {
      out += ',';
      out += item;
    }
    return true;
  });
  return out;
}

}  // namespace vt::look
