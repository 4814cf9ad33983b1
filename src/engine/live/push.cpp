#include "engine/live/push.h"

#include <algorithm>
#include <cmath>

#include "engine/host/engine_core.h"

namespace vt::push {
namespace {

events::CommandError refused(std::string text) {
  return events::CommandError{.code = "bad_command", .message = std::move(text)};
}

bool finite(const std::optional<float>& v) { return !v || std::isfinite(*v); }

std::optional<float> level(const std::optional<float>& db) {
  if (!db) return std::nullopt;
  return std::clamp(*db, -60.0f, 24.0f);
}

}  // namespace

std::expected<control::LiveMixChange, events::CommandError> check_live_mix(const commands::LiveMixForm& form) {
  if (form.faders.size() > kMaxFaders) return std::unexpected(refused("一次改太多軌"));
  if (!finite(form.master_db)) return std::unexpected(refused("推桿的值不是數字"));
  control::LiveMixChange change;
  change.master_db = level(form.master_db);
  change.reverb = form.reverb;
  for (const commands::LiveFaderForm& f : form.faders) {
    if (!finite(f.db) || !finite(f.pan)) return std::unexpected(refused("推桿的值不是數字"));
    control::FaderChange c{.id = f.id, .db = level(f.db), .pan = std::nullopt, .mute = f.mute};
    if (f.pan) c.pan = std::clamp(*f.pan, -1.0f, 1.0f);
    change.faders.push_back(c);
  }
  return change;
}

std::optional<std::string> set_live_mix(engine_core::EngineCore&, const control::LiveMixChange&) {
  return std::string(kNotYet);
}

}  // namespace vt::push
