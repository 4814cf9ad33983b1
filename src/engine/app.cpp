/*
 * Keeps the settings folder and the current log path, and turns Settings into JSON text and back.
 * Loading parses the whole file, then picks known keys one at a time through member and its
 * helpers, so a value of the wrong kind leaves the default. Saving builds the text with Pretty,
 * which writes keys in the order it is called. The two paths are process-wide, each behind its own
 * lock; loading and saving take neither.
 */
#include "engine/app.h"

#include <fstream>
#include <string_view>
#include <iterator>
#include <mutex>

#include "core/json.h"

namespace vt::app {
namespace {

std::mutex data_dir_lock;
std::optional<std::filesystem::path> data_dir;
std::mutex log_path_lock;
std::optional<std::filesystem::path> log_path;

// Returns the first match when a key is repeated, and null for a value that is not an object, so
// callers need not check the kind first. The pointer leads into `object` and lasts no longer than
// it does.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind != json::Kind::object) return nullptr;
  for (const json::Member& m : object.members)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || v->kind != json::Kind::text) return std::nullopt;
  return v->s;
}

// A channel list; none when missing or when any entry is not a whole number.
std::optional<std::vector<std::uint64_t>> channels_of(const json::Value& object) {
  const json::Value* v = member(object, "channels");
  if (!v || v->kind != json::Kind::array) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const json::Value& c : v->items) {
    // One bad entry drops the whole list: [1, -2] gives none, while [] gives an empty list that
    // counts as present.
    if (c.kind != json::Kind::u64) return std::nullopt;
    out.push_back(c.u);
  }
  return out;
}

// Objects and arrays one item per line, two spaces per level, like common pretty printers.
class Pretty {
 public:
  void text(std::string_view key, std::string_view value) {
    start(key);
    json::append_escaped(out_, value);
  }
  void flag(std::string_view key, bool value) {
    start(key);
    out_ += value ? "true" : "false";
  }
  void numbers(std::string_view key, const std::vector<std::uint64_t>& values) {
    start(key);
    if (values.empty()) {
      out_ += "[]";
      return;
    }
    out_ += "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      out_ += i ? ",\n" : "\n";
      // A list gets no entry in firsts_, hence the + 1. Inside "input" the stack holds two
      // entries, so the numbers stand at 6 spaces and the closing bracket at 4.
      indent(firsts_.size() + 1);
      out_ += std::to_string(values[i]);
    }
    out_ += "\n";
    indent(firsts_.size());
    out_ += "]";
  }
  void number(std::string_view key, std::uint64_t value) {
    start(key);
    out_ += std::to_string(value);
  }
  void open(std::string_view key) {
    start(key);
    out_ += "{";
    firsts_.push_back(true);
  }
  void close() {
    const bool empty = firsts_.back();
    firsts_.pop_back();
    if (!empty) {
      out_ += "\n";
      indent(firsts_.size());
    }
    out_ += "}";
  }
  std::string finish() {
    close();
    return std::move(out_);
  }

 private:
  void indent(std::size_t level) { out_.append(2 * level, ' '); }
  void start(std::string_view key) {
    // The first key of an object follows its brace with a bare line break; a later one first needs
    // the comma that ends the entry before it.
    out_ += firsts_.back() ? "\n" : ",\n";
    firsts_.back() = false;
    indent(firsts_.size());
    json::append_escaped(out_, key);
    out_ += ": ";
  }
  // The outer object is open from the start; finish closes it and moves the text out, so a writer
  // serves once.
  std::string out_ = "{";
  // One entry for each open object, innermost last, true until its first key is written. The size
  // is the indent level of the keys.
  std::vector<bool> firsts_{true};
};

}  // namespace

void set_data_dir(std::optional<std::filesystem::path> folder) {
  std::lock_guard hold(data_dir_lock);
  data_dir = std::move(folder);
}

std::expected<std::filesystem::path, std::string> settings_path() {
  std::lock_guard hold(data_dir_lock);
  if (!data_dir) return std::unexpected(std::string("沒有設定檔資料夾(不是函式庫模式)"));
  return *data_dir / "settings.json";
}

