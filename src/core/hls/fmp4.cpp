/*
 * Writes and reads fragmented MP4 for one Opus track: an initialisation segment, then media
 * segments of one moof and one mdat, optionally preceded by a levels box and an event box. Writing
 * appends to a byte buffer; a box is opened with a blank length, filled, and closed to patch that
 * length, so nested boxes close inside out. Reading walks boxes by their lengths and hands a found
 * box down as a narrower span, so offsets are relative to the box in hand. A missing or malformed
 * required box ends in a Reject value, while a bad levels box merely yields no levels.
 */
#include "core/hls/fmp4.h"

#include <algorithm>
#include <string_view>

namespace vt::fmp4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

void u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void u64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }
void text(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// Overwrites four bytes already in the buffer; at + 4 must not exceed its size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Reserves the size, writes the type; close() stores the length once the body is written.
std::size_t open(Bytes& b, std::string_view type) {
  const std::size_t at = b.size();
  u32(b, 0);
  text(b, type);
  return at;
}
std::size_t open_full(Bytes& b, std::string_view type, std::uint8_t version, std::uint32_t flags) {
  const std::size_t at = open(b, type);
  u32(b, (std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
  return at;
}
// The length runs from the start of the header to the current end, so close must come before the
// next sibling is written.
void close(Bytes& b, std::size_t at) { put32(b, at, static_cast<std::uint32_t>(b.size() - at)); }

void empty_table(Bytes& b, std::string_view type, std::size_t counts) {
  const std::size_t box = open_full(b, type, 0, 0);
  zeros(b, 4 * counts);
  close(b, box);
}

bool levels_fit(const LevelsTable& t) {
  if (t.size() > kMaxLevelMembers) return false;
  if (t.empty()) return true;
  const std::size_t ticks = t.front().levels.size();
  return ticks <= kMaxLevelTicks &&
         std::all_of(t.begin(), t.end(), [&](const LevelsEntry& e) { return e.levels.size() == ticks; });
}

// ---- reading --------------------------------------------------------------------------------

std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t(d[at]) << 24) | (std::uint32_t(d[at + 1]) << 16) | (std::uint32_t(d[at + 2]) << 8) | d[at + 3];
}
std::uint64_t get64(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint64_t(get32(d, at)) << 32) | get32(d, at + 4);
}

struct Box {
  std::size_t start = 0;  // of the header, in the walked span
  std::size_t size = 0;
  std::string_view type;
};

// The boxes of `d` from `at` on, until one is too small or runs past the end.
template <class F>
void walk(std::span<const std::uint8_t> d, std::size_t at, F&& visit) {
  // The subtraction is unsigned and needs at <= d.size(); each step keeps that, since size never
  // exceeds what remains.
  while (d.size() - at >= 8) {
    const std::size_t size = get32(d, at);
    if (size < 8 || size > d.size() - at) return;
    const Box box{at, size, std::string_view(reinterpret_cast<const char*>(d.data() + at + 4), 4)};
    if (!visit(box)) return;
    at += size;
  }
}

// Starts at 8 to pass the parent's own header. A match below min_size is skipped and the search
// goes on; start in the result counts from the parent's first byte.
std::optional<Box> child(std::span<const std::uint8_t> parent, std::string_view type, std::size_t min_size = 8) {
  std::optional<Box> found;
  walk(parent, 8, [&](const Box& b) {
    if (b.type != type || b.size < min_size) return true;
    found = b;
    return false;
  });
  return found;
}

std::optional<LevelsTable> read_levels(std::span<const std::uint8_t> box) {
  // 27 is the 8-byte header, the 16-byte type, and one byte each for version, ticks and count.
  if (box.size() < 27 || box[24] != 0) return std::nullopt;
  const std::size_t ticks = box[25], count = box[26];
  // The size must match exactly: two members with three ticks need 27 + 2 * (3 + 2) = 37 bytes.
  if (ticks > kMaxLevelTicks || count > kMaxLevelMembers || box.size() != 27 + count * (ticks + 2)) return std::nullopt;
  LevelsTable table;
  for (std::size_t k = 0, at = 27; k < count; ++k, at += ticks + 2) {
    LevelsEntry e{.id = static_cast<std::uint16_t>((box[at] << 8) | box[at + 1])};
    e.levels.assign(box.begin() + at + 2, box.begin() + at + 2 + ticks);
    table.push_back(std::move(e));
  }
  return table;
}

}  // namespace

