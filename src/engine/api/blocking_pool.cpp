#include "engine/api/blocking_pool.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/threads.h"

namespace vt::blocking_pool {
namespace {

using namespace std::chrono_literals;

// How long a thread without work waits for more before it ends.
constexpr auto kIdleEnd = 10s;

struct Queued {
  std::uint64_t id;
  std::move_only_function<void()> job;
};

struct Pool {
  std::mutex lock;
  std::condition_variable work;
  std::deque<Queued> jobs;
  std::uint64_t next_id = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;
};

// Never destroyed: pool threads may still run while static destructors do.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void thread_body() {
  Pool& p = pool();
  std::unique_lock hold(p.lock);
  for (;;) {
    ++p.idle;
    const bool woke = p.work.wait_for(hold, kIdleEnd, [&] { return !p.jobs.empty(); });
    --p.idle;
    if (!woke) {
      --p.threads;
      return;
    }
    auto job = std::move(p.jobs.front().job);
    p.jobs.pop_front();
    hold.unlock();
    job();
    job = nullptr;  // what the job owns is released before the thread looks for more
    hold.lock();
  }
}

}  // namespace

std::expected<void, std::string> run(std::move_only_function<void()> job) {
  Pool& p = pool();
  std::unique_lock hold(p.lock);
  // Queued jobs that no idle thread has taken yet count against the idle ones.
  const std::uint64_t id = p.next_id++;
  p.jobs.push_back({id, std::move(job)});
  if (p.idle > p.jobs.size() - 1) {
    p.work.notify_one();
    return {};
  }
  ++p.threads;
  hold.unlock();
  auto thread = threads::spawn("api-blocking", thread_body);
  if (!thread) {
    std::move_only_function<void()> unrun;  // released after the lock
    hold.lock();
    --p.threads;
    // Taken back unless a thread that became idle meanwhile has already run it.
    for (auto it = p.jobs.begin(); it != p.jobs.end(); ++it)
      if (it->id == id) {
        unrun = std::move(it->job);
        p.jobs.erase(it);
        hold.unlock();
        return std::unexpected(thread.error());
      }
    return {};
  }
  threads::detach(std::move(*thread));  // the pool lives for the process; its threads end themselves when idle
  return {};
}

std::size_t threads() {
  std::lock_guard hold(pool().lock);
  return pool().threads;
}

}  // namespace vt::blocking_pool
