/*
 * Checks the segment writer byte by byte and the reader against both the writer's output and
 * hand-built fragments. The writer tests make packets with known contents, call media_segment(),
 * and look up boxes with the fixture's walker, so that layout is judged without the reader under
 * test. The reader tests describe a fragment in a Built, possibly with one piece changed, turn it
 * into bytes with build(), and compare the result or the rejection with a table. Samples returned
 * by the reader are views, so each test keeps its segment bytes alive while it looks at them.
 */
#include "core/hls/fmp4.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/hls/fmp4_test_fixture.h"

namespace vt::fmp4 {
namespace {

using fmp4::testing::be32;
using fmp4::testing::be64;
using fmp4::testing::find;
using fmp4::testing::Node;
using fmp4::testing::walk;
using Bytes = std::vector<std::uint8_t>;

// n packets of sizes 1, 2, 3, ... (mod 321), each byte its packet's index.
struct Packets {
  std::vector<std::uint32_t> sizes;
  Bytes payload;
};
Packets packets(std::size_t n) {
  Packets p;
  for (std::size_t k = 0; k < n; ++k) {
    // The size runs up to 320, the largest packet, and then passes through 0: k = 319 gives 320
    // and k = 320 gives an empty packet. Up to 320 packets no size is 0.
    const std::uint32_t size = static_cast<std::uint32_t>((k + 1) % (kMaxPacket + 1));
    p.sizes.push_back(size);
    p.payload.insert(p.payload.end(), size, static_cast<std::uint8_t>(k));
  }
  return p;
}

TEST(Fmp4, InitSegmentIsTheHandWrittenFixture) {
  const Bytes fixture = fmp4::testing::hex_file(std::filesystem::path(VT_SOURCE_DIR) / "testing/fixtures/live_init.hex");
  // The length is checked first, so a fixture that was misread or cut short is reported as such
  // and not as a wrong init segment.
  ASSERT_EQ(fixture.size(), kInitSize);
  EXPECT_EQ(init_segment(), fixture);
}

TEST(Fmp4, InitSegmentBoxesHaveTheTableSizes) {
  const Bytes init = init_segment();
  // Each container is its own header plus its children, so changing one box changes every size
  // above it: moov is 8 + 108 + 392 + 40 = 548, and with the 28 bytes of ftyp that makes the 576
  // of kInitSize. The type "url " ends in a space, hence the two spaces in its entry.
  const std::vector<std::string> expected = {
      "ftyp 28", "moov 548", "moov/mvhd 108", "moov/trak 392", "moov/trak/tkhd 92", "moov/trak/mdia 292",
      "moov/trak/mdia/mdhd 32", "moov/trak/mdia/hdlr 45", "moov/trak/mdia/minf 207", "moov/trak/mdia/minf/smhd 16",
      "moov/trak/mdia/minf/dinf 36", "moov/trak/mdia/minf/dinf/dref 28", "moov/trak/mdia/minf/dinf/dref/url  12",
      "moov/trak/mdia/minf/stbl 147", "moov/trak/mdia/minf/stbl/stsd 71", "moov/trak/mdia/minf/stbl/stsd/Opus 55",
      "moov/trak/mdia/minf/stbl/stsd/Opus/dOps 19", "moov/trak/mdia/minf/stbl/stts 16",
      "moov/trak/mdia/minf/stbl/stsc 16", "moov/trak/mdia/minf/stbl/stsz 20", "moov/trak/mdia/minf/stbl/stco 16",
      "moov/mvex 40", "moov/mvex/trex 32"};
  EXPECT_EQ(fmp4::testing::list(walk(init)), expected);
}

TEST(Fmp4, TwoHundredFramesGiveTheTableLayout) {
  const Packets p = packets(200);
  // Both entries have 40 levels, one per 4800-sample tick of the 200 * 960 = 192000 samples.
  const LevelsTable levels = {{3, Bytes(40, 7)}, {9, Bytes(40, 255)}};
  const Bytes tag = {'I', 'D', '3', 4, 0};
  const Bytes seg = media_segment(12, 384000, p.sizes, p.payload, &levels, tag);
  const auto boxes = walk(seg);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].type, "uuid");
  // 27 is the 8-byte header, the 16-byte type and one byte each for version, ticks and count; an
  // entry adds a 2-byte id and its 40 levels.
  EXPECT_EQ(boxes[0].size, 27u + 2 * 42);
  EXPECT_EQ(boxes[1].type, "emsg");
  // 62 is 32 bytes up to the end of the id, the 28-character scheme with its terminating zero, and
  // the single zero of an empty value.
  EXPECT_EQ(boxes[1].size, 62u + tag.size());
  EXPECT_EQ(boxes[2].type, "moof");
  // 892 is 8 for the moof header, 16 for mfhd and 868 for traf, which holds 8 + 20 + 20 + 820.
  EXPECT_EQ(boxes[2].size, 892u);
  EXPECT_EQ(boxes[3].type, "mdat");
  EXPECT_EQ(boxes[3].size, 8 + p.payload.size());

