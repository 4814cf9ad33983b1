#include "platform/crash_hook.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include "platform/crash_hook_system.h"

namespace vt::crash_hook {

namespace {

std::atomic<Report> g_report{nullptr};
std::terminate_handler g_previous_terminate = nullptr;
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

}  // namespace

void install(Report r) {
  g_report.store(r);
  if (g_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  crash_hook_system::install(report);
}

std::string stack_trace() { return crash_hook_system::stack_trace(); }

}  // namespace vt::crash_hook