void write_matrix(Bytes& out) {
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(out, v);
}

Bytes init_segment() {
  Bytes b;
  b.reserve(kInitSize);
  const std::size_t ftyp = open(b, "ftyp");
  text(b, "iso6");
  u32(b, 0);
  text(b, "iso6cmfcmp41");
  close(b, ftyp);

  const std::size_t moov = open(b, "moov");
  const std::size_t mvhd = open_full(b, "mvhd", 0, 0);
  u32(b, 0), u32(b, 0), u32(b, kTimescale), u32(b, 0);
  u32(b, 0x00010000), u16(b, 0x0100), zeros(b, 10);
  write_matrix(b);
  zeros(b, 24);
  u32(b, 2);
  close(b, mvhd);

  const std::size_t trak = open(b, "trak");
  const std::size_t tkhd = open_full(b, "tkhd", 0, 0x000003);
  // The track id 1 set here is the one trex and each fragment's tfhd refer to, so they must change
  // together.
  u32(b, 0), u32(b, 0), u32(b, 1), zeros(b, 4), u32(b, 0), zeros(b, 8);
  u16(b, 0), u16(b, 0), u16(b, 0x0100), zeros(b, 2);
  write_matrix(b);
  u32(b, 0), u32(b, 0);
  close(b, tkhd);

  const std::size_t mdia = open(b, "mdia");
  const std::size_t mdhd = open_full(b, "mdhd", 0, 0);
  u32(b, 0), u32(b, 0), u32(b, kTimescale), u32(b, 0), u16(b, 0x55C4), u16(b, 0);
  close(b, mdhd);
  const std::size_t hdlr = open_full(b, "hdlr", 0, 0);
  u32(b, 0), text(b, "soun"), zeros(b, 12), text(b, "SoundHandler"), u8(b, 0);
  close(b, hdlr);

  const std::size_t minf = open(b, "minf");
  const std::size_t smhd = open_full(b, "smhd", 0, 0);
  u16(b, 0), zeros(b, 2);
  close(b, smhd);
  const std::size_t dinf = open(b, "dinf");
  const std::size_t dref = open_full(b, "dref", 0, 0);
  u32(b, 1);
  close(b, open_full(b, "url ", 0, 0x000001));
  close(b, dref);
  close(b, dinf);

  const std::size_t stbl = open(b, "stbl");
  const std::size_t stsd = open_full(b, "stsd", 0, 0);
  u32(b, 1);
  const std::size_t entry = open(b, "Opus");
  // The rate is stored as 16.16 fixed point, which leaves 16 bits for kTimescale.
  zeros(b, 6), u16(b, 1), zeros(b, 8), u16(b, 2), u16(b, 16), u16(b, 0), zeros(b, 2), u32(b, kTimescale << 16);
  const std::size_t dops = open(b, "dOps");
  u8(b, 0), u8(b, 2), u16(b, kPreSkip), u32(b, kTimescale), u16(b, 0), u8(b, 0);
  close(b, dops);
  close(b, entry);
  close(b, stsd);
  // The tables are empty because samples are described by the trun of each media segment.
  empty_table(b, "stts", 1);
  empty_table(b, "stsc", 1);
  empty_table(b, "stsz", 2);
  empty_table(b, "stco", 1);
  close(b, stbl);
  close(b, minf);
  close(b, mdia);
  close(b, trak);

  const std::size_t mvex = open(b, "mvex");
  const std::size_t trex = open_full(b, "trex", 0, 0);
  u32(b, 1), u32(b, 1), u32(b, 0), u32(b, 0), u32(b, 0);
  close(b, trex);
  close(b, mvex);
  close(b, moov);
  return b;
}

