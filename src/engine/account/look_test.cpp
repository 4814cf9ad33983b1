#include "engine/account/look.h"

#include <gtest/gtest.h>

namespace vt::look {
namespace {

TEST(Look, InstrumentIsTheFirstIItemAndAnEmptyOneMeansNone) {
  struct Case {
    const char* look;
    std::optional<std::string> instrument;
  };
  const Case cases[] = {
      {"h=spiky,hc=green,i=bass", "bass"},
      {"i=g,i=bass", "g"},
      {"i=,i=bass", std::nullopt},
      {"h=spiky", std::nullopt},
      {"", std::nullopt},
      {"xi=bass,ii=drums", std::nullopt},
      {"c=knight,i=v", "v"},
  };
  for (const Case& c : cases) EXPECT_EQ(instrument_of(c.look), c.instrument) << c.look;
}

TEST(Look, ACharacterKeepsOnlyTheLooksInstrumentItems) {
  EXPECT_EQ(with_character("h=spiky,hc=green,i=bass", "knight"), "c=knight,i=bass");
  EXPECT_EQ(with_character("h=spiky,i=a,i=b", "knight"), "c=knight,i=a,i=b");
  EXPECT_EQ(with_character("h=spiky,i=bass", ""), "h=spiky,i=bass");
  EXPECT_EQ(instrument_of(with_character("h=spiky,hc=green,i=bass", "knight")), "bass");
}

}  // namespace
}  // namespace vt::look
