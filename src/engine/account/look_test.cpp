/*
 * Checks the look-code conversions case by case in tables that pair an input with its exact
 * result. An expected nullopt means either that control::valid_name refused the joined text or
 * that the function itself found nothing to return. The first test pins down that check alone,
 * because the results of compose and instrument_part depend on it.
 */
#include "engine/account/look.h"

#include <gtest/gtest.h>

#include "core/control/control.h"

namespace vt::look {
namespace {

using Ids = std::vector<std::string>;

TEST(Look, TheLookCodeCheckTrimsAndRefusesWhatIsNotTheAlphabet) {
  struct Case {
    std::string code;
    std::optional<std::string> accepted;
  };
  // Blanks are trimmed at the ends but refused inside, and 120 bytes is the longest code accepted.
  const Case cases[] = {
      {"  h=3,hc=1  ", "h=3,hc=1"},
      {"h=3, hc=1", std::nullopt},
      {"h=\xC3\xA4", std::nullopt},  // ä
      {"h=3;hc=1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(120, 'a'), std::string(120, 'a')},
      {std::string(121, 'a'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(control::valid_name(c.code), c.accepted) << c.code;
}

TEST(Look, ParseGivesItemIdsInTableOrder) {
  struct Case {
    const char* code;
    Ids ids;
  };
  // In the first case "h=" is skipped for its empty value, "h=bob" is taken and "h=x" comes too
  // late; hair precedes hairColor although "hc" stands first in the code. The last case lists the
  // table backwards and gets it in order.
  const Case cases[] = {
      {"hc=3,h=,i=g,h=bob,h=x", {"hair.bob", "hairColor.3"}},
      {"h=1,h=2", {"hair.1"}},
      {"h=,h=2", {"hair.2"}},
      {"b=x,h=y", {"hair.y", "bottom.x"}},
      {"x=1,i=d,hair=3", {}},
      {"e=a=b", {"eyes.a=b"}},
      {"", {}},
      {"h,hc=2,,", {"hairColor.2"}},
      {"f=1,fs=2,b=3,bs=4,t=5,ts=6,e=7,es=8,s=9,hc=10,h=11",
       {"hair.11", "hairColor.10", "skin.9", "eyeShape.8", "eyes.7", "topStyle.6", "top.5", "bottomStyle.4",
        "bottom.3", "shoeStyle.2", "shoes.1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.code), c.ids) << c.code;
}

TEST(Look, SettingTheInstrumentReplacesEveryInstrumentPart) {
  struct Case {
    std::string code;
    std::string instrument;
    std::optional<std::string> look;
  };
  // In the last case 118 bytes plus ",i=d" make 122, two over the limit. The empty piece in
  // "h=1,,i=d" is dropped here, whereas without_instrument keeps it.
  const Case cases[] = {
      {"", "d", "i=d"},
      {"h=1,i=g", "d", "h=1,i=d"},
      {"i=g,i=k", "d", "i=d"},
      {"h=1,,i=d", "g", "h=1,i=g"},
      {"i", "d", "i,i=d"},  // a one-character piece stays
      {"h=1", "D2", "h=1,i=D2"},
      {"h=1", "\xC3\xA9", std::nullopt},  // é
      {"h=1", "d-1", std::nullopt},
      {std::string(118, 'a'), "d", std::nullopt},  // 122 bytes fail the check
  };
  for (const Case& c : cases) EXPECT_EQ(instrument_part(c.code, c.instrument), c.look) << c.code << " " << c.instrument;
}

TEST(Look, RemovingTheInstrumentKeepsEveryOtherPieceInOrder) {
  struct Case {
    const char* code;
    std::optional<std::string> look;  // joined and checked, as "look.instrument" does
  };
  // "i=d" leaves no pieces and "" leaves one empty piece; both join to an empty text, which the
  // check refuses. In "h=1,,i=d" the empty piece survives as the trailing comma.
  const Case cases[] = {
      {"i=d", std::nullopt},
      {"h=1,i=d", "h=1"},
      {"i", "i"},
      {"h=1,,i=d", "h=1,"},
      {"", std::nullopt},
      {"i=g,h=2,i=k,b=3", "h=2,b=3"},
  };
  for (const Case& c : cases) EXPECT_EQ(control::valid_name(join(without_instrument(c.code))), c.look) << c.code;
}

TEST(Look, ComposingFromTheAccountKeepsTheLocalInstrumentOnly) {
  struct Case {
    Ids items;
    const char* previous;
    std::optional<std::string> look;
  };
  // The "h=1" of the previous look never carries over, so no items and no instrument give none.
  // "hair." has an empty rest and still gives "h=", while "hair" lacks the dot and matches
  // nothing.
  const Case cases[] = {
      {{"hairColor.5"}, "h=1,i=g", "hc=5,i=g"},
      {{"hair.a", "hair.b"}, "", "h=a"},
      {{"top.1", "unknown.2", "hair.3"}, "", "h=3,t=1"},
      {{}, "h=1", std::nullopt},
      {{}, "h=1,i=d,i=,i=k", "i=d,i=,i=k"},  // "i=" is two bytes: an instrument part
      {{"hair."}, "", "h="},
      {{"hair"}, "", std::nullopt},
      {{"hairColor.2"}, "", "hc=2"},  // "hair" is no prefix of "hairColor." plus a dot
  };
  for (const Case& c : cases) EXPECT_EQ(compose(c.items, c.previous), c.look) << c.previous;
}

TEST(Look, InstrumentIsTheFirstIPieceAndAnEmptyOneMeansNone) {
  struct Case {
    const char* look;
    std::optional<std::string> instrument;
  };
  // "xi=bass" and "ii=drums" only contain "i=" further in; a piece has to begin with it to count.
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

TEST(Look, ACharacterKeepsOnlyTheLooksInstrumentPieces) {
  // Every part but the instrument gives way to the character, several instrument pieces stay in
  // order, and an empty character returns the code untouched.
  EXPECT_EQ(with_character("h=spiky,hc=green,i=bass", "knight"), "c=knight,i=bass");
  EXPECT_EQ(with_character("h=spiky,i=a,i=b", "knight"), "c=knight,i=a,i=b");
  EXPECT_EQ(with_character("h=spiky,i=bass", ""), "h=spiky,i=bass");
}

}  // namespace
}  // namespace vt::look
