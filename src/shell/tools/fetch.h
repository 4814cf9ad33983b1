#pragma once
// Whole-file downloads for the shell's tools (update manifests and packages), over the API
// runtime's HTTPS road: https only (plain http toward loopback), certificates checked, each
// download with a time limit on the whole transfer and a cap on its size.
//
// Threads: get from any ordinary thread (it blocks until the download ends); stop from any
// thread, which ends every download in progress at once and refuses later ones. Never from a
// task on the thread "api".
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace vt::api_thread {
class ApiThread;
}

namespace vt::fetch {

struct Limits {
  std::chrono::milliseconds total{std::chrono::seconds(30)};  // the whole transfer
  std::size_t max_bytes = 4u << 20;
};

class Fetcher {
 public:
  Fetcher() = default;
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;
  ~Fetcher();

  // The body of a 200 reply to GET `url`, or why there is none (zh-TW): the address refused,
  // no connection, the time limit, a dropped or too large body, another status.
  [[nodiscard]] std::expected<std::string, std::string> get(const std::string& url, const Limits& limits);

  void stop();

 private:
  std::mutex lock_;
  std::shared_ptr<api_thread::ApiThread> worker_;  // started by the first download
  bool stopped_ = false;
};

}  // namespace vt::fetch
