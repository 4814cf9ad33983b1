/*
 * Reports uncaught exceptions through the installed function and then passes control on. install
 * sets the terminate handler and gives the system part both report and first_report_here, so the
 * two paths share one flag per thread. On terminate, the report comes first, then the previous
 * handler, then abort.
 */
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

// True the first time on each thread: one error is reported once.
bool first_report_here() {
  // The flag is not reset, so a thread gets one fatal report at most; report_survived bypasses it
  // and can report repeatedly.
  if (t_reporting) return false;
  t_reporting = true;
  return true;
}

void report(std::string_view description) {
  if (!first_report_here()) return;
  if (Report r = g_report.load()) r(description);
}

std::string current_exception_text() {
  if (!std::current_exception()) return "std::terminate called without an active exception";
  const Exception e = current_exception();
  return "uncaught " + e.type + (e.text.empty() ? "" : ": " + e.text);
}

void on_terminate() {
  report("?:0:0\n" + current_exception_text());
  if (g_previous_terminate) g_previous_terminate();
  // Reached when there was no previous handler or it returned, since a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

Exception current_exception() {
  Exception out{"unknown", ""};
  std::exception_ptr e = std::current_exception();
  if (!e) return out;
  // Gives the type even of a thrown value that is not a std::exception, such as an int, for which
  // the text stays empty.
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    // Falls back to the mangled name when demangling fails. The demangled one is allocated with
    // malloc, hence the free, which accepts null.
    out.type = status == 0 && name ? name : t->name();
    std::free(name);
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    out.text = x.what();
  } catch (...) {
  }
  return out;
}

void report_survived(std::string_view description) {
  if (Report r = g_report.load()) r(description);
}

void install(Report r, const std::filesystem::path& signal_log) {
  // Stored before the check, so a second call still replaces the function. Hooking twice would
  // make on_terminate its own previous handler and recurse.
  g_report.store(r);
  if (g_installed.exchange(true)) return;
  g_previous_terminate = std::set_terminate(on_terminate);
  crash_hook_system::install(report, first_report_here, signal_log);
}

std::string stack_trace() { return crash_hook_system::stack_trace(); }

}  // namespace vt::crash_hook
