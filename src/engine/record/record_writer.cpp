/*
 * Drains one ring of interleaved stereo floats per track into 24-bit WAV files and mends takes
 * whose headers fell behind their data. The thread function calls pass() until it returns false,
 * sleeping in between, then finish(), which cuts the files to a common length and writes the final
 * headers. Within a pass, samples go from ring to conversion buffer to the slot's write buffer to
 * disk, and the size fields are refreshed at intervals so that an interrupted take stays readable.
 * The first failure is kept as the stop reason in the shared control and ends the passes.
 */
#include "engine/record/record_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/disk_file.h"
#include "platform/path_text.h"
#include "core/mix/engine_rate.h"

namespace vt::record {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDiskFull = "硬碟滿了,錄音停止;已經錄好的檔案留著";
constexpr std::string_view kTooLong = "單一錄音檔到 4 GB 上限,錄音停止;已經錄好的檔案留著";

// WAV fields are little-endian; shifting gives that order on any host. 144000 (0x00023280) is
// stored as 80 32 02 00.
void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
// The size fields have 32 bits: a larger value sticks at the maximum instead of wrapping round to
// a small one.
std::uint32_t saturate(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

std::span<const std::byte> as_bytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

record_feed::StopReason write_failure(std::error_code e) {
  if (disk_file::is_disk_full(e)) return {record_feed::StopKind::disk_full, std::string(kDiskFull)};
  return {record_feed::StopKind::write_error, fmt::format("寫不進錄音檔({}),錄音停止;已經錄好的檔案留著", e.message())};
}

void log_line(const WriterArgs& args, const std::string& line) {
  if (args.log) args.log(line);
  else std::fprintf(stderr, "%s\n", line.c_str());
}

// One track's output. `file` stays empty until open() has created it, and data_bytes counts sample
// bytes without the header, including those still waiting in `buffer`.
struct Slot {
  std::optional<disk_file::File> file;
  std::filesystem::path path;
  std::vector<std::uint8_t> buffer;
  std::uint64_t data_bytes = 0;
  std::uint16_t channels = 1;
};

}  // namespace

// Full scale is symmetric: 1.0 becomes 8388607 (FF FF 7F) and -1.0 becomes -8388607 (01 00 80), so
// -8388608 is never written. NaN turns into silence before the clamp, which would let it through
// to an undefined integer conversion.
void put_sample(float x, std::uint8_t* out) {
  double v = static_cast<double>(x);
  if (std::isnan(v)) v = 0.0;
  v = std::clamp(v, -1.0, 1.0);
  const auto s = static_cast<std::int32_t>(std::round(v * 8388607.0));
  const auto u = static_cast<std::uint32_t>(s);
  out[0] = static_cast<std::uint8_t>(u);
  out[1] = static_cast<std::uint8_t>(u >> 8);
  out[2] = static_cast<std::uint8_t>(u >> 16);
}

// The RIFF size is 36 plus the data, since it leaves out its own first 8 bytes. The byte rate is
// built from 144000, which is 48000 frames of 3 bytes, so it has to change together with
// kEngineRate; stereo gives 288000 and 6 bytes per frame.
std::array<std::uint8_t, kHeaderBytes> wav_header(std::uint16_t channels, std::uint64_t data_bytes) {
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, saturate(36 + data_bytes));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, engine_rate::kEngineRate);
  put_u32(h.data() + 28, channels * 144000u);
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 3));
  put_u16(h.data() + 34, 24);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, saturate(data_bytes));
  return h;
}

