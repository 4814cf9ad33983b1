// Corrupts its own heap with a second thread running, so that glibc aborts inside free() with
// the arena's lock held, as a crash in a threaded process does: the crash hook must still write
// its report into LOG and let the process end by SIGABRT. Built without sanitizers (they would
// catch the corruption first).
//
//   vt_crash_child LOG
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/crash_hook.h"

namespace {

std::filesystem::path g_log;

// What the shell's crash log does with a report: a path, its folder, a stdio file, a buffer as
// large as the report. It allocates, so it never runs inside a signal handler.
void allocating_report(std::string_view description) {
  std::error_code ec;
  std::filesystem::create_directories(g_log.parent_path(), ec);
  const std::string text = std::string(description) + "\n" + vt::crash_hook::stack_trace() + "\n\n";
  if (std::FILE* f = std::fopen(g_log.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  g_log = argv[1];
  vt::crash_hook::install(allocating_report, g_log);
  // With a second thread glibc locks its arenas (a single-threaded process skips the locks).
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }).detach();
  // A chunk too large for the thread cache and the fast bins: its second free is checked, and
  // refused with an abort, under the arena's lock.
  void* volatile chunk = std::malloc(0x500);
  void* volatile guard = std::malloc(16);  // keeps the chunk off the top of the heap
  std::free(chunk);
  std::free(chunk);
  std::free(guard);
  return 0;
}
