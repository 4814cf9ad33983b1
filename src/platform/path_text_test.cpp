/*
 * Checks the two path conversions against a table of names, then on the parts of a path and on a
 * real file. The table holds both forms of each name, and kWide picks the one this system must
 * produce. Expected bytes are written as escapes where the characters are invalid or lie outside
 * the basic plane.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace vt::path_text {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::string utf8;
  std::u16string wide;  // the path's own form where names are UTF-16
  std::string shown;    // the text the path gives back
};

// Bytes that are not UTF-8 stay bytes where names are bytes, and become U+FFFD where they are UTF-16.
#ifdef _WIN32
constexpr bool kWide = true;
#else
constexpr bool kWide = false;
#endif

// Above U+FFFF one character takes four bytes in UTF-8 but two units in UTF-16: F0 9F 8E B8 is
// D83C DFB8. In the invalid case FF, E7 and B7 give one U+FFFD each, so the cut-off sequence E7 B7
// counts as two bad bytes.
const Case kCases[] = {
    {"ascii", "C:/Users/band/take.wav", u"C:/Users/band/take.wav", "C:/Users/band/take.wav"},
    {"zh-TW", "C:/Users/阿明/練團室/錄音 1.wav", u"C:/Users/阿明/練團室/錄音 1.wav", "C:/Users/阿明/練團室/錄音 1.wav"},
    {"above U+FFFF", "set/\xF0\x9F\x8E\xB8.txt", u"set/\xD83C\xDFB8.txt", "set/\xF0\x9F\x8E\xB8.txt"},
    {"invalid sequence", "bad\xFF\xE7\xB7.txt", u"bad\uFFFD\uFFFD\uFFFD.txt",
     kWide ? "bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt" : "bad\xFF\xE7\xB7.txt"},
};

TEST(PathText, TextToPathAndBack) {
  for (const auto& c : kCases) {
    const fs::path p = to_path(c.utf8);
    if constexpr (kWide) {
      EXPECT_EQ(p.native(), fs::path::string_type(c.wide.begin(), c.wide.end())) << c.name;
    } else {
      EXPECT_EQ(p.native(), c.utf8) << c.name;
    }
    EXPECT_EQ(to_text(p), c.shown) << c.name;
  }
}

TEST(PathText, ThePartsOfAPathKeepTheirCharacters) {
  const fs::path p = to_path("練團室/阿明的錄音.wav");
  EXPECT_EQ(to_text(p.filename()), "阿明的錄音.wav");
  EXPECT_EQ(to_text(p.stem()), "阿明的錄音");
  EXPECT_EQ(to_text(p.parent_path()), "練團室");
  EXPECT_EQ(p.extension(), ".wav");
}

#ifdef _WIN32
TEST(PathText, AnUnpairedSurrogateInAWindowsNameBecomesAReplacement) {
  // The literals are split before b because b is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(to_text(fs::path(std::wstring(L"a\xD83D\xDE00" L"b"))), "a\xF0\x9F\x98\x80" "b") << "a whole pair";
  EXPECT_EQ(to_text(fs::path(std::wstring(L"a\xD800" L"b\xDC00"))), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD") << "unpaired";
}
#endif

TEST(PathText, AFileNamedInZhTwIsFoundByItsText) {
  testing::TempDir temp{"path-text"};
  // With an empty path the folder below would be made at the root of the file system.
  ASSERT_FALSE(temp.path.empty());
  const std::string folder = to_text(temp.path) + "/練團室 \xF0\x9F\x8E\xB8";
  fs::create_directories(to_path(folder));
  const std::string file = folder + "/錄音.txt";
  { std::ofstream(to_path(file)) << "take"; }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(to_path(folder))) names.push_back(to_text(entry.path().filename()));
  // The name is read back from the directory, so this checks what was really stored on disk.
  EXPECT_EQ(names, std::vector<std::string>{"錄音.txt"});
  std::ifstream in(to_path(file));
  std::string got;
  in >> got;
  EXPECT_EQ(got, "take");
}

}  // namespace
}  // namespace vt::path_text