namespace {

std::uint32_t u32_at(const std::array<std::uint8_t, kHeaderBytes>& h, std::size_t at) {
  return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 | std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24;
}

// A track file of this recorder, opened to be mended, with what its header says.
struct TrackFile {
  disk_file::File file;
  std::uint16_t channels = 1;
  std::uint64_t declared = 0;  // data bytes the header gives
  std::uint64_t data = 0;      // data bytes the file holds
};

// The file when it is one of ours: the header wav_header writes, whatever its sizes.
std::optional<TrackFile> track_file(const std::filesystem::path& path) {
  auto file = disk_file::File::open_existing(path);
  if (!file) return std::nullopt;
  std::array<std::uint8_t, kHeaderBytes> h{};
  const auto got = file->read_at(0, std::as_writable_bytes(std::span(h)));
  const auto length = file->length();
  // A file too short for a whole header is passed over, which also keeps the subtraction of
  // kHeaderBytes below from going under zero.
  if (!got || *got != h.size() || !length) return std::nullopt;
  const std::uint16_t channels = std::uint16_t(h[22] | h[23] << 8);
  if (channels < 1 || channels > 2) return std::nullopt;
  // Rebuilds the header for this channel count and compares all but bytes 4 to 7 and 40 to 43, the
  // two sizes, which may be stale after an interrupted take.
  const auto expected = wav_header(channels, u32_at(h, 40));
  if (!std::equal(h.begin(), h.begin() + 4, expected.begin()) || !std::equal(h.begin() + 8, h.begin() + 40, expected.begin() + 8))
    return std::nullopt;
  return TrackFile{std::move(*file), channels, u32_at(h, 40), *length - kHeaderBytes};
}

}  // namespace

// Leaves the folder untouched unless some track holds more data than its header declares; then
// every recognised track is cut to the shortest one. The first failure returns at once, with the
// files before it already mended and the later ones as they were.
std::expected<Repaired, std::error_code> repair_take(const std::filesystem::path& folder) {
  std::vector<TrackFile> files;
  std::error_code e;
  for (const auto& entry : std::filesystem::directory_iterator(folder, e)) {
    if (!entry.is_regular_file(e) || entry.path().extension() != ".wav") continue;
    if (auto f = track_file(entry.path())) files.push_back(std::move(*f));
  }
  if (e) return std::unexpected(e);
  // The comparison stops at the 32-bit maximum, because a saturated header can't declare more and
  // would otherwise look unfinished each time.
  const bool unfinished = std::any_of(files.begin(), files.end(), [](const TrackFile& f) {
    return f.declared < std::min<std::uint64_t>(f.data, 0xFFFFFFFFu);
  });
  if (!unfinished) return Repaired{};
  std::uint64_t frames = ~0ull;
  // The division drops a partial last frame. Mono with 1000 bytes has 333 frames and stereo with
  // 1800 has 300, so both end at 300 frames: 900 and 1800 bytes.
  for (const TrackFile& f : files) frames = std::min(frames, f.data / (f.channels * 3u));
  for (TrackFile& f : files) {
    const std::uint64_t data = frames * f.channels * 3;
    if (auto failed = f.file.set_length(kHeaderBytes + data)) return std::unexpected(failed);
    const auto header = wav_header(f.channels, data);
    if (auto failed = f.file.write_at(0, as_bytes(header))) return std::unexpected(failed);
    if (auto failed = f.file.flush()) return std::unexpected(failed);
    if (auto failed = f.file.close()) return std::unexpected(failed);
  }
  return Repaired{files.size(), frames};
}

// The writer's state between passes. Slots, skipped counts and rings share one index, the track
// id.
struct Writer::Impl {
  WriterArgs args;
  std::array<Slot, record_feed::kTracks> slots;
  std::vector<record_feed::TrackSpec> specs;  // taken over, not yet opened
  // Frames discarded while a track had no file; open() writes as many frames of silence, so every
  // file starts at the same moment of the take.
  std::array<std::uint64_t, record_feed::kTracks> skipped{};
  std::vector<std::uint8_t> convert = std::vector<std::uint8_t>(24576);
  // Bytes appended over all tracks, headers and leading silence included; header rewrites are not
  // counted.
  std::uint64_t total = 0;
  Clock::time_point last_refresh = Clock::now();
  bool ended = false;

  record_feed::WriterControl& control() { return *args.control; }

