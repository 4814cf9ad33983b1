// Chat lines posted by the session's tick against the API stand-in: the request, one post
// in flight per link, and the outcome settled on the line.
#include "engine/session/api_chat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/session/session_events.h"
#include "testing/eventually.h"
#include "engine/session/chat_link_test_fixture.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using vt::testing::eventually;

class ChatCalls : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A reply without an id becomes -1, which the next check turns into a set-up failure.
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
    ASSERT_GT(room_, 0);
  }

  // The session's view at this moment for `link`, in room `room`.
  TickView view(const std::shared_ptr<TestLink>& link, std::int64_t room) {
    TickView v;
    v.now = std::chrono::steady_clock::now();
    v.signed_in = true;
    v.link_number = 1;
    v.chat_room_id = room;
    v.link = chat_of(link);
    v.own_account_id = [own = own_] { return own; };
    return v;
  }

  // One session tick. The log function shares ownership of the Lines object current now, so a post
  // that ends later still writes to that object, even after log_ was replaced.
  void tick(const api_thread::ApiHandle& handle, const std::shared_ptr<TestLink>& link, std::int64_t room) {
    chat_tick(handle, view(link, room), [lines = log_](std::string_view line) {
      const std::lock_guard hold(lines->lock);
      lines->text.emplace_back(line);
    });
  }

  // Queues a line without sending it and returns its nonce. nonces_ starts at 41, so the first
  // line of a test gets 41 and the second 42; ~0u means that queue_line gave none.
  std::uint32_t say(const std::shared_ptr<TestLink>& link, std::string_view text) {
    const std::lock_guard hold(link->chat.lock);
    return queue_line(link->chat.chat, nonces_, text).value_or(~0u);
  }

  // Waits until no post of the link runs.
  bool settled(const std::shared_ptr<TestLink>& link) {
    // The lock is taken anew for each look, so the post can take it in between to settle the line.
    // A link with no post running passes at once, so tick comes before this.
    return eventually([&] {
      const std::lock_guard hold(link->chat.lock);
      return !link->chat.chat.in_flight;
    });
  }

  std::vector<std::string> log() {
    const std::lock_guard hold(log_->lock);
    return log_->text;
  }

  // A link with one line whose post the stand-in has received and holds until released; none
  // when the post did not arrive.
  std::shared_ptr<TestLink> held_post(const api_thread::ApiHandle& handle) {
    auto link = std::make_shared<TestLink>();
    say(link, "x");
    // The hold is scripted before the tick, so that it is in place when the request arrives.
    command_ok(R"({"cmd":"script","method":"POST","path":")" + chat_path() + R"(","hold":true})");
    tick(handle, link, room_);
    return wait_recorded(chat_path()) ? link : nullptr;
  }

  // Every line of the link confirmed: none pending, `count` stored.
  static void expect_confirmed(const std::shared_ptr<TestLink>& link, std::size_t count) {
    const std::lock_guard hold(link->chat.lock);
    EXPECT_TRUE(link->chat.chat.pending.empty());
    EXPECT_EQ(link->chat.chat.lines.size(), count);
  }

  std::string chat_path() const { return "/v1/rooms/" + std::to_string(room_) + "/chat"; }

  std::int64_t room_ = -1;
  std::optional<std::string> own_;
  std::atomic<std::uint32_t> nonces_{41};
  // Apart from the fixture: a post may still end on "api" after a test.
  struct Lines {
    std::mutex lock;
    std::vector<std::string> text;
  };
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
};

// Follows one line from the queue to the confirmed list. The text has quotes, a backslash and
// non-ASCII letters to show that it survives the JSON body in both directions.
TEST_F(ChatCalls, ALineIsPostedAndConfirmed) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_, std::string("amin"));
  auto link = std::make_shared<TestLink>();
  const std::uint32_t nonce = say(link, "他說\"嗨\"\\ ok");
  tick(handle, link, room_);
  ASSERT_TRUE(settled(link));
  const nlohmann::json sent = recorded(chat_path());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("method", ""), "POST");
  EXPECT_EQ(sent[0].value("target", ""), chat_path());
  // Compared as raw text, so key order, spacing and escaping count too: quotes and backslash are
  // escaped, the other characters go out as plain UTF-8.
  EXPECT_EQ(sent[0].value("body", ""), R"({"nonce":41,"text":"他說\"嗨\"\\ ok"})");
  EXPECT_EQ(api_standin::header_value(sent[0], "content-type"), "application/json");
  EXPECT_EQ(api_standin::header_value(sent[0], "api-version"), "1.0.0");
  EXPECT_EQ(api_standin::header_value(sent[0], "accept"), "application/json");
  const std::lock_guard hold(link->chat.lock);
  EXPECT_TRUE(link->chat.chat.pending.empty());
  ASSERT_EQ(link->chat.chat.lines.size(), 1u);
  const ChatEntry& line = link->chat.chat.lines.begin()->second;
  EXPECT_EQ(line.nonce, nonce);
  EXPECT_EQ(line.text, "他說\"嗨\"\\ ok");
  EXPECT_EQ(line.name, "amin");
  EXPECT_FALSE(link->chat.chat.loaded);  // a confirmation is not the feed
  EXPECT_TRUE(log().empty());
}

