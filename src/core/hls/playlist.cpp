/*
 * Reads a media playlist, picks the entry to play next and resolves segment URIs. parse() walks
 * the text line by line, holding the sequence base, map, duration and discontinuity mark until a
 * URI line turns them into an Entry. choose() takes those entries and either continues after the
 * last number played or seeks back from the end. segment_address() is independent of both and
 * works on the URI text alone. No state is kept between calls.
 */
#include "core/hls/playlist.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/mix/engine_rate.h"

namespace vt::playlist {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A decimal number of seconds: finite and within 0..kMaxDuration.
std::optional<double> seconds(std::string_view s) {
  s = trim(s);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "nan" and "inf", and NaN would pass both range comparisons, hence the
  // isfinite test. Comparing end refuses trailing text such as "4x".
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v) || v < 0 || v > kMaxDuration)
    return std::nullopt;
  return v;
}

std::optional<std::uint64_t> sequence(std::string_view s) {
  // from_chars takes no leading '+', so one is removed here; the digit check then refuses a sign
  // or space after it.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || v > kMaxSequence) return std::nullopt;
  return v;
}

// "%2e" and "%2E" read as the dot they stand for.
std::string decode_dots(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E')) {
      out.push_back('.');
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<Playlist> parse(std::string_view text) {
  if (text.size() > kMaxPlaylistBytes) return std::nullopt;
  Playlist out;
  std::uint64_t media_sequence = 0;
  std::optional<std::string> map;
  // The last #EXTINF duration, until its entry comes (a plain pair: mingw-w64 g++ 12 takes an
  // optional here for maybe-uninitialised).
  double noted = 0;
  bool have_noted = false;
  bool discontinuity = false;
  bool first = true;
  // The extra condition lets an empty text enter once, so that it fails the header check instead
  // of giving an empty playlist.
  while (!text.empty() || first) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (first) {
      if (line != "#EXTM3U") return std::nullopt;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (line.starts_with("#EXT-X-TARGETDURATION:")) {
      out.target_duration = seconds(line.substr(22));
      if (!out.target_duration) return std::nullopt;
    } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      const auto v = sequence(line.substr(22));
      if (!v) return std::nullopt;
      // This is a base, not a counter: an entry's number is the base plus its index in the whole
      // list. A tag of 95 after three entries therefore numbers the next one 98.
      media_sequence = *v;
    } else if (line == "#EXT-X-DISCONTINUITY") {
      discontinuity = true;
    } else if (line.starts_with("#EXT-X-MAP:")) {
      const std::string_view rest = line.substr(11);
      const auto at = rest.find("URI=\"");
      if (at == std::string_view::npos) return std::nullopt;
      const std::string_view value = rest.substr(at + 5);
      // Without a closing quote find gives npos, and substr then takes the rest of the line.
      map = std::string(value.substr(0, value.find('"')));
    } else if (line.starts_with("#EXTINF:")) {
      const std::string_view rest = line.substr(8);
      const auto d = seconds(rest.substr(0, rest.find(',')));
      if (!d) return std::nullopt;
      noted = *d;
      have_noted = true;
    } else if (line.starts_with('#')) {
      continue;
    } else {
      // Each URI needs its own #EXTINF, since the noted duration is used up below. The map, by
      // contrast, carries over to later entries until another tag replaces it.
      if (!have_noted || out.entries.size() >= kMaxEntries) return std::nullopt;
      out.entries.push_back(Entry{.uri = std::string(line),
                                  .map = map,
                                  .seq = media_sequence + out.entries.size(),
                                  .duration = noted,
                                  .discontinuity = discontinuity});
      have_noted = false;
      discontinuity = false;
    }
  }
  return out;
}

std::optional<Choice> choose(const std::vector<Entry>& entries, std::optional<std::int64_t> last, double lead) {
  if (entries.empty()) return std::nullopt;
  // Sequence numbers stay below 2^53 + kMaxEntries, so they fit a signed 64-bit value.
  const auto first = static_cast<std::int64_t>(entries.front().seq);
  const auto newest = static_cast<std::int64_t>(entries.back().seq);
  if (last) {
    const std::int64_t l = *last;
    // Up to 3 numbers ahead of the newest counts as already played, for example 110 against 107.
    // From 111 on, the numbering is taken to have restarted and the live edge is used.
    if (newest <= l && l - newest <= 3) return std::nullopt;
    // l + 1 >= first means no gap: the entry after the last one played is still listed, or the
    // list begins with it.
    if (l < newest && l + 1 >= first) {
      // From sequence L + 1 on: found by number, since a media-sequence tag after some entries
      // numbers the later ones afresh. The last entry is above L, so one is found.
      const auto after = std::find_if(entries.begin(), entries.end(),
                                      [&](const Entry& e) { return static_cast<std::int64_t>(e.seq) > l; });
      return Choice{.first = static_cast<std::size_t>(after - entries.begin()), .drop_frames = 0, .seek = false};
    }
  }
  double sum = 0;
  // Walks back from the end until the lead is covered, so whole entries are chosen and the excess
  // is dropped as frames. With 4 s entries and a lead of 6 s, two are taken and 2 s dropped.
  std::size_t at = entries.size();
  while (at > 0 && sum < lead) sum += entries[--at].duration;
  const double drop = std::max(0.0, sum - lead) * double(engine_rate::kEngineRate);
  return Choice{.first = at, .drop_frames = static_cast<std::uint64_t>(std::llround(drop)), .seek = true};
}

std::optional<std::string> segment_address(std::string_view uri, std::string_view base) {
  // The decoded copy serves this test only; the address keeps the URI as written. Any ".." refuses
  // it, even inside a longer name.
  if (decode_dots(uri).find("..") != std::string::npos) return std::nullopt;
  if (uri.find("://") != std::string_view::npos) {
    // The '/' after the base matters: without it, a base ending in "abc" would also match
    // "abcd/...".
    if (uri.size() > base.size() && uri.starts_with(base) && uri[base.size()] == '/') return std::string(uri);
    return std::nullopt;
  }
  if (uri.starts_with('/')) return std::nullopt;
  std::string out(base);
  out.push_back('/');
  out.append(uri);
  return out;
}

}  // namespace vt::playlist
