/*
 * Checks the tag at two levels: the raw ID3 header bytes, and the exact JSON text that
 * timed_metadata() produces for small hand-built histories. Most cases fill a RosterTrack, ask for
 * one segment and compare the document after the 25 header bytes. A tick is 4800 samples here, so
 * sample counts are written as multiples of it. The last cases cover the limits, what remains in
 * the history after a refusal, and reading by an outside parser.
 */
#include "core/hls/hls.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/hls/fmp4_test_fixture.h"

namespace vt::hls {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives each roster its own immutable shared list, the form RosterTrack holds.
RosterList list(std::vector<RosterEntry> entries) {
  return std::make_shared<const std::vector<RosterEntry>>(std::move(entries));
}

// The JSON document of a tag (after its 25 header bytes), checking the header on the way.
std::string json_of(const Bytes& tag) {
  // 25 is 10 bytes of tag header, 10 of frame header and 5 of encoding, description and
  // terminator.
  EXPECT_GE(tag.size(), 25u);
  return std::string(tag.begin() + 25, tag.end());
}

TEST(TimedMetadata, TagBytesAroundTheDocument) {
  const std::string json(200, 'x');  // 215 = 0x01 0x57 in 7-bit groups
  const Bytes tag = id3_tag(json);
  // The second size, 0x01 0x4D, is 205 in 7-bit groups: the 200 bytes of text plus the 5 that
  // precede them inside the frame.
  const Bytes head = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x01, 0x57, 'T', 'X', 'X', 'X', 0, 0, 0x01, 0x4D, 0, 0, 3, 'v', 't', '1', 0};
  ASSERT_EQ(tag.size(), 25 + json.size());
  EXPECT_EQ(Bytes(tag.begin(), tag.begin() + 25), head);
  EXPECT_EQ(json_of(tag), json);
}

TEST(TimedMetadata, SynchsafeSizes) {
  // 127 and 128 lie on either side of the carry into the next group; the last value is the tag
  // size for the largest document allowed, where 524288 >> 14 gives 0x20.
  for (const auto& [value, bytes] : std::vector<std::pair<std::uint32_t, Bytes>>{
           {0, {0, 0, 0, 0}}, {127, {0, 0, 0, 127}}, {128, {0, 0, 1, 0}}, {524288 + 15, {0, 0x20, 0, 0x0F}}}) {
    Bytes out;
    append_synchsafe(out, value);
    EXPECT_EQ(out, bytes) << value;
  }
}

TEST(TimedMetadata, FourSecondsOnATickBoundary) {
  RosterTrack track;
  // The quote and backslash in the second name exercise the JSON escaping; the first name and
  // label must pass through as plain UTF-8.
  const RosterEntry a{.name = "阿明", .label = "鼓", .id = 2, .audience = false, .pos = Position{1, 10}};
  const RosterEntry b{.name = "Bo \"B\"\\", .id = 7, .audience = true};
  track.current = list({a, b});
  // Sample 192000 is tick 40 and the segment ends at tick 80, so these 40 entries fill each slot
  // once.
  for (std::uint64_t tick = 40; tick < 80; ++tick) track.history.push_back({tick, track.current});
  // One level per tick, as the length check demands; 255 shows that the bytes are written as
  // numbers, not characters.
  fmp4::LevelsTable levels = {{2, Bytes(40, 6)}, {7, Bytes(40, 255)}};
  const auto tag = timed_metadata(track, 192000, 192000, &levels);
  ASSERT_TRUE(tag);
  std::string lv2 = "[", lv7 = "[";
  for (int k = 0; k < 40; ++k) lv2 += k ? ",6" : "6", lv7 += k ? ",255" : "255";
  lv2 += "]", lv7 += "]";
  // Position{1, 10} packs to 10 * 4 + 1 = 41, and forty equal ticks collapse into the single run
  // [41,40]. The member without a position gets -1 for the same span.
  EXPECT_EQ(json_of(*tag),
            "{\"v\":1,\"ms\":4000,\"ev\":[{\"k\":\"id\",\"t\":0,\"m\":[{\"i\":2,\"n\":\"阿明\",\"l\":\"鼓\",\"r\":\"p\"},"
            "{\"i\":7,\"n\":\"Bo \\\"B\\\"\\\\\",\"r\":\"a\"}]},"
            "{\"k\":\"pos\",\"t\":0,\"i\":2,\"g\":[[41,40]]},{\"k\":\"pos\",\"t\":0,\"i\":7,\"g\":[[-1,40]]},"
            "{\"k\":\"lv\",\"t\":0,\"i\":2,\"g\":" + lv2 + "},{\"k\":\"lv\",\"t\":0,\"i\":7,\"g\":" + lv7 + "}]}");
  // The entries were all before the end tick, so none is left for the next segment.
  EXPECT_TRUE(track.history.empty());
}

