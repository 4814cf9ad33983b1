// "chat.say" and "chat.retry": what they answer and what they leave on the current link.
#include <gtest/gtest.h>

#include <string>

#include "engine/commands/command_test_fixture.h"
#include "engine/session/engine_core.h"
#include "engine/commands/room_commands.h"
#include "engine/session/session.h"

namespace vt::commands {
namespace {

using commands::testing::args;

// Gives each test its own core with a link for a parsed room code as the current one. The helpers
// reach the pending chat lines through that link, so they need SetUp to have succeeded.
class ChatCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the helpers use the link
    // without a null check.
    auto code = packet::parse_room_code("ABC234");
    ASSERT_TRUE(code);
    auto link = session::first_link("tester", *code);
    ASSERT_TRUE(link) << link.error();
    core->link_cell.store(std::move(*link));
  }

  // Returns a copy made under the chat lock, so expectations can look at it without holding the
  // lock.
  std::vector<session::PendingChatLine> pending() {
    const auto link = core->link_cell.get();
    std::lock_guard hold(link->chat.lock);
    return link->chat.chat.pending;
  }

  // Puts the lines straight into the failed state. The nonzero attempts value lets a test see that
  // a retry sets it back to 0.
  void fail_all() {
    const auto link = core->link_cell.get();
    std::lock_guard hold(link->chat.lock);
    for (auto& line : link->chat.chat.pending) {
      line.failed = true;
      line.attempts = 5;
    }
  }

  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
};

TEST_F(ChatCommands, Refusals) {
  // retry picks the handler. A null args marks a row whose text is built at run time from
  // long_lines.
  struct Case {
    bool retry;
    const char* args;
    const char* code;
    const char* message;  // the start of it
  } cases[] = {
      {false, R"({"text":" \t\n\u0007 "})", "failed", "空的訊息"},
      {false, R"({"text":""})", "failed", "空的訊息"},
      {false, R"({})", "bad_command", "參數不對:"},
      {false, R"({"text":5})", "bad_command", "參數不對:"},
      {false, nullptr, "failed", "訊息太長了(最多 120 個字)"},  // 121 characters, below
      {false, nullptr, "failed", "訊息太長了(最多 120 個字)"},  // 64 KiB of them
      {true, R"({"nonce":77})", "failed", "找不到沒送出的那一句"},
      {true, R"({"nonce":-1})", "bad_command", "參數不對:"},
      {true, R"([])", "bad_command", "參數不對:"},
  };
  // 121 characters are one over the limit of 120; the blanks put around them below are trimmed
  // before counting.
  std::string many;
  for (int i = 0; i < 121; ++i) many += "練";
  const std::string long_lines[] = {nlohmann::json{{"text", " " + many + " "}}.dump(),
                                    nlohmann::json{{"text", std::string(65536, 'a')}}.dump()};
  // Rows with null args take the long lines in order, so their number must match the array's size.
  // The array outlives the loop, which keeps the c_str pointers valid.
  int next_long = 0;
  for (Case& c : cases) {
    if (!c.args) c.args = long_lines[next_long++].c_str();
    const CommandResult got = c.retry ? chat_retry(core->host_part, core->session, core->link_cell, args(c.args)) : chat_say(core->host_part, core->session, core->link_cell, core->chat_nonce, args(c.args));
    ASSERT_FALSE(got.has_value()) << c.args;
    EXPECT_EQ(got.error().code, c.code) << c.args;
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.args << " " << got.error().message;
  }
  // No refused line may have been queued on the way.
  EXPECT_TRUE(pending().empty());
}

// The longest line the page and the service take goes out whole; white space around it does
// not count.
TEST_F(ChatCommands, AHundredTwentyCharactersAreALine) {
  // Half the characters take one byte and half take three: 60 + 180 = 240 bytes for 120
  // characters, so a limit counted in bytes would refuse this line.
  std::string line;
  for (int i = 0; i < 120; ++i) line += i % 2 ? "練" : "a";
  const CommandResult said = chat_say(core->host_part, core->session, core->link_cell, core->chat_nonce,
                                      args(nlohmann::json{{"text", "\u3000 " + line + "\t"}}.dump()));
  ASSERT_TRUE(said.has_value()) << said.error().message;
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].text, line);
}

TEST_F(ChatCommands, SayQueuesAndRetryRestartsOnlyAFailedLine) {
  const CommandResult said = chat_say(core->host_part, core->session, core->link_cell, core->chat_nonce, args(R"({"text":" 再一次 "})"));
  ASSERT_TRUE(said.has_value()) << said.error().message;
  EXPECT_EQ(*said, nlohmann::json::object());
  ASSERT_EQ(pending().size(), 1u);
  // Copied out because its nonce is needed after the pending list has changed.
  const session::PendingChatLine line = pending()[0];
  EXPECT_EQ(line.text, "再一次");
  const std::string nonce_args = R"({"nonce":)" + std::to_string(line.nonce) + "}";
  // Waiting to be sent is not failed: nothing to resend yet.
  const CommandResult early = chat_retry(core->host_part, core->session, core->link_cell, args(nonce_args));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "找不到沒送出的那一句");

  fail_all();
  const CommandResult again = chat_retry(core->host_part, core->session, core->link_cell, args(nonce_args));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, nlohmann::json::object());
  // Still one line: the retry restarts the existing entry instead of adding a second.
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_FALSE(pending()[0].failed);
  EXPECT_EQ(pending()[0].attempts, 0u);
  // The array form names the nonce by position.
  fail_all();
  // The line had to be failed again first, because the retry above cleared its flag and a waiting
  // line is refused.
  EXPECT_TRUE(chat_retry(core->host_part, core->session, core->link_cell, args("[" + std::to_string(line.nonce) + "]")).has_value());
}

}  // namespace
}  // namespace vt::commands
