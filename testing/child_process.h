// Runs a helper program (such as the relay and API stand-ins) as a child of a test:
// its standard input and output are pipes, its standard error is the test's own.
// The child reports readiness with its first line on standard output; afterwards the
// test talks to it in lines (the stand-ins answer one JSON line per command line).
// Every wait is bounded; the destructor ends the child (end of input, then SIGKILL) and
// reaps it. Linux: child_process.cpp; Windows: child_process_win.cpp, where a child runs in a
// job object that ends with the test, and there are no signals (stop's first signal is
// ignored, a kill is TerminateProcess).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"

namespace vt::child_process {

class Child {
 public:
  // Starts argv[0] (a path, not searched for) with argv and waits at most ready_timeout
  // for the first line on its standard output. On failure the result is not ok(), says
  // why in error(), and no child is left running.
  static Child start(const std::vector<std::string>& argv,
                     std::chrono::milliseconds ready_timeout = vt::testing::kBound);
  // Starts a program that reports nothing (a server, a tool run to its end): no ready line is
  // awaited and its output is not read; it goes to /dev/null (standard error too) or to the
  // test's own. Not ok() only when it could not be started.
  enum class Output { discarded, shown };
  static Child run(const std::vector<std::string>& argv, Output output = Output::discarded);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool ok() const { return pid_ > 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& ready_line() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Writes the line and a line feed; false when the child no longer reads.
  bool write_line(std::string_view line);
  // The next line (without its line feed), or nothing on time-out or end of output.
  [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // write_line, then read_line.
  [[nodiscard]] std::optional<std::string> request(std::string_view line, std::chrono::milliseconds timeout);

  // Closes the child's input (and sends `first_signal` when it is not 0), waits up to `grace`
  // for it to end, then kills it; returns the wait status once reaped (nothing when there was
  // no child).
  [[nodiscard]] std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(3), int first_signal = 0);
  // True while the child has not ended (it is reaped when it has).
  bool running();
  // Ends the child at once (SIGKILL, or TerminateProcess) and reaps it.
  void kill();
  // Stops the child where it is (SIGSTOP, or all its threads suspended) and lets it go on.
  [[nodiscard]] bool suspend();
  [[nodiscard]] bool resume();

 private:
  static Child launch(const std::vector<std::string>& argv, std::optional<Output> output);
  void reset_fds();

  pid_t pid_ = -1;
#if defined(_WIN32)
  void* process_ = nullptr;  // handles: the process, its job, our ends of its input and output
  void* job_ = nullptr;
  void* in_ = nullptr;
  void* out_ = nullptr;
#else
  int in_fd_ = -1;   // the child's standard input
  int out_fd_ = -1;  // the child's standard output
#endif
  std::string buffer_;
  std::string ready_;
  std::string error_;
  bool eof_ = false;
};

// The command line of one of the Python stand-ins in testing/.
std::vector<std::string> standin_command(std::string_view python, std::string_view source_dir,
                                         std::string_view script,
                                         const std::vector<std::string>& args = {});

// Shallow readers for the flat JSON lines the stand-ins print: the first member named
// `key` (at any depth), as an integer or as a string without escapes beyond \" and \\.
[[nodiscard]] std::optional<long long> int_field(std::string_view json, std::string_view key);
[[nodiscard]] std::optional<std::string> string_field(std::string_view json, std::string_view key);

}  // namespace vt::child_process
