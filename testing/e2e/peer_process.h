#pragma once
// A session peer (vt_session_peer) run as a child process for end-to-end tests: started on a
// data folder of its own, asked one command line at a time, its status polled (bounded).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"

namespace vt::e2e {

using namespace std::chrono_literals;

struct Peer {
  child_process::Child child;
  std::filesystem::path dir;

  void start(const std::string& name, const std::string& url, const std::optional<std::filesystem::path>& input,
             const std::string& prefix = "vt-session-e2e-") {
    dir = std::filesystem::temp_directory_path() / (prefix + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> argv{VT_SESSION_PEER, dir.string(), url, name};
    if (input) argv.push_back(input->string());
    child = child_process::Child::start(argv, 20s);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_NE(child.ready_line().find("\"ready\":\"peer\""), std::string::npos) << child.ready_line();
  }
  nlohmann::json ask(const std::string& line) {
    const auto reply = child.request(line, 15s);
    if (!reply) return nlohmann::json::object();
    return nlohmann::json::parse(*reply, nullptr, false);
  }
  // Runs a page command in the peer's engine.
  nlohmann::json command(const std::string& name, const nlohmann::json& args) { return ask("cmd " + name + " " + args.dump()); }
  // Asks for the status until `done` holds; the last status.
  template <class F>
  nlohmann::json wait_status(F done, std::chrono::seconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    nlohmann::json s;
    while (std::chrono::steady_clock::now() < end) {
      s = ask("status");
      if (s.is_object() && s.value("ok", false) && done(s)) return s;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }
  ~Peer() {
    if (child.ok()) ask("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace vt::e2e
