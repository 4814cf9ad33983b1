#pragma once
// The threads of the shell's asynchronous page commands (the updater, the plug-in installer):
// each call runs on a named thread of its own, kept here and joined when the application
// ends. Every task ends by itself (its waits are bounded), so the join is bounded too.
//
// Threads: spawn and stop_and_join from any thread, but never from one of the tasks.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vt::tasks {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { stop_and_join(); }

  // Runs `work` on a new thread named `name`; false (and `work` dropped) once the tasks are
  // stopping or when the system cannot start a thread.
  [[nodiscard]] bool spawn(std::string name, std::function<void()> work);

  // Refuses later tasks and waits for the running ones to end.
  void stop_and_join();

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex lock_;
  std::list<Running> running_;
  bool stopping_ = false;
};

}  // namespace vt::tasks
