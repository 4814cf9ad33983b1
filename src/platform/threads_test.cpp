#include "platform/threads.h"

#include <gtest/gtest.h>

#include <thread>

namespace vt::threads {
namespace {

TEST(Threads, NamesAreCutToWhatTheSystemKeeps) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"short", "daw-audio", "daw-audio"},
      {"exactly15", "abcdefghijklmno", "abcdefghijklmno"},
      {"sixteen", "abcdefghijklmnop", "abcdefghijklmno"},
      {"long", "vantrelo-daw-link", "vantrelo-daw-li"},
      // "練" is three bytes at 13..15: cut before it rather than inside it.
      {"utf8", "abcdefghijklm練", "abcdefghijklm"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_name(c.in), c.out) << c.label;
}

TEST(Threads, SetNameAcceptsLongNames) {
  std::string seen;
  std::thread t([&] {
    set_name("vantrelo-daw-link");
    seen = name();
  });
  t.join();
  EXPECT_EQ(seen, "vantrelo-daw-li");
}

}  // namespace
}  // namespace vt::threads
