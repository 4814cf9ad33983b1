#include "platform/crash_hook_system.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <execinfo.h>

namespace vt::crash_hook_system {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFrames = 64;

Report g_report = nullptr;
struct sigaction g_previous[std::size(kSignals)];

void on_signal(int sig, siginfo_t* info, void* context) {
  std::size_t i = 0;
  while (i < std::size(kSignals) && kSignals[i] != sig) ++i;
  std::string text = "?:0:0\nfatal signal ";
  text += std::to_string(sig);
  if (const char* name = sigdescr_np(sig)) (text += " ") += name;
  g_report(text);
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

void install(Report report) {
  g_report = report;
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