  // Levels: version 0, ticks 40, count 2, entries in order.
  const std::size_t lv = boxes[0].offset;
  EXPECT_TRUE(std::equal(kLevelsType.begin(), kLevelsType.end(), seg.begin() + lv + 8));
  EXPECT_EQ(seg[lv + 24], 0);
  EXPECT_EQ(seg[lv + 25], 40);
  EXPECT_EQ(seg[lv + 26], 2);
  EXPECT_EQ(fmp4::testing::be16(seg, lv + 27), 3);
  EXPECT_EQ(seg[lv + 29], 7);
  EXPECT_EQ(fmp4::testing::be16(seg, lv + 27 + 42), 9);

  // Event message: version 1, timescale, presentation time, duration, id, scheme, value, tag.
  const std::size_t em = boxes[1].offset;
  EXPECT_EQ(be32(seg, em + 8), 0x01000000u);
  EXPECT_EQ(be32(seg, em + 12), 48000u);
  EXPECT_EQ(be64(seg, em + 16), 384000u);
  // The duration is the frame count times the frame length, 200 * 960, in ticks of the timescale
  // above.
  EXPECT_EQ(be32(seg, em + 24), 192000u);
  EXPECT_EQ(be32(seg, em + 28), 12u);
  EXPECT_EQ(std::string(seg.begin() + em + 32, seg.begin() + em + 60), "https://aomedia.org/emsg/ID3");
  EXPECT_EQ(seg[em + 60], 0);
  EXPECT_EQ(seg[em + 61], 0);
  EXPECT_EQ(Bytes(seg.begin() + em + 62, seg.begin() + em + boxes[1].size), tag);

  // The fragment.
  const auto* mfhd = find(boxes, "moof/mfhd");
  const auto* tfhd = find(boxes, "moof/traf/tfhd");
  const auto* tfdt = find(boxes, "moof/traf/tfdt");
  const auto* trun = find(boxes, "moof/traf/trun");
  ASSERT_TRUE(mfhd && tfhd && tfdt && trun);
  EXPECT_EQ(mfhd->size, 16u);
  EXPECT_EQ(be32(seg, mfhd->offset + 12), 12u);
  EXPECT_EQ(find(boxes, "moof/traf")->size, 68u + 800);
  EXPECT_EQ(tfhd->size, 20u);
  EXPECT_EQ(be32(seg, tfhd->offset + 8), 0x00020008u);
  EXPECT_EQ(be32(seg, tfhd->offset + 12), 1u);
  // The duration stands once in tfhd for all samples, which is why a track run entry needs only
  // the 4 bytes of its size.
  EXPECT_EQ(be32(seg, tfhd->offset + 16), 960u);
  EXPECT_EQ(tfdt->size, 20u);
  EXPECT_EQ(be32(seg, tfdt->offset + 8), 0x01000000u);
  EXPECT_EQ(be64(seg, tfdt->offset + 12), 384000u);
  EXPECT_EQ(trun->size, 820u);
  EXPECT_EQ(be32(seg, trun->offset + 8), 0x00000201u);
  EXPECT_EQ(be32(seg, trun->offset + 12), 200u);
  // The offset counts from the first byte of the moof, not of the segment, so the levels and event
  // boxes ahead do not change it: 892 + 8 for the mdat header.
  EXPECT_EQ(be32(seg, trun->offset + 16), 900u);
  for (std::size_t k = 0; k < 200; ++k) EXPECT_EQ(be32(seg, trun->offset + 20 + 4 * k), p.sizes[k]);
  // The data offset points at the first payload byte.
  EXPECT_EQ(boxes[2].offset + 900, boxes[3].offset + 8);
  EXPECT_EQ(Bytes(seg.begin() + boxes[3].offset + 8, seg.end()), p.payload);
}

