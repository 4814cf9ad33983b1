// The video download: the address rule, the run of yt-dlp and its tagged lines, its errors,
// and the private temporary folder.
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/text.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/spawn.h"
#include "shell/tools/youtube.h"

namespace vt::youtube {

namespace {

// Both names are lower case because video_id lowers the host before it compares.
constexpr std::string_view kShortHost = "youtu.be";
constexpr std::string_view kMainHost = "youtube.com";

// The folder of the last run, and the flag that ends a running yt-dlp at exit.
std::mutex temp_lock;
// Guarded by temp_lock. The folder outlives a successful run, so the audio file stays until the
// next run or shutdown takes it.
std::optional<std::filesystem::path> temp_folder;
std::atomic<bool> stopping{false};

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text without Unicode white space at its end.
std::string_view trim_end(std::string_view s) {
  // The offset just past the last character that is not white space. For "second" followed by a
  // space and U+3000 it stays at 6; a text of white space alone gives an empty view.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = text::next_scalar(s, pos);
    if (!text::is_white_space(c)) end = pos;
  }
  return s.substr(0, end);
}

// An unsigned decimal integer, an optional "+" before it.
std::optional<std::uint64_t> unsigned_number(std::string_view s) {
  // from_chars takes no plus sign, so one is dropped here; "++5" still fails.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses "NA" and "-1", which do not start with a digit, a value over 64 bits, and "12x", where
  // the reading stops before the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Removes the work folder when the run fails.
struct WorkFolder {
  std::filesystem::path path;
  bool keep = false;
  // Covers each early return of run_ytdlp once the object exists. The error_code form is used
  // because an exception that leaves a destructor ends the program.
  ~WorkFolder() {
    if (keep) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);  // a failure is reported without it
  }
};

}  // namespace

void read_line(const Context& context, Seen& seen, std::string_view line) {
  if (seen.output_ended) return;
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!text::valid_utf8(line)) {
    seen.output_ended = true;
    return;
  }
  // Tabs at the end go too: VTINFO, tab, 12, tab loses its last tab, so the third field stays
  // unset and the title is left as it was.
  line = trim_end(line);
  std::array<std::optional<std::string_view>, 3> f;
  for (std::size_t i = 0; i < 3; ++i) {
    // The third field is the whole rest of the line, so a title may hold tabs. An unset field
    // means its tab was missing, which differs from an empty field.
    const std::size_t tab = i < 2 ? line.find('\t') : std::string_view::npos;
    f[i] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  if (f[0] == "VTPROG") {
    const auto done = f[1] ? unsigned_number(*f[1]) : std::nullopt;
    if (!done || !f[2]) return;
    if (context.emit) context.emit(progress_json(*done, "video", unsigned_number(*f[2]).value_or(0)));
  } else if (f[0] == "VTINFO") {
    if (f[2]) seen.title = std::string(*f[2]);
  } else if (f[0] == "VTFILE") {
    if (f[1]) seen.path = std::string(*f[1]);
  }
}

