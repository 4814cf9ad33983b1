/*
 * Pins the exact lines that status_lines builds from a link status, block length and sample rate.
 * The first test passes zero frames and rate, leaving just heading, status and optional hint; the
 * second adds block figures and checks the extra last line. The third walks the characters of such
 * lines and looks each one up in all_texts(), so text shown but absent from that set fails.
 */
#include "daw-plugin/status_view.h"

#include <gtest/gtest.h>

namespace vt::status_view {
namespace {

// Spelled out here instead of being taken from the view, so a change of wording there has to be
// repeated here. Statuses above 3 expect this hint too.
const std::string kHint0 = "打開 Vantrelo,錄音介面選「DAW(Vantrelo 外掛)」";
const std::string kHint2 = "同時只能有一個 Vantrelo 外掛,這個的聲音照原樣通過";

TEST(StatusView, EachStatusHasItsTextColourAndHint) {
  struct Case {
    std::uint8_t status;
    std::string text;
    Rgb colour;
    std::string hint;  // empty: none
  } cases[] = {
      {0, "沒開 Vantrelo", kAmber, kHint0},
      {1, "已連上 Vantrelo", kGreen, ""},
      {2, "另一個外掛正在用", kAmber, kHint2},
      {3, "連不上 Vantrelo(共享檔案打不開)", kRed, ""},
      {7, "沒開 Vantrelo", kAmber, kHint0},  // no writer stores 7: shown as 0
      {255, "沒開 Vantrelo", kAmber, kHint0},
  };
  for (const auto& c : cases) {
    const auto lines = status_lines(c.status, 0, 0);
    // ASSERT, not EXPECT: the indexing below would run past the end if a line were missing. The
    // status is cast to int because a uint8_t would print as a character.
    ASSERT_EQ(lines.size(), c.hint.empty() ? 2u : 3u) << int(c.status);
    EXPECT_EQ(lines[0], (Line{"Vantrelo", Style::Heading, Tone::Default})) << int(c.status);
    EXPECT_EQ(lines[1], (Line{c.text, Style::StatusLine, Tone::Colour, c.colour, 6.0f})) << int(c.status);
    if (!c.hint.empty()) {
      EXPECT_EQ(lines[2], (Line{c.hint, Style::Body, Tone::Default})) << int(c.status);
    }
  }
}

// The limit is 512 frames: 512 gets the plain line, 513 the warning, and only for status 1.
// Milliseconds are frames * 1000 / rate, rounded: 513 at 48000 is 10.69, shown as 11, while 600
// gives exactly 12.5, which goes to the even 12.
TEST(StatusView, BlockLineIsInfoOrAWarningWhenConnectedWithLongBlocks) {
  struct Case {
    const char* name;
    std::uint8_t status;
    std::uint32_t frames, rate;
    std::string line;  // empty: no block line
    bool warning;
  } cases[] = {
      {"connected-512", 1, 512, 48000, "512 格 · 48.0 kHz", false},
      {"connected-513", 1, 513, 48000, "DAW 一次給 513 格(約 11 ms),延遲太大:彈的那一軌打開輸入監聽(I)", true},
      {"connected-1024-44k", 1, 1024, 44100, "DAW 一次給 1024 格(約 23 ms),延遲太大:彈的那一軌打開輸入監聽(I)", true},
      {"connected-4096", 1, 4096, 48000, "DAW 一次給 4096 格(約 85 ms),延遲太大:彈的那一軌打開輸入監聽(I)", true},
      {"tie-to-even", 1, 600, 48000, "DAW 一次給 600 格(約 12 ms),延遲太大:彈的那一軌打開輸入監聽(I)", true},
      {"not-open-long", 0, 1024, 48000, "1024 格 · 48.0 kHz", false},
      {"other-long", 2, 1024, 48000, "1024 格 · 48.0 kHz", false},
      {"failed", 3, 1024, 48000, "1024 格 · 48.0 kHz", false},
      {"odd-status", 7, 1024, 48000, "1024 格 · 48.0 kHz", false},
      {"44.1", 0, 256, 44100, "256 格 · 44.1 kHz", false},
      {"88.2", 0, 256, 88200, "256 格 · 88.2 kHz", false},
      {"96", 0, 256, 96000, "256 格 · 96.0 kHz", false},
      {"22.05-below", 0, 256, 22050, "256 格 · 22.0 kHz", false},  // 22.05f lies just below 22.05
      {"no-rate", 1, 1024, 0, "", false},
      {"no-block", 1, 0, 48000, "", false},
  };
  for (const auto& c : cases) {
    const auto lines = status_lines(c.status, c.frames, c.rate);
    // Status 7 counts as 0 and so has the hint: three base lines, four with the block line.
    const bool has_hint = c.status == 0 || c.status == 2 || c.status > 3;
    const std::size_t base = has_hint ? 3 : 2;
    if (c.line.empty()) {
      EXPECT_EQ(lines.size(), base) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), base + 1) << c.name;
    const Line want = c.warning ? Line{c.line, Style::Body, Tone::Colour, kAmber} : Line{c.line, Style::Small, Tone::Dimmed};
    EXPECT_EQ(lines.back(), want) << c.name;
  }
}

TEST(StatusView, EveryShownCharacterIsInTheGlyphSet) {
  const std::string all = all_texts();
  // 1024 frames at 44100 give the warning for status 1 and the plain line for the others, so both
  // forms are walked.
  for (std::uint8_t s = 0; s < 4; ++s)
    for (const auto& line : status_lines(s, 1024, 44100)) {
      // Walk the UTF-8 characters of the line.
      for (std::size_t i = 0; i < line.text.size();) {
        // The lead byte tells the character's length: "·" starts with 0xC2 and takes two bytes,
        // the Chinese characters here take three. A wrong step would cut later characters apart.
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(line.text[i]);
        if (c >= 0xF0) n = 4;
        else if (c >= 0xE0) n = 3;
        else if (c >= 0xC0) n = 2;
        EXPECT_NE(all.find(line.text.substr(i, n)), std::string::npos) << line.text.substr(i, n);
        i += n;
      }
    }
}

}  // namespace
}  // namespace vt::status_view
