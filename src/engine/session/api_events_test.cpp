// The events long-poll against the API stand-in: the request, the cursor, the room's chat,
// the other keys, the backoffs after failures, stopping a poll, and calls that are not held
// up behind a held poll.
#include "engine/session/api_events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/api/api_rooms.h"
#include "engine/api/api_seat.h"
#include "engine/api/api_standin_test_fixture.h"
#include "testing/eventually.h"
#include "engine/session/chat_link_test_fixture.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vt::testing::eventually;

// Room ids count only in room mode, as the first row shows by giving one that is left out. In the
// cursor a space becomes +, reserved characters are percent-encoded and é gives its two UTF-8
// bytes, %C3%A9. An empty cursor is still a cursor.
TEST(EventsUrl, QueryPairsInOrder) {
  struct Case {
    PollMode mode;
    std::int64_t room;
    std::optional<std::string> cursor;
    std::string_view want;
  } cases[] = {
      {PollMode::lobby, 42, std::nullopt, "B/v1/events?wait=25&where=lobby"},
      {PollMode::room, 42, std::nullopt, "B/v1/events?wait=25&where=room&room=42"},
      {PollMode::room, -7, "12", "B/v1/events?wait=25&where=room&room=-7&cursor=12"},
      {PollMode::lobby, 0, "a b&c=d/é", "B/v1/events?wait=25&where=lobby&cursor=a+b%26c%3Dd%2F%C3%A9"},
      {PollMode::lobby, 0, "", "B/v1/events?wait=25&where=lobby&cursor="},
  };
  for (const auto& c : cases) EXPECT_EQ(events_url("B", c.mode, c.room, c.cursor), c.want);
  // The base goes in as the context keeps it.
  EXPECT_EQ(events_url("http://h/", PollMode::lobby, 0, std::nullopt), "http://h//v1/events?wait=25&where=lobby");
}

// Log lines, kept apart from the fixture: a poll may still be ending on "api" after a test.
struct Lines {
  std::mutex lock;
  std::vector<std::string> lines;
  // The returned function owns a share of the object, so a poll that ends after the test still has
  // somewhere to write.
  static Log sink(std::shared_ptr<Lines> into) {
    return [into = std::move(into)](std::string_view line) {
      const std::lock_guard hold(into->lock);
      into->lines.emplace_back(line);
    };
  }
  std::vector<std::string> copy() {
    const std::lock_guard hold(lock);
    return lines;
  }
};

// Plays the session's part with api_tick. A test builds a view, passes it to turn, waits with
// applied until the poll's outcome is in, and then reads events_, the log and the recorded
// requests. The poll runs on another thread, so its results in events_ are read under the lock.
class LongPoll : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    events_->log = Lines::sink(log_);
  }

  void TearDown() override {
    for (const auto& worker : workers_) api_thread::close(*worker);
  }

  // A context toward the stand-in whose worker the test closes at its end.
  api_thread::ApiHandle handle_for(std::string base, api_thread::AuthSource auth = std::string("tester")) {
    api_thread::ApiHandle handle = api_standin::test_handle(std::move(base), std::move(auth));
    workers_.push_back(handle.worker);
    return handle;
  }

  // The plain signed-in view without a room, which makes the next poll a lobby poll. now is read
  // at each call, so build the view after waiting out the spacing, not before.
  TickView lobby_view() {
    TickView v;
    v.now = Clock::now();
    v.signed_in = true;
    v.link_number = link_number_;
    v.own_account_id = [] { return std::optional<std::string>(); };
    return v;
  }

  TickView room_view(const std::shared_ptr<TestLink>& link, std::int64_t room, std::string own) {
    TickView v = lobby_view();
    v.chat_room_id = room;
    v.link = chat_of(link);
    v.own_account_id = [own] { return std::optional<std::string>(own); };
    return v;
  }

  // One session turn. It returns without waiting for the outcome, so applied has to follow before
  // the result is read.
  void turn(const api_thread::ApiHandle& handle, const TickView& v) { api_tick(events_, handle, v); }

  bool running() {
    const std::lock_guard hold(events_->lock);
    return events_->running.has_value();
  }
  // Waits for the running poll to apply its outcome.
  bool applied() {
    // Also true when no turn has started a poll, so tests confirm separately that one took place.
    return eventually([&] { return !running(); });
  }
  // Waits out the spacing between polls.
  static void spacing() { std::this_thread::sleep_for(kMinPollSpacing + 20ms); }

  std::vector<std::string> log() { return log_->copy(); }

  std::shared_ptr<EventsState> events_ = std::make_shared<EventsState>();
  // Raising this makes the next view belong to another link, as after a room switch.
  std::uint64_t link_number_ = 1;
  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::vector<std::shared_ptr<api_thread::ApiThread>> workers_;
};

