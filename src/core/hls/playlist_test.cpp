/*
 * Feeds hand-written playlists through parse() and passes the resulting entries to choose(), then
 * checks segment_address() by itself. Most tests are tables of input and expected result, whose
 * loops print the failing case. The choice tests build their lists with make(), so the numbers,
 * durations and window edges are known exactly.
 */
#include "core/hls/playlist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vt::playlist {
namespace {

// A playlist of `count` entries of `seconds` each, numbered from `first`.
std::string make(std::uint64_t first, int count, double seconds) {
  // to_string writes six decimals, so 4.0 becomes "4.000000".
  const std::string d = std::to_string(seconds);
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:" + d + "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int i = 0; i < count; ++i) s += "#EXTINF:" + d + ",\ns/1-" + std::to_string(first + i) + ".m4s\n";
  return s;
}

TEST(Playlist, ReadsEntriesWithMapsMarksAndNumbers) {
  // Mixes CRLF and LF endings, a '+' before the number, padded lines, an empty line, unknown tags
  // and a repeated header, none of which may stop the reading.
  const auto p = parse(
      "#EXTM3U\r\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:+41\n"
      "#EXT-X-MAP:URI=\"s/1-init.mp4\"\n#EXTINF:4.000,\ns/1-41.m4s\n\n  #EXTINF:3.5  \n s/1-42.m4s \n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"s/2-init.mp4\n#EXTINF:4,\ns/2-0.m4s\n#EXTM3U\n#EXT-X-ENDLIST\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target_duration, 4.0);
  ASSERT_EQ(p->entries.size(), 3u);
  EXPECT_EQ(p->entries[0].uri, "s/1-41.m4s");
  EXPECT_EQ(p->entries[0].seq, 41u);
  EXPECT_EQ(p->entries[0].map, "s/1-init.mp4");
  EXPECT_FALSE(p->entries[0].discontinuity);
  EXPECT_EQ(p->entries[1].uri, "s/1-42.m4s");
  EXPECT_EQ(p->entries[1].duration, 3.5);
  EXPECT_EQ(p->entries[1].seq, 42u);
  // The mark belongs to the first entry after the tag.
  EXPECT_TRUE(p->entries[2].discontinuity);
  EXPECT_EQ(p->entries[2].map, "s/2-init.mp4");  // no closing quote: to the line's end
  // The number follows the position in the list, 41 + 2, and not the "2-0" in the URI.
  EXPECT_EQ(p->entries[2].seq, 43u);
}

TEST(Playlist, RefusesWhatItCannotReadOrTrust) {
  // A valid entry appended to most cases, so that a refusal comes from the line under test and not
  // from a missing segment.
  const std::string tail = "#EXTINF:4,\na.m4s\n";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {"#EXTM3U   \n" + tail, true},
      {"#EXTM3Ux\n" + tail, false},
      {"\n#EXTM3U\n" + tail, false},
      {"#EXTM3U\na.m4s\n", false},  // a URI without a duration
      {"#EXTM3U\n#EXT-X-TARGETDURATION:four\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:-1\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:1x\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"1@0\"\n" + tail, false},
      {"#EXTM3U\n#EXTINF:x,\na.m4s\n", false},
      // Numbers nobody can compute with.
      {"#EXTM3U\n#EXTINF:nan,\na.m4s\n", false},
      {"#EXTM3U\n#EXTINF:inf,\na.m4s\n", false},
      {"#EXTM3U\n#EXTINF:-4,\na.m4s\n", false},
      {"#EXTM3U\n#EXTINF:1e300,\na.m4s\n", false},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:1e9\n" + tail, false},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:nan\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:18446744073709551615\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:99999999999999999999999\n" + tail, false},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9007199254740992\n" + tail, true},
  };
  // The sequence 9007199254740992 is 2^53, the largest allowed, and so still readable.
  for (const Case& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.readable) << c.text;
}

TEST(Playlist, RefusesOversizedPlaylists) {
  // Grows by ignorable comment lines until just past the byte limit, so that only the size can
  // cause the refusal.
  std::string big = "#EXTM3U\n";
  while (big.size() <= kMaxPlaylistBytes) big += "#EXT-X-COMMENT:padding padding padding padding\n";
  EXPECT_FALSE(parse(big));
  std::string many = "#EXTM3U\n";
  // The <= makes 10001 entries, one too many. At 13 bytes each they stay far below the byte limit,
  // which the assertion confirms, so it is the entry limit that refuses.
  for (std::size_t i = 0; i <= kMaxEntries; ++i) many += "#EXTINF:1,\na\n";
  ASSERT_LE(many.size(), kMaxPlaylistBytes);
  EXPECT_FALSE(parse(many));
}

