#pragma once
// One test client driven from a test: its commands written to standard input, its "result"
// replies collected by request id and its other events kept in arrival order.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt::e2e {

using namespace std::chrono_literals;

struct ClientDriver {
  child_process::Child client;
  std::map<std::uint64_t, std::vector<nlohmann::json>> replies;  // by request id
  std::vector<nlohmann::json> events;                            // every other event

  // Starts the client on `data_dir` against the API at `url`, signed in as `account`, with
  // `options` after those.
  void start_client(const std::filesystem::path& data_dir, const std::string& url, const std::string& account,
                    const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv{VT_TEST_CLIENT, "--data-dir", data_dir.string(), "--api-url", url, "--dev-account", account};
    argv.insert(argv.end(), options.begin(), options.end());
    client = child_process::Child::start(argv);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_NE(client.ready_line().find("\"ready\""), std::string::npos) << client.ready_line();
  }

  void send(std::uint64_t id, std::string_view cmd, const nlohmann::json& args = nullptr) {
    ASSERT_TRUE(client.write_line(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
  }
  void send_raw(std::uint64_t id, std::string_view text) {
    ASSERT_TRUE(client.write_line(std::to_string(id) + "\t" + std::string(text)));
  }

  // Reads events until every id in `ids` has a reply (at most `limit`).
  bool wait_for(const std::set<std::uint64_t>& ids, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const auto done = [&] {
      for (std::uint64_t id : ids)
        if (!replies.contains(id)) return false;
      return true;
    };
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      const auto line = client.read_line(left);
      if (!line) return false;
      const nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_object()) continue;
      if (event.value("type", "") == "result")
        replies[event["data"]["id"]].push_back(event["data"]);
      else
        events.push_back(event);
    }
    return true;
  }
  const nlohmann::json& reply(std::uint64_t id) { return replies.at(id).at(0); }
  // A reply's error code and message, or "ok".
  static std::string error_text(const nlohmann::json& r) {
    return r.contains("error")
               ? r["error"]["code"].get<std::string>() + " " + r["error"]["message"].get<std::string>()
               : "ok";
  }
  std::string error_of(std::uint64_t id) { return error_text(reply(id)); }
};

// A test client with its own data folder and request ids, asked one command at a time.
struct Player : ClientDriver {
  std::string account;
  testing::TempDir dir{"vt-e2e-player-"};
  std::uint64_t next_id = 1;

  // Sends one command and waits for its reply.
  nlohmann::json ask(std::string_view cmd, const nlohmann::json& args = nullptr, std::chrono::milliseconds limit = testing::kBound) {
    const std::uint64_t id = next_id++;
    send(id, cmd, args);
    if (!wait_for({id}, limit)) {
      ADD_FAILURE() << account << ": no reply to " << cmd;
      return nlohmann::json{{"error", {{"code", "none"}, {"message", "no reply"}}}};
    }
    return reply(id);
  }
  nlohmann::json state() { return ask("state.get").value("ok", nlohmann::json()); }
  // Asks for the state until `wanted` holds (at most `limit`); the last state seen.
  nlohmann::json state_until(const std::function<bool(const nlohmann::json&)>& wanted,
                             std::chrono::milliseconds limit = testing::kBound) {
    const auto end = std::chrono::steady_clock::now() + limit;
    nlohmann::json got = state();
    while (!wanted(got) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      got = state();
    }
    return got;
  }
};

}  // namespace vt::e2e