TEST_F(LongPoll, TheRequestAndTheCursor) {
  // The base ends in a slash, but the recorded targets begin with a single one: events_url does
  // not trim it, so the handle must have.
  const api_thread::ApiHandle handle = handle_for(url_ + "/");
  turn(handle, lobby_view());
  ASSERT_TRUE(applied());
  std::string cursor;
  {
    const std::lock_guard hold(events_->lock);
    ASSERT_TRUE(events_->cursor);
    cursor = *events_->cursor;
  }
  spacing();
  command_ok(R"({"cmd":"event","key":"lobby","value":{"rooms":3}})");  // lets the held poll answer at once
  turn(handle, lobby_view());
  ASSERT_TRUE(applied());
  const nlohmann::json sent = recorded("/v1/events");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value("target", ""), "/v1/events?wait=25&where=lobby");
  EXPECT_EQ(sent[1].value("target", ""), "/v1/events?wait=25&where=lobby&cursor=" + cursor);
  // The poll carries the account and the features header but none of the operation headers. A
  // missing body would read as "?" and fail.
  for (const auto& r : sent) {
    EXPECT_EQ(r.value("method", ""), "GET");
    EXPECT_EQ(r.value("body", "?"), "");
    EXPECT_EQ(api_standin::header_value(r, "x-dev-account"), "tester");
    EXPECT_EQ(api_standin::header_value(r, "x-app-features"), "latest-ticket");
    EXPECT_TRUE(api_standin::header_values(r, "api-version").empty());
    EXPECT_TRUE(api_standin::header_values(r, "accept").empty());
    EXPECT_TRUE(api_standin::header_values(r, "content-length").empty());
  }
  const std::lock_guard hold(events_->lock);
  ASSERT_EQ(events_->extra.count("lobby"), 1u);
  EXPECT_EQ(events_->extra.at("lobby").members.at(0).first, "rooms");
  EXPECT_TRUE(log().empty());
}

// Three polls on one room: the history, an own line, a line of someone else. Only the last may
// ring.
TEST_F(LongPoll, TheRoomsChatIsMergedAndNewsFromOthersRingsTheChime) {
  const api_thread::ApiHandle handle = handle_for(url_, std::string("me"));
  const std::int64_t room = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  // A command left open inside its text value; each use adds the text and the closing quote and
  // brace.
  const std::string said = R"({"cmd":"chat","room":)" + std::to_string(room) + R"(,"name":"friend","text":")";
  command_ok(said + R"(earlier"})");
  command_ok(said + R"(before"})");
  const std::string me_id = nlohmann::json::parse(command(R"({"cmd":"account","name":"me"})"))["me"]["account_id"];
  auto link = std::make_shared<TestLink>();
  turn(handle, room_view(link, room, me_id));
  ASSERT_TRUE(applied());
  {
    const std::lock_guard hold(link->chat.lock);
    EXPECT_TRUE(link->chat.chat.loaded);
    EXPECT_EQ(link->chat.chat.lines.size(), 2u);
    EXPECT_EQ(link->chat.chat.highest_seq, 2u);
  }
  EXPECT_EQ(link->chime.load(), 0);  // the history of a room just joined
  EXPECT_EQ(recorded("/v1/events")[0].value("target", ""),
            "/v1/events?wait=25&where=room&room=" + std::to_string(room));

  // The next poll is held until something happens: an own line rings nothing...
  spacing();
  turn(handle, room_view(link, room, me_id));
  ASSERT_TRUE(eventually([&] { return recorded("/v1/events").size() == 2; }));
  command_ok(R"({"cmd":"chat","room":)" + std::to_string(room) + R"(,"name":"me","text":"mine","nonce":5})");
  ASSERT_TRUE(applied());
  EXPECT_EQ(link->chime.load(), 0);
  // ...a line of another rings the chime.
  spacing();
  turn(handle, room_view(link, room, me_id));
  ASSERT_TRUE(eventually([&] { return recorded("/v1/events").size() == 3; }));
  command_ok(said + R"(news"})");
  ASSERT_TRUE(applied());
  EXPECT_EQ(link->chime.load(), 1);
  const std::lock_guard hold(link->chat.lock);
  // Two lines of history, the own one and the news make four; the container is ordered, so the
  // last entry is the newest.
  EXPECT_EQ(link->chat.chat.lines.size(), 4u);
  EXPECT_EQ(link->chat.chat.lines.rbegin()->second.text, "news");
}

