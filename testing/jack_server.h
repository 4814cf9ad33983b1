#pragma once
// A test fixture that runs a private JACK server with its dummy driver (real audio callbacks
// without a sound card), through the test helpers' child process.
//
// Every wait is bounded; the destructor ends what it started and reaps it.
#include <signal.h>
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

#include "testing/child_process.h"
#include "testing/eventually.h"

namespace vt::test_processes {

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
    server_ = child_process::Child::run({"/usr/bin/jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "64"});
    if (!server_.ok()) return ready_ = false;
    // Asked again and again rather than through `jack_wait -w`, which looks once a second:
    // the server answers within a fraction of that.
    ready_ = vt::testing::eventually([&] { return answers(); });
    return ready_;
  }
  // Stops the server (SIGTERM, then SIGKILL after 3 s), reaps it, and removes the shared
  // memory files that it and its clients leave behind under its name.
  void stop() {
    (void)server_.stop(std::chrono::seconds(3), SIGTERM);  // torn down by the test: its status says nothing
    ready_ = false;
    std::error_code ec;
    const std::string mark = "_" + name_ + "_";
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec))
      if (e.path().filename().string().find(mark) != std::string::npos) std::filesystem::remove(e.path(), ec);
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  // Whether the server takes a client now (`jack_wait -c`, which connects as one, says
  // "running"; its complaints about a server not there yet are dropped).
  bool answers() {
    auto check = child_process::Child::start(
        {"/bin/sh", "-c", "exec /usr/bin/jack_wait -s '" + name_ + "' -c 2>/dev/null"}, std::chrono::seconds(5));
    const bool running = check.ok() && check.ready_line() == "running";
    (void)check.stop(std::chrono::seconds(5));  // it ends by itself once it has answered
    return running;
  }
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
  child_process::Child server_;
  bool ready_ = false;
  int lock_fd_ = -1;
};

}  // namespace vt::test_processes
