/*
 * Each load is tied to the shared state by a number. spawn_load() raises the generation under the
 * lock and hands the thread a job carrying it; reading, decoding and measuring then run without
 * the lock, and install() takes it again and stores the outcome only if the number still matches.
 * Failures travel as text in std::expected until they reach the log and the load error. The name
 * helpers at the end touch no shared state.
 */
#include "engine/session/pgm_load.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/json/text.h"
#include "engine/session/engine_core.h"
#include "engine/track/pgm_loudness.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "platform/whole_file.h"

namespace vt::pgm_load {
namespace {

constexpr std::size_t kReadPiece = 1 << 20;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

void write_log(const session::LogSink& log, std::string_view line) {
  if (log) {
    log(line);
  } else {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  }
}

// Installs the outcome when no newer load, discard or link switch came in between.
void install(LoadJob& job, std::expected<pgm_state::Track, std::string> outcome) {
  {
    std::lock_guard hold(job.loads->lock);
    pgm_state::Loads& l = *job.loads;
    if (l.load_generation == job.generation) {
      l.loading.reset();
      if (outcome) {
        l.pending = std::move(*outcome);
        l.load_error.reset();
      } else {
        // The pending slot needs no clearing here: spawn_load() emptied it when this generation
        // began.
        l.load_error = std::move(outcome.error());
      }
      return;
    }
  }
  outcome = std::unexpected(std::string());  // the dropped track goes outside the lock
  write_log(job.log, kSuperseded);
}

std::expected<pgm_state::Track, std::string> load(const LoadJob& job) {
  try {
    auto bytes = read_bounded(job.path, kMaxFileBytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto track = pgm::decode_file(*bytes, job.name);
    // Swapping with an empty vector frees the encoded bytes before the loudness pass; clear()
    // would keep the capacity.
    std::vector<std::uint8_t>().swap(*bytes);
    if (!track) return track;
    track->gain = pgm::loudness_gain(*track);
    track->source = job.source;
    return track;
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary load error, so install() still runs and the name
    // stops showing as loading.
    return std::unexpected(std::string(pgm::kNoMemory));
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_bounded(const std::filesystem::path& path,
                                                                   std::uint64_t limit) {
  std::unique_ptr<std::FILE, FileClose> file(whole_file::open_for_reading(path));
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The reported size is only a hint for the reservation; the loop goes by what fread returns.
  if (!ec && size <= limit) bytes.reserve(std::size_t(size));
  for (;;) {
    const std::size_t at = bytes.size();
    // Asks for up to one byte past the limit, to tell a full file from one too big. With 3000
    // bytes and limit 3000, want is 3001 and the short read ends the loop; with limit 2999, all
    // 3000 arrive and the size check refuses them.
    const std::size_t want = std::size_t(std::min<std::uint64_t>(kReadPiece, limit + 1 - at));
    bytes.resize(at + want);
    const std::size_t got = std::fread(bytes.data() + at, 1, want, file.get());
    bytes.resize(at + got);
    if (bytes.size() > limit) return std::unexpected(std::string(kTooBig));
    if (got < want) {
      if (std::ferror(file.get())) return std::unexpected(std::string(std::strerror(errno)));
      return bytes;
    }
  }
}

void prepare_track(LoadJob job) {
  auto outcome = load(job);
  // Must come before install(), which takes the error text away. A failed load that was also
  // superseded logs both lines.
  if (!outcome) write_log(job.log, fmt::format("伴奏讀不了:{}", outcome.error()));
  install(job, std::move(outcome));
}

std::optional<std::string> spawn_load(pgm_state::PgmState& pgm, const session::SessionShared& session, std::string name, bool youtube,
                                      std::string path) {
  LoadJob job{.path = path_text::to_path(path),
              .name = name,
              .source = youtube ? control::PgmSource::youtube : control::PgmSource::file,
              .loads = pgm.loads,
              .log = session::log_writer(session)};
  // Declared outside the locked block so that the old track's samples are freed after the lock is
  // released.
  std::optional<pgm_state::Track> dropped;
  {
    std::lock_guard hold(job.loads->lock);
    pgm_state::Loads& l = *job.loads;
    job.generation = ++l.load_generation;
    dropped = std::move(l.pending);
    // A moved-from optional still holds a value, so it has to be reset to read as empty.
    l.pending.reset();
    l.loading = std::move(name);
    l.load_error.reset();
  }
  // Copies for the failure path below, since job is moved into the thread's closure.
  const std::shared_ptr<pgm_state::Loads> loads = job.loads;
  const std::uint64_t generation = job.generation;
  auto thread = threads::spawn("pgm-load", [job = std::move(job)]() mutable { prepare_track(std::move(job)); });
  if (!thread) {
    // Nothing loads: the page must not show it as loading.
    std::lock_guard hold(loads->lock);
    // Another load may have started since the lock was released; its name must stay.
    if (loads->load_generation == generation) loads->loading.reset();
    return std::move(thread.error());
  }
  threads::detach(std::move(*thread));
  return std::nullopt;
}

std::string load_error_text(std::string_view path, std::string_view error) {
  return "讀不到「" + std::string(path) + "」:" + std::string(error);
}

std::optional<std::string> non_empty_name(std::string_view name) {
  if (text::trim(name).empty()) return std::nullopt;
  return std::string(name);
}

std::string file_name_text(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string clean_name(std::string_view name, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < name.size() && kept < limit;) {
    // next_scalar() moves pos forward. The limit counts kept characters, not bytes or removed
    // ones: "a", tab, "bc" with limit 2 gives "ab".
    const char32_t c = text::next_scalar(name, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    text::append_utf8(out, c);
    ++kept;
  }
  return out;
}

}  // namespace vt::pgm_load
