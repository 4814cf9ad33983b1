#pragma once
// The API stand-in with one room, for tests of single calls: scripted replies and the check
// of a call's outcome against a table row.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/api_standin_test_fixture.h"

namespace vt::api_standin {

// A scripted reply and what the call must give for it: success (`code` empty), or an error
// with these fields; the message is compared whole when given, else by its beginning.
struct CallCase {
  std::string reply;  // the script's reply fields
  std::optional<std::uint16_t> status = std::nullopt;
  std::string code = {};
  std::optional<std::string> message = std::nullopt;
  std::optional<std::uint64_t> retry = std::nullopt;
  std::optional<std::int64_t> room = std::nullopt;
  std::string message_start = {};
};

class CallTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
    ASSERT_GT(room_, 0);
  }

  // The next request of `method` to exactly `path` gets `reply`.
  void script(std::string_view method, const std::string& path, const std::string& reply) {
    command_ok(R"({"cmd":"script","method":")" + std::string(method) + R"(","path":")" + path + "\"," + reply + "}");
  }

  template <class T>
  void check(const std::expected<T, api::ApiError>& got, const CallCase& c) {
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.reply << ": " << api::text_form(got.error());
      return;
    }
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().status, c.status) << c.reply;
    EXPECT_EQ(got.error().code, c.code) << c.reply;
    if (c.message) {
      EXPECT_EQ(got.error().message, *c.message) << c.reply;
    }
    EXPECT_TRUE(got.error().message.starts_with(c.message_start)) << c.reply << ": " << got.error().message;
    EXPECT_EQ(got.error().retry_after, c.retry) << c.reply;
    EXPECT_EQ(got.error().room_id, c.room) << c.reply;
  }

  std::int64_t room_ = -1;
};

}  // namespace vt::api_standin
