/*
 * Holds the process-wide data folder and log path, and turns the settings file into a record and
 * back. Text passes through the JSON parser and parse_settings, whose readers check the kind of
 * each known value; settings_text builds the text again through Pretty. read_file sorts a read
 * into four states, from which the load and update functions decide whether to go on, report or
 * give up. Saving, updating and creating take writers_lock and share save_locked, so a callback
 * run inside them must not call back into them. Functions that look up the path themselves need
 * set_data_dir first.
 */
#include "engine/util/app.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "core/json/json.h"
#include "platform/path_text.h"
#include "platform/whole_file.h"

namespace vt::app {
namespace {

std::atomic<bool> library_mode_on{false};
// Guards data_dir alone, as log_path_lock guards log_path. Neither is held during settings file
// access, so a slow disk does not block someone asking for the folder.
std::mutex data_dir_lock;
std::optional<std::filesystem::path> data_dir;
std::mutex log_path_lock;
std::optional<std::filesystem::path> log_path;
// Every write of the settings file in this process, with the read it is based on.
std::mutex writers_lock;

// ---- reading ---------------------------------------------------------------------------

using json::Kind;
using json::Value;

// Walks an object's members by the record rules: a key matched once at most, unknown keys
// skipped. `take(key, value)` returns false to refuse the object; a key it does not know
// returns true without looking. `keys` lists the known keys; a repeat of one refuses.
template <std::size_t N, class Take>
bool read_members(const Value& object, const std::string_view (&keys)[N], Take take) {
  if (object.kind != Kind::object) return false;
  // One mark per known key, by its index in `keys`. A second "name" in the file therefore refuses
  // the object, while an unknown key may repeat freely.
  bool seen[N] = {};
  for (const json::Member& m : object.members) {
    for (std::size_t k = 0; k < N; ++k) {
      if (m.first != keys[k]) continue;
      if (seen[k]) return false;
      seen[k] = true;
      if (!take(k, m.second)) return false;
      break;
    }
  }
  return true;
}

// Leaves `out` as it was on a wrong kind, so the caller has to look at the result before using the
// text.
bool read_text(const Value& v, std::string& out) {
  if (v.kind != Kind::text) return false;
  out = v.s;
  return true;
}

// Null and text are both good values here; a number or a list is refused, which callers pass on as
// a refusal of the whole object.
bool read_optional_text(const Value& v, std::optional<std::string>& out) {
  if (v.kind == Kind::null) {
    out.reset();
    return true;
  }
  if (v.kind != Kind::text) return false;
  out = v.s;
  return true;
}

bool read_flag(const Value& v, bool& out) {
  if (v.kind != Kind::boolean) return false;
  out = v.b;
  return true;
}

// Whole non-negative numbers written without a fraction or exponent; the parser already
// sorted out the ones beyond 64 bits.
bool read_channels(const Value& v, std::vector<std::uint64_t>& out) {
  if (v.kind != Kind::array) return false;
  out.clear();
  for (const Value& c : v.items) {
    // Negative numbers and fractions arrive as another kind and refuse the list. A 0 is let
    // through, and so are duplicates and an empty list.
    if (c.kind != Kind::u64) return false;
    out.push_back(c.u);
  }
  return true;
}

// Null for none, else an object with the device and its channels, both required.
template <class Saved>
bool read_saved_device(const Value& v, std::optional<Saved>& out) {
  if (v.kind == Kind::null) {
    out.reset();
    return true;
  }
  // Chosen at compile time: an output has no stereo member, so its shorter key list makes "stereo"
  // an unknown key that is skipped, whatever its value.
  constexpr bool with_stereo = std::is_same_v<Saved, SavedInput>;
  static constexpr std::string_view keys[] = {"device", "channels", "stereo"};
  static constexpr std::string_view output_keys[] = {"device", "channels"};
  Saved saved;
  bool device = false;
  bool channels = false;
  const auto take = [&](std::size_t k, const Value& m) {
    switch (k) {
      // The assignment is also the result: it notes that the key was present and good, and a false
      // stops the walk. The notes are needed because read_members does not report absent keys.
      case 0: return device = read_text(m, saved.device);
      case 1: return channels = read_channels(m, saved.channels);
      default:
        if constexpr (with_stereo) return read_flag(m, saved.stereo);
        return true;
    }
  };
  const bool read = with_stereo ? read_members(v, keys, take) : read_members(v, output_keys, take);
  if (!read || !device || !channels) return false;
  // Assigned last, so a refused object leaves the caller's value alone.
  out = std::move(saved);
  return true;
}

// The keys are data (account ids), not a fixed set, so read_members and its refusal of repeats do
// not apply.
bool read_map(const Value& v, std::map<std::string, std::string>& out) {
  if (v.kind != Kind::object) return false;
  out.clear();
  for (const json::Member& m : v.members) {
    if (m.second.kind != Kind::text) return false;
    out.insert_or_assign(m.first, m.second.s);  // a repeated key: the last value wins
  }
  return true;
}

// Lenient: anything unusable is the default space.
SpaceSettings read_space(const Value& v) {
  static constexpr std::string_view keys[] = {"auto_pan", "reverb"};
  SpaceSettings space;
  const bool read = read_members(v, keys, [&](std::size_t k, const Value& m) {
    if (k == 0) return read_flag(m, space.auto_pan);
    if (m.kind != Kind::u64 || m.u > 255) return false;
    space.reverb = static_cast<std::uint8_t>(m.u);
    return true;
  });
  // One bad member drops the good ones too: {"auto_pan": false, "reverb": 300} fails on 300 > 255
  // and gives auto_pan true and reverb 0, not a mix of both.
  return read ? space : SpaceSettings{};
}

bool read_record_tracks(const Value& v, std::optional<RecordTracks>& out) {
  if (v.kind == Kind::null) {
    out.reset();
    return true;
  }
  static constexpr std::string_view keys[] = {"me", "members", "pgm", "metronome", "mix"};
  RecordTracks tracks;
  // Must stay in the order of `keys`, since the key's index picks the flag. Absent keys keep their
  // defaults: {"mix": false} still has me, members and pgm on and metronome off.
  bool* const flags[] = {&tracks.me, &tracks.members, &tracks.pgm, &tracks.metronome, &tracks.mix};
  if (!read_members(v, keys, [&](std::size_t k, const Value& m) { return read_flag(m, *flags[k]); })) return false;
  out = tracks;
  return true;
}

// The position of a key is its case number in parse_settings, so inserting or moving one here
// means renumbering that switch. The last, mic_opened at 13, is taken by the default branch.
constexpr std::string_view kKeys[] = {
    "name",  "device",         "output_device", "audio_system",       "look",          "input",        "output",
    "pending_looks", "character", "pending_characters", "space", "record_folder", "record_tracks", "mic_opened"};

// ---- writing ---------------------------------------------------------------------------

// Objects and lists one member per line, two spaces per level of nesting.
class Pretty {
 public:
  void text(std::string_view key, std::string_view value) {
    start(key);
    json::append_escaped(out_, value);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value)
      text(key, *value);
    else
      raw(key, "null");
  }
  void flag(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
  void number(std::string_view key, std::uint64_t value) { raw(key, std::to_string(value)); }
  void numbers(std::string_view key, const std::vector<std::uint64_t>& values) {
    start(key);
    if (values.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      out_ += i ? ",\n" : "\n";
      // firsts_.size() is the level of the key itself, and list items sit one deeper. For the
      // channels inside "input" the size is 2, so the numbers get 6 spaces and the closing bracket
      // 4.
      indent(firsts_.size() + 1);
      out_ += std::to_string(values[i]);
    }
    out_ += "\n";
    indent(firsts_.size());
    out_ += "]";
  }
  void texts(std::string_view key, const std::map<std::string, std::string>& entries) {
    open(key);
    for (const auto& [k, v] : entries) text(k, v);
    close();
  }
  void open(std::string_view key) {
    start(key);
    out_ += "{";
    // The new level begins with no members, which lets start() leave out the comma before its
    // first one. Each open() needs a matching close().
    firsts_.push_back(true);
  }
  void close() {
    const bool empty = firsts_.back();
    firsts_.pop_back();
    // An object without members stays "{}" on one line, with no break or indent between the
    // braces.
    if (!empty) {
      out_ += "\n";
      indent(firsts_.size());
    }
    out_ += "}";
  }
  // Closes the outermost object and moves the text out, so the writer cannot be used again
  // afterwards.
  std::string finish() {
    close();
    return std::move(out_);
  }

 private:
  void raw(std::string_view key, std::string_view value) {
    start(key);
    out_ += value;
  }
  void indent(std::size_t level) { out_.append(2 * level, ' '); }
  // Every member goes through here, which keeps commas right: the separator is written before a
  // member rather than after it, so no trailing comma can remain.
  void start(std::string_view key) {
    out_ += firsts_.back() ? "\n" : ",\n";
    firsts_.back() = false;
    indent(firsts_.size());
    json::append_escaped(out_, key);
    out_ += ": ";
  }
  std::string out_ = "{";
  // One entry per open object, true until its first member is written. It starts with the entry
  // for the "{" already in out_.
  std::vector<bool> firsts_{true};
};

// ---- saving ----------------------------------------------------------------------------

std::string system_text(std::error_code ec) { return ec.message(); }

// The write itself; the caller holds the writers' lock.
std::expected<void, SaveError> save_locked(const Settings& settings, const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  const std::string shown = "寫不了 " + path_text::to_text(path);
  // A bare file name would land wherever the process happens to run.
  if (folder.empty()) return std::unexpected(SaveError{shown, "沒有上層資料夾"});
  std::error_code ec;
  // A folder that already exists is no error here. The folder has to be there before the
  // replacement file can be written.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(SaveError{system_text(ec), {}});
  if (auto r = whole_file::replace(path, settings_text(settings)); !r)
    return std::unexpected(SaveError{shown, system_text(r.error())});
  return {};
}

// unreadable: the bytes were read and refused; failed: the system could not read them (the
// file may be fine: EIO, EACCES, EMFILE, ...).
enum class FileState : std::uint8_t { usable, missing, unreadable, failed };

// `settings` carries file content only in the usable state; in the others it is an empty record
// that must not be taken for the defaults.
struct Read {
  FileState state = FileState::missing;
  Settings settings;
  std::error_code error;  // when failed
};

Read read_file(const std::filesystem::path& path) {
  auto text = whole_file::read(path);
  if (!text) {
    // Compared as a generic condition, so the platform's own code for a missing file matches as
    // well. A missing file is kept apart from other failures because callers may treat it as a
    // normal first start.
    if (text.error() == std::errc::no_such_file_or_directory) return {FileState::missing, {}, {}};
    return {FileState::failed, {}, text.error()};
  }
  auto settings = parse_settings(*text);
  if (!settings) return {FileState::unreadable, {}, {}};
  return {FileState::usable, std::move(*settings), {}};
}

}  // namespace

void set_library_mode() { library_mode_on.store(true); }
bool library_mode() { return library_mode_on.load(); }

void set_data_dir(std::optional<std::filesystem::path> folder) {
  std::lock_guard hold(data_dir_lock);
  data_dir = std::move(folder);
}

std::expected<std::filesystem::path, std::string> settings_path() {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard hold(data_dir_lock);
    // Copied out so that the path is joined after the lock is released.
    folder = data_dir;
  }
  if (!folder) return std::unexpected(std::string(kNoDataFolder));
  return *folder / "settings.json";
}

