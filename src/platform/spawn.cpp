/*
 * Runs a program with its output captured, under a time limit and a cancel request, and builds
 * environments to give it. run opens two pipes, starts the child in its own process group, then
 * loops: it reads what has arrived and notes the exit without reaping. Once the child has exited
 * and both pipes are closed, or ending says stop, it kills the group, reaps the child and returns
 * the outcome. The caller is blocked until then.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/path_text.h"
#include "platform/spawn_run.h"

extern char** environ;

namespace vt::spawn {

namespace {

using detail::Clock;
using detail::Lines;
constexpr auto kPollStep = std::chrono::milliseconds(50);

std::string reason(int error) { return std::strerror(error); }

// Owns both ends of a pipe, with -1 for an end already closed. Code that closes an end early must
// set it to -1, or the destructor would close that number again when it may belong to another
// file.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// A reaped child has either exited or died of a signal, so one field is set: exit(3) gives
// exit_code 3, a SIGKILL gives signal 9.
Outcome outcome_of(int status) {
  Outcome o;
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

}  // namespace

std::expected<Outcome, std::string> run(const Spec& spec, const std::function<void(Stream, std::string_view)>& line) {
  std::array<Pipe, 2> pipes;
  for (Pipe& p : pipes) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return std::unexpected(path_text::to_text(spec.program) + ":開不了管道:" + reason(errno));
    p.read = fds[0];
    p.write = fds[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its input gets end of file at once instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made at 1 and 2 stay open across exec, while the original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, pipes[0].write, 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[1].write, 2);
  // Takes effect before exec, so a relative program path is looked up from this folder.
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);   // nothing blocked in the child
  posix_spawnattr_setsigdefault(&attr, &all);  // nothing ignored either (SIGPIPE above all)
  // Group 0 makes the child lead a new group numbered by its own pid, so the kill of -pid below
  // reaches its descendants in that group but not this process.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  const std::string program = path_text::to_text(spec.program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  entries.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) entries.push_back(name + "=" + value);
  // Pointers are taken only once entries is complete, because growing that vector could move its
  // strings. The strings must outlive the posix_spawn call.
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int started = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno.
  if (started != 0) return std::unexpected(program + ":執行不了:" + reason(started));
  for (Pipe& p : pipes) {
    ::close(p.write);
    // As long as this process held a write end, reading would never reach end of file.
    p.write = -1;
  }

  const auto deadline = Clock::now() + spec.limit;
  std::array<Lines, 2> lines{Lines{Stream::out}, Lines{Stream::err}};
  detail::Ending ending{deadline, spec.cancel};
  std::optional<Clock::time_point>& exited_at = ending.exited_at;
  char buffer[4096];
  while (true) {
    const auto now = Clock::now();
    if (ending.due(now)) break;
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    // Maps a place in the poll list back to its pipe: with only the error stream open, fds[0]
    // belongs to pipes[1], so which[0] is 1.
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i)
      if (pipes[i].read >= 0) {
        fds[count] = {pipes[i].read, POLLIN, 0};
        which[count++] = i;
      }
    // Something the program left behind may still hold a pipe open after the exit; the loop then
    // goes on until the pipe closes or ending is due.
    if (count == 0 && exited_at) break;
    const auto wait = std::min<Clock::duration>(deadline - now, kPollStep);
    // Waits 50 ms at most, so that an exit or a cancel is noticed without output. Rounding up
    // turns 0.4 ms left into 1 and not 0, which would spin.
    const int timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (count > 0) {
      if (::poll(fds.data(), count, std::max(timeout, 0)) < 0 && errno != EINTR) break;
      for (nfds_t k = 0; k < count; ++k) {
        // A hang-up may be reported without POLLIN, and only the read that returns 0 closes the
        // pipe here.
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pipe& p = pipes[which[k]];
        const ssize_t n = ::read(p.read, buffer, sizeof buffer);
        if (n > 0) {
          lines[which[k]].feed(std::string_view(buffer, static_cast<std::size_t>(n)), line);
        } else if (n == 0 || errno != EINTR) {
          ::close(p.read);
          p.read = -1;
        }
      }
    } else {
      ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
    }
    if (!exited_at) {
      // Seen, not reaped: until it is, its number cannot go to another process, so the group
      // below is still its own.
      siginfo_t info{};
      // With WNOHANG the call also returns 0 while the child still runs; si_pid then stays 0.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
        exited_at = Clock::now();
    }
  }
  // The group goes too: at the limit the program with it, after its end what it left behind.
  (void)::kill(-pid, SIGKILL);  // none left is fine
  int s = 0;
  // Reaping follows the kill because it frees the pid. A child that had already exited keeps its
  // own status.
  while (::waitpid(pid, &s, 0) < 0 && errno == EINTR) {
  }
  for (Lines& l : lines) l.finish(line);
  Outcome o = outcome_of(s);
  o.timed_out = ending.timed_out;
  o.cancelled = ending.cancelled;
  return o;
}

Environment environment_without(std::span<const std::string_view> prefixes) {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    // Matches the start of the name, not the whole of it: the prefix PATH would drop PATHEXT as
    // well.
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); }))
      continue;
    env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace vt::spawn