TEST(TimedMetadata, OffTickStartGivesTheFirstBoundary) {
  RosterTrack track;
  // With no history the member list comes out empty, although the segment still gives a tag.
  track.current = list({});
  // 2400 samples after a boundary: the first whole tick is 50 ms in; 4 s cover 40 ticks.
  const auto tag = timed_metadata(track, 4800 + 2400, 192000, nullptr);
  ASSERT_TRUE(tag);
  EXPECT_EQ(json_of(*tag), "{\"v\":1,\"ms\":4000,\"ev\":[{\"k\":\"id\",\"t\":50,\"m\":[]}]}");
}

TEST(TimedMetadata, MemberOnlyInTheMiddleSlot) {
  RosterTrack track;
  const RosterEntry m{.name = "m", .id = 4, .pos = Position{3, 5}};
  const RosterEntry other{.name = "o", .id = 1};
  track.current = list({other});
  // One list per tick: member 4 appears only at tick 1, yet must be listed for the whole segment,
  // with -1 on either side of its 5 * 4 + 3 = 23.
  track.history = {{0, list({other})}, {1, list({other, m})}, {2, list({other})}};
  const auto tag = timed_metadata(track, 0, 3 * 4800, nullptr);
  ASSERT_TRUE(tag);
  EXPECT_EQ(json_of(*tag),
            "{\"v\":1,\"ms\":300,\"ev\":[{\"k\":\"id\",\"t\":0,\"m\":[{\"i\":1,\"n\":\"o\",\"r\":\"p\"},{\"i\":4,\"n\":\"m\",\"r\":\"p\"}]},"
            "{\"k\":\"pos\",\"t\":0,\"i\":1,\"g\":[[-1,3]]},{\"k\":\"pos\",\"t\":0,\"i\":4,\"g\":[[-1,1],[23,1],[-1,1]]}]}");
}

TEST(TimedMetadata, LaterEntryForTheSameTickDecides) {
  RosterTrack track;
  track.current = list({});
  // Both entries for tick 0 map to the same slot and the second replaces the first, so neither the
  // name "x" nor its position may show. Value 2 in state 0 gives 8, for both ticks.
  track.history = {{0, list({{.name = "x", .id = 1, .pos = Position{0, 1}}})},
                   {0, list({{.name = "y", .id = 1, .pos = Position{0, 2}}})},
                   {1, list({{.name = "y", .id = 1, .pos = Position{0, 2}}})}};
  const auto tag = timed_metadata(track, 0, 2 * 4800, nullptr);
  ASSERT_TRUE(tag);
  EXPECT_EQ(json_of(*tag), "{\"v\":1,\"ms\":200,\"ev\":[{\"k\":\"id\",\"t\":0,\"m\":[{\"i\":1,\"n\":\"y\",\"r\":\"p\"}]},"
                           "{\"k\":\"pos\",\"t\":0,\"i\":1,\"g\":[[8,2]]}]}");
}

TEST(TimedMetadata, LongTextsAreCutOrLeftOut) {
  RosterTrack track;
  // A cut at 256 would keep half of the last character, so 255 bytes remain. The label is one byte
  // over the limit and is left out whole rather than cut.
  const std::string name = std::string(255, 'n') + "é";  // the two-byte character crosses byte 256
  const std::string label(257, 'l');
  track.current = list({});
  track.history = {{0, list({{.name = name, .label = label, .id = 1}})}};
  const auto tag = timed_metadata(track, 0, 4800, nullptr);
  ASSERT_TRUE(tag);
  EXPECT_EQ(json_of(*tag), "{\"v\":1,\"ms\":100,\"ev\":[{\"k\":\"id\",\"t\":0,\"m\":[{\"i\":1,\"n\":\"" + std::string(255, 'n') +
                               "\",\"r\":\"p\"}]},{\"k\":\"pos\",\"t\":0,\"i\":1,\"g\":[[-1,1]]}]}");
}

