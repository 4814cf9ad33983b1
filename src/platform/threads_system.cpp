// Naming and scheduling of the calling thread, as declared in threads.h: the Linux side.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

#include "platform/threads.h"

namespace vt::threads {
namespace {

// Well below the JACK server's own threads (which run near 70-80), above everything else.
constexpr int kProAudioPriority = 60;

thread_local bool fail_next_join = false;

}  // namespace

void set_name(std::string_view name) {
  const std::string cut(cut_name(name));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string name() {
  char buf[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

std::optional<std::uint64_t> involuntary_switches() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_nivcsw);
}

std::expected<void, int> join_pro_audio() {
  if (fail_next_join) {
    fail_next_join = false;
    return std::unexpected(EPERM);  // what an unprivileged user gets
  }
  sched_param param{};
  param.sched_priority = kProAudioPriority;
  const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) return std::unexpected(rc);
  return {};
}

void leave_pro_audio() {
  sched_param param{};
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void fail_next_pro_audio_for_testing() { fail_next_join = true; }

}  // namespace vt::threads
