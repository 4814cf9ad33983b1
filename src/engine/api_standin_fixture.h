#pragma once
// The REST API stand-in started for one test: its address and its control line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testing/child_process.h"

namespace vt::api_standin {

using namespace std::chrono_literals;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py"), 15s);
    ASSERT_TRUE(standin_.ok()) << standin_.error();
    url_ = child_process::string_field(standin_.ready_line(), "url").value_or("");
    ASSERT_FALSE(url_.empty());
  }

  // One control command; its answer line (empty when none came).
  std::string command(std::string_view line) { return standin_.request(line, 5s).value_or(""); }

  // The recorded requests as the stand-in lists them.
  std::string requests() { return command(R"({"cmd":"requests"})"); }

  // Waits (bounded) until the stand-in has recorded a request to `path`.
  bool wait_recorded(std::string_view path) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < limit) {
      if (requests().find(std::string("\"path\":\"") + std::string(path) + "\"") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  child_process::Child standin_;
  std::string url_;
};

}  // namespace vt::api_standin
