/*
 * Starts a helper program as a child process and exchanges lines with it over its standard input
 * and output. launch makes the pipes, forks and execs, and learns over a third pipe whether the
 * exec worked; a failure is left in error_. write_line and read_line use the parent's two ends,
 * and bytes read past a line wait in buffer_. stop and running both reap the child and then set
 * pid_ to -1, so no later signal can hit a process that has been given the same number.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace vt::child_process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxLine = 4 << 20;

// Setting -1 makes a second close harmless; the number may belong to another file by then.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Clamped at 0, because poll takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Writes everything, with SIGPIPE held back on this thread so that a child that has gone
// gives an error instead of ending the test program.
bool write_all(int fd, std::string_view data) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = true;
  bool got_pipe = false;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      got_pipe = errno == EPIPE;
      ok = false;
      break;
    }
    // A pipe may take only part of the data, so the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Has to come before the old mask returns: a pending SIGPIPE would strike the moment it is
  // unblocked.
  if (got_pipe) {
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);  // consume the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return ok;
}

}  // namespace

Child Child::launch(const std::vector<std::string>& argv, std::optional<Output> output) {
  Child child;
  if (argv.empty()) {
    child.error_ = "no program given";
    return child;
  }
  // Built before the fork, since the child may not allocate. The pointers refer to argv's own
  // strings.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Close-on-exec keeps these ends out of the new program; the copies dup2 makes on descriptors 0
  // and 1 do not carry the flag.
  int in_pipe[2], out_pipe[2], exec_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    child.error_ = std::string("pipe: ") + std::strerror(errno);
    return child;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    child.error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return child;
  }
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    child.error_ = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return child;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    int out_fd = out_pipe[1];
    // Without a choice the output goes to the pipe. Discarded sends it and the error stream to
    // /dev/null; otherwise the child keeps the parent's output.
    if (output) out_fd = *output == Output::discarded ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : STDOUT_FILENO;
    if (dup2(in_pipe[0], STDIN_FILENO) < 0 || out_fd < 0 || (out_fd != STDOUT_FILENO && dup2(out_fd, STDOUT_FILENO) < 0) ||
        (output == Output::discarded && dup2(out_fd, STDERR_FILENO) < 0)) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      // _exit skips exit handlers and the flushing of buffers copied from the parent.
      _exit(127);
    }
    execv(args[0], args.data());
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(exec_pipe[1]);
  if (pid < 0) {
    child.error_ = std::string("fork: ") + std::strerror(errno);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(exec_pipe[0]);
    return child;
  }
  child.pid_ = pid;
  child.in_fd_ = in_pipe[1];
  child.out_fd_ = out_pipe[0];

  // The exec pipe closes on a successful exec; an errno arrives when exec failed.
  int exec_errno = 0;
  ssize_t n;
  // Blocks until the exec is decided. End of file needs every write end closed: the parent's was
  // closed above, the child's closes on exec.
  do {
    n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    (void)child.stop(std::chrono::milliseconds(0));  // it failed to start: the error says why
    child.error_ = "cannot run " + argv[0] + ": " + std::strerror(exec_errno);
  }
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    (void)stop();  // the child being replaced is only reaped
    // The source is left with -1 throughout, so its destructor neither signals nor closes
    // anything.
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    buffer_ = std::move(other.buffer_);
    ready_ = std::move(other.ready_);
    error_ = std::move(other.error_);
    eof_ = other.eof_;
  }
  return *this;
}

Child::~Child() { (void)stop(); }  // reaped on the way out; nobody asks its status

bool Child::write_line(std::string_view line) {
  if (in_fd_ < 0) return false;
  std::string data(line);
  data.push_back('\n');
  return write_all(in_fd_, data);
}

// The timeout covers the whole line, not each read. Lines already buffered are returned first,
// even after end of file; an unfinished last line is never returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0 || eof_ || buffer_.size() > kMaxLine) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Closing the input first lets a child that reads to its end finish by itself. It is then polled
// every 5 ms and killed once the grace is over; a grace of 0 allows a single look. The result is
// the raw wait status, or nothing if no child was left.
std::optional<int> Child::stop(std::chrono::milliseconds grace, int first_signal) {
  close_fd(in_fd_);
  std::optional<int> status;
  if (pid_ > 0) {
    if (first_signal != 0) ::kill(pid_, first_signal);
    const auto deadline = Clock::now() + grace;
    int st = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status = st;
    pid_ = -1;
  }
  close_fd(out_fd_);
  return status;
}

// A child found ended is reaped here and its status is dropped, so a later stop returns nothing.
bool Child::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  close_fd(in_fd_);
  close_fd(out_fd_);
  return false;
}

void Child::kill() { (void)stop(std::chrono::milliseconds(0), SIGKILL); }

// The check on pid_ matters: kill with -1 would signal every process it may reach.
bool Child::suspend() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }

bool Child::resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

}  // namespace vt::child_process
