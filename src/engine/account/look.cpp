#include "engine/account/look.h"
#include "core/control/control.h"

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
    if (item.size() > 2) out = std::string(item.substr(2));
    return false;
  });
  return out;
}

std::string with_character(std::string_view look, std::string_view character) {
  if (character.empty()) return std::string(look);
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

namespace {

bool instrument_code(std::string_view code) {
  if (code.empty() || code.size() > 32) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

std::optional<std::string> instrument_part(std::string_view look, std::string_view code) {
  if (!instrument_code(code)) return std::nullopt;
  std::string out;
  bool placed = false;
  for_each_item(look, [&](std::string_view item) {
    if (item.empty()) return true;
    if (!out.empty()) out += ',';
    if (item.starts_with("i=")) {
      if (placed) {
        out.pop_back();
        return true;
      }
      out += "i=" + std::string(code);
      placed = true;
    } else {
      out += item;
    }
    return true;
  });
  if (!placed) out += (out.empty() ? "i=" : ",i=") + std::string(code);
  return control::valid_name(out);
}

std::string without_instrument(std::string_view look) {
  std::string out;
  for_each_item(look, [&](std::string_view item) {
    if (item.empty() || item.starts_with("i=")) return true;
    if (!out.empty()) out += ',';
    out += item;
    return true;
  });
  return out;
}

std::vector<std::string> items(std::string_view look) {
  std::vector<std::string> out;
  for_each_item(look, [&](std::string_view item) {
    if (!item.empty()) out.emplace_back(item);
    return true;
  });
  return out;
}

}  // namespace vt::look