Settings default_settings() {
  Settings s;
  // A USER that is set but empty still counts, giving an empty name without a look at USERNAME.
  if (const char* user = std::getenv("USER"))
    s.name = user;
  else if (const char* username = std::getenv("USERNAME"))
    s.name = username;
  return s;
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto root = json::parse(text);
  if (!root || root->kind != Kind::object) return std::nullopt;
  Settings s;
  // Set before the walk so that a key in the file overrides it. The member's own default is false,
  // which is what default_settings() keeps.
  s.mic_opened = true;  // the value of an absent key
  bool named = false;
  // The case numbers are positions in kKeys. A false from any branch ends the walk and refuses the
  // file; case 10 cannot fail, because read_space falls back to its defaults.
  const bool read = read_members(*root, kKeys, [&](std::size_t k, const Value& v) {
    switch (k) {
      case 0: return named = read_text(v, s.name);
      case 1: return read_optional_text(v, s.device);
      case 2: return read_optional_text(v, s.output_device);
      case 3: return read_optional_text(v, s.audio_system);
      case 4: return read_optional_text(v, s.look);
      case 5: return read_saved_device(v, s.input);
      case 6: return read_saved_device(v, s.output);
      case 7: return read_map(v, s.pending_looks);
      case 8: return read_optional_text(v, s.character);
      case 9: return read_map(v, s.pending_characters);
      case 10: s.space = read_space(v); return true;
      case 11: return read_optional_text(v, s.record_folder);
      case 12: return read_record_tracks(v, s.record_tracks);
      default: return read_flag(v, s.mic_opened);
    }
  });
  // An empty name passes, since `named` tells that the key was there with text, not that the text
  // has content.
  if (!read || !named) return std::nullopt;
  return s;
}

