#pragma once
// Which host the device backend uses (the interface's own driver host, ASIO, or the
// system's endpoints, WASAPI), the survey of the installed drivers, and the process-wide
// records the device backend keeps between calls.
//
// Which thread may call what: any engine thread. choose_host holds the host-choice lock for
// its whole run; the lock order is host choice, then the driver cache or the survey log
// (never the reverse); the device-name cache is taken only after the host choice is
// released.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "platform/audio/audio_device.h"

namespace vt::audio {

enum class HostDecision : std::uint8_t { None, Asio, Wasapi };

struct AsioDriverInfo {
  std::string name;
  std::uint16_t inputs = 0;   // channels of the default input configuration, 0 without
  std::uint16_t outputs = 0;
  bool operator==(const AsioDriverInfo&) const = default;
};

// What the device backend remembers for the life of the process, each part behind its own
// lock (one process-wide instance; tests make their own).
struct DeviceRecords {
  std::mutex host_choice_mu;
  HostDecision host_choice = HostDecision::None;  // HostChoiceMemory
  // The last survey and the system endpoints it was made under: a survey is not repeated
  // while the endpoint set stays the same (under host_choice_mu).
  std::optional<std::pair<std::vector<std::string>, std::vector<AsioDriverInfo>>> survey;

  std::mutex driver_cache_mu;
  std::vector<AsioDriverInfo> driver_cache;  // AsioDriverCache

  std::mutex survey_log_mu;
  std::optional<std::string> survey_log;  // DriverSurveyLog

  std::mutex name_cache_mu;
  // DeviceNameCache: the endpoint names the rows were made for, and the rows of the ASIO host.
  std::optional<std::pair<std::vector<std::string>, std::vector<DeviceName>>> name_cache;
};

// What the device backend works with: the device library, the records, the log.
struct DeviceEnv {
  std::shared_ptr<audio_device::System> system;
  std::shared_ptr<DeviceRecords> records;
  Log log;
};

// The library's system, the process-wide records and standard error.
DeviceEnv process_device_env();

// The host an open or a listing uses: the setting when it names one, else ASIO only when a
// driver with inputs that is not a generic driver is installed. The decision is remembered;
// a change is logged once; once ASIO is chosen the automatic rule keeps it without surveying.
audio_device::HostRole choose_host(const DeviceEnv& env, AudioSystem audio_system);

// The remembered decision (for the reopen pause).
HostDecision remembered_host(const DeviceEnv& env);

// The installed drivers with their channel counts, in the library's order; a driver that
// reports no channels now keeps the counts of the previous survey.
std::vector<AsioDriverInfo> asio_drivers(const DeviceEnv& env);

// Some name contains none of the generic driver names.
bool has_own_driver(const std::vector<std::string>& names);

// Logs the line unless it equals the last line logged through this function.
void log_if_changed(const DeviceEnv& env, const std::string& line);

// The names of the system endpoints, in order (unreadable ones skipped; empty when they
// cannot be listed).
std::vector<std::string> endpoint_names(const DeviceEnv& env);

// The same names as a set (order and repeats do not matter).
bool same_name_set(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace vt::audio
