#pragma once
// A window host for the bridge's tests: records answers, events, opened addresses and log
// lines; its dialogs answer as the test scripts them. Answers may come from other threads (the
// asynchronous commands): wait_answer and wait_answers wait for them, bounded.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window_host.h"

namespace vt::shell::testing {

struct Answer {
  std::uint64_t id = 0;
  bool ok = false;
  std::string json;
};

struct Event {
  std::string name;
  std::string payload;
};

class FakeHost final : public window_host::Host {
 public:
  std::vector<Answer> answers;
  std::vector<Event> events;
  std::vector<std::string> opened;
  std::optional<std::string> open_fails;    // the opener's error text, when it fails
  std::optional<std::string> reveal_fails;
  std::optional<std::filesystem::path> pick;  // what the dialogs choose (none: cancelled)
  std::vector<std::string> clipboard;
  std::optional<int> exited;
  std::filesystem::path resources = "/nowhere";
  int reloads = 0;  // how often the page was loaded again

  void run() override {}
  void exit(int code) override {
    std::lock_guard hold(lock);
    exited = code;
  }
  int exit_code() const override { return exited.value_or(0); }
  bool post(std::function<void()> task) override {
    task();
    return true;
  }
  // Commands that answer later do so from their own threads.
  void answer(std::uint64_t id, bool ok, std::string json) override {
    std::lock_guard hold(lock);
    answers.push_back({id, ok, std::move(json)});
    answered_.notify_all();
  }
  // The answer of call `id`, once it has come (at most `limit` later).
  std::optional<Answer> wait_answer(std::uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock hold(lock);
    std::optional<Answer> found;
    answered_.wait_for(hold, limit, [&] {
      for (const Answer& a : answers)
        if (a.id == id) found = a;
      return found.has_value();
    });
    return found;
  }
  // How many answers call `id` got so far.
  std::size_t answers_for(std::uint64_t id) {
    std::lock_guard hold(lock);
    return static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [&](const Answer& a) { return a.id == id; }));
  }
  // Waits (bounded) until `n` answers have come.
  bool wait_answers(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock hold(lock);
    return answered_.wait_for(hold, limit, [&] { return answers.size() >= n; });
  }
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard hold(lock);
    events.push_back({std::string(event), std::move(payload)});
  }
  std::mutex lock;  // the answers and events, written from other threads
  void reload() override { ++reloads; }
  bool main_window_visible() override { return true; }
  void error_dialog(std::string, std::string, std::string, std::function<void()> closed) override { closed(); }
  void pick_file(std::string, std::vector<std::string>, std::function<void(std::optional<std::filesystem::path>)> done) override {
    done(pick);
  }
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override { done(pick); }
  [[nodiscard]] std::expected<void, std::string> open_url(std::string_view url) override {
    opened.emplace_back(url);
    if (open_fails) return std::unexpected(*open_fails);
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> reveal(const std::filesystem::path&) override {
    if (reveal_fails) return std::unexpected(*reveal_fails);
    return {};
  }
  [[nodiscard]] std::expected<void, std::string> write_clipboard(std::string_view text) override {
    clipboard.emplace_back(text);
    return {};
  }
  std::string system_name() const override { return "FakeSystem"; }
  std::string webview_name() const override { return "FakeView"; }
  [[nodiscard]] std::optional<std::string> webview_version() const override { return "1.0"; }
  std::filesystem::path resource_dir() const override { return resources; }
  void evaluate(std::string, std::function<void(std::expected<std::string, std::string>)> done) override { done("null"); }
  void snapshot(std::filesystem::path, std::function<void(std::expected<void, std::string>)> done) override { done({}); }

 private:
  std::condition_variable answered_;
};

}  // namespace vt::shell::testing
