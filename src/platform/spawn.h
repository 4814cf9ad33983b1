#pragma once
// Outside programs run to their end: started from an argument vector (never through a shell,
// so no argument is ever read as a command), with an environment given in full, their output
// read line by line as it comes, and a time limit on the whole run. Standard input is empty.
//
// The child runs in a process group of its own; at the limit the whole group is killed, so a
// program that started helpers of its own leaves none behind.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::spawn {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct Spec {
  std::filesystem::path program;  // started as given: no search along PATH
  std::vector<std::string> args;  // after the program's own name
  Environment env;                // the child's whole environment
  std::filesystem::path cwd;      // empty: this process's
  std::chrono::milliseconds limit{0};
  const std::atomic<bool>* cancel = nullptr;  // when it turns true, the run ends as at the limit
};

enum class Stream { out, err };

struct Outcome {
  int exit_code = -1;      // when it exited on its own
  int signal = 0;          // when a signal ended it
  bool timed_out = false;  // the limit ended it
  bool cancelled = false;  // the cancel flag ended it
};

// Runs the program to its end. `line` gets each line of its standard output and error (without
// the line break; a last line without one too), on the calling thread, in the order of each
// stream. Fails, with the reason, only when the program cannot be started.
[[nodiscard]] std::expected<Outcome, std::string> run(const Spec& spec,
                                                      const std::function<void(Stream, std::string_view)>& line);

// This process's environment without the variables whose names begin with one of the
// prefixes (our own settings and secrets stay out of outside programs).
[[nodiscard]] Environment environment_without(std::span<const std::string_view> prefixes);

}  // namespace vt::spawn
