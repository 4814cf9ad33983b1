/*
 * Checks, downloads and runs the helper tools behind the page's YouTube commands. Each command
 * wraps its answer callback in a shared Reply and submits a coroutine to the worker, which sends
 * file hashing and the yt-dlp run to the blocking pool. An install hashes the tools on disk,
 * downloads the ones that do not match into part files, and renames each into place only after its
 * digest agrees. Install and fetch also carry a shared BusyHold, copied into the blocking work, so
 * the busy flag outlasts a dropped task. Both release their hold before answering.
 */
#include "shell/tools/youtube.h"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/api_runtime.h"
#include "engine/api/https.h"
#include "platform/disk_file.h"

#ifndef VT_YTDLP_SHA256
#define VT_YTDLP_SHA256 ""
#endif
#ifndef VT_QJS_SHA256
#define VT_QJS_SHA256 ""
#endif

namespace vt::youtube {

namespace {

using nlohmann::json;
using api_thread::Task;

// Bytes that are not valid UTF-8 become the replacement character instead of making dump throw, so
// text from the system or a tool can go into an answer unchecked. Other non-ASCII text stays as it
// is, not escaped.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string text_json(std::string_view text) { return compact(json(text)); }

// Writes the high four bits first and in lower case, so the byte 0xA7 becomes "a7". The digest
// comparisons are plain string comparisons and depend on this form.
std::string hex(const std::array<unsigned char, crypto_hash_sha256_BYTES>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// SHA-256 over data that arrives in pieces; how the bytes are split between feed calls does not
// change the result. Call finish once, after the last feed, because it finalizes the state.
struct Hasher {
  crypto_hash_sha256_state state;
  Hasher() { crypto_hash_sha256_init(&state); }
  void feed(std::string_view bytes) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string finish() {
    std::array<unsigned char, crypto_hash_sha256_BYTES> d{};
    crypto_hash_sha256_final(&state, d.data());
    return hex(d);
  }
};

// Hashes the file in 8 KiB reads, so its size does not matter for memory. A file that cannot be
// opened or fails midway counts as not matching, which makes the tool count as missing and be
// downloaded again.
bool matches(const std::filesystem::path& file, const std::string& sha256) {
  auto opened = disk_file::File::open_existing(file);
  if (!opened) return false;
  Hasher h;
  std::array<std::byte, 8192> buffer;
  for (std::uint64_t at = 0;;) {
    const auto n = opened->read_at(at, buffer);
    if (!n) return false;
    if (*n == 0) break;
    h.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    at += *n;
  }
  return h.finish() == sha256;
}

// Answers the page's call once; a command dropped before it answered (its worker closed) says so.
class Reply {
 public:
  explicit Reply(Answer answer) : answer_(std::move(answer)) {}
  // Runs when the last shared_ptr to the Reply goes away, so a task dropped at any co_await still
  // gives the page an answer.
  ~Reply() {
    if (answer_) answer_(false, text_json("已取消"));
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void operator()(bool ok, std::string value) {
    if (!answer_) return;
    // The callback is taken out before it is called, so neither a second call nor the destructor
    // can answer again. The explicit nullptr is needed because a moved-from std::function is left
    // in an unspecified state.
    Answer a = std::move(answer_);
    answer_ = nullptr;
    a(ok, std::move(value));
  }

 private:
  Answer answer_;
};

// The part file of one download: removed unless it became the tool, also when the task is
// dropped halfway.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartFile() {
    // Closed before the removal, since Windows can refuse to delete a file that is still open.
    close();
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);  // its outcome does not change the answer
    }
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Created afresh on the first bytes; executable by the user alone, since it is a program
  // once in place.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes) {
    if (!file_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);  // a part file an earlier run left
      auto made = disk_file::File::create_new(path_);
      if (!made) return std::unexpected(made.error().message());
      file_.emplace(std::move(*made));
    }
    if (const auto e = file_->write(std::as_bytes(std::span(bytes.data(), bytes.size())))) return std::unexpected(e.message());
    return {};
  }
  // Closes the part file, sets its permissions, then renames it over the target, so the final name
  // never shows a half-written tool. kept_ is set last; a failure at any earlier step leaves the
  // destructor to delete the part file.
  [[nodiscard]] std::expected<void, std::string> finish_as(const std::filesystem::path& target) {
    if (!file_) {
      if (auto made = write({}); !made) return made;  // an empty body is a file too
    }
    const auto closed = file_->close();
    file_.reset();
    if (closed) return std::unexpected(closed.message());
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::rename(path_, target, ec);
    if (ec) return std::unexpected(ec.message());
    kept_ = true;
    return {};
  }

 private:
  void close() {
    if (file_) (void)file_->close();  // the file goes either way
    file_.reset();
  }
  std::filesystem::path path_;
  std::optional<disk_file::File> file_;
  bool kept_ = false;
};

