#include "platform/crash_hook_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>

#include <execinfo.h>

namespace vt::crash_hook_system {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFrames = 64;

FirstReport g_first = nullptr;
int g_log = -1;  // the crash log, open for appending from install on
struct sigaction g_previous[std::size(kSignals)];

// Everything below runs inside the signal handler: write(2), fixed buffers, no allocation, no
// lock (the failing thread may hold the allocator's).
void put(const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(g_log, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    data += w;
    n -= std::size_t(w);
  }
}
void put(const char* text) { put(text, std::strlen(text)); }
void put_number(unsigned long v) {
  char digits[24];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = char('0' + v % 10);
    v /= 10;
  } while (v > 0);
  put(digits + at, sizeof digits - at);
}

// "?:0:0\nfatal signal N NAME\n", then one line "i: frame" per frame, then the empty line.
void write_report(int sig) {
  if (g_log < 0) return;
  put("?:0:0\nfatal signal ");
  put_number(unsigned(sig));
  if (const char* name = sigdescr_np(sig)) {
    put(" ");
    put(name);
  }
  put("\n");
  void* frames[kFrames];
  const int n = ::backtrace(frames, kFrames);
  for (int i = 0; i < n; ++i) {
    put_number(unsigned(i));
    put(": ");
    ::backtrace_symbols_fd(&frames[i], 1, g_log);  // the frame and its line feed
  }
  put("\n");
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  std::size_t i = 0;
  while (i < std::size(kSignals) && kSignals[i] != sig) ++i;
  if (!g_first || g_first()) write_report(sig);
  errno = saved;
  if (i < std::size(kSignals)) {
    const struct sigaction& prev = g_previous[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) {
        prev.sa_sigaction(sig, info, context);
        return;
      }
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
      prev.sa_handler(sig);
      return;
    }
  }
  // The default action: restore it and raise again, so the process ends with this signal.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install(Report, FirstReport first, const std::filesystem::path& signal_log) {
  g_first = first;
  if (!signal_log.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(signal_log.parent_path(), ec);
    g_log = ::open(signal_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  // The first backtrace loads the unwinder (which allocates): done now, not in a handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &g_previous[i]);
  }
}

std::string stack_trace() {
  void* frames[kFrames];
  const int n = ::backtrace(frames, kFrames);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::to_string(i);
    out += ": ";
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace vt::crash_hook_system