TEST(Playlist, ChoosesFromTheLiveEdgeTable) {
  // The window 95..107 places the cases: 94 is the oldest number that still continues without a
  // gap, and 107 to 110 count as already played.
  const auto four = parse(make(95, 13, 4.0))->entries;  // 95..107
  struct Case {
    std::optional<std::int64_t> last;
    std::optional<std::uint64_t> first_seq;  // none: nothing played
    bool seek;
  } cases[] = {
      {105, 106, false}, {106, 107, false}, {94, 95, false},
      {107, std::nullopt, false}, {108, std::nullopt, false}, {109, std::nullopt, false}, {110, std::nullopt, false},
      {111, 106, true},  // the stream started again with lower numbers
      {90, 106, true},   // fell out of the window
      {std::nullopt, 106, true},
  };
  for (const Case& c : cases) {
    const auto got = choose(four, c.last);
    // In the failure messages -1 stands for no last number.
    ASSERT_EQ(got.has_value(), c.first_seq.has_value()) << (c.last ? *c.last : -1);
    if (!got) continue;
    EXPECT_EQ(four[got->first].seq, *c.first_seq) << (c.last ? *c.last : -1);
    EXPECT_EQ(got->seek, c.seek);
    // Seeking takes two 4 s entries for the 6 s lead; the spare 2 s at 48000 frames a second are
    // the 96000.
    EXPECT_EQ(got->drop_frames, c.seek ? 96000u : 0u);  // 8 s chosen, 2 s dropped
  }
  const auto two = parse(make(0, 10, 2.0))->entries;
  const auto fresh = choose(two, std::nullopt);
  ASSERT_TRUE(fresh);
  // Three entries of 2 s make exactly 6 s, so the walk stops at index 7 with nothing to drop.
  EXPECT_EQ(fresh->first, 7u);  // the last three
  EXPECT_EQ(fresh->drop_frames, 0u);
  // A longer lead goes back further; a playlist that holds less than it is chosen whole.
  const auto ten = choose(four, std::nullopt, 10.0);
  ASSERT_TRUE(ten);
  // Ten seconds need three entries, 105 to 107, which hold 12 s and again leave 2 s to drop.
  EXPECT_EQ(four[ten->first].seq, 105u);
  EXPECT_EQ(ten->drop_frames, 96000u);
  // Two entries hold 8 s, less than the lead of 10: the walk ends at index 0, and the negative
  // excess is clamped to zero.
  EXPECT_EQ(choose(parse(make(0, 2, 4.0))->entries, std::nullopt, 10.0)->first, 0u);
  EXPECT_EQ(choose(parse(make(0, 2, 4.0))->entries, std::nullopt, 10.0)->drop_frames, 0u);
  const auto short_list = parse(make(5, 1, 4.0))->entries;
  EXPECT_EQ(choose(short_list, std::nullopt)->first, 0u);
  EXPECT_EQ(choose(short_list, std::nullopt)->drop_frames, 0u);
  // An empty list gives no choice, even with no last number known.
  EXPECT_FALSE(choose({}, std::nullopt));
}

// A media-sequence tag after entries numbers the later ones afresh (0, 1, 2, then 98, 99): the
// entries after the last one played are found by their numbers, never past the list's end.
TEST(Playlist, EntriesAfterTheLastPlayedAreFoundByNumberWhenTheNumbersJump) {
  const auto p = parse("#EXTM3U\n#EXTINF:4,\na\n#EXTINF:4,\nb\n#EXTINF:4,\nc\n#EXT-X-MEDIA-SEQUENCE:95\n"
                       "#EXTINF:4,\nd\n#EXTINF:4,\ne\n");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->entries.size(), 5u);
  // The tag says 95, and the three entries already read are added to it.
  EXPECT_EQ(p->entries[3].seq, 98u);
  struct Case {
    std::int64_t last;
    std::size_t first;
  } cases[] = {{0, 1}, {1, 2}, {10, 3}, {97, 3}, {98, 4}};
  // Last 10 falls in the jump between 2 and 98. Counting on from the first number would point past
  // the five entries, while the search by number gives index 3.
  for (const Case& c : cases) {
    const auto got = choose(p->entries, c.last);
    ASSERT_TRUE(got) << c.last;
    EXPECT_EQ(got->first, c.first) << c.last;
    EXPECT_FALSE(got->seek) << c.last;
  }
}

TEST(Playlist, SegmentAddressesStayUnderTheBase) {
  // No trailing slash, as segment_address() adds the separator itself.
  const std::string base = "https://media.example/live/abc";
  struct Case {
    std::string uri;
    std::optional<std::string> address;
  } cases[] = {
      {"s/1-3.m4s", base + "/s/1-3.m4s"},
      {base + "/s/1-3.m4s", base + "/s/1-3.m4s"},
      {"https://media.example/live/abcd/s/1-3.m4s", std::nullopt},
      {"https://other.example/live/abc/s/1-3.m4s", std::nullopt},
      {"/live/abc/s/1-3.m4s", std::nullopt},
      {"../other/s/1.m4s", std::nullopt},
      {"s/%2e%2e/x.m4s", std::nullopt},
      {"s/%2E./x.m4s", std::nullopt},
      {".%2E/x.m4s", std::nullopt},
      {base + "/%2e%2e/%2e%2e/x", std::nullopt},
      {"s/%2e/x.m4s", base + "/s/%2e/x.m4s"},
  };
  // The cases pair near misses with valid forms: "abcd" shares the base only as a text prefix,
  // absolute addresses are checked for encoded dots too, and a single "%2e" is kept undecoded in
  // the result.
  for (const Case& c : cases) EXPECT_EQ(segment_address(c.uri, base), c.address) << c.uri;
}

}  // namespace
}  // namespace vt::playlist