// One tool's download into the folder; `done` and `total` for the progress events.
Task<std::expected<void, std::string>> download_tool(net::HttpClient client, std::filesystem::path folder, Tool tool,
                                                     std::uint64_t done, std::uint64_t total, Context context) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return std::unexpected(fmt::format("小工具的資料夾建不起來:{}", ec.message()));

  struct Sink {
    explicit Sink(std::filesystem::path path) : part(std::move(path)) {}
    PartFile part;
    Hasher hasher;
    std::uint64_t received = 0;
    std::uint16_t refused_status = 0;  // a final status of 400-599
    std::optional<std::string> write_error;
  };
  // Shared between this coroutine and the body callback, so the part file and the hasher live as
  // long as either of them.
  auto sink = std::make_shared<Sink>(folder / (tool.file_name + ".part"));
  net::Request request{"GET", tool.release_url, {}, {}};
  request.on_body = [sink, done, total, emit = context.emit](std::uint16_t status, std::string_view bytes) {
    // An error page must not be written to the part file or hashed, so the status is noted and the
    // body refused.
    if (status >= 400 && status <= 599) {
      sink->refused_status = status;
      return false;
    }
    if (auto w = sink->part.write(bytes); !w) {
      sink->write_error = fmt::format("小工具存不進去:{}", w.error());
      return false;
    }
    sink->hasher.feed(bytes);
    sink->received += bytes.size();
    if (emit) emit(progress_json(done + sink->received, "tool", total));
    return true;
  };
  auto reply = co_await https::send(client, std::move(request));
  // What the callback recorded is looked at before the reply, so a full disk or an HTTP 404 is
  // reported as itself and not as a broken transfer.
  if (sink->write_error) co_return std::unexpected(*sink->write_error);
  // Stays 0 when there was neither a refusal nor a reply, which falls through to the transport
  // error below.
  const std::uint16_t status = sink->refused_status ? sink->refused_status : (reply ? reply->status : 0);
  if (status >= 400 && status <= 599)
    co_return std::unexpected(fmt::format("小工具下載失敗,檢查網路再試一次(伺服器回 HTTP {})", status));
  if (!reply) {
    if (sink->received > 0) co_return std::unexpected(fmt::format("小工具下載到一半斷了,再試一次({})", reply.error().description));
    co_return std::unexpected(fmt::format("小工具下載失敗,檢查網路再試一次({})", reply.error().description));
  }
  if (sink->hasher.finish() != tool.sha256) co_return std::unexpected(std::string("下載的小工具不對(SHA-256 不符),沒有執行"));
  if (auto kept = sink->part.finish_as(folder / tool.file_name); !kept)
    co_return std::unexpected(fmt::format("小工具存不進去:{}", kept.error()));
  co_return std::expected<void, std::string>{};
}

// The work of an install; the flag is let go of by the caller, before it answers.
Task<std::expected<void, std::string>> install_tools(Context context, std::shared_ptr<BusyHold> hold) {
  const std::filesystem::path folder = tools_folder(context.settings.data_dir);
  // The closure owns its own hold, so the flag stays taken while files are being hashed even if
  // the coroutine is dropped meanwhile. It lets go before returning, so a closure that lingers
  // does not keep the flag.
  auto check = [folder, tools = context.settings.tools, hold]() mutable {
    auto missing = missing_tools(folder, tools);
    hold.reset();
    return missing;
  };
  auto missing = co_await api_thread::run_blocking(std::move(check));
  if (!missing) co_return std::unexpected(std::move(missing.error()));
  std::uint64_t total = 0;
  for (const Tool& t : *missing) total += t.size;
  // With nothing to download the transport is not initialized, and the install succeeds without
  // the network.
  if (!missing->empty()) {
    if (auto ready = net::init_transport(); !ready)
      co_return std::unexpected(fmt::format("小工具下載失敗,檢查網路再試一次({})", ready.error()));
  }
  net::HttpClient client;
  client.connect_timeout = context.settings.connect_limit;
  client.timeout = context.settings.download_limit;
  client.stall = context.settings.stall_limit;
  client.follow_redirects = true;
  client.max_body_bytes = std::size_t{1} << 30;  // far above any tool; the digest decides
  std::uint64_t done = 0;
  for (const Tool& tool : *missing) {
    auto got = co_await download_tool(client, folder, tool, done, total, context);
    if (!got) co_return got;
    // Advances by the table's size, the same figure `total` was summed from. With both built-in
    // tools missing, total is 20031474 and the second download starts counting at 17880111.
    done += tool.size;
  }
  co_return std::expected<void, std::string>{};
}

// The page hears the answer only once the flag is free again, so its next step (a fetch right
// after an install) is not refused as busy.
Task<void> install_task(Context context, std::shared_ptr<Reply> reply, std::shared_ptr<BusyHold> hold) {
  auto done = co_await install_tools(std::move(context), hold);
  hold.reset();
  if (done)
    (*reply)(true, "null");
  else
    (*reply)(false, text_json(done.error()));
}