std::optional<std::string> video_id(std::string_view address) {
  std::string_view s = text::trim(address);
  if (s.starts_with("https://"))
    s.remove_prefix(8);
  else if (s.starts_with("http://"))
    s.remove_prefix(7);
  const std::size_t slash = s.find('/');
  // A port or user name stays part of the host, so "youtu.be:443" equals no accepted name.
  const std::string host = ascii_lower(s.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : s.substr(slash + 1);
  const std::size_t question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  if (host.empty()) return std::nullopt;

  std::string_view candidate;
  const auto main_host = [&] {
    // The size check makes prefix and name cover the whole host. The accepted sizes are 11, 15, 13
    // and 17, so "xyoutube.com" with 12 characters is refused although its end matches.
    for (std::string_view prefix : {"", "www.", "m.", "music."})
      if (host.size() == prefix.size() + kMainHost.size() && host.starts_with(prefix) && host.ends_with(kMainHost))
        return true;
    return false;
  };
  if (host == kShortHost) {
    candidate = path;
  } else if (main_host()) {
    if (path == "watch") {
      bool found = false;
      for (std::string_view q = query;;) {
        const std::size_t amp = q.find('&');
        const std::string_view piece = q.substr(0, amp);
        // The first "v=" piece wins: "list=PL1&v=ID" passes over the list, while "vi=ID" and
        // "V=ID" do not match.
        if (piece.starts_with("v=")) {
          candidate = piece.substr(2);
          found = true;
          break;
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
      }
      if (!found) return std::nullopt;
    } else if (path.starts_with("shorts/")) {
      candidate = path.substr(7);
    } else if (path.starts_with("live/")) {
      candidate = path.substr(5);
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Drops what may follow the id, such as the last slash of "shorts/ID/" or the "#t=1" after a
  // query, before the length is checked.
  candidate = candidate.substr(0, candidate.find_first_of("/&#"));
  if (candidate.size() != 11) return std::nullopt;
  for (char c : candidate)
    if (!id_char(c)) return std::nullopt;
  return std::string(candidate);
}

std::string watch_address(std::string_view id) { return fmt::format("https://www.{}/watch?v={}", kMainHost, id); }

std::string explain_failure(std::string_view error_text) {
  struct Group {
    std::vector<std::string_view> any;
    std::string_view message;
  };
  static const Group kGroups[] = {
      {{"unavailable", "Private video", "removed", "Sign in to confirm", "not available in your country"},
       "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"},
      {{"getaddrinfo", "timed out", "Failed to resolve", "Connection", "Network is unreachable"},
       "連不上 YouTube,檢查網路再試一次"},
      {{"Requested format is not available"}, "這支影片沒有可以用的聲音"},
  };
  // The order of the groups decides, not the place in the text: "Connection reset; Private video"
  // gives the first group's message. Upper and lower case must match.
  for (const Group& g : kGroups)
    for (std::string_view s : g.any)
      if (error_text.find(s) != std::string_view::npos) return std::string(g.message);
  return "抓不到這支影片,可能要更新 Vantrelo";
}

std::expected<std::string, std::string> run_ytdlp(const Context& context, const std::filesystem::path& tools,
                                                  const std::string& watch) {
  // Asked before the old folder is touched, so a refusal here leaves the last audio file in place.
  if (!missing_tools(tools, context.settings.tools).empty()) return std::unexpected(std::string("YouTube 小工具還沒裝好"));

  // A fresh private folder for every run; the last run's file goes with the old one.
  std::filesystem::path folder;
  {
    // Held only while the folders change hands. Holding it through the run would block temp_dir
    // until yt-dlp ends.
    std::lock_guard hold(temp_lock);
    if (temp_folder) {
      std::error_code ec;
      std::filesystem::remove_all(*temp_folder, ec);
      if (ec) return std::unexpected(fmt::format("暫存資料夾建不起來:{}", ec.message()));
      temp_folder.reset();
    }
    auto made = folders::make_private(folders::temporary(), fmt::format("vantrelo-youtube-{}-", ::getpid()));
    if (!made) return std::unexpected(fmt::format("暫存資料夾建不起來:{}", made.error()));
    temp_folder = folder = *made;
  }
  // yt-dlp writes into a subfolder, so a failed run loses "video" while the outer folder stays
  // known to temp_dir.
  WorkFolder work{folder / "video"};
  if (std::error_code ec; !std::filesystem::create_directory(work.path, ec) || ec)
    return std::unexpected(fmt::format("暫存資料夾建不起來:{}", ec ? ec.message() : "已經有了"));

  // Our own settings and secrets stay out of the child.
  static constexpr std::array<std::string_view, 1> kOurs = {"VANTRELO_"};
  spawn::Spec spec;
  spec.program = tools / "yt-dlp.exe";
  spec.env = spawn::environment_without(kOurs);
  // The inherited entry goes first, or the name would stand in the list twice. The output has to
  // be UTF-8 because read_line stops for good at a line that is not.
  std::erase_if(spec.env, [](const auto& e) { return e.first == "PYTHONIOENCODING"; });
  spec.env.emplace_back("PYTHONIOENCODING", "utf-8");
  spec.limit = context.settings.ytdlp_limit;
  spec.cancel = &stopping;
  // In yt-dlp, --print makes the run quiet and by default a simulation, so --progress and
  // --no-simulate bring back the progress lines and the download. The tags VTINFO, VTFILE and
  // VTPROG are the ones read_line looks for. A video that the match filter skips is no error to
  // yt-dlp; it only leaves out the VTFILE line.
  spec.args = {"--ignore-config",
               "--no-playlist",
               "--encoding",
               "utf-8",
               "--js-runtimes",
               "quickjs:" + path_text::to_text(tools / "qjs.exe"),
               "-f",
               "bestaudio[ext=m4a]",
               "--match-filter",
               fmt::format("duration<={}", kMaxSeconds),
               "-o",
               path_text::to_text(work.path / "%(id)s.%(ext)s"),
               "--no-simulate",
               "--print",
               "video:VTINFO\t%(duration)s\t%(title)s",
               "--print",
               "after_move:VTFILE\t%(filepath)s",
               "--progress",
               "--newline",
               "--progress-template",
               "download:VTPROG\t%(progress.downloaded_bytes)s\t%(progress.total_bytes)s",
               watch};

  Seen seen;
  auto ran = spawn::run(spec, [&](spawn::Stream stream, std::string_view line) {
    if (stream == spawn::Stream::err) {
      seen.error_text.append(line);
      seen.error_text += '\n';
    } else {
      read_line(context, seen, line);
    }
  });
  if (!ran) return std::unexpected(fmt::format("YouTube 小工具開不起來:{}", ran.error()));
  if (!text::valid_utf8(seen.error_text)) seen.error_text.clear();
  const auto log = [&](std::string_view how) {
    if (context.log) context.log(fmt::format("yt-dlp 失敗({}):{}", how, text::printable(text::trim(seen.error_text))));
  };
  // Cancel and time limit are asked before signal and exit code, so a run ended on purpose gets
  // its own text and not a guess from explain_failure.
  if (ran->cancelled) return std::unexpected(std::string("已取消"));
  if (ran->timed_out) {
    // Rounded up: a limit of 1500 ms is told as 1 minute, where plain division would say 0.
    const auto minutes = std::chrono::ceil<std::chrono::minutes>(context.settings.ytdlp_limit).count();
    log(fmt::format("time limit: {} ms", context.settings.ytdlp_limit.count()));
    return std::unexpected(fmt::format("抓這支影片超過 {} 分鐘還沒好,停下來了,再試一次", minutes));
  }
  if (ran->signal != 0 || ran->exit_code != 0) {
    log(ran->signal != 0 ? fmt::format("signal: {}", ran->signal) : fmt::format("exit code: {}", ran->exit_code));
    return std::unexpected(explain_failure(seen.error_text));
  }
  if (!seen.path) return std::unexpected(fmt::format("這支影片超過 {} 分鐘(或是直播),不能當伴奏", kMaxSeconds / 60));
  work.keep = true;
  const std::string title =
      seen.title ? *seen.title : text::lossy_utf8(path_text::to_text(path_text::to_path(*seen.path).stem()));
  // The replace handler matters for the path, which is not checked here: the default one throws on
  // text that is not UTF-8.
  return nlohmann::json{{"path", *seen.path}, {"title", title}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
}

std::optional<std::filesystem::path> temp_dir() {
  std::lock_guard hold(temp_lock);
  return temp_folder;
}

void shutdown(std::chrono::milliseconds wait) {
  // Set before the wait, since this is what makes a running yt-dlp end and BUSY come free within
  // it.
  stopping.store(true);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (BUSY.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Taken only after the wait: a run that is just starting needs this lock to get on and finish.
  std::lock_guard hold(temp_lock);
  if (temp_folder) {
    std::error_code ignored;
    std::filesystem::remove_all(*temp_folder, ignored);  // the application is ending either way
    temp_folder.reset();
  }
  // If the wait ran out, the flag stays set so that the late run still ends. Otherwise it is
  // cleared, or the next run would be cancelled at once.
  if (!BUSY.load()) stopping.store(false);
}

}  // namespace vt::youtube
