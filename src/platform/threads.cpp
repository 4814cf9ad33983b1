// The threads themselves, through std::thread and POSIX threads (which the Windows toolchain
// also provides, so their errors are errno values there too); naming and scheduling differ
// and live in threads_system.cpp and threads_system_win.cpp.
#include "platform/threads.h"

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crash_hook.h"

namespace vt::threads {
namespace {

struct FailNext {
  std::mutex lock;
  std::string name;
};
FailNext& fail_next() {
  static FailNext* f = new FailNext;  // never destroyed: threads may spawn during exit
  return *f;
}

bool should_fail(const std::string& name) {
  FailNext& f = fail_next();
  std::lock_guard hold(f.lock);
  if (f.name.empty() || f.name != name) return false;
  f.name.clear();
  return true;
}

// The threads spawn started, so that detach can keep them: whether each one's body has
// returned, and the detached threads not yet joined. Guarded by `lock`.
struct Keeper {
  std::mutex lock;
  struct Ended {
    bool value = false;
  };
  std::unordered_map<std::thread::id, std::shared_ptr<Ended>> started;
  std::vector<std::pair<std::thread, std::shared_ptr<Ended>>> kept;
};
Keeper& keeper() {
  static Keeper* k = new Keeper;  // never destroyed: kept threads may run on through exit
  return *k;
}

// Joins the kept threads whose bodies have returned (they are ending or gone), and forgets
// the record of every other thread that has ended.
void reap() {
  Keeper& k = keeper();
  std::vector<std::thread> done;
  {
    std::lock_guard hold(k.lock);
    std::erase_if(k.started, [](const auto& entry) { return entry.second->value; });
    for (auto it = k.kept.begin(); it != k.kept.end();) {
      if (it->second->value) {
        done.push_back(std::move(it->first));
        it = k.kept.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : done) t.join();
}

}  // namespace

std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body) {
  if (should_fail(name)) return std::unexpected(std::generic_category().message(EAGAIN));
  reap();
  auto ended = std::make_shared<Keeper::Ended>();
  try {
    // An exception escaping the body is a fatal error: it reaches std::terminate, and with it
    // the crash hook, instead of ending the thread in silence.
    std::thread thread([name = std::move(name), body = std::move(body), ended]() mutable noexcept {
      set_name(name);
      body();
      body = nullptr;  // what the body holds goes before the thread counts as ended
      std::lock_guard hold(keeper().lock);
      ended->value = true;
    });
    std::lock_guard hold(keeper().lock);
    keeper().started.insert_or_assign(thread.get_id(), std::move(ended));
    return thread;
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

void detach(std::thread thread) {
#ifndef _WIN32
  // Elsewhere a detached thread keeps its own record until it ends; one kept here past the
  // process's end would be a thread nobody joined.
  thread.detach();
#else
  reap();
  Keeper& k = keeper();
  {
    std::lock_guard hold(k.lock);
    const auto it = k.started.find(thread.get_id());
    if (it != k.started.end() && !it->second->value) {
      k.kept.emplace_back(std::move(thread), std::move(it->second));
      k.started.erase(it);
      return;
    }
    if (it != k.started.end()) k.started.erase(it);
  }
  thread.join();  // its body has returned: it is ending
#endif
}

std::expected<CaughtThread, std::string> spawn_caught(std::string name, std::move_only_function<void()> body,
                                                      FailureSink failed) {
  auto slot = std::make_shared<ResultSlot>();
  auto thread = spawn(name, [name, slot, body = std::move(body), failed = std::move(failed)]() mutable {
    // noexcept as spawn's own body: only what the report itself throws is still fatal.
    try {
      body();
    } catch (...) {
      const crash_hook::Exception e = crash_hook::current_exception();
      crash_hook::report_survived("?:0:0\nthread " + name + " ended by " + e.type + (e.text.empty() ? "" : ": " + e.text));
      const Failure failure{e.type, e.text};
      {
        std::lock_guard hold(slot->lock);
        slot->failure = failure;
      }
      body = nullptr;  // what the body held (its channels) goes first: later senders see it gone
      if (failed) failed(failure);
    }
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  return CaughtThread{std::move(*thread), std::move(slot)};
}

std::optional<Failure> failure_of(const ResultSlot& slot) {
  std::lock_guard hold(slot.lock);
  return slot.failure;
}

std::expected<void, StackRunError> run_with_stack(std::string name, std::size_t stack_bytes,
                                                  std::move_only_function<void()> body) {
  struct Job {
    std::string name;
    std::move_only_function<void()> body;
    std::optional<std::string> failure;
  } job{std::move(name), std::move(body), std::nullopt};
  if (should_fail(job.name)) return std::unexpected(StackRunError{StackRun::not_created, std::generic_category().message(EAGAIN)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int e = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (e == 0)
    e = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          auto& j = *static_cast<Job*>(data);
          set_name(j.name);
          try {
            j.body();
          } catch (const std::exception& x) {
            j.failure = x.what();
          } catch (...) {
            j.failure = "unknown exception";
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(StackRunError{StackRun::not_created, std::generic_category().message(e)});
  pthread_join(thread, nullptr);
  if (job.failure) return std::unexpected(StackRunError{StackRun::body_failed, std::move(*job.failure)});
  return {};
}

void fail_next_spawn_for_testing(std::string name) {
  FailNext& f = fail_next();
  std::lock_guard hold(f.lock);
  f.name = std::move(name);
}

std::string_view cut_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return name;
  std::size_t end = kMaxNameBytes;
  // Step back over continuation bytes so a multi-byte character is dropped whole.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace vt::threads
