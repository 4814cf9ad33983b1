/*
 * Turns usage events into JSON and sends each as one HTTP POST, keeps a persistent client id on
 * disk, and times lobby visits. An event passes from post_event to post_to, which builds the whole
 * request on the calling thread and submits a coroutine to the sender's worker; send_request then
 * awaits the answer, logs it and runs the caller's callback. The installed sender and the lobby
 * start time share one mutex in a process-wide cell. A sender needs its client and worker set
 * before anything is posted through it.
 */
#include "engine/account/analytics.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/json/text.h"
#include "engine/account/signin.h"
#include "engine/api/api_runtime.h"
#include "engine/api/core_api.h"
#include "engine/api/https.h"
#include "platform/path_text.h"
#include "platform/random.h"

namespace vt::analytics {
namespace {

// Heap cells never destroyed: no static destructor runs while engine threads still live.
struct Cells {
  std::mutex lock;
  std::shared_ptr<Analytics> sender;
  std::optional<std::chrono::steady_clock::time_point> lobby_since;
  // Atomic because post_event reads it without taking the lock.
  std::atomic<bool> off{false};
};
Cells& cells() {
  static Cells* c = new Cells;
  return *c;
}

// True for an empty string as well, so the caller checks the length too. The cast matters because
// isxdigit is undefined for negative char values.
bool all_hex(std::string_view s) {
  for (const char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Control characters go out as blanks: an answer's text cannot forge log lines.
void log_line(const Analytics& a, const std::string& line) {
  if (a.log)
    a.log(line);
  else
    signin::stderr_log(line);
}

// One post and what its outcome says in the log; nothing is retried.
api_thread::Task<void> send_request(std::shared_ptr<Analytics> a, net::Request request, std::string name,
                                    std::move_only_function<void()> done) {
  // The coroutine owns its parameters by value, which keeps the sender alive across the co_await
  // below.
  const bool debug = a->debug;
  auto reply = co_await https::send(a->client, std::move(request));
  if (!reply) {
    log_line(*a, fmt::format("GA 送不出去 {}:{}", name, reply.error().description));
  } else if (debug) {
    // Tested before the status, so in debug mode a refusal logs its body instead of its status
    // code.
    log_line(*a, fmt::format("GA 檢查 {}:{}", name, reply->body));
  } else if (reply->status < 200 || reply->status > 299) {
    log_line(*a, fmt::format("GA 沒收 {}:{}", name, reply->status));
  }
  // Reached after a transport failure, a refusal and a success alike, and after the log line is
  // written, so a waiter is released whatever the outcome.
  if (done) done();
}

}  // namespace

std::string endpoint_url(std::string_view base, bool debug, std::string_view measurement_id,
                         std::string_view api_secret) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}?measurement_id={}&api_secret={}", base, debug ? "debug/mp/collect" : "mp/collect",
                     core_api::form_encode(measurement_id), core_api::form_encode(api_secret));
}

std::expected<std::string, std::string> client_id(const std::filesystem::path& data_dir,
                                                  const std::function<void(std::string_view)>& log) {
  const std::filesystem::path file = data_dir / "analytics-id";
  {
    // The inner scope closes the file before the code below may open it again for writing.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string_view id = text::trim(content);
      if (id.size() == 32 && all_hex(id)) return std::string(id);
    }
  }
  std::array<std::uint8_t, 16> bytes{};
  if (!random::fill(bytes)) return std::unexpected(std::string("讀不到系統亂數"));
  std::string id;
  // Two digits per byte, zero padded (10 becomes "0a"), so 16 bytes give the 32 digits that the
  // check above accepts at the next read.
  for (const std::uint8_t b : bytes) id += fmt::format("{:02x}", b);
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (!ec) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << id;
    // Flushed before the stream is tested; otherwise a failure to write buffered text would
    // surface only in the destructor, unseen.
    out.flush();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  // A failed write is not fatal: the id is still returned, but a later call will not find it
  // stored.
  if (ec) log(fmt::format("App 編號存不了({}):{}", path_text::to_text(file), ec.message()));
  return id;
}

std::shared_ptr<Analytics> sender() {
  std::lock_guard hold(cells().lock);
  return cells().sender;
}

std::shared_ptr<Analytics> install(std::shared_ptr<Analytics> analytics) {
  std::lock_guard hold(cells().lock);
  // A later caller gets the sender already in place back, not its own, so it should go on with the
  // returned pointer.
  if (!cells().sender) cells().sender = std::move(analytics);
  return cells().sender;
}

std::atomic<bool>& switched_off() { return cells().off; }

void post_event(std::string name, const nlohmann::json& params, std::move_only_function<void()> done) {
  if (switched_off().load()) return;
  post_to(sender(), std::move(name), params, std::move(done));
}

void post_to(std::shared_ptr<Analytics> a, std::string name, const nlohmann::json& params,
             std::move_only_function<void()> done) {
  if (!a) return;
  // The body is serialized here, so params need not outlive the call.
  net::Request request{"POST", a->endpoint, {{"content-type", "application/json"}}, build_payload(*a, name, params).dump()};
  // The sender is copied into the lambda, not moved, so the local pointer still holds the worker
  // while submit runs.
  api_thread::submit(*a->worker, [a, request = std::move(request), name = std::move(name), done = std::move(done)]() mutable {
    return send_request(std::move(a), std::move(request), std::move(name), std::move(done));
  });
}

nlohmann::json build_payload(const Analytics& a, std::string_view name, const nlohmann::json& params) {
  nlohmann::json p = nlohmann::json::object();
  p["app_client_id"] = a.client_id;
  p["session_id"] = a.session_id;
  p["engagement_time_msec"] = 1;
  if (a.app) {
    p["platform"] = a.app->platform;
    p["app_version"] = a.app->app_version;
  }
  // Runs after the defaults so that the event's own keys win. Params that are not an object are
  // ignored.
  if (params.is_object())
    for (const auto& [key, value] : params.items()) p[key] = value;
  nlohmann::json event = nlohmann::json::object();
  event["name"] = std::string(name);
  event["params"] = std::move(p);
  nlohmann::json body = nlohmann::json::object();
  body["client_id"] = a.client_id;
  body["events"] = nlohmann::json::array({std::move(event)});
  return body;
}

// Restarts the timing if a visit is already open; lobby_enter_once keeps the earlier start.
void lobby_enter(std::chrono::steady_clock::time_point at) {
  std::lock_guard hold(cells().lock);
  cells().lobby_since = at;
}

bool lobby_enter_once(std::chrono::steady_clock::time_point at) {
  std::lock_guard hold(cells().lock);
  if (cells().lobby_since) return false;
  cells().lobby_since = at;
  return true;
}

std::optional<nlohmann::json> take_lobby_seconds(std::chrono::steady_clock::time_point now) {
  std::optional<std::chrono::steady_clock::time_point> since;
  {
    std::lock_guard hold(cells().lock);
    // Read and cleared under one lock, so two concurrent callers cannot both take the same visit.
    since = std::exchange(cells().lobby_since, std::nullopt);
  }
  if (!since) return std::nullopt;
  // The floor of 1 ms also covers a `now` earlier than the start.
  const auto ms = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count(), 1);
  // 2600 ms gives 2.6, rounded to 3 seconds; a zero-length visit gives 0 seconds and 1 ms.
  return nlohmann::json{{"seconds", std::llround(static_cast<double>(ms) / 1000.0)}, {"engagement_time_msec", ms}};
}

}  // namespace vt::analytics