// A line can come back through the feed before its own post reports. The nonce ties the two
// together: 77 in the feed removes the pending line with 77, so the line is not kept twice.
TEST_F(LongPoll, TheOwnLineFromTheFeedTakesItsPendingLine) {
  const api_thread::ApiHandle handle = handle_for(url_, std::string("me"));
  const std::int64_t room = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  const std::string me_id = nlohmann::json::parse(command(R"({"cmd":"account","name":"me"})"))["me"]["account_id"];
  auto link = std::make_shared<TestLink>();
  {
    const std::lock_guard hold(link->chat.lock);
    link->chat.chat.pending = {{"mine", std::nullopt, 77, 0, false}};
  }
  command_ok(R"({"cmd":"chat","room":)" + std::to_string(room) + R"(,"name":"me","text":"mine","nonce":77})");
  turn(handle, room_view(link, room, me_id));
  ASSERT_TRUE(applied());
  const std::lock_guard hold(link->chat.lock);
  EXPECT_TRUE(link->chat.chat.pending.empty());
  ASSERT_EQ(link->chat.chat.lines.size(), 1u);
  EXPECT_EQ(link->chat.chat.lines.begin()->second.nonce, 77u);
}

// A refused room chat sets a retry time on the link. Until then the same room view leads to a
// lobby poll, so the other events keep coming.
TEST_F(LongPoll, ADeniedChatPausesRoomPollsForTheLink) {
  const api_thread::ApiHandle handle = handle_for(url_);
  const std::int64_t room = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  command_ok(R"({"cmd":"set_room","id":)" + std::to_string(room) + R"(,"chat_denied":"not_now"})");
  auto link = std::make_shared<TestLink>();
  turn(handle, room_view(link, room, "x"));
  ASSERT_TRUE(applied());
  EXPECT_EQ(log(), std::vector<std::string>{"現在不能看聊天,等一下再問:not_now"});
  {
    const std::lock_guard hold(link->chat.lock);
    ASSERT_TRUE(link->chat.chat.retry_time);
    EXPECT_GT(*link->chat.chat.retry_time, Clock::now() + 7s);
  }
  // Meanwhile the feed goes on in the lobby.
  spacing();
  // Gives the coming lobby poll something to answer with, so that it is not held.
  command_ok(R"({"cmd":"event","key":"k","value":1})");
  turn(handle, room_view(link, room, "x"));
  ASSERT_TRUE(applied());
  EXPECT_NE(recorded("/v1/events").back().value("target", "").find("where=lobby"), std::string::npos);
}

// One bad line must not cost the others or stop the feed: the first entry has no readable seq and
// is counted as skipped, the second is stored, the cursor moves to 77 and no backoff is set.
TEST_F(LongPoll, AnUnreadableChatLineIsSkippedAndTheCursorMovesOn) {
  const api_thread::ApiHandle handle = handle_for(url_);
  const std::int64_t room = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  const std::string line = R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":3,"text":"ok"})";
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/events","status":200,"body":{"cursor":"77","chat":{"room_id":)" +
             std::to_string(room) + R"(,"lines":[{"seq":"x"},)" + line + "]}}}");
  auto link = std::make_shared<TestLink>();
  turn(handle, room_view(link, room, "me"));
  ASSERT_TRUE(applied());
  {
    const std::lock_guard hold(events_->lock);
    EXPECT_EQ(events_->cursor, "77");
    EXPECT_EQ(events_->skipped_parts, 1u);
    EXPECT_FALSE(events_->next_poll);
  }
  const std::lock_guard hold(link->chat.lock);
  EXPECT_EQ(link->chat.chat.lines.size(), 1u);
}

