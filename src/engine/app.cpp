#include "engine/app.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/json.h"

namespace vt::app {
namespace {

std::mutex data_dir_lock;
std::optional<std::filesystem::path> data_dir;

const json::Value* member(const json::Value& object, std::string_view key) {
  if (object.kind != json::Kind::object) return nullptr;
  for (const json::Member& m : object.members)
    if (m.first == key) return &m.second;
  return nullptr;
}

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
  const json::Value* output = member(*value, "output");
  const json::Value* device = output ? member(*output, "device") : nullptr;
  const json::Value* channels = output ? member(*output, "channels") : nullptr;
  if (device && device->kind == json::Kind::text && channels && channels->kind == json::Kind::array) {
    SavedOutput saved{device->s, {}};
    bool whole = true;
    for (const json::Value& c : channels->items) {
      if (c.kind != json::Kind::u64) whole = false;
      else saved.channels.push_back(c.u);
    }
    if (whole) settings.output = std::move(saved);
  }
  return settings;
}

}  // namespace vt::app
