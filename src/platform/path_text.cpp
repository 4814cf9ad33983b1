/*
 * Converts between UTF-8 text and filesystem paths, with one pair of functions per system chosen
 * at compile time. Windows goes through UTF-16; elsewhere the bytes pass unchanged, valid UTF-8 or
 * not.
 */
#include "platform/path_text.h"

#ifdef _WIN32
#include "platform/unicode.h"
#include "platform/win_text.h"
#endif

namespace vt::path_text {

// One file for both systems: only the path's own form differs.
#ifdef _WIN32
static_assert(sizeof(std::filesystem::path::value_type) == sizeof(char16_t));

std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(win_text::wide(utf8)); }

std::string to_text(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  // Copies unit by unit from wchar_t to char16_t, which loses nothing because the two have the
  // same size.
  return unicode::from_utf16(std::u16string(native.begin(), native.end()));
}
#else
std::filesystem::path to_path(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string to_text(const std::filesystem::path& path) { return path.native(); }
#endif

}  // namespace vt::path_text