// One row per kind of failure, each with the delay it must cause. Retry-After 60 gives 60 to 61 s,
// rate limits and unreadable replies wait 1 to 3 s, and a refusal such as 404 waits 8 to 12 s.
TEST_F(LongPoll, FailuresBackOffAndAreLogged) {
  struct Case {
    std::string name;
    // Bad bodies fail at two places: text that is no JSON in read_reply, while an empty body is
    // passed on as null and is refused by the decoder like [1].
    std::string reply;
    std::chrono::seconds low, high;  // the next poll's delay
    std::string log_start, log_end;
  } cases[] = {
      {"server error with Retry-After", R"("status":503,"body":{"error":"busy","message":"忙"},"headers":{"Retry-After":"60"})",
       60s, 61s, "收事件失敗,60 秒後再問:503 busy:忙", ""},
      {"rate limit", R"("status":429,"body":{"error":"slow","message":"慢"})", 1s, 3s, "收事件失敗,", " 秒後再問:429 slow:慢"},
      {"refusal", R"("status":404,"body":{"error":"gone","message":"沒了"})", 8s, 12s, "收事件失敗,",
       " 秒後再問:404 gone:沒了"},
      {"not json", R"("status":200,"body_text":"<html>")", 1s, 3s, "收事件失敗,", ""},
      {"an empty body", R"("status":200)", 1s, 3s, "收事件失敗,", "unreachable:API Server 的事件回應看不懂:不是物件"},
      {"not an object", R"("status":200,"body":[1])", 1s, 3s, "收事件失敗,",
       "unreachable:API Server 的事件回應看不懂:不是物件"},
      {"a cursor that is no text", R"("status":200,"body":{"cursor":5})", 1s, 3s, "收事件失敗,",
       "unreachable:API Server 的事件回應看不懂:cursor 不是字串"},
      {"dropped", R"("drop":true,"count":2)", 1s, 3s, "收事件失敗,", ""},
  };
  for (const auto& c : cases) {
    // New state per row, so that the backoff and log left by one do not carry into the next.
    events_ = std::make_shared<EventsState>();
    log_ = std::make_shared<Lines>();
    events_->log = Lines::sink(log_);
    const api_thread::ApiHandle handle = handle_for(url_);
    command_ok(R"({"cmd":"script","method":"GET","path":"/v1/events",)" + c.reply + "}");
    // before and after enclose the moment the outcome was applied. The delay's lower bound counts
    // from before and the upper one from after, so a slow run does not fail the test.
    const auto before = Clock::now();
    turn(handle, lobby_view());
    ASSERT_TRUE(applied()) << c.name;
    const auto after = Clock::now();
    std::optional<Clock::time_point> next;
    {
      const std::lock_guard hold(events_->lock);
      next = events_->next_poll;
      EXPECT_FALSE(events_->cursor) << c.name;
    }
    ASSERT_TRUE(next) << c.name;
    EXPECT_GE(*next, before + c.low) << c.name;
    EXPECT_LE(*next, after + c.high) << c.name;
    const auto written = log();
    ASSERT_EQ(written.size(), 1u) << c.name;
    EXPECT_TRUE(written[0].starts_with(c.log_start)) << written[0];
    EXPECT_TRUE(written[0].ends_with(c.log_end)) << written[0];
    // Removes replies that are still scripted, so they cannot answer the next row.
    command(R"({"cmd":"script_clear"})");
  }
}

