#pragma once
// The API worker and the engine's shared API context.
// Every REST call runs as a task on one process-wide single-threaded runtime driven by the
// thread "api", started by the first spawn and never stopped. An ApiThread is one owner's
// handle onto it with the owner's own task registry and closed flag, so an owner cancels or
// refuses only its own tasks. The coroutine side (submitting jobs, the blocking pool, waiting
// for a reply) is in engine/api/api_runtime.h, which only the files that make calls include.
//
// Which thread may call what: spawn, close, abort_all and the handle's fields from any ordinary
// thread; tasks run on "api". Never the audio callbacks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/api/net.h"

namespace vt::api {
struct Shared;        // the cells every clone shares: engine/api/api.h
class TokenSource;   // the sign-in's ID tokens: engine/api/token_source.h
}

namespace vt::api_thread {

namespace detail {
struct TaskSlot;  // one task's cancellation handle and finished mark
}

class ApiThread {
 public:
  ApiThread();
  ~ApiThread();  // releases the recorded handles; the tasks run on
  ApiThread(const ApiThread&) = delete;
  ApiThread& operator=(const ApiThread&) = delete;

  // Read without the lock: an early refusal for steps that need not wait for the registry.
  bool closed() const { return closed_.load(); }
  // Handles recorded now: running tasks plus those finished since the last submission.
  std::size_t recorded_tasks() const;

 private:
  friend struct Access;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<detail::TaskSlot>> tasks_;
  std::atomic<bool> closed_{false};
};

// A new open worker on the process's runtime, starting the runtime and its thread "api" on the
// first success. The system's text when the thread cannot start; a later call tries again.
[[nodiscard]] std::expected<std::shared_ptr<ApiThread>, std::string> spawn();
// Refuses every later job for good and cancels every recorded task. A second close changes
// nothing.
void close(ApiThread& worker);
// Cancels every recorded task and forgets them; the worker stays open.
void abort_all(ApiThread& worker);

// The HTTPS client in use, replaced as a whole when the local address toward the relay changes;
// `generation` counts those replacements (the events long-poll restarts on a new one).
struct ClientCell {
  mutable std::shared_mutex lock;
  std::shared_ptr<const net::HttpClient> client;
  std::atomic<std::uint64_t> generation{0};
};

// The sign-in generation: moves on by one at every sign-out. Comparing it with a remembered
// value and acting on the result is done while holding `lock`.
struct SignInGeneration {
  std::atomic<std::uint64_t> generation{0};
  std::mutex lock;
};

// Requests authenticate with a development account (sent as x-dev-account) or with the
// sign-in service's ID token. Chosen at creation, never changed.
using AuthSource = std::variant<std::string, std::shared_ptr<api::TokenSource>>;

// The engine's API context, made by api::new_handle. Copying it is the clone: every copy
// shares the worker, the client cell, the sign-in generation and the shared cells (flags,
// geo, account, queue of account writes).
struct ApiHandle {
  std::string base_url;  // no trailing "/"
  AuthSource auth;
  std::shared_ptr<ClientCell> client_cell;
  std::shared_ptr<ApiThread> worker;
  std::shared_ptr<SignInGeneration> sign_in;
  std::shared_ptr<api::Shared> shared;
};

}  // namespace vt::api_thread