TEST(TimedMetadata, LevelsOfTheWrongLengthOrAnAbsentMemberAreLeftOut) {
  RosterTrack track;
  track.current = list({});
  track.history = {{0, list({{.name = "a", .id = 1}, {.name = "b", .id = 2}})}};
  // The segment has two ticks: id 1 has three levels, id 2 has the right two, and id 9 is in no
  // roster list.
  const fmp4::LevelsTable levels = {{1, {1, 2, 3}}, {2, {4, 5}}, {9, {6, 7}}};
  const auto tag = timed_metadata(track, 0, 2 * 4800, &levels);
  ASSERT_TRUE(tag);
  const std::string json = json_of(*tag);
  // The search includes the "lv" key because id 1 still appears in the member list and in its
  // position entry.
  EXPECT_EQ(json.find("\"k\":\"lv\",\"t\":0,\"i\":1"), std::string::npos);
  EXPECT_EQ(json.find("\"i\":9"), std::string::npos);
  EXPECT_NE(json.find("{\"k\":\"lv\",\"t\":0,\"i\":2,\"g\":[4,5]}"), std::string::npos) << json;
}

TEST(TimedMetadata, MoreThanSixtyFourKeepsTheRoomFirst) {
  std::vector<RosterEntry> entries;
  // The audience gets the lowest ids, so plain id order would keep the wrong members; only the
  // grouping by audience keeps all sixty of the room.
  for (std::uint16_t id = 0; id < 70; ++id) entries.push_back({.name = "m", .id = id, .audience = id < 10});
  RosterTrack track;
  track.current = list({});
  track.history = {{0, list(entries)}};
  const auto tag = timed_metadata(track, 0, 4800, nullptr);
  ASSERT_TRUE(tag);
  const std::string json = json_of(*tag);
  // Ids 10..69 (the room's 60) and the audience's four lowest, 0..3, ordered by id.
  EXPECT_NE(json.find("\"m\":[{\"i\":0,"), std::string::npos);
  // Id 3 directly followed by 10 shows two things at once: ids 4 to 9 are gone, and the kept
  // members are back in id order.
  EXPECT_NE(json.find("{\"i\":3,\"n\":\"m\",\"r\":\"a\"},{\"i\":10,\"n\":\"m\",\"r\":\"p\"}"), std::string::npos);
  EXPECT_EQ(json.find("{\"i\":4,"), std::string::npos);
  EXPECT_NE(json.find("{\"i\":69,"), std::string::npos);
}

TEST(TimedMetadata, LimitsLeaveTheTagOut) {
  {  // No current list: nothing, and the history stays for the next call.
    RosterTrack track;
    track.history = {{0, list({})}};
    EXPECT_FALSE(timed_metadata(track, 0, 192000, nullptr));
    EXPECT_EQ(track.history.size(), 1u);
  }
  {  // 201 ticks.
    RosterTrack track;
    track.current = list({});
    // The entry at tick 300 lies past the end tick 201 and belongs to a later segment, so it must
    // survive the refusal.
    track.history = {{0, track.current}, {300, track.current}};
    EXPECT_FALSE(timed_metadata(track, 0, 201 * 4800, nullptr));
    ASSERT_EQ(track.history.size(), 1u);  // the entries before the end tick are gone
    EXPECT_EQ(track.history.front().first, 300u);
  }
  {  // 200 ticks still fit.
    RosterTrack track;
    track.current = list({});
    EXPECT_TRUE(timed_metadata(track, 0, 200 * 4800, nullptr));
  }
}

#if VT_OUTSIDE_TOOLS
TEST(TimedMetadata, MutagenReadsTheFrame) {
  RosterTrack track;
  track.current = list({{.name = "阿明", .label = "鼓", .id = 2, .pos = Position{1, 10}}});
  track.history = {{0, track.current}};
  const auto tag = timed_metadata(track, 0, 192000, nullptr);
  ASSERT_TRUE(tag);
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("vt-id3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  fmp4::testing::write_bytes(dir / "tag.id3", *tag);
  // The script checks version, frame count and encoding itself, then writes description and text
  // as raw UTF-8 bytes, so the console's encoding cannot alter them.
  const std::string script =
      "import sys, mutagen.id3\n"
      "t = mutagen.id3.ID3(sys.argv[1])\n"
      "assert t.version == (2, 4, 0), t.version\n"
      "frames = t.getall('TXXX')\n"
      "assert len(frames) == 1 and len(t.keys()) == 1\n"
      "f = frames[0]\n"
      "assert f.encoding == 3, f.encoding\n"
      "sys.stdout.buffer.write((f.desc + '\\n' + f.text[0]).encode('utf-8'))\n";
  const int rc = fmp4::testing::run_tool({VT_PYTHON, "-c", script, (dir / "tag.id3").string()}, dir / "out", dir / "err");
  const std::string out = fmp4::testing::read_text(dir / "out"), err = fmp4::testing::read_text(dir / "err");
  // Both outputs are read before the directory goes, and it goes before the assertion, so a
  // failing tool leaves no files behind.
  std::filesystem::remove_all(dir);
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(out, "vt1\n" + json_of(*tag));
}
#endif

}  // namespace
}  // namespace vt::hls