TEST(Fmp4, PlainSegmentStartsWithTheFragment) {
  const Packets p = packets(3);
  const Bytes seg = media_segment(0, 0, p.sizes, p.payload, nullptr, std::nullopt);
  const auto boxes = walk(seg);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].type, "moof");
  EXPECT_EQ(boxes[0].offset, 0u);
  // 92 is the fragment without samples, 8 + 16 + 8 + 20 + 20 + 20, and each of the three samples
  // adds 4.
  EXPECT_EQ(boxes[0].size, 92u + 12);
  EXPECT_EQ(be32(seg, find(boxes, "moof/traf/trun")->offset + 16), 92u + 12 + 8);
}

// A frame that failed to encode must keep its place in the track run, or every later packet would
// play 960 samples early.
TEST(Fmp4, EmptyPacketIsListedWithoutBytes) {
  const std::vector<std::uint32_t> sizes = {2, 0, 3};
  const Bytes payload = {1, 1, 3, 3, 3};
  const Bytes seg = media_segment(1, 960, sizes, payload, nullptr, std::nullopt);
  const auto boxes = walk(seg);
  // Entries start 20 bytes into the track run, so 24 is the second one.
  EXPECT_EQ(be32(seg, find(boxes, "moof/traf/trun")->offset + 24), 0u);
  EXPECT_EQ(find(boxes, "mdat")->size, 8u + 5);
  const auto read = read_media_segment(seg);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->samples.size(), 3u);
  EXPECT_TRUE(read->samples[1].empty());
  EXPECT_EQ(Bytes(read->samples[2].begin(), read->samples[2].end()), Bytes({3, 3, 3}));
}

// One table handed to the writer and the box expected from it. Where a box is expected, the table
// must also read back equal.
struct LevelsCase {
  const char* name;
  LevelsTable table;
  std::optional<std::size_t> box;  // the levels box's size, none when left out
};

TEST(Fmp4, LevelsBoxOnlyWithinItsLimits) {
  // All 65 entries start with the same id, so the loop below numbers them.
  LevelsTable many(65, {1, Bytes(40, 0)});
  for (std::size_t k = 0; k < many.size(); ++k) many[k].id = static_cast<std::uint16_t>(k);
  // Exactly at both limits, 64 entries and 200 ticks, to pair with the cases one step beyond each.
  LevelsTable most(many.begin(), many.begin() + 64);
  for (auto& e : most) e.levels.assign(200, 1);
  // An empty table is not the same as no table: it still gives a 27-byte box and reads back as a
  // table without entries. A table over a limit loses its box, but the segment is written all the
  // same.
  const std::vector<LevelsCase> cases = {
      {"no entries: ticks 0, count 0", {}, 27},
      {"one entry of 40", {{5, Bytes(40, 9)}}, 27 + 42},
      {"64 entries of 200", most, 27 + 64 * 202},
      {"65 entries", many, std::nullopt},
      {"unequal lengths", {{1, Bytes(40, 0)}, {2, Bytes(39, 0)}}, std::nullopt},
      {"201 ticks", {{1, Bytes(201, 0)}}, std::nullopt},
  };
  const Packets p = packets(2);
  for (const LevelsCase& c : cases) {
    const Bytes seg = media_segment(0, 0, p.sizes, p.payload, &c.table, std::nullopt);
    const auto boxes = walk(seg);
    const Node* uuid = find(boxes, "uuid");
    if (!c.box) {
      EXPECT_EQ(uuid, nullptr) << c.name;
      EXPECT_EQ(boxes.front().type, "moof") << c.name;
      continue;
    }
    ASSERT_NE(uuid, nullptr) << c.name;
    EXPECT_EQ(uuid->size, *c.box) << c.name;
    const auto read = read_media_segment(seg);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->levels, c.table) << c.name;
  }
}

