/*
 * Runs submitted tasks one at a time, in the order given, on a thread started by spawn. submit,
 * close and run meet in one State under its lock; run holds its own reference, so the queue
 * outlives the ApiThread when the thread is detached. close sets the abort flag for the running
 * task and empties the queue, after which run returns.
 */
#include "engine/api_thread.h"

#include <system_error>
#include <utility>

#include "platform/threads.h"

namespace vt::api_thread {

ApiThread::ApiThread() = default;

ApiThread::~ApiThread() {
  close();
  if (!thread_.joinable()) return;
  // The last reference can go inside a task on the worker itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

bool ApiThread::submit(Task task) {
  {
    std::lock_guard hold(state_->lock);
    if (!state_->closed) {
      state_->tasks.push_back(std::move(task));
      state_->wake.notify_one();
      return true;
    }
  }
  return false;  // `task` is released here, outside the lock
}

void ApiThread::close() {
  std::deque<Task> dropped;  // released after the lock (declared first, destroyed last)
  std::lock_guard hold(state_->lock);
  state_->closed = true;
  state_->aborted.store(true);
  dropped.swap(state_->tasks);
  state_->wake.notify_all();
}

bool ApiThread::closed() const {
  std::lock_guard hold(state_->lock);
  return state_->closed;
}

void ApiThread::run(std::shared_ptr<State> state) {
  for (;;) {
    Task task;
    {
      std::unique_lock hold(state->lock);
      state->wake.wait(hold, [&] { return state->closed || !state->tasks.empty(); });
      // Empty here means closed, since the wait ends for one of the two.
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    // Runs without the lock, so a task may itself call submit or close.
    task(state->aborted);
  }
}

std::expected<std::shared_ptr<ApiThread>, std::string> spawn() {
  auto worker = std::make_shared<ApiThread>();
  auto thread = threads::spawn("api", [state = worker->state_] { ApiThread::run(state); });
  if (!thread) return std::unexpected(thread.error());
  worker->thread_ = std::move(*thread);
  return worker;
}

void close(ApiThread& worker) { worker.close(); }

}  // namespace vt::api_thread