// Both tokens are refused. The first 401 leads to a refresh and a second request; poll_once has
// then used its one repeat, so the second 401 is the outcome and gets the backoff of a refusal, at
// least 8 s.
TEST_F(LongPoll, TwoUnauthorisedRepliesMeanOneRefreshThenTheRefusalBackoff) {
  auto tokens = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"old", "new"});
  const api_thread::ApiHandle handle = handle_for(url_, tokens);
  command(R"({"cmd":"expire_token","token":"old"})");
  command(R"({"cmd":"expire_token","token":"new"})");
  const auto before = Clock::now();
  turn(handle, lobby_view());
  ASSERT_TRUE(applied());
  EXPECT_EQ(tokens->refreshes.load(), 1);
  const nlohmann::json sent = recorded("/v1/events");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(api_standin::header_value(sent[0], "authorization"), "Bearer old");
  EXPECT_EQ(api_standin::header_value(sent[1], "authorization"), "Bearer new");
  const std::lock_guard hold(events_->lock);
  ASSERT_TRUE(events_->next_poll);
  EXPECT_GE(*events_->next_poll, before + 8s);
  ASSERT_EQ(log().size(), 1u);
  EXPECT_TRUE(log()[0].ends_with(" 秒後再問:401 unauthenticated:登入已失效")) << log()[0];
}

// Two ways to stop after one request. With a single token the refresh itself fails, and its error,
// which has no status, is the outcome. A development account has no token source, so the 401
// passes through as a refusal.
TEST_F(LongPoll, AFailedRefreshOrADevelopmentAccountEndsThePollAtTheFirst401) {
  struct Case {
    std::string name;
    bool with_tokens;
    std::size_t requests;
    std::string log_end;
    std::chrono::seconds low;  // the next poll's delay at least
  } cases[] = {
      {"refresh refused", true, 1, "unauthenticated:登入已失效,請重新登入", 1s},  // no status: the error backoff
      {"development account", false, 1, "401 unauthenticated:誰", 8s},          // a refusal
  };
  for (const auto& c : cases) {
    events_ = std::make_shared<EventsState>();
    log_ = std::make_shared<Lines>();
    events_->log = Lines::sink(log_);
    // Forgets the requests of the row before, since they are counted from zero below.
    command(R"({"cmd":"clear"})");
    auto tokens = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"only"});
    const api_thread::ApiHandle handle =
        c.with_tokens ? handle_for(url_, tokens) : handle_for(url_);
    if (c.with_tokens) {
      command(R"({"cmd":"expire_token","token":"only"})");
    } else {
      command_ok(R"({"cmd":"script","method":"GET","path":"/v1/events","status":401,"body":{"error":"unauthenticated","message":"誰"}})");
    }
    const auto before = Clock::now();
    turn(handle, lobby_view());
    ASSERT_TRUE(applied()) << c.name;
    EXPECT_EQ(recorded("/v1/events").size(), c.requests) << c.name;
    EXPECT_EQ(tokens->refreshes.load(), c.with_tokens ? 1 : 0) << c.name;
    ASSERT_EQ(log().size(), 1u) << c.name;
    EXPECT_TRUE(log()[0].ends_with(c.log_end)) << log()[0];
    const std::lock_guard hold(events_->lock);
    ASSERT_TRUE(events_->next_poll) << c.name;
    EXPECT_GE(*events_->next_poll, before + c.low) << c.name;
  }
}

// poll_once turns back at local_refusal before it fetches a header, so nothing is recorded. The
// 426 in the log is therefore made on this side, and it still counts towards the refusal backoff.
TEST_F(LongPoll, LocalRefusalsSendNothing) {
  const api_thread::ApiHandle handle = handle_for(url_);
  handle.shared->outdated.store(true);
  turn(handle, lobby_view());
  ASSERT_TRUE(applied());
  EXPECT_EQ(recorded("/v1/events").size(), 0u);
  EXPECT_EQ(log().at(0).rfind("收事件失敗,", 0), 0u);
  EXPECT_NE(log().at(0).find("426 app_outdated:"), std::string::npos);
  const std::lock_guard hold(events_->lock);
  EXPECT_EQ(events_->refusal_backoff.current, 20s);
}