std::optional<Settings> load_settings(const std::filesystem::path& path) {
  Read r = read_file(path);
  if (r.state != FileState::usable) return std::nullopt;
  return std::move(r.settings);
}

std::optional<Settings> load_settings() {
  auto path = settings_path();
  if (!path) return std::nullopt;
  return load_settings(*path);
}

std::optional<Settings> load_settings_or_log(const std::function<void(std::string_view line)>& log) {
  auto path = settings_path();
  if (!path) return std::nullopt;
  Read r = read_file(*path);
  const std::string shown = path_text::to_text(*path);
  // A missing file gets no line, as on a first start; the caller sees the same empty result in all
  // these cases.
  if (r.state == FileState::unreadable) log("設定檔 " + shown + " 讀不懂,先用預設值");
  if (r.state == FileState::failed) log("設定檔 " + shown + " 讀不了(" + system_text(r.error) + "),先用預設值");
  if (r.state != FileState::usable) return std::nullopt;
  return std::move(r.settings);
}

// What is left out here must be what parse_settings assumes for an absent key; otherwise a record
// changes merely by being saved and loaded.
std::string settings_text(const Settings& s) {
  Pretty w;
  w.text("name", s.name);
  w.optional_text("device", s.device);
  w.optional_text("output_device", s.output_device);
  if (s.audio_system) w.text("audio_system", *s.audio_system);
  w.optional_text("look", s.look);
  if (s.input) {
    w.open("input");
    w.text("device", s.input->device);
    w.numbers("channels", s.input->channels);
    // False is left out because an absent key leaves SavedInput::stereo at false.
    if (s.input->stereo) w.flag("stereo", true);
    w.close();
  }
  if (s.output) {
    w.open("output");
    w.text("device", s.output->device);
    w.numbers("channels", s.output->channels);
    w.close();
  }
  if (!s.pending_looks.empty()) w.texts("pending_looks", s.pending_looks);
  if (s.character) w.text("character", *s.character);
  if (!s.pending_characters.empty()) w.texts("pending_characters", s.pending_characters);
  if (s.space != SpaceSettings{}) {
    w.open("space");
    w.flag("auto_pan", s.space.auto_pan);
    w.number("reverb", s.space.reverb);
    w.close();
  }
  if (s.record_folder) w.text("record_folder", *s.record_folder);
  // Written even when all five flags are at their defaults, since having a choice at all differs
  // from having none.
  if (const auto& t = s.record_tracks) {
    w.open("record_tracks");
    w.flag("me", t->me);
    w.flag("members", t->members);
    w.flag("pgm", t->pgm);
    w.flag("metronome", t->metronome);
    w.flag("mix", t->mix);
    w.close();
  }
  // Must be written even when false: an absent key reads as true, so leaving it out would turn the
  // value around at the next load.
  w.flag("mic_opened", s.mic_opened);
  return w.finish();
}