  // Appends to the slot's write buffer, writing a full buffer out first.
  std::error_code append(Slot& s, std::span<const std::uint8_t> bytes) {
    total += bytes.size();
    if (s.buffer.size() + bytes.size() > kWriteBuffer) {
      // Older bytes must reach the file first. A piece larger than the whole buffer then goes
      // straight to disk, which keeps the order because the buffer has just been emptied.
      if (auto e = write_out(s)) return e;
      if (bytes.size() > kWriteBuffer) return s.file->write(as_bytes(bytes));
    }
    s.buffer.insert(s.buffer.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::error_code write_out(Slot& s) {
    if (s.buffer.empty() || !s.file) return {};
    const std::error_code e = s.file->write(as_bytes(s.buffer));
    // Cleared even when the write failed, so finish() doesn't append the same bytes a second time.
    s.buffer.clear();
    return e;
  }

  // Creates the track's file, moving on to name-2, name-3 and so on up to name-100 while the name
  // is taken, then writes the header and the silence for the skipped frames. 48000 skipped stereo
  // frames become 288000 zero bytes.
  std::optional<record_feed::StopReason> open(const record_feed::TrackSpec& spec, std::uint16_t channels) {
    Slot& s = slots[spec.id];
    for (int k = 1; k <= 100; ++k) {
      const std::string name = k == 1 ? spec.name + ".wav" : fmt::format("{}-{}.wav", spec.name, k);
      const std::filesystem::path path = args.folder / path_text::to_path(name);
      auto file = disk_file::File::create_new(path);
      if (!file) {
        const std::error_code e = file.error();
        if (e == std::errc::file_exists && k < 100) continue;
        if (disk_file::is_disk_full(e))
          return record_feed::StopReason{record_feed::StopKind::disk_full, std::string(kDiskFull)};
        return record_feed::StopReason{record_feed::StopKind::write_error,
                          fmt::format("開不了錄音檔 {}({}),錄音停止;已經錄好的檔案留著", path_text::to_text(path),
                                      e.message())};
      }
      s.file = std::move(*file);
      s.path = path;
      break;
    }
    s.channels = channels;
    s.buffer.reserve(kWriteBuffer);
    control().files.fetch_add(1);
    const std::uint64_t silence = skipped[spec.id] * channels * 3;
    if (silence > args.limits.max_data_bytes)
      return record_feed::StopReason{record_feed::StopKind::write_error, std::string(kTooLong)};
    // Declares no data yet; refresh_headers() and finish() put the real sizes in place.
    const auto header = wav_header(channels, 0);
    if (auto e = append(s, header)) return write_failure(e);
    const std::vector<std::uint8_t> zeros(kWriteBuffer, 0);
    for (std::uint64_t left = silence; left > 0;) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      if (auto e = append(s, std::span(zeros.data(), part))) return write_failure(e);
      left -= part;
    }
    s.data_bytes = silence;
    return std::nullopt;
  }

  // Takes interleaved stereo, two floats per frame. A mono track gets the average of both sides,
  // so equal sides keep their level: 0.4 and 0.4 stay 0.4.
  std::error_code write_part(Slot& s, std::span<const float> part) {
    const std::size_t frames = part.size() / 2;
    const std::size_t bytes = frames * s.channels * 3;
    if (convert.size() < bytes) convert.resize(bytes);
    std::uint8_t* out = convert.data();
    if (s.channels == 2) {
      for (std::size_t i = 0; i < 2 * frames; ++i, out += 3) put_sample(part[i], out);
    } else {
      for (std::size_t i = 0; i < frames; ++i, out += 3) put_sample((part[2 * i] + part[2 * i + 1]) * 0.5f, out);
    }
    s.data_bytes += bytes;
    return append(s, std::span(convert.data(), bytes));
  }

  std::error_code refresh_headers() {
    for (Slot& s : slots) {
      if (!s.file) continue;
      // Buffered samples go out before the sizes, since data_bytes already counts them and the
      // header would otherwise declare more than was written.
      if (auto e = write_out(s)) return e;
      std::array<std::uint8_t, 4> v{};
      put_u32(v.data(), saturate(36 + s.data_bytes));
      if (auto e = s.file->write_at(4, as_bytes(v))) return e;
      put_u32(v.data(), saturate(s.data_bytes));
      if (auto e = s.file->write_at(40, as_bytes(v))) return e;
      if (auto e = s.file->flush()) return e;
    }
    return {};
  }

  // Steps 1 to 9 of a pass; a failure is returned.
  std::optional<record_feed::StopReason> run_pass(bool& finish_now) {
    // Read before the queue and the rings: whatever was queued or pushed before the stop request
    // is then still handled by this last pass.
    const bool stop = control().stop_requested.load();
    {
      std::lock_guard hold(control().queue_lock);
      for (record_feed::TrackSpec& spec : control().pending) specs.push_back(std::move(spec));
      control().pending.clear();
    }
    std::array<std::size_t, record_feed::kTracks> noted{};
    // Fixes how much this pass takes from each ring. The size check, the writing and the discard
    // all use this number; frames arriving meanwhile wait for the next pass.
    for (std::size_t i = 0; i < record_feed::kTracks; ++i) noted[i] = args.rings->ring[i]->available();

    for (auto it = specs.begin(); it != specs.end();) {
      control().wanted[it->id].store(1);
      std::uint16_t channels = it->fixed ? it->channels : control().channels[it->id].load();
      // Zero means the channel count isn't known yet. The track waits for a later pass, its frames
      // counted as skipped, unless the take is stopping: then it is opened as mono.
      if (channels == 0) {
        if (!stop) {
          ++it;
          continue;
        }
        channels = 1;
      }
      const record_feed::TrackSpec spec = std::move(*it);
      it = specs.erase(it);
      if (auto failure = open(spec, std::clamp<std::uint16_t>(channels, 1, 2))) return failure;
    }

    // Checks all tracks before any ring is drained, so no file goes past the limit.
    for (std::size_t i = 0; i < record_feed::kTracks; ++i) {
      const Slot& s = slots[i];
      if (s.file && s.data_bytes + std::uint64_t(s.channels) * 3 * noted[i] > args.limits.max_data_bytes)
        return record_feed::StopReason{record_feed::StopKind::write_error, std::string(kTooLong)};
    }

    for (std::size_t i = 0; i < record_feed::kTracks; ++i) {
      if (noted[i] == 0) continue;
      own_track::FrameRing& ring = *args.rings->ring[i];
      Slot& s = slots[i];
      if (!s.file) {
        // Drained even without a file, so the ring doesn't fill up while the track waits to be
        // opened.
        skipped[i] += noted[i];
      } else {
        // The noted frames can come in more than one piece; they are discarded only after the
        // pieces have been written.
        for (std::span<const float> part : ring.peek(noted[i]))
          if (!part.empty())
            if (auto e = write_part(s, part)) {
              ring.discard(noted[i]);
              return write_failure(e);
            }
      }
      ring.discard(noted[i]);
    }

    const Clock::time_point now = Clock::now();
    if (now - last_refresh >= args.limits.header_interval) {
      last_refresh = now;
      if (auto e = refresh_headers()) return write_failure(e);
    }
    control().bytes.store(total);
    // Set only once everything noted has been drained, so a stop request never ends the writer
    // before its last frames are taken.
    finish_now = stop;
    return std::nullopt;
  }

  bool pass() {
    if (ended) return false;
    bool finish_now = false;
    if (auto failure = run_pass(finish_now)) {
      control().bytes.store(total);
      (void)record_feed::store_reason(control(), std::move(*failure));  // the first reason wins
      // Raised after the reason is stored, so a thread that sees the flag also finds the reason.
      control().failed.store(true);
      ended = true;
    } else if (finish_now) {
      ended = true;
    }
    return !ended;
  }

  // Runs after a failed pass too and saves what it can: an error is noted and the remaining steps
  // and files still get their turn.
  void finish() {
    ended = true;
    std::optional<record_feed::StopReason> first;
    auto note = [&](std::error_code e) {
      if (e && !first) first = write_failure(e);
    };
    std::optional<std::uint64_t> smallest;
    std::array<std::optional<std::uint64_t>, record_feed::kTracks> frames{};
    for (Slot& s : slots) {
      if (!s.file) continue;
      // All buffers go out before any length is measured, or the common length would miss their
      // frames.
      note(write_out(s));
    }
    for (std::size_t i = 0; i < record_feed::kTracks; ++i) {
      Slot& s = slots[i];
      if (!s.file) continue;
      // Measures the file itself rather than trusting data_bytes, which also counts bytes whose
      // write failed.
      const auto length = s.file->length();
      if (!length) {
        note(length.error());
        continue;  // left at what it holds; the others are not cut for it
      }
      const std::uint64_t data = *length > kHeaderBytes ? *length - kHeaderBytes : 0;
      frames[i] = data / (s.channels * 3u);
      smallest = smallest ? std::min(*smallest, *frames[i]) : *frames[i];
    }
    for (std::size_t i = 0; i < record_feed::kTracks; ++i) {
      Slot& s = slots[i];
      if (!s.file) continue;
      // A measured file is cut to the shortest measured one. One whose length couldn't be read
      // isn't cut, and its header is filled from data_bytes instead.
      const std::uint64_t keep = frames[i] && smallest ? *smallest : (frames[i] ? *frames[i] : s.data_bytes / (s.channels * 3u));
      const std::uint64_t data = keep * s.channels * 3;
      if (frames[i]) note(s.file->set_length(kHeaderBytes + data));
      const auto header = wav_header(s.channels, data);
      note(s.file->write_at(0, as_bytes(header)));
      note(s.file->flush());
      note(s.file->close());
      s.file.reset();
    }
    control().bytes.store(total);
    // The flag is raised here only if this error became the stored reason; an earlier reason
    // stays.
    if (first && record_feed::store_reason(control(), *first)) control().failed.store(true);
    if (auto reason = record_feed::stored_reason(control()); reason && control().failed.load())
      log_line(args, fmt::format("錄音寫檔出錯:{}", reason->message));
  }

  // Waits at most 20 ms. `woken` is cleared under the lock, so a wake-up set during a pass ends
  // the next wait at once instead of being lost.
  void sleep() {
    std::unique_lock hold(control().queue_lock);
    control().wake_up.wait_for(hold, std::chrono::milliseconds(20), [&] { return control().woken; });
    control().woken = false;
  }
};

Writer::Writer(WriterArgs args) : impl_(std::make_unique<Impl>()) { impl_->args = std::move(args); }
Writer::~Writer() = default;
bool Writer::pass() { return impl_->pass(); }
void Writer::finish() { impl_->finish(); }
void Writer::sleep() { impl_->sleep(); }

void writer_thread_main(WriterArgs args) {
  // Copied before `args` is moved away, because the end is signalled after the Writer is gone.
  const std::shared_ptr<record_feed::WriterControl> control = args.control;
  bool crashed = false;
  {
    // The inner scope destroys the Writer, and its open files with it, before `ended` is set.
    Writer writer(std::move(args));
    try {
      while (writer.pass()) writer.sleep();
    } catch (...) {
      crashed = true;
    }
    // Has its own try so that the files are still completed when a pass threw.
    try {
      writer.finish();
    } catch (...) {
      crashed = true;
    }
  }
  {
    // Both flags change under one lock, so a thread that sees `ended` there also reads the right
    // `crashed`.
    std::lock_guard hold(control->end_lock);
    control->ended = true;
    control->crashed = crashed;
  }
  control->end_signal.notify_all();
}

}  // namespace vt::record
