#pragma once
// Naming of threads and the best-effort real-time priority of audio threads.
//
// Which thread may call what: every function acts on the calling thread and may be called
// from any thread, once when the thread starts (none of them runs inside an audio callback).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vt::threads {

// The longest thread name kept, in bytes: what Linux keeps (15 plus the NUL). Windows keeps
// longer names but gets the same cut, so a thread has one name on both.
inline constexpr std::size_t kMaxNameBytes = 15;

// Names the calling thread. A name longer than the system keeps is cut here, never by the
// caller, and never inside a UTF-8 sequence.
void set_name(std::string_view name);

// The calling thread's name as the system holds it; empty when it cannot be read.
std::string name();

// The cut that set_name applies.
std::string_view cut_name(std::string_view name);

// Starts a thread named `name` running `body`. An exception escaping the body is fatal: it
// calls std::terminate on that thread (so the crash hook reports it), never rethrown into a
// joiner. When the system cannot create the thread the error is its text and `body` is
// released on the caller's thread.
[[nodiscard]] std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body);

// Lets a thread that spawn started run on with nobody waiting for it: what callers use
// instead of std::thread::detach. The Windows toolchain's POSIX-threads layer hands a detached
// thread's record to the next new thread while the detached one is still ending, and that new
// thread then never runs its body (or crashes); so the thread is kept instead, and joined once
// its body has returned, by a later spawn or detach (elsewhere it is detached). Only for threads
// from spawn.
void detach(std::thread thread);

// The result slot of a thread started by spawn_caught: empty while its body runs and after it
// returned; the exception that ended the body otherwise.
struct Failure {
  std::string type;  // demangled
  std::string text;  // what(), empty for an exception that is not a std::exception
};
struct ResultSlot {
  mutable std::mutex lock;
  std::optional<Failure> failure;
};
struct CaughtThread {
  std::thread thread;
  std::shared_ptr<ResultSlot> result;
};

// Starts a thread named `name` running `body`, like spawn, except that an exception escaping
// the body ends this thread alone: it is reported as one crash report (its type, its text and
// the thread's name, crash_hook::report_survived), kept in the result slot and then handed to
// `failed` (when given) on the ending thread, for what others must learn of it.
using FailureSink = std::move_only_function<void(const Failure&)>;
[[nodiscard]] std::expected<CaughtThread, std::string> spawn_caught(std::string name, std::move_only_function<void()> body,
                                                                  FailureSink failed = nullptr);

// What the slot holds (under its lock).
[[nodiscard]] std::optional<Failure> failure_of(const ResultSlot& slot);

// Runs `body` on a new thread named `name` whose stack holds at least `stack_bytes`, and waits
// for it to end. Fails with the system's text when the thread cannot be created (`body` never
// runs), or with the exception's text when `body` throws.
enum class StackRun { not_created, body_failed };
struct StackRunError {
  StackRun kind;
  std::string text;
};
[[nodiscard]] std::expected<void, StackRunError> run_with_stack(std::string name, std::size_t stack_bytes,
                                                  std::move_only_function<void()> body);

// Makes the next spawn of a thread with this name fail as if the system had refused it.
void fail_next_spawn_for_testing(std::string name);

// How many times the system has taken the processor from the calling thread while it could
// run (to run another thread), since the thread started; waits and sleeps do not count.
// For measuring: a time taken between two equal readings was the thread's own. None where
// the system keeps no such count per thread (Windows).
std::optional<std::uint64_t> involuntary_switches();

// Asks for the audio-thread scheduling class for the calling thread: a real-time priority
// on Linux, the multimedia class scheduler's task "Pro Audio" on Windows (its library loaded
// on first use; a system without it fails with the loader's code). Success means the class
// was joined and leave_pro_audio() should be called before the thread ends; a failure
// carries the system's error code and leaves the thread as it was. Never fatal: callers log
// and run at normal priority.
[[nodiscard]] std::expected<void, int> join_pro_audio();

// Returns the calling thread to the ordinary scheduling class it had before; harmless when
// it had not joined.
void leave_pro_audio();

// Makes the calling thread's next join_pro_audio fail as on a system without the class
// (Windows: the scheduler's library is looked for under a name that does not exist).
void fail_next_pro_audio_for_testing();

}  // namespace vt::threads