Bytes media_segment(std::uint32_t seq, std::uint64_t base_time, std::span<const std::uint32_t> sizes,
                    std::span<const std::uint8_t> payload, const LevelsTable* levels,
                    std::optional<std::span<const std::uint8_t>> tag) {
  Bytes b;
  b.reserve(payload.size() + 4 * sizes.size() + 1024 + (tag ? tag->size() : 0));
  // Levels go before the moof because the reader stops there. A table that doesn't fit is left out
  // and the segment is still written.
  if (levels && levels_fit(*levels)) {
    const std::size_t box = open(b, "uuid");
    b.insert(b.end(), kLevelsType.begin(), kLevelsType.end());
    u8(b, 0);
    u8(b, static_cast<std::uint8_t>(levels->empty() ? 0 : levels->front().levels.size()));
    u8(b, static_cast<std::uint8_t>(levels->size()));
    for (const LevelsEntry& e : *levels) {
      u16(b, e.id);
      b.insert(b.end(), e.levels.begin(), e.levels.end());
    }
    close(b, box);
  }
  if (tag) {
    const std::size_t box = open_full(b, "emsg", 1, 0);
    // Multiplied in 64 bits and then capped, because the field holds 32.
    const std::uint64_t duration = std::uint64_t(sizes.size()) * kFrameSamples;
    u32(b, kTimescale), u64(b, base_time);
    u32(b, duration > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(duration));
    u32(b, seq);
    text(b, kId3Scheme), u8(b, 0);
    u8(b, 0);  // the value: an empty text
    b.insert(b.end(), tag->begin(), tag->end());
    close(b, box);
  }
  const std::size_t moof = open(b, "moof");
  const std::size_t mfhd = open_full(b, "mfhd", 0, 0);
  u32(b, seq);
  close(b, mfhd);
  const std::size_t traf = open(b, "traf");
  // These flags announce a default sample duration and offsets based on the moof, so trun needs to
  // list only sizes.
  const std::size_t tfhd = open_full(b, "tfhd", 0, 0x020008);
  u32(b, 1), u32(b, kFrameSamples);
  close(b, tfhd);
  const std::size_t tfdt = open_full(b, "tfdt", 1, 0);
  u64(b, base_time);
  close(b, tfdt);
  const std::size_t trun = open_full(b, "trun", 0, 0x000201);
  u32(b, static_cast<std::uint32_t>(sizes.size()));
  const std::size_t offset_at = b.size();
  u32(b, 0);
  for (std::uint32_t s : sizes) u32(b, s);
  close(b, trun);
  close(b, traf);
  close(b, moof);
  // Counted from the moof's first byte, plus 8 for the mdat header. Two samples make a 100-byte
  // moof, so the offset is 108.
  put32(b, offset_at, static_cast<std::uint32_t>(b.size() - moof + 8));
  const std::size_t mdat = open(b, "mdat");
  b.insert(b.end(), payload.begin(), payload.end());
  close(b, mdat);
  return b;
}

// Epoch 3 gives "s/3-init.mp4" without a sequence number and "s/3-7.m4s" with 7.
std::string segment_name(std::uint32_t epoch, std::optional<std::uint32_t> seq) {
  if (!seq) return "s/" + std::to_string(epoch) + "-init.mp4";
  return "s/" + std::to_string(epoch) + "-" + std::to_string(*seq) + ".m4s";
}

