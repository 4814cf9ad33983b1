#pragma once
// Usage analytics: the process-wide sender, its client id kept in the data folder, the
// measurement endpoint, event posting and the lobby visit timer.
// Every event is one POST on the sender's own worker; nothing is queued or retried.
//
// Which thread may call what: any ordinary thread; posting never waits.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/api/api_thread.h"
#include "engine/api/net.h"

namespace vt::analytics {

// The application's version and platform as the shell gave them.
struct AppInfo {
  std::string app_version;
  std::string platform;
};

struct Analytics {
  std::string endpoint;  // with the measurement_id and api_secret query pairs
  bool debug = false;     // validation mode: every answer's body is logged
  std::string client_id;
  std::string session_id;
  std::optional<AppInfo> app;
  net::HttpClient client;
  std::shared_ptr<api_thread::ApiThread> worker;
  // Log lines name the event and the outcome, never the address (it carries the API secret).
  std::function<void(std::string_view)> log;
};

// {"client_id", "events": [{"name", "params"}]}: params start from app_client_id, session_id,
// engagement_time_msec 1 (and platform, app_version with `app`), then the event's own
// parameters replace or add keys. Every object's keys come out in ascending byte order.
nlohmann::json build_payload(const Analytics& analytics, std::string_view name, const nlohmann::json& params);

// base (trailing "/" removed) + "/" + "debug/mp/collect" or "mp/collect", then
// "?measurement_id=…&api_secret=…" form-encoded.
std::string endpoint_url(std::string_view base, bool debug, std::string_view measurement_id,
                         std::string_view api_secret);

// The client id stored in `analytics-id`: 32 hexadecimal digits after trimming, used as
// read. Otherwise a new one is drawn and written; a failed write logs "App 編號存不了({}):{}".
// Fails only when the system's random source does ("讀不到系統亂數").
[[nodiscard]] std::expected<std::string, std::string> client_id(const std::filesystem::path& data_dir,
                                                  const std::function<void(std::string_view)>& log);

// The process's sender; empty until installed. The first install wins.
std::shared_ptr<Analytics> sender();
std::shared_ptr<Analytics> install(std::shared_ptr<Analytics> analytics);

// Switches every posting off for the process.
std::atomic<bool>& switched_off();

// Posts the event on the sender's worker without waiting. `done` runs when the post has
// finished; it is released uncalled when the post is dropped.
void post_event(std::string name, const nlohmann::json& params, std::move_only_function<void()> done = {});
// The same through `analytics` rather than the process's sender.
void post_to(std::shared_ptr<Analytics> analytics, std::string name, const nlohmann::json& params,
             std::move_only_function<void()> done = {});

// Starts timing a lobby visit.
void lobby_enter(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
// Starts timing a lobby visit unless one is timed already; true when it started one.
bool lobby_enter_once(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
// Takes the visit: {"seconds", "engagement_time_msec"} (at least 1 ms), or none.
[[nodiscard]] std::optional<nlohmann::json> take_lobby_seconds(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace vt::analytics