std::string SaveError::full() const { return cause.empty() ? text : text + ": " + cause; }

// For callers that do not hold writers_lock. Code already inside a cycle uses save_locked, as the
// mutex cannot be taken twice by one thread.
std::expected<void, SaveError> save_settings(const Settings& settings, const std::filesystem::path& path) {
  std::lock_guard hold(writers_lock);
  return save_locked(settings, path);
}

std::filesystem::path kept_aside_name(const std::filesystem::path& path) {
  const std::string base = path_text::to_text(path.filename()) + ".unreadable";
  std::filesystem::path candidate = path.parent_path() / path_text::to_path(base);
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to nowhere also counts as a taken name.
  // With the plain name and "-2" in use, the result ends in "-3".
  for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)); ++n)
    candidate = path.parent_path() / path_text::to_path(base + "-" + std::to_string(n));
  return candidate;
}

std::string kept_aside_text(const std::filesystem::path& kept) {
  return "設定檔讀不了,舊檔另存成 " + path_text::to_text(kept);
}

std::expected<Updated, SaveError> update_settings(const std::filesystem::path& path,
                                                  const std::function<bool(Settings& settings)>& change,
                                                  Unusable unusable) {
  // Held from the read to the save. If it were released in between, another thread's save could
  // land there and be overwritten by this older record.
  std::lock_guard hold(writers_lock);
  Read r = read_file(path);
  Updated updated;
  // Never a reason to start from the defaults: the next cycle may read the file again.
  if (r.state == FileState::failed)
    return std::unexpected(SaveError{"讀不了 " + path_text::to_text(path), system_text(r.error)});
  if (r.state != FileState::usable) {
    if (unusable == Unusable::leave_untouched) return updated;
    if (r.state == FileState::unreadable) {
      std::filesystem::path kept = kept_aside_name(path);
      std::error_code ec;
      // Has to come before the save, which would replace the refused file and lose its content.
      std::filesystem::rename(path, kept, ec);
      if (ec) return std::unexpected(SaveError{"改不了名 " + path_text::to_text(path), system_text(ec)});
      updated.kept_aside = std::move(kept);
    }
    r.settings = default_settings();
  }
  // Returning false skips the save but does not undo the rename: kept_aside may then be set with
  // written false, and no file is left at the path.
  if (!change(r.settings)) return updated;
  if (auto saved = save_locked(r.settings, path); !saved) return std::unexpected(std::move(saved.error()));
  updated.written = true;
  return updated;
}

