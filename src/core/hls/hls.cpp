/*
 * Builds the ID3 tag for one audio segment from the roster history. timed_metadata() rounds the
 * segment's sample range up to ticks, moves the matching history lists into one slot per tick, and
 * derives from those slots both the member list and the run-length coded positions. Levels are
 * joined in by member id, and id3_tag() wraps the finished text. Once a current list exists,
 * history is consumed before the limits are checked, so a refused segment still advances it.
 */
#include "core/hls/hls.h"

#include <algorithm>
#include <map>

#include "core/json/json.h"

namespace vt::hls {
namespace {

constexpr std::uint64_t kTick = fmp4::kTickSamples;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// At most 256 bytes, cut at the last character boundary.
std::string_view cut_name(std::string_view name) {
  if (name.size() <= kMaxText) return name;
  // name[cut] is the first byte dropped; while it is a UTF-8 continuation byte, cutting there
  // would split a character.
  std::size_t cut = kMaxText;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void number(std::string& out, std::int64_t v) { out += std::to_string(v); }

}  // namespace

void append_synchsafe(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Four groups hold 28 bits; higher bits of the value are lost.
  for (int s = 21; s >= 0; s -= 7) out.push_back(static_cast<std::uint8_t>((v >> s) & 0x7F));
}

std::vector<std::uint8_t> id3_tag(std::string_view json) {
  const auto j = static_cast<std::uint32_t>(json.size());
  std::vector<std::uint8_t> tag = {'I', 'D', '3', 4, 0, 0};
  tag.reserve(json.size() + 25);
  // The tag size leaves out its own 10-byte header: 10 bytes of frame header plus 5 of encoding,
  // "vt1" and terminator make 15.
  append_synchsafe(tag, j + 15);
  tag.insert(tag.end(), {'T', 'X', 'X', 'X'});
  append_synchsafe(tag, j + 5);
  tag.insert(tag.end(), {0, 0, 3, 'v', 't', '1', 0});
  tag.insert(tag.end(), json.begin(), json.end());
  return tag;
}

std::optional<std::vector<std::uint8_t>> timed_metadata(RosterTrack& track, std::uint64_t start, std::uint64_t samples,
                                                        const fmp4::LevelsTable* levels) {
  if (!track.current) return std::nullopt;
  // Rounding both ends up gives each boundary to one segment: with 4800-sample ticks, start 7200
  // and 192000 samples cover ticks 2 to 41.
  const std::uint64_t first = ceil_div(start, kTick), end = ceil_div(start + samples, kTick);
  const std::uint64_t count = end > first ? end - first : 0;
  std::vector<RosterList> slots;
  // Over the limit slots stays empty, which avoids a huge allocation while the loop below still
  // drains the history.
  if (count <= kMaxTicks) slots.resize(count);
  while (!track.history.empty() && track.history.front().first < end) {
    auto& [tick, list] = track.history.front();
    if (tick >= first && tick - first < slots.size()) slots[tick - first] = std::move(list);
    track.history.pop_front();
  }
  const std::uint64_t ms = samples * 1000 / fmp4::kTimescale;
  const std::uint64_t t = (first * kTick - start) * 1000 / fmp4::kTimescale;
  // The test ms < t comes first: a segment ending before its first boundary would make the
  // unsigned subtraction wrap.
  if (ms < t || ceil_div(ms - t, 100) > kMaxTicks || count != ceil_div(ms - t, 100)) return std::nullopt;

  // The members by id, a later entry replacing an earlier one.
  std::map<std::uint16_t, const RosterEntry*> by_id;
  // by_id points into lists that slots keeps alive, so slots must stay unchanged until the
  // document is written.
  for (const RosterList& slot : slots)
    if (slot)
      for (const RosterEntry& e : *slot) by_id[e.id] = &e;
  std::vector<const RosterEntry*> members;
  for (const auto& [id, e] : by_id) members.push_back(e);
  if (members.size() > kMaxMembers) {
    // The map yields ids in ascending order and the stable sort keeps that within each group, so
    // the highest audience ids are dropped first.
    std::stable_sort(members.begin(), members.end(),
                     [](const RosterEntry* a, const RosterEntry* b) { return a->audience < b->audience; });
    members.resize(kMaxMembers);
    std::sort(members.begin(), members.end(), [](const RosterEntry* a, const RosterEntry* b) { return a->id < b->id; });
  }

  std::string out = "{\"v\":1,\"ms\":";
  number(out, static_cast<std::int64_t>(ms));
  out += ",\"ev\":[{\"k\":\"id\",\"t\":";
  number(out, static_cast<std::int64_t>(t));
  out += ",\"m\":[";
  for (std::size_t k = 0; k < members.size(); ++k) {
    const RosterEntry& m = *members[k];
    out += k ? ",{\"i\":" : "{\"i\":";
    number(out, m.id);
    out += ",\"n\":";
    json::append_escaped(out, cut_name(m.name));
    if (m.label && m.label->size() <= kMaxText) {
      out += ",\"l\":";
      json::append_escaped(out, *m.label);
    }
    out += m.audience ? ",\"r\":\"a\"}" : ",\"r\":\"p\"}";
  }
  out += "]}";
  for (const RosterEntry* m : members) {
    out += ",{\"k\":\"pos\",\"t\":";
    number(out, static_cast<std::int64_t>(t));
    out += ",\"i\":";
    number(out, m->id);
    out += ",\"g\":[";
    std::optional<std::pair<std::int64_t, std::uint64_t>> run;
    bool first_pair = true;
    const auto flush = [&] {
      out += first_pair ? "[" : ",[";
      first_pair = false;
      number(out, run->first);
      out += ",";
      number(out, static_cast<std::int64_t>(run->second));
      out += "]";
    };
    for (const RosterList& slot : slots) {
      std::int64_t value = -1;
      // Packed as value * 4 + state, so value 10 in state 1 gives 41; -1 marks a member absent or
      // without a position.
      if (slot)
        for (const RosterEntry& e : *slot)
          if (e.id == m->id) value = e.pos ? std::int64_t(e.pos->value) * 4 + e.pos->state : -1;
      if (run && run->first == value) {
        ++run->second;
        continue;
      }
      if (run) flush();
      run = {value, 1};
    }
    if (run) flush();
    out += "]}";
  }
  if (levels)
    for (const RosterEntry* m : members) {
      const auto it = std::find_if(levels->begin(), levels->end(), [&](const fmp4::LevelsEntry& e) { return e.id == m->id; });
      // A row is usable only with exactly one level per tick slot.
      if (it == levels->end() || it->levels.size() != slots.size()) continue;
      out += ",{\"k\":\"lv\",\"t\":";
      number(out, static_cast<std::int64_t>(t));
      out += ",\"i\":";
      number(out, m->id);
      out += ",\"g\":[";
      for (std::size_t k = 0; k < it->levels.size(); ++k) {
        if (k) out += ",";
        number(out, it->levels[k]);
      }
      out += "]}";
    }
  out += "]}";
  if (out.size() > kMaxJson) return std::nullopt;
  return id3_tag(out);
}

}  // namespace vt::hls
