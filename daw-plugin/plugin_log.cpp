/*
 * Formats log lines for standard error and reports an uncaught failure before the process dies.
 * init puts on_terminate in place and keeps the earlier handler in g_previous, to which
 * on_terminate passes control after printing.
 */
#include "daw-plugin/plugin_log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "platform/threads.h"

namespace vt::plugin_log {
namespace {

std::terminate_handler g_previous = nullptr;

[[noreturn]] void on_terminate() {
  std::string what = "unknown failure";
  // Null when terminate was called with no exception in flight; the default text then stays, as it
  // does for a thrown type not derived from std::exception.
  if (const auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
  }
  const std::string line = "[ERROR vantrelo_daw_plugin] fatal error on thread '" + threads::name() + "': " + what + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (g_previous) g_previous();
  std::abort();
}

// Hands the process its old handler back when the module is unloaded, so no handler ever
// points into unmapped code.
struct Restore {
  bool installed = false;
  ~Restore() {
    // A handler that someone else installed later is left in place.
    if (installed && std::get_terminate() == on_terminate) std::set_terminate(g_previous);
  }
};
Restore g_restore;

}  // namespace

void init() {
  static std::once_flag once;
  // A second pass would store on_terminate as its own predecessor, and the handler would then call
  // itself without end.
  std::call_once(once, [] {
    g_previous = std::set_terminate(on_terminate);
    g_restore.installed = true;
  });
}

void info(std::string_view target, std::string_view text) {
  std::string line = "[INFO ";
  line += target;
  line += "] ";
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vt::plugin_log