std::expected<bool, SaveError> create_settings(const Settings& settings, const std::filesystem::path& path) {
  // The reference capture is fine because the function is called before this returns, and the
  // record is copied only when no file is there.
  return create_settings([&] { return settings; }, path);
}

std::expected<bool, SaveError> create_settings(const std::function<Settings()>& make, const std::filesystem::path& path) {
  std::lock_guard hold(writers_lock);
  std::error_code ec;
  // A link to nowhere counts as an existing file, so it is not replaced. `make` has not run by
  // then.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return false;
  if (auto saved = save_locked(make(), path); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

void change_settings(std::string_view what, const std::function<bool(Settings& settings)>& change,
                     const std::function<void(std::string_view line)>& log) {
  const auto path = settings_path();
  if (!path) return;
  // Runs with leave_untouched, so a missing or refused file is passed over without a log line; a
  // system read error or a failed save is logged.
  if (auto r = update_settings(*path, change); !r) log(std::string(what) + "存不了:" + r.error().full());
}

std::optional<std::filesystem::path> log_file_path() {
  std::lock_guard lock(log_path_lock);
  return log_path;
}

std::expected<void, std::string> replace_log_file(const LogInstall& install) {
  std::lock_guard lock(log_path_lock);
  // `install` must not call log_file_path(), which would take the same lock again. On an error, or
  // when it returns no path, the recorded path stays as it was.
  auto next = install(log_path);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) log_path = std::move(*next);
  return {};
}

}  // namespace vt::app