Task<void> status_task(Context context, std::shared_ptr<Reply> reply) {
  const std::filesystem::path folder = tools_folder(context.settings.data_dir);
  auto check = [folder, tools = context.settings.tools] {
    std::uint64_t bytes = 0;
    for (const Tool& t : missing_tools(folder, tools)) bytes += t.size;
    return bytes;
  };
  auto missing = co_await api_thread::run_blocking(std::move(check));
  // A check that could not run counts as the largest possible size, so the page is told the tools
  // are not ready.
  const std::uint64_t bytes = missing ? *missing : ~std::uint64_t{0};
  // Rounds up to whole MiB: 20031474 bytes is 19 MiB and a remainder, so 20. Testing the remainder
  // instead of adding to `bytes` first keeps the largest value from wrapping round.
  const std::uint64_t mb = bytes / (1u << 20) + (bytes % (1u << 20) != 0 ? 1 : 0);
  (*reply)(true, compact(json{{"mb", mb}, {"ready", bytes == 0}}));
}

Task<void> fetch_task(Context context, std::string watch, std::shared_ptr<Reply> reply, std::shared_ptr<BusyHold> hold) {
  // Holds the flag until run_ytdlp has returned, even when the task waiting for it is already
  // gone.
  auto run = [context, watch, hold]() mutable {
    auto answer = run_ytdlp(context, tools_folder(context.settings.data_dir), watch);
    hold.reset();  // yt-dlp has ended
    return answer;
  };
  auto outcome = co_await api_thread::run_blocking(std::move(run));
  hold.reset();
  // Two layers of failure: the outer one means the blocking call itself gave no result, the inner
  // one carries run_ytdlp's failure text. A success is already JSON and is passed on unquoted.
  if (!outcome)
    (*reply)(false, text_json(outcome.error()));
  else if (!*outcome)
    (*reply)(false, text_json(outcome->error()));
  else
    (*reply)(true, std::move(**outcome));
}

}  // namespace

std::vector<Tool> builtin_tools() {
  return {
      {"yt-dlp.exe", "https://github.com/yt-dlp/yt-dlp/releases/download/2026.10.21/yt-dlp.exe", VT_YTDLP_SHA256, 17880111},
      {"qjs.exe", "https://github.com/quickjs-ng/quickjs/releases/download/v0.17.0/qjs-windows-x86_64.exe", VT_QJS_SHA256,
       2151363},
  };
}

// Upper-case digits are refused because hex() writes lower case, so such a digest could never
// match a file. An empty table is not available either.
bool available(std::span<const Tool> tools) {
  for (const Tool& t : tools) {
    if (t.sha256.size() != 64) return false;
    for (char c : t.sha256)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !tools.empty();
}

std::filesystem::path tools_folder(const std::filesystem::path& data_dir) { return data_dir / "youtube"; }

std::vector<Tool> missing_tools(const std::filesystem::path& folder, std::span<const Tool> tools) {
  std::vector<Tool> missing;
  for (const Tool& t : tools)
    if (!matches(folder / t.file_name, t.sha256)) missing.push_back(t);
  return missing;
}

std::string progress_json(std::uint64_t done, std::string_view stage, std::uint64_t total) {
  return compact(json{{"done", done}, {"stage", stage}, {"total", total}});
}

BusyHold::~BusyHold() { BUSY.store(false); }

// The exchange tests and sets the flag in one atomic step, so of two simultaneous callers only one
// gets a hold. BusyHold's constructor does not set the flag but its destructor clears it, so
// create one only here.
std::shared_ptr<BusyHold> take_busy() {
  if (BUSY.exchange(true)) return nullptr;
  return std::make_shared<BusyHold>();
}

// Takes no hold, so it can run during an install; a tool still downloading counts as missing until
// its rename.
void youtube_status(api_thread::ApiThread& worker, Context context, Answer answer) {
  auto reply = std::make_shared<Reply>(std::move(answer));
  // The coroutine takes its arguments by value, which puts them in its own frame, so it does not
  // depend on this closure after it starts.
  api_thread::submit(worker, [context = std::move(context), reply]() mutable { return status_task(std::move(context), reply); });
}

void youtube_install(api_thread::ApiThread& worker, Context context, Answer answer) {
  // Taken before the task is submitted, so a second request is refused at once instead of queueing
  // behind the first.
  auto hold = take_busy();
  if (!hold) {
    answer(false, text_json(kBusyText));
    return;
  }
  auto reply = std::make_shared<Reply>(std::move(answer));
  api_thread::submit(worker, [context = std::move(context), reply, hold = std::move(hold)]() mutable {
    return install_task(std::move(context), reply, std::move(hold));
  });
}

void youtube_fetch(api_thread::ApiThread& worker, Context context, std::string url, Answer answer) {
  // Checked before the flag is taken, so a bad address is reported as such even while another
  // download runs. Only the id goes further; the address given to yt-dlp is rebuilt from it.
  const auto id = video_id(url);
  if (!id) {
    answer(false, text_json("這不是 YouTube 影片的網址"));
    return;
  }
  auto hold = take_busy();
  if (!hold) {
    answer(false, text_json(kBusyText));
    return;
  }
  auto reply = std::make_shared<Reply>(std::move(answer));
  api_thread::submit(worker, [context = std::move(context), watch = watch_address(*id), reply, hold = std::move(hold)]() mutable {
    return fetch_task(std::move(context), std::move(watch), reply, std::move(hold));
  });
}

}  // namespace vt::youtube
