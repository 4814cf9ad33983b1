#include "platform/win_text.h"

#include <windows.h>

#include "platform/unicode.h"

namespace vt::win_text {

std::wstring wide(std::string_view utf8) {
  // Decoded here rather than by the system so invalid bytes always give U+FFFD one by one.
  std::wstring out;
  out.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t c = unicode::next_scalar(utf8, pos);
    if (c >= 0x10000) {
      out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::optional<std::string> utf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = static_cast<char16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unicode::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) return std::nullopt;
    unicode::append_utf8(out, unit);
  }
  return out;
}

std::error_code error_code(unsigned long code) {
  // libstdc++ maps the system category's Windows codes onto std::errc itself.
  return {static_cast<int>(code), std::system_category()};
}

std::error_code last_error() { return error_code(::GetLastError()); }

std::string message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring_view view(text, n);
  while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) view.remove_suffix(1);
  std::string out = view.empty() ? std::string() : utf8(view).value_or(std::string());
  if (text) ::LocalFree(text);
  if (out.empty()) out = "Windows error " + std::to_string(code);
  return out;
}

}  // namespace vt::win_text
