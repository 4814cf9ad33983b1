/*
 * Decides whether the device backend runs on ASIO or WASAPI and keeps the answer in the records
 * carried by the DeviceEnv. On the automatic setting, choose_host compares the present WASAPI
 * endpoint names with those of the last survey and calls asio_drivers only when they differ;
 * has_own_driver then judges the drivers that have inputs. choose_host holds host_choice_mu
 * throughout, while asio_drivers and log_if_changed take their own locks inside it.
 */
#include "engine/audio/audio_drivers.h"

#include <algorithm>

#include "engine/audio/audio_choice.h"

namespace vt::audio {

using audio_device::HostRole;

DeviceEnv process_device_env() {
  // A function-local static is built once, even with several threads calling, so every DeviceEnv
  // made here shares one set of decisions and caches.
  static const std::shared_ptr<DeviceRecords> records = std::make_shared<DeviceRecords>();
  return DeviceEnv{audio_device::library_system(), records, stderr_log()};
}

std::vector<std::string> endpoint_names(const DeviceEnv& env) {
  std::vector<std::string> out;
  Host& h = env.system->host(HostRole::Wasapi);
  auto all = h.devices();
  // A failed listing looks like a machine without endpoints, so choose_host surveys again if the
  // last survey saw some.
  if (!all) return out;
  for (const auto& d : *all)
    if (auto desc = h.describe(d)) out.push_back(desc->name);
  return out;
}

bool same_name_set(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  // unique drops only neighbouring repeats, hence the sort first: {"a", "b", "b"} and {"b", "a"}
  // both become {"a", "b"}.
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

std::vector<AsioDriverInfo> asio_drivers(const DeviceEnv& env) {
  Host& h = env.system->host(HostRole::Asio);
  std::vector<AsioDriverInfo> rows;
  if (auto all = h.devices()) {
    for (const auto& d : *all) {
      auto desc = h.describe(d);
      if (!desc) continue;
      AsioDriverInfo row{desc->name, 0, 0};
      if (auto c = h.default_config(d, Side::Input)) row.inputs = c->channels;
      if (auto c = h.default_config(d, Side::Output)) row.outputs = c->channels;
      rows.push_back(std::move(row));
    }
  }
  // Taken only after the drivers have been read, so the lock is not held during library calls.
  std::lock_guard lock(env.records->driver_cache_mu);
  for (auto& row : rows) {
    // Only a driver silent in both directions is filled in; one with 0 inputs and 2 outputs is
    // taken as reported.
    if (row.inputs != 0 || row.outputs != 0) continue;
    for (const auto& cached : env.records->driver_cache)
      if (cached.name == row.name) {
        row.inputs = cached.inputs;
        row.outputs = cached.outputs;
        break;
      }
  }
  // Replaces the cache, filled-in counts included, so a driver may stay silent over several
  // surveys, but one missing from a single listing loses its counts.
  env.records->driver_cache = rows;
  return rows;
}

bool has_own_driver(const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return !is_generic_driver(n); });
}

void log_if_changed(const DeviceEnv& env, const std::string& line) {
  std::lock_guard lock(env.records->survey_log_mu);
  if (env.records->survey_log == line) return;
  env.log(line);
  env.records->survey_log = line;
}

HostDecision remembered_host(const DeviceEnv& env) {
  std::lock_guard lock(env.records->host_choice_mu);
  return env.records->host_choice;
}

HostRole choose_host(const DeviceEnv& env, AudioSystem audio_system) {
  DeviceRecords& rec = *env.records;
  // Held to the end, including the log calls, and not recursive: a log function must not call back
  // into choose_host or remembered_host.
  std::lock_guard lock(rec.host_choice_mu);
  env.system->host(HostRole::Asio);  // the driver host exists from the first use on
  HostDecision decision = HostDecision::Wasapi;
  if (audio_system == AudioSystem::Asio) {
    decision = HostDecision::Asio;
  } else if (audio_system == AudioSystem::Wasapi) {
    decision = HostDecision::Wasapi;
  } else if (rec.host_choice == HostDecision::Asio) {
    // Within this function, only an explicit WASAPI setting leads away from a remembered ASIO.
    decision = HostDecision::Asio;
  } else {
    // Surveying loads every driver; while the system's endpoints stay the same the last
    // survey still holds (a driver is installed with its hardware).
    std::vector<std::string> endpoints = endpoint_names(env);
    std::vector<AsioDriverInfo> drivers;
    if (rec.survey && same_name_set(rec.survey->first, endpoints)) {
      drivers = rec.survey->second;
    } else {
      drivers = asio_drivers(env);
      // The drivers are copied, not moved, because the decision below still reads them.
      rec.survey.emplace(std::move(endpoints), drivers);
    }
    if (drivers.empty()) {
      log_if_changed(env, "ASIO:沒有裝 ASIO 驅動,用 WASAPI");
      decision = HostDecision::Wasapi;
    } else {
      std::string labels;
      std::vector<std::string> with_inputs;
      for (const auto& d : drivers) {
        const char* text = is_generic_driver(d.name) ? "通用轉接器,不算錄音介面"
                           : d.inputs == 0          ? "沒有輸入"
                                                    : "錄音介面自己的驅動";
        if (!labels.empty()) labels += "、";
        labels += "「" + d.name + "」(" + std::to_string(d.inputs) + " 個輸入;" + text + ")";
        // Generic drivers with inputs go in too; has_own_driver sorts them out. "Out Box" with 0
        // inputs stays out, so beside "ASIO4ALL v2" the result is WASAPI.
        if (d.inputs != 0) with_inputs.push_back(d.name);
      }
      const bool own = has_own_driver(with_inputs);
      decision = own ? HostDecision::Asio : HostDecision::Wasapi;
      log_if_changed(env, "ASIO 驅動:" + labels + ";" +
                              (own ? "有錄音介面自己的驅動,用 ASIO" : "沒有錄音介面自己的驅動,用 WASAPI"));
    }
  }
  // The memory starts as None, so the first decision is logged whichever host it names.
  if (rec.host_choice != decision)
    env.log(std::string("音訊後端:") + (decision == HostDecision::Asio ? "ASIO" : "WASAPI"));
  rec.host_choice = decision;
  return decision == HostDecision::Asio ? HostRole::Asio : HostRole::Wasapi;
}

}  // namespace vt::audio
