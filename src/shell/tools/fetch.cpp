/*
 * Downloads a URL into memory by handing an HTTPS request to a worker thread and blocking until it
 * answers. The first get() starts the worker and later ones share it. Each call copies the shared
 * pointer under the lock and waits without the lock, so stop() can close the worker while
 * downloads are in progress. stop() sets its flag under the same lock and nothing clears it, so no
 * worker starts afterwards.
 */
#include "shell/tools/fetch.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/api/api_runtime.h"
#include "engine/api/https.h"
#include "engine/api/net.h"

namespace vt::fetch {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr std::string_view kStopping = "程式正在結束";

std::string transport_text(const net::TransportError& e, const Limits& limits) {
  using Kind = net::TransportError::Kind;
  switch (e.kind) {
    case Kind::refused:
      return fmt::format("網址不能用:{}", e.description);
    case Kind::connect:
      return fmt::format("連不上伺服器:{}", e.description);
    case Kind::timed_out:
      // Rounded up: a limit of 1500 ms reads as 2 seconds, and one below a second does not read as
      // 0.
      return fmt::format("{} 秒內沒有下載完", std::chrono::ceil<std::chrono::seconds>(limits.total).count());
    case Kind::tls:
      return fmt::format("安全連線失敗:{}", e.description);
    case Kind::failed:
      break;
  }
  return fmt::format("下載中斷:{}", e.description);
}

}  // namespace

Fetcher::~Fetcher() { stop(); }

std::expected<std::string, std::string> Fetcher::get(const std::string& url, const Limits& limits) {
  if (auto usable = net::usable_url(url); !usable) return std::unexpected(fmt::format("網址不能用:{}", usable.error()));
  if (auto ready = net::init_transport(); !ready) return std::unexpected(ready.error());
  std::shared_ptr<api_thread::ApiThread> worker;
  {
    std::lock_guard hold(lock_);
    if (stopped_) return std::unexpected(std::string(kStopping));
    if (!worker_) {
      auto spawned = api_thread::spawn();
      if (!spawned) return std::unexpected(fmt::format("開不了下載用的執行緒:{}", spawned.error()));
      worker_ = std::move(*spawned);
    }
    // This copy keeps the worker object alive for the wait below after stop() has moved the member
    // out.
    worker = worker_;
  }
  net::HttpClient client;
  client.timeout = limits.total;
  // A shorter total limit wins: with a total of 1 s, connecting gets 1 s and not 10.
  client.connect_timeout = std::min<std::chrono::milliseconds>(kConnectLimit, limits.total);
  client.max_body_bytes = limits.max_bytes;
  net::Request request{"GET", url, {}, {}};
  auto job = [client = std::move(client), request = std::move(request)]() mutable {
    return https::send(std::move(client), std::move(request));
  };
  auto outcome = api_thread::call_and_wait<https::Result>(*worker, std::move(job));
  if (!outcome) return std::unexpected(std::string(kStopping));  // the worker was closed under it
  if (!*outcome) return std::unexpected(transport_text(outcome->error(), limits));
  if ((*outcome)->status != 200) return std::unexpected(fmt::format("伺服器回了 HTTP {}", (*outcome)->status));
  return std::move((*outcome)->body);
}

void Fetcher::stop() {
  std::shared_ptr<api_thread::ApiThread> worker;
  {
    std::lock_guard hold(lock_);
    stopped_ = true;
    // Moved out under the lock but closed after it. A second stop(), such as the destructor's,
    // finds null and closes nothing.
    worker = std::move(worker_);
  }
  if (worker) api_thread::close(*worker);
}

}  // namespace vt::fetch
