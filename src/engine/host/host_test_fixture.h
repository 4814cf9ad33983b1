#pragma once
// An engine created in the test process against the API stand-in: a temporary data and log
// folder, a development account, the device-less backend, and a sink that records every
// message; for production mode, the sign-in stand-in and a sign-in through its scripted
// browser. Standard output and error are given back after each test (creation redirects them
// into the log file).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/account/signin.h"
#include "engine/host/host.h"
#include "testing/child_process.h"

namespace vt::host::testing {

using host::ConfigJson;
using host::EngineHandle;
using host::Error;
using host::ClientInfo;

using namespace std::chrono_literals;

// Every message the engine hands the shell, in order.
class Sink {
 public:
  events::MessageCallback callback() {
    return [this](std::string_view text) {
      std::lock_guard hold(lock_);
      texts_.emplace_back(text);
      changed_.notify_all();
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard hold(lock_);
    return texts_;
  }
  // Waits (bounded) until `pred` holds over the recorded texts.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = 5s) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return pred(texts_); });
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    dir_ = std::filesystem::temp_directory_path() /
           ("vt-host-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    for (const char* name : kOwnVariables) ::unsetenv(name);
    // The process's sign-in service is made by the first production-mode creation and kept:
    // each test starts without one, whatever ran before it in this process.
    signin::reset_service_for_testing();
  }
  void TearDown() override {
    handle_.reset();
    for (const char* name : kOwnVariables) ::unsetenv(name);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    // While the engine ran, the test's own output (failure messages among it) went to the
    // engine log with the engine's standard handles: show it before the folder goes.
    if (HasFailure()) std::fprintf(stderr, "---- engine log ----\n%s\n----\n", log().c_str());
    std::filesystem::remove_all(dir_);
  }

  // Starts the API stand-in and points the environment at it.
  void start_api() {
    api_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py"));
    ASSERT_TRUE(api_.ok()) << api_.error();
    auto url = child_process::string_field(api_.ready_line(), "url");
    ASSERT_TRUE(url.has_value());
    ::setenv("VANTRELO_API_URL", url->c_str(), 1);
    ::setenv("VANTRELO_DEV_ACCOUNT", "tester", 1);
  }

  // Starts the sign-in stand-in and points the sign-in service's endpoints at it. The service
  // is made once per process, at the first production-mode creation, so this comes before it.
  void start_signin() {
    signin_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "signin_standin.py"));
    ASSERT_TRUE(signin_.ok()) << signin_.error();
    signin_base_ = child_process::string_field(signin_.ready_line(), "url").value_or("");
    ASSERT_FALSE(signin_base_.empty());
    ::setenv("VANTRELO_SIGNIN_BASE", signin_base_.c_str(), 1);
  }

  // What a desktop sign-in gave: the address the engine asked the shell to open, and the
  // loopback listener's answer to the scripted browser (null when no address came).
  struct SignedIn {
    std::string url;
    nlohmann::json page;
  };
  // "account.sign_in" (command `id`) on the running engine, then the scripted browser through
  // the authorization address it opened.
  SignedIn sign_in(std::uint64_t id) {
    SignedIn out;
    handle_->command_sender->send({id, R"({"cmd":"account.sign_in"})"});
    const bool opened = sink_.wait_for([&](const std::vector<std::string>& texts) {
      for (const auto& t : texts) {
        const auto v = nlohmann::json::parse(t, nullptr, false);
        if (v.is_object() && v.value("type", "") == "open_url") out.url = v["data"].value("url", "");
      }
      return !out.url.empty();
    }, 10s);
    if (!opened) return out;
    out.page = nlohmann::json::parse(
        signin_.request(nlohmann::json{{"cmd", "browse"}, {"url", out.url}}.dump(), 30s).value_or("{}"), nullptr, false);
    return out;
  }

  ConfigJson config() const {
    ConfigJson c;
    c.audio_backend = "null";
    c.data_dir = dir_ / "data";
    c.log_dir = dir_ / "logs";
    c.client_info = ClientInfo{"3.16.0", "linux"};
    return c;
  }

  [[nodiscard]] std::expected<std::unique_ptr<EngineHandle>, Error> create(ConfigJson c) {
    return engine_new(std::move(c), "com.tolvane.vantrelo.test", sink_.callback());
  }

  std::string log() const { return read_file(dir_ / "logs" / "Vantrelo.log"); }

  // The variables these tests set, cleared around every test.
  static constexpr const char* kOwnVariables[] = {"VANTRELO_API_URL", "VANTRELO_DEV_ACCOUNT", "VANTRELO_LISTEN_URL",
                                                  "VANTRELO_LIVE_DIR", "VANTRELO_SIGNIN_BASE"};
  inline static int counter_ = 0;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::filesystem::path dir_;
  child_process::Child api_;
  child_process::Child signin_;
  std::string signin_base_;
  Sink sink_;
  std::unique_ptr<EngineHandle> handle_;
};

}  // namespace vt::host::testing
