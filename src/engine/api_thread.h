#pragma once
// The API worker and the engine's shared API context.
// Stand-in: one plain thread per worker running its tasks in order, with close() refusing new
// tasks and aborting the running one. The API transport work replaces it with the
// single-threaded task runtime; callers use only spawn, submit, close and ApiHandle.
//
// Which thread may call what: spawn, submit and close from any ordinary thread; tasks run on
// the worker's thread "api". Never the audio callbacks.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <variant>

#include "engine/net.h"

namespace vt::signin {
struct SignInService;
}

namespace vt::api_thread {

// One unit of work on the worker. `aborted` turns true when the worker is closed; a task that
// waits on the network checks it and gives up.
using Task = std::move_only_function<void(const std::atomic<bool>& aborted)>;

class ApiThread {
 public:
  ApiThread();
  ~ApiThread();  // closes and waits for the thread (unless it is the worker itself)
  ApiThread(const ApiThread&) = delete;
  ApiThread& operator=(const ApiThread&) = delete;

  // Queues the task; a closed worker drops it at once (whatever it owns is released, so a
  // reply channel it holds closes) and returns false.
  bool submit(Task task);
  // Refuses further tasks, drops the queued ones and aborts the running one.
  void close();
  bool closed() const;

 private:
  friend std::expected<std::shared_ptr<ApiThread>, std::string> spawn();
  // Shared with the thread, which may outlive this object when the last reference goes
  // inside one of its own tasks.
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Task> tasks;
    bool closed = false;
    std::atomic<bool> aborted{false};
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// A new worker with its thread "api"; the system's text when the thread cannot start.
std::expected<std::shared_ptr<ApiThread>, std::string> spawn();
void close(ApiThread& worker);

// The HTTPS client in use, replaced as a whole when the local address toward the relay changes.
struct ClientCell {
  mutable std::shared_mutex lock;
  std::shared_ptr<const net::HttpClient> client;
};

// What every clone of an ApiHandle shares besides the worker and the client.
struct Shared {
  std::atomic<bool> outdated{false};
  std::atomic<std::uint64_t> banned_generation{~0ull};
  // The signed-in account's id once fetched; none before.
  std::mutex account_lock;
  std::optional<std::string> account_id;
};

// Requests authenticate with a development account (sent as x-dev-account) or with the
// sign-in service's ID token.
using AuthSource = std::variant<std::string, std::shared_ptr<signin::SignInService>>;

// The engine's API context. Copying it is the clone: every copy shares the worker, the client
// cell and the shared records.
struct ApiHandle {
  std::string base_url;  // no trailing "/"
  AuthSource auth;
  std::shared_ptr<ClientCell> client_cell;
  std::shared_ptr<ApiThread> worker;
  std::shared_ptr<Shared> shared;
};

}  // namespace vt::api_thread
