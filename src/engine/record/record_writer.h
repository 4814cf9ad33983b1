#pragma once
// The thread "record": drains the 14 track rings and writes each recorded track as a 48 kHz
// 24-bit PCM WAV file in the take folder, every file starting at the take's first frame (a
// track that opens late begins with silence) and, when the take ends, cut to the length of the
// shortest, so all files of a take hold the same frames. Headers are rewritten every
// `header_interval`, so a file cut off by a crash declares at most that much too little.
//
// Which thread may call what: writer_thread_main() is the body of the thread "record"; the
// conversion and header functions are pure and run anywhere.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

#include "engine/rt/record_feed.h"

namespace vt::record {

struct Limits {
  std::uint64_t max_data_bytes = 4294967259ull;  // data + 36 still fits the RIFF size
  std::uint64_t min_free_bytes = 1073741824ull;  // to start
  std::chrono::milliseconds header_interval{10000};
};

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::size_t kWriteBuffer = 65536;

// One sample as three little-endian bytes: clamped to ±1, × 8388607, rounded half away from
// zero; not a number gives 0.
void put_sample(float x, std::uint8_t* out);
// The 44-byte header of a file with `channels` and `data_bytes` of samples (sizes saturate).
[[nodiscard]] std::array<std::uint8_t, kHeaderBytes> wav_header(std::uint16_t channels, std::uint64_t data_bytes);

// A take cut short (the engine ended without finishing it: a crash, a kill): when a file's
// header declares less than its data, every header is set from its file's length and every
// file cut to the shortest, as a finished take is. Only this recorder's own WAV files of the
// folder are read; anything else is left alone. What was mended (files 0: nothing was
// unfinished), or the first error.
struct Repaired {
  std::size_t files = 0;
  std::uint64_t frames = 0;  // each file's, after the cut
};
[[nodiscard]] std::expected<Repaired, std::error_code> repair_take(const std::filesystem::path& folder);

struct WriterArgs {
  std::shared_ptr<record_feed::TrackRings> rings;
  std::filesystem::path folder;
  Limits limits;
  std::shared_ptr<record_feed::WriterControl> control;
  std::function<void(std::string_view)> log;  // one line each; none: standard error
};

// The thread's body: the passes until a stop or a failure, then the finish; a crash of the
// passes is caught (the files are still finished) and marked in the control block.
void writer_thread_main(WriterArgs args);

// One writer driven by hand (the benchmark): open the tracks pending now, then passes.
class Writer {
 public:
  explicit Writer(WriterArgs args);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // One pass; false once the writer has ended (stop handled or failure).
  bool pass();
  // Sleeps until woken, at most 20 ms.
  void sleep();
  // Writes out, cuts every file to the common length, writes the headers and closes.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::record
