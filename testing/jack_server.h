#pragma once
// Test fixtures that run other programs: a private JACK server with its dummy driver (real
// audio callbacks without a sound card) and a plain child process. Header-only so that the
// tests of any library can use them without linking the test helpers.
//
// Every wait is bounded; destructors end what they started and reap it.
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vt::test_processes {

// A child process started from a path and arguments, with its standard output and error
// going to /dev/null unless `quiet` is false.
class Process {
 public:
  Process() = default;
  static Process start(const std::vector<std::string>& argv, bool quiet = true) {
    Process p;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) == 0) p.pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    return p;
  }
  Process(Process&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      (void)stop();  // the old child is only reaped here
      pid_ = o.pid_;
      status_ = o.status_;
      o.pid_ = -1;
    }
    return *this;
  }
  ~Process() { (void)stop(); }  // reaped on the way out; nobody asks its status

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for the child to end by itself; its wait status, or none.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = st;
        return st;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Sends `sig` (SIGTERM first by default), waits up to `grace`, then kills and reaps.
  [[nodiscard]] std::optional<int> stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(3)) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    if (auto st = wait_for(grace)) return st;
    ::kill(pid_, SIGKILL);
    return wait_for(std::chrono::seconds(10));
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A JACK server under a private name with the dummy driver at 48 kHz and 64-frame periods.
// The constructor points JACK_DEFAULT_SERVER at it (clients in this process reach it) and
// waits until it answers; the destructor stops it and restores the variable.
//
// JACK servers of one user share a registry and a metadata store, and starting or stopping
// two at once races on them; so one test server runs at a time on the machine, whatever
// runs the tests in parallel: the fixture holds a file lock for its life (waiting at most
// 100 s for it).
class JackServer {
 public:
  JackServer() : name_("vt-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)) {
    if (const char* old = std::getenv("JACK_DEFAULT_SERVER")) old_env_ = old;
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    if (take_lock()) start();
  }
  ~JackServer() {
    stop();
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
    if (old_env_) ::setenv("JACK_DEFAULT_SERVER", old_env_->c_str(), 1);
    else ::unsetenv("JACK_DEFAULT_SERVER");
  }
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // Starts the server (again) and waits at most 10 s for it; false when it did not answer.
  bool start() {
    if (lock_fd_ < 0) return ready_ = false;
    server_ = Process::start({"/usr/bin/jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "64"});
    if (!server_.started()) return ready_ = false;
    Process waiter = Process::start({"/usr/bin/jack_wait", "-s", name_, "-w", "-t", "10"});
    const auto st = waiter.wait_for(std::chrono::seconds(12));
    ready_ = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
    return ready_;
  }
  // Stops the server (SIGTERM, then SIGKILL after 3 s), reaps it, and removes the shared
  // memory files that it and its clients leave behind under its name.
  void stop() {
    (void)server_.stop();  // a server torn down by the test: its status says nothing
    ready_ = false;
    std::error_code ec;
    const std::string mark = "_" + name_ + "_";
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().find(mark) != std::string::npos) std::filesystem::remove(e.path(), ec);
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  bool take_lock() {
    lock_fd_ = ::open("/tmp/vt-test-jackd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  std::string name_;
  std::optional<std::string> old_env_;
  Process server_;
  bool ready_ = false;
  int lock_fd_ = -1;
};

}  // namespace vt::test_processes
