#pragma once
// An engine core for command tests: a first link (no room) in the link cell, the log lines and
// the "result" events collected, and the dispatcher run on the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/account/signin.h"
#include "engine/commands/command_dispatch.h"
#include "engine/session/engine_core.h"
#include "engine/host/event_thread.h"
#include "engine/util/events.h"
#include "engine/session/session.h"

namespace vt::commands::testing {

// The args of a command as the command text would carry them.
inline json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

struct CommandCore : ::testing::Test {
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::mutex lock;
  std::condition_variable changed;
  std::vector<nlohmann::json> results;  // the data of every "result" event
  std::vector<std::string> result_texts;  // and each such event's text as it came
  std::vector<std::string> log;

  void SetUp() override {
    signin::reset_service_for_testing();  // a service an earlier test made would mean production mode
    core->session.log = [this](std::string_view line) {
      std::lock_guard hold(lock);
      log.emplace_back(line);
    };
    auto link = session::first_link("測試者", packet::RoomCode{});
    ASSERT_TRUE(link) << link.error();
    core->link_cell.store(*link);
    ASSERT_TRUE(event_thread::subscribe(core, [this](std::string_view text) {
      auto event = nlohmann::json::parse(text);
      if (event.value("type", "") != "result") return;
      std::lock_guard hold(lock);
      results.push_back(event["data"]);
      result_texts.emplace_back(text);
      changed.notify_all();
    }));
  }
  void TearDown() override { events::unsubscribe(core->event_hub); }

  [[nodiscard]] CommandResult run(std::string_view name, std::string_view args_text = "null") {
    return dispatch(*core, name, args(args_text));
  }

  // Waits (at most 5 s) for `n` results; a copy of all so far.
  std::vector<nlohmann::json> wait_results(std::size_t n) {
    std::unique_lock hold(lock);
    changed.wait_for(hold, std::chrono::seconds(5), [&] { return results.size() >= n; });
    return results;
  }

  bool logged(std::string_view part) {
    std::lock_guard hold(lock);
    for (const std::string& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// The error's code and message, or "ok".
inline std::string outcome(const CommandResult& r) {
  return r ? std::string("ok") : r.error().code + " " + r.error().message;
}

}  // namespace vt::commands::testing
