#include "platform/crash_hook.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>
#include <execinfo.h>

namespace vt::crash_hook {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFrames = 64;

std::atomic<Report> g_report{nullptr};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[std::size(kSignals)];
std::atomic<bool> g_installed{false};
// std::terminate raises SIGABRT through abort(): that is the same error, reported once.
thread_local bool t_reporting = false;

void report(std::string_view description) {
  if (t_reporting) return;
  t_reporting = true;
  if (Report r = g_report.load()) r(description);
}

std::string current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "std::terminate called without an active exception";
  std::string type = "unknown";
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : t->name();
    std::free(name);
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return "uncaught " + type + ": " + x.what();
  } catch (...) {
    return "uncaught " + type;
  }
}

void on_terminate() {
  report("?:0:0\n" + current_exception_text());
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_signal(int sig, siginfo_t* info, void* context) {
  std::size_t i = 0;
  while (i < std::size(kSignals) && kSignals[i] != sig) ++i;
  std::string text = "?:0:0\nfatal signal ";
  text += std::to_string(sig);
  if (const char* name = sigdescr_np(sig)) (text += " ") += name;
  report(text);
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

void install(Report r) {
  g_report.store(r);
  if (g_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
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

}  // namespace vt::crash_hook