std::expected<MediaSegment, Reject> read_media_segment(std::span<const std::uint8_t> d) {
  std::optional<Box> moof;
  bool levels_searched = false;
  MediaSegment out;
  walk(d, 0, [&](const Box& b) {
    if (b.type == "moof") {
      moof = b;
      return false;
    }
    // 24 bytes cover the header and the 16-byte type, keeping the comparison in range. Only the
    // first matching box counts, even if its table proves unreadable.
    if (!levels_searched && b.type == "uuid" && b.size >= 24 &&
        std::equal(kLevelsType.begin(), kLevelsType.end(), d.begin() + b.start + 8)) {
      levels_searched = true;
      out.levels = read_levels(d.subspan(b.start, b.size));
    }
    return true;
  });
  if (!moof) return std::unexpected(Reject::no_moof);
  const std::span<const std::uint8_t> m = d.subspan(moof->start, moof->size);
  const auto mfhd = child(m, "mfhd", 16);
  if (!mfhd) return std::unexpected(Reject::no_mfhd);
  out.seq = get32(m, mfhd->start + 12);
  const auto traf = child(m, "traf");
  if (!traf) return std::unexpected(Reject::no_traf);
  const std::span<const std::uint8_t> t = m.subspan(traf->start, traf->size);
  // No minimum size here, so a short box is reported as bad, not as absent.
  const auto tfdt = child(t, "tfdt");
  const auto trun = child(t, "trun");
  if (!tfdt) return std::unexpected(Reject::no_tfdt);
  if (!trun) return std::unexpected(Reject::no_trun);

  const std::span<const std::uint8_t> f = t.subspan(tfdt->start, tfdt->size);
  if (f.size() == 8) return std::unexpected(Reject::bad_tfdt);
  // Version 1 holds a 64-bit time, ending at byte 20; otherwise it is 32-bit, ending at 16.
  if (f[8] == 1) {
    if (f.size() < 20) return std::unexpected(Reject::bad_tfdt);
    out.base_time = get64(f, 12);
  } else {
    if (f.size() < 16) return std::unexpected(Reject::bad_tfdt);
    out.base_time = get32(f, 12);
  }

  const std::span<const std::uint8_t> r = t.subspan(trun->start, trun->size);
  if (r.size() <= 11) return std::unexpected(Reject::bad_trun);
  const std::uint32_t flags = get32(r, 8) & 0xFFFFFF;
  // Sizes must be listed per sample; a default size from tfhd isn't consulted.
  if (!(flags & 0x000200) || r.size() <= 15) return std::unexpected(Reject::bad_trun);
  const std::uint32_t count = get32(r, 12);
  if (count > kMaxSamples) return std::unexpected(Reject::bad_trun);
  std::size_t at = 16;
  std::size_t payload = moof->start;
  if (flags & 0x000001) {
    if (r.size() < 20) return std::unexpected(Reject::bad_trun);
    const auto offset = static_cast<std::int32_t>(get32(r, 16));
    // A negative offset may reach back only to the start of d. Widening before the negation avoids
    // overflow for the lowest 32-bit value.
    if (offset < 0 && std::size_t(-std::int64_t(offset)) > payload) return std::unexpected(Reject::bad_trun);
    payload = static_cast<std::size_t>(std::int64_t(payload) + offset);
    at = 20;
  }
  if (flags & 0x000004) at += 4;
  const std::size_t size_at = (flags & 0x000100) ? 4 : 0;
  // Each flag adds a 4-byte field. With 0x000301 an entry is 8 bytes and its size sits at 4, after
  // the duration.
  const std::size_t entry = 4 + ((flags & 0x000100) ? 4 : 0) + ((flags & 0x000400) ? 4 : 0) + ((flags & 0x000800) ? 4 : 0);
  // Dividing the remaining bytes avoids a product that could overflow and keeps every entry read
  // below in range.
  if (r.size() < at || (r.size() - at) / entry < count) return std::unexpected(Reject::bad_trun);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t size = get32(r, at + k * entry + size_at);
    // A sample that runs past the input ends the list but keeps the earlier ones. The first test
    // stops the subtraction from wrapping.
    if (payload > d.size() || size > d.size() - payload) break;
    out.samples.push_back(d.subspan(payload, size));
    payload += size;
  }
  // Only a segment starting at time 0 carries the encoder's lead-in to discard.
  out.pre_skip = out.base_time == 0 ? kPreSkip : 0;
  return out;
}

}  // namespace vt::fmp4
