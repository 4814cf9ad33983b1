/*
 * Loads an icon from the executable's resources and copies its bitmaps out as 32-bit pixels. read
 * loads the icon into a Held, reads the colour bitmap through pixels, and reads the mask only when
 * no colour pixel carries alpha. The result owns its pixel copies, so the icon and its bitmaps can
 * be released as read returns.
 */
#include "platform/window/app_icon.h"

#include <windows.h>

#include "platform/win_text.h"

namespace vt::app_icon {

namespace {

std::string failed(const char* what) { return std::string(what) + ":" + win_text::message(::GetLastError()); }

// A bitmap's pixels as 32-bit rows top-down, read through a memory device context.
std::expected<std::vector<std::uint8_t>, std::string> pixels(HBITMAP bitmap, int width, int height) {
  HDC screen = ::GetDC(nullptr);
  HDC dc = ::CreateCompatibleDC(screen);
  ::ReleaseDC(nullptr, screen);
  if (!dc) return std::unexpected(failed("no memory device context"));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // Rows of 32-bit pixels need no padding, so the size is exactly width * height * 4: 32 x 32
  // takes 4096 bytes.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  const int lines = ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &info, DIB_RGB_COLORS);
  ::DeleteDC(dc);
  if (lines < height) return std::unexpected(std::string("the icon's bitmap has fewer lines than its height"));
  return out;
}

// The icon and its two bitmaps, released however the read ends.
struct Held {
  HICON icon = nullptr;
  ICONINFO info{};
  // GetIconInfo creates both bitmaps for the caller, so they are deleted apart from the icon. Null
  // members are skipped, which covers a read that failed part way.
  ~Held() {
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
    if (icon) ::DestroyIcon(icon);
  }
};

}  // namespace

Metrics large_icon_metrics() { return {::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)}; }

std::expected<Bitmaps, std::string> read(int id, int width, int height) {
  HMODULE self = ::GetModuleHandleW(nullptr);
  if (!self) return std::unexpected(failed("no module handle"));
  Held held;
  held.icon = static_cast<HICON>(::LoadImageW(self, MAKEINTRESOURCEW(id), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
  if (!held.icon) return std::unexpected(failed("the icon does not load"));
  if (!::GetIconInfo(held.icon, &held.info)) return std::unexpected(failed("the icon's bitmaps"));
  Bitmaps out{width, height, std::nullopt, {}};
  if (!held.info.hbmColor) return out;  // monochrome: the shell refuses it
  auto colour = pixels(held.info.hbmColor, width, height);
  if (!colour) return std::unexpected(colour.error());
  bool no_alpha = true;
  // Alpha is the last byte of each four, so the scan visits bytes 3, 7, 11 and so on, stopping at
  // the first that is not 0. One such pixel is enough to leave the mask unread and empty.
  for (std::size_t i = 3; i < colour->size() && no_alpha; i += 4) no_alpha = (*colour)[i] == 0;
  if (no_alpha) {
    auto mask = pixels(held.info.hbmMask, width, height);
    if (!mask) return std::unexpected(mask.error());
    out.mask = std::move(*mask);
  }
  out.colour = std::move(*colour);
  return out;
}

}  // namespace vt::app_icon
