/*
 * Converts text between UTF-8 and UTF-16 through the shared unicode functions, turns system error
 * codes into std::error_code values or readable text, and quotes command-line arguments. The
 * functions keep no state of their own, but last_error reads the calling thread's last error, so
 * it must run before another system call overwrites it.
 */
#include "platform/win_text.h"

#include <windows.h>

#include "platform/unicode.h"

namespace vt::win_text {

std::wstring wide(std::string_view utf8) {
  // Decoded here rather than by the system so invalid bytes always give U+FFFD one by one.
  const std::u16string units = unicode::to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::optional<std::string> utf8(std::wstring_view text) {
  const std::u16string units(text.begin(), text.end());
  // A high surrogate followed by a low one is stepped over as a pair: D83C DFB8 passes, while DFB8
  // alone, or D83C at the end of the text, gives none.
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ++i;
    } else if (units[i] >= 0xD800 && units[i] <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return unicode::from_utf16(units);
}

std::error_code error_code(unsigned long code) {
  // libstdc++ maps the system category's Windows codes onto std::errc itself.
  return {static_cast<int>(code), std::system_category()};
}

std::error_code last_error() { return error_code(::GetLastError()); }

void append_argument(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n + 1, the odd one escaping the quote: one becomes
    // three. Before other characters they stay as they are.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::string message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // On failure n is 0 and text stays null, so the view is empty and the numbered fallback below is
  // used.
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) view.remove_suffix(1);
  std::string out = view.empty() ? std::string() : utf8(view).value_or(std::string());
  if (text) ::LocalFree(text);
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

}  // namespace vt::win_text