// 4473925 * 960 is 4294968000; cut to 32 bits it would read as 704, a very short event, so the
// largest value is expected instead.
TEST(Fmp4, EventDurationSaturates) {
  // 4,473,925 frames × 960 is past 2^32.
  const std::vector<std::uint32_t> sizes(4473925, 0);
  const Bytes tag = {1};
  const Bytes seg = media_segment(0, 0, sizes, {}, nullptr, tag);
  // With no levels box the event message comes first, so its duration field is at byte 24 of the
  // segment.
  EXPECT_EQ(be32(seg, 24), 0xFFFFFFFFu);
}

TEST(Fmp4, SegmentNames) {
  EXPECT_EQ(segment_name(7, std::nullopt), "s/7-init.mp4");
  // Sequence number 0 is a real segment; only an absent number selects the init name, as the next
  // line and the one above show.
  EXPECT_EQ(segment_name(7, 12), "s/7-12.m4s");
  EXPECT_EQ(segment_name(0, 0), "s/0-0.m4s");
  EXPECT_EQ(segment_name(4294967295u, 4294967295u), "s/4294967295-4294967295.m4s");
}

TEST(Fmp4, ReadsBackWhatItWrote) {
  const Packets p = packets(200);
  const LevelsTable levels = {{1, Bytes(40, 3)}};
  // Base 0 is the one start with samples to drop, 192000 is an ordinary later segment, and 2^40
  // comes back whole only if all 64 bits of the time are written and read.
  for (std::uint64_t base : {std::uint64_t(0), std::uint64_t(192000), std::uint64_t(1) << 40}) {
    const Bytes seg = media_segment(77, base, p.sizes, p.payload, &levels, Bytes{9, 9});
    const auto read = read_media_segment(seg);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seq, 77u);
    EXPECT_EQ(read->base_time, base);
    EXPECT_EQ(read->pre_skip, base == 0 ? 120u : 0u);
    EXPECT_EQ(read->levels, levels);
    ASSERT_EQ(read->samples.size(), 200u);
    // Joining the samples shows that they cover the payload without gap, overlap or change of
    // order, which their sizes alone would not.
    Bytes joined;
    for (std::size_t k = 0; k < 200; ++k) {
      EXPECT_EQ(read->samples[k].size(), p.sizes[k]);
      joined.insert(joined.end(), read->samples[k].begin(), read->samples[k].end());
    }
    EXPECT_EQ(joined, p.payload);
  }
}

// ---- the reader's table ---------------------------------------------------------------------

// A hand-built fragment: mfhd, traf with tfdt and trun, then mdat; pieces can be changed.
struct Built {
  std::uint32_t trun_flags = 0x000201;
  // The count the track run claims; build() writes three entries whatever it says, so the two can
  // be made to disagree.
  std::uint32_t count = 3;
  // The sizes add up to 9, the default mdat_bytes, so an unchanged fragment is used up exactly.
  std::uint32_t sizes[3] = {2, 3, 4};
  std::optional<std::int32_t> offset;  // default: moof size + 8
  std::uint8_t tfdt_version = 1;
  // Size of the whole box: 20 holds a 64-bit time, 16 a 32-bit one, and 8 is a bare header.
  std::size_t tfdt_size = 20;
  bool with_mfhd = true, with_tfdt = true, with_trun = true;
  std::size_t mdat_bytes = 9;
  Bytes before;  // top-level bytes ahead of the moof
};

