/*
 * Converts between look codes and the account's item ids, and edits the instrument and character
 * parts of a code. The operations that read a code split it with the same comma splitter, then
 * filter the pieces or match them against kParts, whose order sets the order of the output.
 * compose and instrument_part join the pieces again and pass the result through
 * control::valid_name; the other functions return theirs unchecked. Nothing is shared between
 * calls.
 */
#include "engine/account/look.h"

#include "core/control/control.h"

namespace vt::look {
namespace {

// Never returns an empty list: "" gives one empty piece, and "h=1,,i=d" gives "h=1", "" and "i=d".
// The views point into `code`, which has to outlive them.
std::vector<std::string_view> pieces(std::string_view code) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = code.find(',', at);
    if (comma == std::string_view::npos) {
      out.push_back(code.substr(at));
      return out;
    }
    out.push_back(code.substr(at, comma - at));
    at = comma + 1;
  }
}

bool instrument_piece(std::string_view piece) { return piece.size() >= 2 && piece.starts_with("i="); }

bool letters_and_digits(std::string_view text) {
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::vector<std::string> parse(std::string_view code) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (const std::string_view piece : pieces(code)) {
    const std::size_t eq = piece.find('=');
    // Split at the first "=", so "e=a=b" has the key "e" and the value "a=b".
    if (eq != std::string_view::npos) pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  std::vector<std::string> out;
  // The table is the outer loop, so "b=x,h=y" comes out as hair before bottom. An empty value is
  // passed over, letting a later part with the same key count.
  for (const LookPart& part : kParts) {
    for (const auto& [key, value] : pairs) {
      if (key != part.key || value.empty()) continue;
      out.push_back(std::string(part.long_name) + "." + std::string(value));
      break;
    }
  }
  return out;
}

std::optional<std::string> compose(const std::vector<std::string>& items, std::string_view previous) {
  std::vector<std::string> parts;
  for (const LookPart& part : kParts) {
    for (const std::string& item : items) {
      // The length test keeps the index below in range, and the dot stops "hair" from matching
      // "hairColor.2".
      if (item.size() <= part.long_name.size() || !item.starts_with(part.long_name) ||
          item[part.long_name.size()] != '.')
        continue;
      parts.push_back(std::string(part.key) + "=" + item.substr(part.long_name.size() + 1));
      break;
    }
  }
  for (const std::string_view piece : pieces(previous))
    if (instrument_piece(piece)) parts.emplace_back(piece);
  // With no matching item and no instrument the joined text is empty, which the check refuses.
  return control::valid_name(join(parts));
}

std::optional<std::string> instrument_part(std::string_view code, std::string_view instrument) {
  if (!letters_and_digits(instrument)) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string_view piece : pieces(code))
    if (!piece.empty() && !piece.starts_with("i=")) kept.emplace_back(piece);
  kept.push_back("i=" + std::string(instrument));
  return control::valid_name(join(kept));
}

std::vector<std::string> without_instrument(std::string_view code) {
  std::vector<std::string> kept;
  for (const std::string_view piece : pieces(code))
    if (!instrument_piece(piece)) kept.emplace_back(piece);
  return kept;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

std::optional<std::string> instrument_of(std::string_view code) {
  for (const std::string_view piece : pieces(code)) {
    if (!piece.starts_with("i=")) continue;
    if (piece.size() > 2) return std::string(piece.substr(2));
    // Stops at the first instrument piece even when it is empty; a later one is not used instead.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string with_character(std::string_view code, std::string_view character) {
  if (character.empty()) return std::string(code);
  std::string out = "c=";
  out += character;
  for (const std::string_view piece : pieces(code)) {
    if (piece.starts_with("i=")) {
      out += ',';
      out += piece;
    }
  }
  return out;
}

}  // namespace vt::look
