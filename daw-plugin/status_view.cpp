/*
 * Builds the editor's lines from three plain numbers and lists the characters those lines need.
 * status_lines picks a row by status, then adds either a latency warning or the block size and
 * rate; all_texts reads the same rows for the font.
 */
#include "daw-plugin/status_view.h"

#include <cstdio>

namespace vt::status_view {
namespace {

struct Row {
  const char* status;
  Rgb colour;
  const char* hint;  // null: none
};
// The index is the LinkStatus value, so the order must follow that enum: row 1 is connected and
// row 3 is the failed link.
constexpr Row kRows[4] = {
    {"沒開 Vantrelo", kAmber, "打開 Vantrelo,錄音介面選「DAW(Vantrelo 外掛)」"},
    {"已連上 Vantrelo", kGreen, nullptr},
    {"另一個外掛正在用", kAmber, "同時只能有一個 Vantrelo 外掛,這個的聲音照原樣通過"},
    {"連不上 Vantrelo(共享檔案打不開)", kRed, nullptr},
};

// A float written with `decimals` digits after the point from its exact value, ties to
// even (the C library's rounding).
std::string fixed(float v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(v));
  return buf;
}

}  // namespace

std::vector<Line> status_lines(std::uint8_t status, std::uint32_t block_frames, std::uint32_t sample_rate) {
  const Row& row = kRows[status <= 3 ? status : 0];
  std::vector<Line> lines;
  lines.push_back({"Vantrelo", Style::Heading, Tone::Default});
  lines.push_back({row.status, Style::StatusLine, Tone::Colour, row.colour, 6.0f});
  if (row.hint) lines.push_back({row.hint, Style::Body, Tone::Default});
  const std::uint32_t f = block_frames, r = sample_rate;
  // A block of exactly 512 does not warn. With 1024 frames at 48000 Hz the line says 21 ms, from
  // 21.33; the rate test also prevents a division by zero.
  if (status == 1 && f > kLiveBlockLimit && r != 0) {
    const float ms = static_cast<float>(f) * 1000.0f / static_cast<float>(r);
    lines.push_back({"DAW 一次給 " + std::to_string(f) + " 格(約 " + fixed(ms, 0) + " ms),延遲太大:彈的那一軌打開輸入監聽(I)",
                     Style::Body, Tone::Colour, kAmber});
  } else if (f != 0 && r != 0) {
    // A rate of 44100 shows as 44.1.
    const float khz = static_cast<float>(r) / 1000.0f;
    lines.push_back({std::to_string(f) + " 格 · " + fixed(khz, 1) + " kHz", Style::Small, Tone::Dimmed});
  }
  return lines;
}

std::string all_texts() {
  // Digits and units are listed by hand because the numbers are formed at run time. Wording
  // changed in status_lines must be changed here too, or its new characters miss the glyph set.
  std::string out = "Vantrelo 0123456789.·格約ms kHz";
  for (const Row& r : kRows) {
    out += r.status;
    if (r.hint) out += r.hint;
  }
  out += "DAW 一次給 格(約 ms),延遲太大:彈的那一軌打開輸入監聽(I)";
  return out;
}

}  // namespace vt::status_view
