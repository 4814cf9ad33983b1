/*
 * Keeps linear peaks until each reader has seen them and turns them into decibel levels. A read
 * passes through reader_step, which settles under the table's lock what this reader is owed, and
 * then levels_of, which picks the channels and streams to show and converts them with level_db.
 * Merging keeps the larger value, so a short peak between two reads of a slow reader still shows.
 */
#include "engine/util/meters.h"

#include <algorithm>
#include <cmath>

namespace vt::meters {
namespace {

// The larger of the two; a NaN source never wins, a number beats a NaN target.
void raise(float& target, float source) {
  if (std::isnan(source)) return;
  // The isnan test is needed because a comparison with NaN is false: a target that once became NaN
  // would otherwise stay so.
  if (std::isnan(target) || source > target) target = source;
}

}  // namespace

void merge_peaks(PeakSet& target, const PeakSet& source) {
  if (target.inputs.size() < source.inputs.size()) target.inputs.resize(source.inputs.size(), 0.0f);
  for (std::size_t i = 0; i < source.inputs.size(); ++i) raise(target.inputs[i], source.inputs[i]);
  for (const StreamPeak& s : source.streams) {
    // Searches the growing target, so an id repeated in the source is merged into the entry its
    // first occurrence appended.
    const auto it = std::find_if(target.streams.begin(), target.streams.end(),
                                 [&](const StreamPeak& t) { return t.id == s.id; });
    if (it == target.streams.end()) {
      target.streams.push_back(s);
    } else {
      raise(it->peak, s.peak);
    }
  }
  raise(target.monitor, source.monitor);
  raise(target.live, source.live);
}

PeakSet reader_step(ReaderTable& table, std::string_view name, Instant now, const PeakSet& fresh) {
  std::lock_guard hold(table.lock);
  auto& readers = table.readers;
  // Runs first, so idle readers neither collect peaks nor count towards the limit. The bound is
  // inclusive: a reader last seen exactly 10 s ago goes.
  std::erase_if(readers, [&](const SnapshotReader& r) { return r.name != name && now - r.last_read >= kReaderIdle; });

  PeakSet shown;
  const auto self = std::find_if(readers.begin(), readers.end(), [&](const SnapshotReader& r) { return r.name == name; });
  if (self != readers.end()) {
    // Taken out before the fresh peaks are handed round, so the loop below reaches only the
    // others. A name not in the table starts with an empty set.
    shown = std::move(self->pending);
    readers.erase(self);
  }
  for (SnapshotReader& r : readers) merge_peaks(r.pending, fresh);
  // Leaves room for the entry added below: with 8 others one is evicted, and 7 plus this reader
  // make 8.
  while (readers.size() >= kMaxReaders) {
    // min_element keeps the first of equal times, the first met in the table's order.
    readers.erase(std::min_element(readers.begin(), readers.end(), [](const SnapshotReader& a, const SnapshotReader& b) {
      return a.last_read < b.last_read;
    }));
  }
  // Pending starts empty because everything owed so far is returned in shown.
  readers.push_back(SnapshotReader{.name = std::string(name), .last_read = now, .pending = {}});
  merge_peaks(shown, fresh);
  return shown;
}

std::optional<float> level_db(float peak) {
  // Written as a negation so that NaN, for which the comparison is false, also gives no level.
  if (!(peak > 0.0f)) return std::nullopt;
  // The factor 2000 is 20 for decibels times 100 for the rounding: a peak of 0.5 gives about
  // -602.06, rounded to -602, so -6.02 dB.
  return static_cast<float>(std::round(std::log10(double(peak)) * 2000.0) / 100.0);
}

Levels levels_of(const PeakSet& shown, std::size_t inputs, const std::vector<StreamPeak>& fresh_streams,
                 bool live_shown) {
  Levels out;
  out.input_levels.reserve(inputs);
  for (std::size_t i = 0; i < inputs; ++i) out.input_levels.push_back(level_db(i < shown.inputs.size() ? shown.inputs[i] : 0.0f));
  out.stream_levels.reserve(fresh_streams.size());
  // Driven by the fresh list, so a stream that is only in the pending peaks gets no level.
  for (const StreamPeak& s : fresh_streams) {
    const auto it = std::find_if(shown.streams.begin(), shown.streams.end(), [&](const StreamPeak& t) { return t.id == s.id; });
    out.stream_levels.emplace_back(s.id, level_db(it == shown.streams.end() ? 0.0f : it->peak));
  }
  out.monitor_level = level_db(shown.monitor);
  if (live_shown) out.live_level = level_db(shown.live);
  return out;
}

}  // namespace vt::meters
