#pragma once
// What the editor shows, top to bottom, for one frame: the title, the link status in words
// and colour, a hint where the user has something to do, and the DAW's block size and rate
// (a warning when connected with blocks too long for playing live). Pure: the editor draws
// these lines; nothing here touches a window.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::status_view {

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb kAmber{230, 180, 80};
inline constexpr Rgb kGreen{90, 200, 120};
inline constexpr Rgb kRed{230, 100, 100};

enum class Style : std::uint8_t {
  Heading,  // 18 units
  StatusLine,  // 18 units
  Body,     // 12.5 units
  Small,    // 9 units
};
inline float text_size(Style s) { return s == Style::Body ? 12.5f : s == Style::Small ? 9.0f : 18.0f; }

enum class Tone : std::uint8_t { Default, Dimmed, Colour };

struct Line {
  std::string text;
  Style style;
  Tone tone;
  Rgb colour{0, 0, 0};  // for Tone::Colour
  float space_before = 0;  // extra logical units above the line
  bool operator==(const Line&) const = default;
};

// The block size above which a connected instance warns.
inline constexpr std::uint32_t kLiveBlockLimit = 512;

// The lines for a stored status (values above 3 show as 0), the last block's frames and
// the DAW's rate in Hz.
std::vector<Line> status_lines(std::uint8_t status, std::uint32_t block_frames, std::uint32_t sample_rate);

// Every text the view can show, for building the font's glyph set.
std::string all_texts();

}  // namespace vt::status_view
