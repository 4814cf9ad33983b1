#include "engine/api/api_thread.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <new>
#include <system_error>
#include <utility>

#include "engine/api/api_runtime.h"
#include "platform/threads.h"

namespace vt::api_thread {

namespace detail {
// Touched only on "api" apart from `finished`, which the registry reads when it prunes.
struct TaskSlot {
  boost::asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};
}  // namespace detail

namespace {

// The one runtime of the process, never destroyed: tasks may still run while static
// destructors do.
struct Runtime {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep{io.get_executor()};
};

std::atomic<Runtime*> runtime_cell{nullptr};
std::mutex start_lock;

Runtime* started() {
  if (Runtime* r = runtime_cell.load(std::memory_order_acquire)) return r;
  return nullptr;
}

// The body of "api": runs the loop for good; a handler that throws ends only itself.
void run_forever(Runtime* runtime) {
  for (;;) {
    try {
      runtime->io.run();
    } catch (...) {
    }
    runtime->io.restart();
  }
}

// Handles are released on "api", the only thread that touches their signals.
void release_on_api(std::vector<std::shared_ptr<detail::TaskSlot>> slots, bool cancel) {
  if (slots.empty()) return;
  boost::asio::post(io(), [slots = std::move(slots), cancel] {
    if (!cancel) return;
    for (const auto& slot : slots)
      if (!slot->finished.load()) slot->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void cancel_recorded(ApiThread& worker, bool and_close);

}  // namespace

struct Access {
  static std::mutex& lock(ApiThread& w) { return w.lock_; }
  static std::vector<std::shared_ptr<detail::TaskSlot>>& tasks(ApiThread& w) { return w.tasks_; }
  static std::atomic<bool>& closed(ApiThread& w) { return w.closed_; }
};

namespace {

void cancel_recorded(ApiThread& worker, bool and_close) {
  std::lock_guard hold(Access::lock(worker));
  if (and_close) Access::closed(worker).store(true);
  release_on_api(std::exchange(Access::tasks(worker), {}), true);
}

}  // namespace

ApiThread::ApiThread() = default;

ApiThread::~ApiThread() { release_on_api(std::move(tasks_), false); }

std::size_t ApiThread::recorded_tasks() const {
  std::lock_guard hold(lock_);
  return tasks_.size();
}

boost::asio::io_context& io() { return runtime_cell.load(std::memory_order_acquire)->io; }

std::expected<std::shared_ptr<ApiThread>, std::string> spawn() {
  if (!started()) {
    std::lock_guard hold(start_lock);
    if (!started()) {
      if (auto tls = net::init_transport(); !tls) return std::unexpected(std::move(tls.error()));
      Runtime* runtime = nullptr;
      try {
        runtime = new Runtime;
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
      auto thread = threads::spawn("api", [runtime] { run_forever(runtime); });
      if (!thread) {
        delete runtime;
        return std::unexpected(std::move(thread.error()));
      }
      threads::detach(std::move(*thread));  // lives as long as the process; nobody joins it
      runtime_cell.store(runtime, std::memory_order_release);
    }
  }
  return std::make_shared<ApiThread>();
}

void submit(ApiThread& worker, Job job) {
  std::unique_lock hold(Access::lock(worker));
  if (Access::closed(worker).load()) {
    hold.unlock();
    job = nullptr;  // released unrun, outside the lock
    return;
  }
  auto& tasks = Access::tasks(worker);
  std::vector<std::shared_ptr<detail::TaskSlot>> finished;
  std::erase_if(tasks, [&](std::shared_ptr<detail::TaskSlot>& slot) {
    if (!slot->finished.load()) return false;
    finished.push_back(std::move(slot));
    return true;
  });
  release_on_api(std::move(finished), false);
  auto slot = std::make_shared<detail::TaskSlot>();
  tasks.push_back(slot);
  // Started on "api" so that its signal is only ever touched there; a close that follows
  // is posted after this and so finds the task started.
  boost::asio::post(io(), [slot = std::move(slot), job = std::move(job)]() mutable {
    auto& signal = slot->signal;
    boost::asio::co_spawn(io(), std::move(job),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [slot = std::move(slot)](std::exception_ptr) { slot->finished.store(true); }));
  });
}

void close(ApiThread& worker) { cancel_recorded(worker, true); }

void abort_all(ApiThread& worker) { cancel_recorded(worker, false); }

}  // namespace vt::api_thread