// in_flight holds the second line back however often the session ticks; the line goes out with a
// tick made after the first one is settled.
TEST_F(ChatCalls, OnePostAtATimePerLink) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  auto link = std::make_shared<TestLink>();
  say(link, "one");
  say(link, "two");
  command_ok(R"({"cmd":"script","method":"POST","path":")" + chat_path() + R"(","hold":true})");
  tick(handle, link, room_);
  for (int i = 0; i < 20; ++i) {
    tick(handle, link, room_);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(recorded(chat_path()).size(), 1u);
  command_ok(R"({"cmd":"release"})");
  ASSERT_TRUE(settled(link));
  tick(handle, link, room_);
  ASSERT_TRUE(settled(link));
  const nlohmann::json sent = recorded(chat_path());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value("body", ""), R"({"nonce":41,"text":"one"})");
  EXPECT_EQ(sent[1].value("body", ""), R"({"nonce":42,"text":"two"})");
  expect_confirmed(link, 2);
}

// Each precondition is taken away alone: first the room with the sign-in kept, then the sign-in
// with the room kept. The line must stay queued through both, with no attempt counted.
TEST_F(ChatCalls, NothingIsPostedWithoutARoomOrASignIn) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  auto link = std::make_shared<TestLink>();
  say(link, "waiting");
  TickView v = view(link, room_);
  v.chat_room_id.reset();
  chat_tick(handle, v, {});
  v = view(link, room_);
  v.signed_in = false;
  chat_tick(handle, v, {});
  EXPECT_EQ(recorded(chat_path()).size(), 0u);
  const std::lock_guard hold(link->chat.lock);
  EXPECT_EQ(link->chat.chat.pending.size(), 1u);
  EXPECT_EQ(link->chat.chat.pending[0].attempts, 0u);
}

// One row per kind of reply. 400, 403 and 410 mark the line failed, while 503, a 200 that cannot
// be read and a 204 leave it pending with one attempt counted. 429 leaves it pending with no
// attempt counted and nothing logged.
TEST_F(ChatCalls, RefusalsAndRetriesSettleTheLine) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  struct Case {
    std::string reply;
    bool failed;
    std::uint32_t attempts;
    std::string log;  // empty: none
  } cases[] = {
      {R"("status":400,"body":{"error":"invalid_text","message":"訊息不能用"})", true, 1,
       "聊天被拒絕:400 invalid_text:訊息不能用"},
      {R"("status":403,"body":{"error":"chat_denied","message":"不能聊"})", true, 1, "聊天被拒絕:403 chat_denied:不能聊"},
      {R"("status":410,"body":{"error":"room_closed","message":"關了"})", true, 1, "聊天被拒絕:410 room_closed:關了"},
      {R"("status":503,"body":{"error":"busy","message":"忙"})", false, 1, "聊天送不出去,等一下重送:503 busy:忙"},
      {R"("status":429,"body":{"error":"rate_limited","message":"慢"},"headers":{"Retry-After":"3"})", false, 0, ""},
      {R"("status":200,"body":{"seq":1})", false, 1, "聊天送不出去,等一下重送:unreachable:API Server 的回應看不懂:"},
      // An undocumented status without an error record is "unreachable": tried again.
      {R"("status":204)", false, 1, "聊天送不出去,等一下重送:204 unreachable:API Server 回了 204"},
  };
  for (const auto& c : cases) {
    // A new object per case: a line written late by an earlier case goes to the old one.
    log_ = std::make_shared<Lines>();
    auto link = std::make_shared<TestLink>();
    const std::uint32_t nonce = say(link, "x");
    command_ok(R"({"cmd":"script","method":"POST","path":")" + chat_path() + "\"," + c.reply + "}");
    const auto before = std::chrono::steady_clock::now();
    tick(handle, link, room_);
    ASSERT_TRUE(settled(link)) << c.reply;
    if (!c.log.empty()) {
      ASSERT_TRUE(eventually([&] { return !log().empty(); })) << c.reply;  // written after the line is settled
    }
    const std::lock_guard hold(link->chat.lock);
    ASSERT_EQ(link->chat.chat.pending.size(), 1u) << c.reply;
    const PendingChatLine& line = link->chat.chat.pending[0];
    EXPECT_EQ(line.nonce, nonce);
    EXPECT_EQ(line.failed, c.failed) << c.reply;
    EXPECT_EQ(line.attempts, c.attempts) << c.reply;
    const std::vector<std::string> written = log();
    if (c.log.empty()) {
      EXPECT_TRUE(written.empty()) << c.reply;
      // The 429: the next attempt is due Retry-After after the reply, a second after this stamp.
      ASSERT_TRUE(line.last_attempt);
      // With Retry-After 3 the stamp lies 3 - 1 = 2 s after the reply. The upper bound allows 5 s
      // more for the reply to arrive.
      EXPECT_GE(*line.last_attempt, before + 2s);
      EXPECT_LT(*line.last_attempt, before + 2s + 5s);
    } else {
      ASSERT_EQ(written.size(), 1u) << c.reply;
      EXPECT_TRUE(written[0].starts_with(c.log)) << written[0];
    }
  }
}

