#pragma once
// The API worker and the engine's shared API context.
// Every REST call runs as a task on one process-wide single-threaded runtime driven by the
// thread "api", started by the first spawn and never stopped. An ApiThread is one owner's
// handle onto it with the owner's own task registry and closed flag, so an owner cancels or
// refuses only its own tasks. The coroutine side (submitting jobs, the blocking pool, waiting
// for a reply) is in engine/api_runtime.h, which only the files that make calls include.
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

#include "engine/net.h"

namespace vt::signin {
struct SignInService;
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
std::expected<std::shared_ptr<ApiThread>, std::string> spawn();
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

// `lock` held when `remembered` is still the current generation; nothing after a sign-out.
std::optional<std::unique_lock<std::mutex>> hold_if_current(SignInGeneration& sign_in, std::uint64_t remembered);

// What every clone of an ApiHandle shares besides the worker, the client and the sign-in.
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
// cell, the sign-in generation and the shared records.
struct ApiHandle {
  std::string base_url;  // no trailing "/"
  AuthSource auth;
  std::shared_ptr<ClientCell> client_cell;
  std::shared_ptr<ApiThread> worker;
  std::shared_ptr<SignInGeneration> sign_in;
  std::shared_ptr<Shared> shared;
};

}  // namespace vt::api_thread
