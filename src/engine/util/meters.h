#pragma once
// Level meters shared out to several readers of the snapshot. The audio path raises peak words
// (the bits of a single-precision linear peak) and every snapshot takes them by exchanging
// them with 0; the reader table keeps, per reader name, the peaks that reader has not been
// shown yet, so that a peak taken by one reader's read still reaches every other reader once.
//
// Which thread may call what: take_stream_peaks exchanges atomics the audio callbacks write
// (safe against them); everything else runs on ordinary threads (it allocates and locks). The
// ReaderTable lives in the engine core; its lock is taken only inside reader_step.
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::meters {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxReaders = 8;
inline constexpr auto kReaderIdle = std::chrono::seconds(10);
inline constexpr std::size_t kMaxInputMeters = 32;

struct StreamPeak {
  std::uint16_t id = 0;
  float peak = 0;
  bool operator==(const StreamPeak&) const = default;
};

// The peaks of one read, or of several merged; 0 is silence or not measured.
struct PeakSet {
  std::vector<float> inputs;  // element i for input channel i + 1
  std::vector<StreamPeak> streams;
  float monitor = 0;
  float live = 0;
  bool operator==(const PeakSet&) const = default;
};

struct SnapshotReader {
  std::string name;
  Instant last_read{};
  PeakSet pending;  // peaks not shown to this reader yet
};

// The readers of the snapshot by name (compared byte for byte), in the order they joined.
struct ReaderTable {
  std::mutex lock;
  std::vector<SnapshotReader> readers;  // at most kMaxReaders after a read
};

// Every slot of a stream meter table (`id_plus_one`: 0 free, else the stream id + 1; the peak
// word named by `peak`): each peak word exchanged with 0, and (id, old peak) listed for every
// slot in use, in slot order.
template <class Slot, std::size_t N>
std::vector<StreamPeak> take_stream_peaks(std::array<Slot, N>& table, std::atomic<std::uint32_t> Slot::*peak) {
  std::vector<StreamPeak> out;
  out.reserve(N);
  for (Slot& slot : table) {
    const std::uint32_t bits = (slot.*peak).exchange(0, std::memory_order_relaxed);
    const std::uint32_t stream = slot.id_plus_one.load(std::memory_order_relaxed);
    if (stream != 0) out.push_back({static_cast<std::uint16_t>(stream - 1), std::bit_cast<float>(bits)});
  }
  return out;
}

// The peak in a word, taken by exchanging it with 0.
inline float take_peak(std::atomic<std::uint32_t>& word) {
  return std::bit_cast<float>(word.exchange(0, std::memory_order_relaxed));
}

// Merges `source` into `target`: the larger peak of each input channel (the shorter list first
// extended with zeros), of each stream id (ids new to the target appended in order), of the
// monitor and of the live mix. An incoming NaN never replaces a number.
void merge_peaks(PeakSet& target, const PeakSet& source);

// One reader's read at `now` with the `fresh` peaks just taken from the engine: drops readers
// idle for 10 s or more (never this one, never one whose last read lies after `now`), hands
// the fresh peaks to every other reader, evicts the reader with the oldest read while 8 or more
// remain, records this reader as read at `now`, and returns what it is to be shown: its pending
// peaks with the fresh ones merged in.
PeakSet reader_step(ReaderTable& table, std::string_view name, Instant now, const PeakSet& fresh);

// 20·log10(peak) rounded to the nearest hundredth of a dB; none for a peak that is not above 0.
[[nodiscard]] std::optional<float> level_db(float peak);

// The four level keys of one read.
struct Levels {
  std::vector<std::optional<float>> input_levels;
  std::vector<std::pair<std::uint16_t, std::optional<float>>> stream_levels;
  std::optional<float> monitor_level;
  std::optional<float> live_level;
};

// The level keys from `shown` (the reader step's result): the first `inputs` input channels,
// the streams of `fresh_streams` in their order (a stream the result lacks at 0), the monitor,
// and the live mix only while `live_shown`.
Levels levels_of(const PeakSet& shown, std::size_t inputs, const std::vector<StreamPeak>& fresh_streams,
                 bool live_shown);

}  // namespace vt::meters
