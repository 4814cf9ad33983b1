// The threads themselves, through std::thread and POSIX threads (which the Windows toolchain
// also provides, so their errors are errno values there too); naming and scheduling differ
// and live in threads_system.cpp and threads_system_win.cpp.
#include "platform/threads.h"

#include <pthread.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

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

}  // namespace

std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body) {
  if (should_fail(name)) return std::unexpected(std::generic_category().message(EAGAIN));
  try {
    // An exception escaping the body is a fatal error: it reaches std::terminate, and with it
    // the crash hook, instead of ending the thread in silence.
    return std::thread([name = std::move(name), body = std::move(body)]() mutable noexcept {
      set_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

std::expected<CaughtThread, std::string> spawn_caught(std::string name, std::move_only_function<void()> body) {
  auto slot = std::make_shared<ResultSlot>();
  auto thread = spawn(name, [name, slot, body = std::move(body)]() mutable {
    // noexcept as spawn's own body: only what the report itself throws is still fatal.
    try {
      body();
    } catch (...) {
      const crash_hook::Exception e = crash_hook::current_exception();
      crash_hook::report_survived("?:0:0\nthread " + name + " ended by " + e.type + (e.text.empty() ? "" : ": " + e.text));
      std::lock_guard hold(slot->lock);
      slot->failure = Failure{e.type, e.text};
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