void put(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// The size field counts its own 8-byte header as well as the body.
void box(Bytes& b, const char* type, const Bytes& body) {
  put(b, static_cast<std::uint32_t>(8 + body.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
}

// Assembles the fragment from the inside out, since a box's size is known only once its body is
// complete. Fields that a case falsifies are written as given, while the box sizes around them
// stay true, so the reader meets just the intended fault.
Bytes build(const Built& c) {
  Bytes traf_body;
  if (c.with_tfdt) {
    Bytes t;
    // The version is the top byte of the word it shares with the flags.
    if (c.tfdt_size > 8) put(t, std::uint32_t(c.tfdt_version) << 24);
    if (c.tfdt_size >= 20) put(t, 0);  // the high half of a 64-bit time
    if (c.tfdt_size >= 16) put(t, 960);
    box(traf_body, "tfdt", t);
  }
  // An entry always carries its size, even when the flags do not announce it; the other three
  // fields follow their flag bits. Flags 0x000F05 give 16 bytes per entry, the default gives 4.
  const std::size_t entry = 4 + ((c.trun_flags & 0x100) ? 4 : 0) + ((c.trun_flags & 0x400) ? 4 : 0) + ((c.trun_flags & 0x800) ? 4 : 0);
  const std::size_t trun_size = 16 + ((c.trun_flags & 1) ? 4 : 0) + ((c.trun_flags & 4) ? 4 : 0) + 3 * entry;
  // Worked out ahead because the data offset is stored inside the moof it depends on. It must
  // agree with the boxes built below: by default 8 + 16 + 8 + 20 + 32 = 84, which puts the payload
  // at offset 92.
  const std::size_t moof_size = 8 + (c.with_mfhd ? 16 : 0) + 8 + traf_body.size() + (c.with_trun ? trun_size : 0);
  if (c.with_trun) {
    Bytes r;
    put(r, c.trun_flags);
    put(r, c.count);
    if (c.trun_flags & 1) put(r, static_cast<std::uint32_t>(c.offset.value_or(static_cast<std::int32_t>(moof_size + 8))));
    if (c.trun_flags & 4) put(r, 0);
    // The order of the fields within an entry is fixed by the format: duration, size, flags, then
    // the last optional field.
    for (std::uint32_t s : c.sizes) {
      if (c.trun_flags & 0x100) put(r, 960);
      put(r, s);
      if (c.trun_flags & 0x400) put(r, 0);
      if (c.trun_flags & 0x800) put(r, 0);
    }
    box(traf_body, "trun", r);
  }
  Bytes moof_body;
  if (c.with_mfhd) {
    Bytes m;
    // The zero word is version and flags; 5 is the sequence number every accepted case must
    // report.
    put(m, 0), put(m, 5);
    box(moof_body, "mfhd", m);
  }
  box(moof_body, "traf", traf_body);
  Bytes out = c.before;
  box(out, "moof", moof_body);
  Bytes payload(c.mdat_bytes);
  // Counting up from 1 makes each payload byte tell its own position, so a sample cut in the wrong
  // place is noticed.
  std::iota(payload.begin(), payload.end(), std::uint8_t(1));
  box(out, "mdat", payload);
  return out;
}

// Builds a box of 8 + 16 + 7 = 31 bytes, just what 2 ticks and 1 entry need. With a delta, padding
// and size field grow together, so the box stays well formed for the walk and only disagrees with
// its own counts.
Bytes levels_box(std::uint32_t size_delta) {
  Bytes body(kLevelsType.begin(), kLevelsType.end());
  body.insert(body.end(), {0, 2, 1, 0, 4, 10, 20});  // version 0, 2 ticks, 1 entry: id 4
  Bytes b;
  box(b, "uuid", body);
  b.insert(b.end(), size_delta, 0);
  // Only the lowest size byte is changed, without a carry, so the delta has to stay small enough
  // for 31 + delta to fit in a byte.
  b[3] = static_cast<std::uint8_t>(b[3] + size_delta);
  return b;
}

// Either `reject` is set and the fields after it are not looked at, or the fragment must be
// accepted with that many samples and with or without levels.
struct ReadCase {
  const char* name;
  Built built;
  std::optional<Reject> reject;
  std::size_t samples = 0;  // when accepted
  bool levels = false;
};

TEST(Fmp4Reader, AcceptsAndRejects) {
  // Starts from the valid default fragment and applies one change, so each row names only what
  // differs.
  const auto with = [](auto change) {
    Built b;
    change(b);
    return b;
  };
  Bytes emsg;
  box(emsg, "emsg", Bytes(60, 0));
  // The box declares 4 bytes, less than its own header. The walk cannot step past it, so the valid
  // moof behind it is never reached.
  Bytes tiny = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};
  // Structural faults reject the whole segment, but a payload that is too short does not: with 6
  // bytes the first two samples need 2 + 3 = 5 and are kept, and the third would end at 9 and is
  // dropped. A levels box with a wrong size costs only the levels.
  const std::vector<ReadCase> cases = {
      {"plain", Built{}, std::nullopt, 3},
      {"no moof: a box below 8 bytes ends the walk", with([&](Built& b) { b.before = tiny; }), Reject::no_moof},
      {"no mfhd", with([](Built& b) { b.with_mfhd = false; }), Reject::no_mfhd},
      {"no tfdt", with([](Built& b) { b.with_tfdt = false; }), Reject::no_tfdt},
      {"no trun", with([](Built& b) { b.with_trun = false; }), Reject::no_trun},
      {"tfdt of 8 bytes", with([](Built& b) { b.tfdt_size = 8; }), Reject::bad_tfdt},
      {"tfdt version 1 of 16 bytes", with([](Built& b) { b.tfdt_size = 16; }), Reject::bad_tfdt},
      {"tfdt version 0 of 16 bytes", with([](Built& b) { b.tfdt_size = 16, b.tfdt_version = 0; }), std::nullopt, 3},
      {"1025 samples", with([](Built& b) { b.count = 1025; }), Reject::bad_trun},
      {"no sample sizes", with([](Built& b) { b.trun_flags = 0x000001; }), Reject::bad_trun},
      {"more samples than entries", with([](Built& b) { b.count = 4; }), Reject::bad_trun},
      {"offset wrapping below the data", with([](Built& b) { b.offset = -1000; }), Reject::bad_trun},
      {"sample overrunning the data keeps the earlier ones", with([](Built& b) { b.mdat_bytes = 6; }), std::nullopt, 2},
      {"durations, flags and first-sample flags", with([](Built& b) { b.trun_flags = 0x000F05; }), std::nullopt, 3},
      {"no data offset: payload at the moof",
       with([](Built& b) { b.trun_flags = 0x000200; }), std::nullopt, 3},
      {"emsg ahead is skipped", with([&](Built& b) { b.before = emsg; }), std::nullopt, 3},
      {"levels ahead", with([](Built& b) { b.before = levels_box(0); }), std::nullopt, 3, true},
      {"levels one byte too large are ignored", with([](Built& b) { b.before = levels_box(1); }), std::nullopt, 3, false},
  };
  for (const ReadCase& c : cases) {
    const Bytes seg = build(c.built);
    const auto read = read_media_segment(seg);
    if (c.reject) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), *c.reject) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(read->seq, 5u) << c.name;
    // Both tfdt versions carry 960, so the 32-bit and the 64-bit form must give the same time; as
    // it is not 0, no samples are to be dropped.
    EXPECT_EQ(read->base_time, 960u) << c.name;
    EXPECT_EQ(read->pre_skip, 0u) << c.name;
    // This has to stop the test on a mismatch, because the samples are indexed below.
    ASSERT_EQ(read->samples.size(), c.samples) << c.name;
    EXPECT_EQ(read->levels.has_value(), c.levels) << c.name;
    if (c.levels) {
      EXPECT_EQ(*read->levels, (LevelsTable{{4, {10, 20}}})) << c.name;
    }
    if (c.built.trun_flags & 1) {
      // Samples are cut from the mdat payload in order: 1,2 | 3,4,5 | 6,7,8,9.
      EXPECT_EQ(read->samples[0][0], 1) << c.name;
      if (c.samples > 1) {
        EXPECT_EQ(read->samples[1][0], 3) << c.name;
      }
    } else {
      // Without an offset the payload starts at the moof's first byte.
      EXPECT_EQ(read->samples[0].data(), seg.data() + c.built.before.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace vt::fmp4