TEST_F(LongPoll, OtherCallsAreNotHeldUpBehindAHeldPoll) {
  const api_thread::ApiHandle handle = handle_for(url_);
  const std::int64_t room = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  turn(handle, lobby_view());
  ASSERT_TRUE(applied());
  spacing();
  turn(handle, lobby_view());  // with the cursor: the stand-in holds it
  ASSERT_TRUE(eventually([&] { return recorded("/v1/events").size() == 2; }));
  const auto begin = Clock::now();
  // Calls that leave the lobby's room list as it is: a leave would change it and so answer the poll.
  EXPECT_TRUE(api::request_seat_change(handle, room, {std::nullopt, control::SeatKind::audience}));
  EXPECT_TRUE(api::request_seat_change(handle, room, {std::nullopt, control::SeatKind::player}));
  EXPECT_LT(Clock::now() - begin, 3s);
  EXPECT_TRUE(running());  // still held
  command_ok(R"({"cmd":"event","key":"k","value":true})");
  ASSERT_TRUE(applied());
}

// The first reply is due after 1.5 s. The new link number makes the second turn abort that poll
// and start another, so neither "old" nor k may show up later.
TEST_F(LongPoll, ARoomSwitchAbortsTheHeldPollAndItsLateOutcomeCountsForNothing) {
  const api_thread::ApiHandle handle = handle_for(url_);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/events","delay_ms":1500,"status":200,"body":{"cursor":"old","k":1}})");
  turn(handle, lobby_view());
  ASSERT_TRUE(eventually([&] { return recorded("/v1/events").size() == 1; }));
  std::this_thread::sleep_for(kMinPollSpacing);
  link_number_ = 2;
  turn(handle, lobby_view());
  ASSERT_TRUE(applied());
  std::this_thread::sleep_for(2s);  // past the first poll's scripted reply
  const std::lock_guard hold(events_->lock);
  // The second poll may set a cursor of its own, so the check is for not being "old", not for
  // being empty.
  EXPECT_NE(events_->cursor, "old");
  EXPECT_EQ(events_->extra.count("k"), 0u);
  EXPECT_EQ(events_->last_applied_link, 2u);
  const nlohmann::json sent = recorded("/v1/events");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].value("target", ""), "/v1/events?wait=25&where=lobby");  // no cursor on the new link
}

// A changed generation makes poll_events apply the check's error instead of the reply: the poll
// ends, but no cursor is kept, nothing is logged and no backoff is set.
TEST_F(LongPoll, ASignOutDuringThePollEndsItQuietly) {
  const api_thread::ApiHandle handle = handle_for(url_);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/events","hold":true,"status":200,"body":{"cursor":"c"}})");
  turn(handle, lobby_view());
  ASSERT_TRUE(eventually([&] { return recorded("/v1/events").size() == 1; }));
  handle.sign_in->generation.fetch_add(1);
  command_ok(R"({"cmd":"release"})");
  ASSERT_TRUE(applied());
  EXPECT_TRUE(log().empty());
  {
    const std::lock_guard hold(events_->lock);
    EXPECT_FALSE(events_->cursor);
    EXPECT_FALSE(events_->next_poll);
  }
  // The next turn starts afresh for the new sign-in.
  spacing();
  turn(handle, lobby_view());
  const std::lock_guard hold(events_->lock);
  EXPECT_EQ(events_->sign_in_generation, 1u);
  EXPECT_TRUE(events_->running);
}

// Closing the worker while the request is out ends the poll without applying it.
TEST_F(LongPoll, ClosingTheWorkerStopsTheHeldPoll) {
  const api_thread::ApiHandle handle = handle_for(url_);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/events","delay_ms":1000,"status":200,"body":{"cursor":"c"}})");
  turn(handle, lobby_view());
  ASSERT_TRUE(eventually([&] { return recorded("/v1/events").size() == 1; }));
  api_thread::close(*handle.worker);
  // Sleeps past the 1 s at which the reply is due, so a late outcome would have shown.
  std::this_thread::sleep_for(1500ms);
  const std::lock_guard hold(events_->lock);
  EXPECT_FALSE(events_->cursor);  // the outcome never applied
}

}  // namespace
}  // namespace vt::session
