/*
 * Gives each task a thread of its own and joins finished ones at the next spawn(), so ended
 * threads do not pile up until shutdown.
 */
#include "shell/tools/tasks.h"

#include <atomic>
#include <utility>

#include "platform/threads.h"

namespace vt::tasks {

bool Tasks::spawn(std::string name, std::function<void()> work) {
  std::list<Running> finished;
  std::lock_guard hold(lock_);
  if (stopping_) return false;
  for (auto it = running_.begin(); it != running_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), running_, it);
    it = next;
  }
  for (auto& f : finished) f.thread.join();  // already past their work: no wait
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared because the list entry and the running thread both need it.
  auto thread = threads::spawn(std::move(name), [work = std::move(work), done] {
    work();
    done->store(true);
  });
  if (!thread) return false;
  running_.push_back({std::move(*thread), std::move(done)});
  return true;
}

void Tasks::stop_and_join() {
  std::list<Running> all;
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    // Swapped out so the joins run without the lock; a spawn() meanwhile gets its refusal without
    // waiting for them.
    all.swap(running_);
  }
  for (auto& r : all) r.thread.join();
}

}  // namespace vt::tasks