std::expected<Settings, std::string> load_settings(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("讀不到 " + path.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse(std::string_view(text));
  if (!value) return std::unexpected(value.error().message);
  Settings settings;
  const json::Value& root = *value;
  if (auto v = text_of(root, "name")) settings.name = *v;
  settings.device = text_of(root, "device");
  settings.output_device = text_of(root, "output_device");
  settings.audio_system = text_of(root, "audio_system");
  if (auto v = text_of(root, "look")) settings.look = *v;
  if (auto v = text_of(root, "character")) settings.character = *v;
  if (const json::Value* input = member(root, "input")) {
    auto device = text_of(*input, "device");
    auto channels = channels_of(*input);
    // Device and channels are kept together or not at all; a missing or misshapen stereo just
    // counts as false.
    if (device && channels) {
      const json::Value* stereo = member(*input, "stereo");
      settings.input = SavedInput{*device, std::move(*channels), stereo && stereo->kind == json::Kind::boolean && stereo->b};
    }
  }
  if (const json::Value* output = member(root, "output")) {
    auto device = text_of(*output, "device");
    auto channels = channels_of(*output);
    if (device && channels) settings.output = SavedOutput{*device, std::move(*channels)};
  }
  if (const json::Value* space = member(root, "space"); space && space->kind == json::Kind::object) {
    // Unlike input and output, an object here is kept even when its entries are unusable; each of
    // them falls back by itself.
    SavedSpace saved;
    if (const json::Value* v = member(*space, "auto_pan"); v && v->kind == json::Kind::boolean) saved.auto_pan = v->b;
    if (const json::Value* v = member(*space, "reverb"); v && v->kind == json::Kind::u64) saved.reverb = v->u;
    settings.space = saved;
  }
  const json::Value* mic = member(root, "mic_opened");
  settings.mic_opened = mic && mic->kind == json::Kind::boolean && mic->b;
  return settings;
}

std::string settings_text(const Settings& settings) {
  Pretty w;
  if (!settings.name.empty()) w.text("name", settings.name);
  // Presence decides here, not content: a device set to "" is written, while an empty name is left
  // out.
  if (settings.device) w.text("device", *settings.device);
  if (settings.output_device) w.text("output_device", *settings.output_device);
  if (settings.audio_system) w.text("audio_system", *settings.audio_system);
  if (!settings.look.empty()) w.text("look", settings.look);
  if (!settings.character.empty()) w.text("character", settings.character);
  if (settings.input) {
    w.open("input");
    w.text("device", settings.input->device);
    w.numbers("channels", settings.input->channels);
    w.flag("stereo", settings.input->stereo);
    w.close();
  }
  if (settings.output) {
    w.open("output");
    w.text("device", settings.output->device);
    w.numbers("channels", settings.output->channels);
    w.close();
  }
  if (settings.space) {
    w.open("space");
    w.flag("auto_pan", settings.space->auto_pan);
    w.number("reverb", settings.space->reverb);
    w.close();
  }
  if (settings.mic_opened) w.flag("mic_opened", true);
  return w.finish();
}

std::expected<void, std::string> save_settings(const Settings& settings, const std::filesystem::path& path) {
  const std::string text = settings_text(settings);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing by hand flushes the buffered text, so a failure at that point reaches the check below;
  // the destructor would hide it.
  if (out) out.close();
  if (!out) return std::unexpected("寫不了 " + path.string());
  return {};
}

std::optional<std::filesystem::path> log_file_path() {
  std::lock_guard lock(log_path_lock);
  return log_path;
}

std::expected<void, std::string> replace_log_file(const LogInstall& install) {
  std::lock_guard lock(log_path_lock);
  // `install` must not call log_file_path or replace_log_file, since this thread already holds the
  // lock and a std::mutex cannot be taken twice. A failure or an empty optional leaves the
  // recorded path as it was.
  auto next = install(log_path);
  if (!next) return std::unexpected(std::move(next.error()));
  if (*next) log_path = std::move(*next);
  return {};
}

}  // namespace vt::app