TEST_F(ChatCalls, ARoomThatDoesNotExistRefusesTheLineWithANegativeIdOnTheWire) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  auto link = std::make_shared<TestLink>();
  say(link, "x");
  tick(handle, link, -5);
  ASSERT_TRUE(settled(link));
  const nlohmann::json sent = recorded("/v1/rooms/-5/chat");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("target", ""), "/v1/rooms/-5/chat");
  const std::lock_guard hold(link->chat.lock);
  EXPECT_TRUE(link->chat.chat.pending[0].failed);
}

TEST_F(ChatCalls, ARefreshedTokenConfirmsTheLine) {
  auto tokens = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"old", "new"});
  const api_thread::ApiHandle handle = api_standin::test_handle(url_, tokens);
  // The first post carries "old" and gets a 401; the call wrapper then refreshes once and posts
  // again with "new".
  command(R"({"cmd":"expire_token","token":"old"})");
  auto link = std::make_shared<TestLink>();
  say(link, "hello");
  tick(handle, link, room_);
  ASSERT_TRUE(settled(link));
  EXPECT_EQ(tokens->refreshes.load(), 1);
  const nlohmann::json sent = recorded(chat_path());
  ASSERT_EQ(sent.size(), 2u);
  // Different defaults, so two requests without a body would not pass as equal.
  EXPECT_EQ(sent[0].value("body", ""), sent[1].value("body", "?"));  // the same text and nonce again
  expect_confirmed(link, 1);
}

TEST_F(ChatCalls, ASignOutDuringThePostFailsTheLineAndDropsTheConfirmation) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  auto link = held_post(handle);
  ASSERT_TRUE(link);
  // Stands for a sign-out while the reply is held: the job keeps the earlier generation, so
  // check_account refuses and the completion gets its error instead of the server's confirmation.
  handle.sign_in->generation.fetch_add(1);
  command_ok(R"({"cmd":"release"})");
  // Waits for the log rather than with settled, since the log line is written after the chat line
  // is settled.
  ASSERT_TRUE(eventually([&] { return !log().empty(); }));
  EXPECT_EQ(log(), std::vector<std::string>{"聊天被拒絕:signed_out:已經登出了"});
  const std::lock_guard hold(link->chat.lock);
  ASSERT_EQ(link->chat.chat.pending.size(), 1u);
  EXPECT_TRUE(link->chat.chat.pending[0].failed);
  EXPECT_TRUE(link->chat.chat.lines.empty());
}

TEST_F(ChatCalls, ALinkDroppedDuringThePostIsNotKeptAliveNorTouched) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  auto link = held_post(handle);
  ASSERT_TRUE(link);
  // Watches the link without owning it. If the job or its completion held a strong reference, the
  // link would still be alive after the reset below.
  std::weak_ptr<TestLink> watch = link;
  link.reset();  // the session switched rooms
  EXPECT_TRUE(watch.expired());
  // The post still ends; its outcome has nowhere to go.
  command_ok(R"({"cmd":"release"})");
  command_ok(R"({"cmd":"wait_request","path":")" + chat_path() + R"(","timeout_ms":5000})");
  // Gives the outcome time to come back; with the link gone it must not even write a log line.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace vt::session
