/*
 * Drives the long-poll half of the session's tick step by step and checks when a poll starts,
 * stops or is held back. A test sets the view and the time, calls events_tick, and the fixture's
 * starter records the PollTask instead of running it. The test then plays the worker and hands an
 * outcome for that task to apply_events_outcome, which leaves cursor, backoffs and next-poll time
 * in the shared EventsState for the next tick to read. A separate table test covers
 * decode_events_reply alone. The state's mutex is not recursive, so a test must release it before
 * it ticks, finishes a poll or calls running().
 */
#include "engine/session/session_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/session/chat_link_test_fixture.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using api::ApiError;

// Times in these tests are offsets from this instant, so the results do not depend on a real
// clock.
const Instant kEventsT0 = Instant{} + 10000s;

json::Value parsed(std::string_view text) {
  // A text that does not parse fails the test but still returns an empty value: gtest's ASSERT
  // macros need a void function, so the helper goes on with EXPECT.
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value{};
}

EventsReply reply_of(std::string_view body) {
  // The text is passed along with its parsed value because the decoder counts the places in its
  // error texts from it.
  auto r = decode_events_reply(parsed(body), body);
  EXPECT_TRUE(r.has_value()) << body;
  return r ? std::move(*r) : EventsReply{};
}

// The session's tick driven by hand: an injected clock, a starter that records the tasks it
// was given instead of running them, and the log lines.
class Feed : public ::testing::Test {
 protected:
  // ErrorsBackOff calls this again for each of its cases, so it must stay repeatable; it sets the
  // log on whichever state `events` holds at that moment.
  void SetUp() override {
    handle.sign_in = std::make_shared<api_thread::SignInGeneration>();
    handle.shared = std::make_shared<api::Shared>();
    handle.client_cell = std::make_shared<api_thread::ClientCell>();
    events->log = [this](std::string_view line) { log.emplace_back(line); };
    view.now = kEventsT0;
    view.signed_in = true;
    view.link_number = 1;
    view.own_account_id = [this] {
      // Counts the reads, so a test can show that a lobby poll never asks for the account.
      ++own_reads;
      return std::optional<std::string>("me");
    };
  }

  // The returned starter runs under the EventsState lock, so it must not take that lock itself. It
  // reads `closed` at the call, and its abort only notes the poll's number; the task stays in
  // `started`, which lets a test deliver a stopped poll's outcome late.
  PollStarter starter() {
    return [this](PollTask task) -> std::optional<PollAbort> {
      if (closed) return std::nullopt;
      started.push_back(std::move(task));
      // The size is taken after the push, so the first poll gets 1, the same as its task number as
      // long as the state is not replaced and the starter has refused none.
      return PollAbort([this, n = started.size()] { aborted.push_back(n); });
    };
  }

  void tick() { events_tick(events, handle, view, starter()); }
  // The time stays in the view, so a later plain tick() would run at the same instant.
  void tick_at(Instant now) {
    view.now = now;
    tick();
  }

  // Applies an outcome to the latest started poll.
  void finish(EventsOutcome outcome, Instant now) { apply_events_outcome(started.back(), std::move(outcome), now); }

  // Takes the state's lock; call it before a test's own lock_guard on that lock, never under one.
  bool running() {
    const std::lock_guard hold(events->lock);
    return events->running.has_value();
  }

  api_thread::ApiHandle handle;
  std::shared_ptr<EventsState> events = std::make_shared<EventsState>();
  TickView view;
  std::vector<PollTask> started;
  std::vector<std::size_t> aborted;  // 1-based indices into `started`
  std::vector<std::string> log;
  int own_reads = 0;
  bool closed = false;
};

TEST_F(Feed, OnePollRunsAndKeepsRunningWhileNothingChanges) {
  tick();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].number, 1u);
  EXPECT_EQ(started[0].mode, PollMode::lobby);
  EXPECT_FALSE(started[0].cursor);
  EXPECT_EQ(started[0].start, kEventsT0);
  EXPECT_EQ(own_reads, 0);  // read for room polls only
  // Fifty turns cover five seconds, well past the one-second minimum spacing, so a needless
  // restart would show up here and not be hidden by the spacing.
  for (int i = 1; i <= 50; ++i) tick_at(kEventsT0 + i * 100ms);
  EXPECT_EQ(started.size(), 1u);
  EXPECT_TRUE(aborted.empty());
}

TEST_F(Feed, ARoomSwitchStopsThePollAndTheNextStartsWithoutCursor) {
  tick();
  finish(reply_of(R"({"cursor":"c1"})"), kEventsT0 + 25s);
  tick_at(kEventsT0 + 25s);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].cursor, "c1");
  view.link_number = 2;
  // One turn both stops the old poll and starts the new one: poll 2 started five seconds earlier,
  // so the minimum spacing holds nothing back.
  tick_at(kEventsT0 + 30s);
  EXPECT_EQ(aborted, std::vector<std::size_t>{2});
  ASSERT_EQ(started.size(), 3u);
  EXPECT_FALSE(started[2].cursor);
  EXPECT_EQ(started[2].link_number, 2u);
  // The stopped poll's late outcome changes nothing.
  apply_events_outcome(started[1], reply_of(R"({"cursor":"late","k":1})"), kEventsT0 + 31s);
  // Poll 3 is the one recorded as running, so the outcome carrying number 2 is dropped whole: it
  // neither ends poll 3 nor leaves its cursor or its key "k" behind.
  EXPECT_TRUE(running());
  const std::lock_guard hold(events->lock);
  EXPECT_FALSE(events->cursor);
  EXPECT_TRUE(events->extra.empty());
}

TEST_F(Feed, NewHttpsClientsRestartThePollKeepingTheCursor) {
  tick();
  finish(reply_of(R"({"cursor":"c1"})"), kEventsT0 + 25s);
  tick_at(kEventsT0 + 25s);
  handle.client_cell->generation.fetch_add(1);  // the network probe replaced the clients
  tick_at(kEventsT0 + 27s);
  EXPECT_EQ(aborted, std::vector<std::size_t>{2});
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].cursor, "c1");  // the same link: the feed goes on where it was
}

TEST_F(Feed, RoomModeFollowsTheChatGateOfTheLink) {
  auto link = std::make_shared<TestLink>();
  view.link = chat_of(link);
  view.chat_room_id = 42;
  tick();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].mode, PollMode::room);
  EXPECT_EQ(started[0].room_id, 42);
  EXPECT_EQ(started[0].own_account_id, "me");
  EXPECT_EQ(started[0].link.lock(), view.link);

  // A paused chat turns the poll into a lobby poll until the pause ends.
  { const std::lock_guard hold(link->chat.lock); link->chat.chat.retry_time = kEventsT0 + 20s; }
  tick_at(kEventsT0 + 2s);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].mode, PollMode::lobby);
  EXPECT_FALSE(started[1].own_account_id);
  // The pause ends exactly at its retry time: one millisecond before it the lobby poll stays, and
  // at the instant itself the room poll returns.
  tick_at(kEventsT0 + 20s - 1ms);
  EXPECT_EQ(started.size(), 2u);
  tick_at(kEventsT0 + 20s);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].mode, PollMode::room);
  // Another room id restarts; a stopped chat stays in the lobby.
  view.chat_room_id = 43;
  tick_at(kEventsT0 + 22s);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[3].room_id, 43);
  { const std::lock_guard hold(link->chat.lock); link->chat.chat.stopped = true; }
  tick_at(kEventsT0 + 24s);
  ASSERT_EQ(started.size(), 5u);
  EXPECT_EQ(started[4].mode, PollMode::lobby);
  // Each of the four parameter changes stopped the poll before it; the fifth poll is still
  // running.
  EXPECT_EQ(aborted, (std::vector<std::size_t>{1, 2, 3, 4}));
  // Lobby polls do not care about the room id.
  view.chat_room_id = 44;
  tick_at(kEventsT0 + 26s);
  EXPECT_EQ(started.size(), 5u);
}

TEST_F(Feed, SigningOutResetsEverythingButThePollCounter) {
  tick();
  finish(reply_of(R"({"cursor":"c1","lobby":{"n":1}})"), kEventsT0 + 25s);
  tick_at(kEventsT0 + 25s);
  view.signed_in = false;
  tick_at(kEventsT0 + 26s);
  EXPECT_EQ(aborted, std::vector<std::size_t>{2});
  EXPECT_FALSE(running());
  {
    const std::lock_guard hold(events->lock);
    EXPECT_FALSE(events->cursor);
    EXPECT_TRUE(events->extra.empty());
    // The counter survives so that a number is not used twice: an outcome left over from before
    // the sign-out can then never match a later poll, which gets number 3 below.
    EXPECT_EQ(events->poll_counter, 2u);
  }
  tick_at(kEventsT0 + 30s);
  EXPECT_EQ(started.size(), 2u);  // nobody signed in: no poll
  view.signed_in = true;
  handle.sign_in->generation.store(1);
  tick_at(kEventsT0 + 31s);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].number, 3u);
  EXPECT_EQ(started[2].sign_in_generation, 1u);
  EXPECT_FALSE(started[2].cursor);
}

TEST_F(Feed, ANewSignInGenerationRestartsTheRunningPoll) {
  tick();
  finish(reply_of(R"({"cursor":"c1","k":true})"), kEventsT0 + 25s);
  tick_at(kEventsT0 + 25s);
  // The generation jumps from 0 to 5: it is compared for equality, so any difference restarts the
  // poll and clears cursor and extra keys.
  handle.sign_in->generation.store(5);
  tick_at(kEventsT0 + 27s);
  EXPECT_EQ(aborted, std::vector<std::size_t>{2});
  ASSERT_EQ(started.size(), 3u);
  EXPECT_FALSE(started[2].cursor);
  const std::lock_guard hold(events->lock);
  EXPECT_TRUE(events->extra.empty());
  EXPECT_EQ(events->sign_in_generation, 5u);
}

TEST_F(Feed, ASignedOutOutcomeOnlyEndsThePoll) {
  tick();
  finish(std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}), kEventsT0 + 5s);
  EXPECT_FALSE(running());
  EXPECT_TRUE(log.empty());
  {
    const std::lock_guard hold(events->lock);
    EXPECT_FALSE(events->next_poll);
  }
  // The view still says signed in and no next-poll time was set, so the very next turn polls
  // again; five seconds after the last start, the spacing allows it.
  tick_at(kEventsT0 + 5s);
  EXPECT_EQ(started.size(), 2u);
}

TEST_F(Feed, FastEmptyRepliesAreSpacedByTheIdleBackoff) {
  tick();
  Instant now = kEventsT0;
  std::vector<double> gaps;
  for (int i = 0; i < 6; ++i) {
    finish(reply_of("{}"), now + 50ms);
    const Instant start = started.back().start;
    // Tick every 100 ms until the next poll starts.
    for (Instant t = now + 100ms; started.back().start == start; t += 100ms) {
      // Ends the test with a failure if no poll ever starts; otherwise this loop would not finish.
      ASSERT_LT(t - now, 60s);
      tick_at(t);
    }
    // Measured from start to start, so a gap holds the 50 ms until the reply and up to 100 ms of
    // tick step besides the delay. That is why the upper bound below adds 0.2 s: the first gap
    // must lie between 1.6 s and 2.6 s.
    gaps.push_back(std::chrono::duration<double>(started.back().start - now).count());
    now = started.back().start;
  }
  // The delay doubles from 2 s and is held at 30 s, before a jitter of up to a fifth either way.
  const double base[] = {2, 4, 8, 16, 30, 30};
  for (int i = 0; i < 6; ++i) {
    EXPECT_GE(gaps[i], base[i] * 0.8) << i;
    EXPECT_LT(gaps[i], base[i] * 1.2 + 0.2) << i;
  }
  // A slow empty reply resets it: the next poll starts at the next turn.
  finish(reply_of("{}"), now + 25s);
  tick_at(now + 25s);
  EXPECT_EQ(started.back().start, now + 25s);
  // The idle delay starts from 2 s again.
  finish(reply_of("{}"), now + 25s + 100ms);
  // The reply came at 25.1 s, and 2 s with jitter is 1.6 s to 2.4 s, so the next poll is due
  // between 26.7 s and 27.5 s. The turn at 26.6 s must be too early and the one at 27.5 s late
  // enough.
  tick_at(now + 26s + 600ms);
  EXPECT_EQ(started.back().start, now + 25s);
  tick_at(now + 27s + 500ms);
  EXPECT_EQ(started.back().start, now + 27s + 500ms);
  EXPECT_TRUE(log.empty());
}

TEST_F(Feed, RepliesWithContentComeBackNoFasterThanTheMinimumSpacing) {
  tick();
  finish(reply_of(R"({"cursor":"1","k":1})"), kEventsT0 + 10ms);
  tick_at(kEventsT0 + 20ms);
  // The reply has content, so no idle delay applies; only the spacing, counted from the poll's
  // start and not from its reply, holds the next one until the full second.
  tick_at(kEventsT0 + 999ms);
  EXPECT_EQ(started.size(), 1u);
  tick_at(kEventsT0 + 1s);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].cursor, "1");
  // The same spacing holds after a sign-out outcome and after a restart.
  finish(std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}), kEventsT0 + 1010ms);
  handle.sign_in->generation.store(1);
  // Poll 2 started at 1 s. The new generation resets the state here, but the time of the last
  // start outlives the reset, so poll 3 still waits until 2 s.
  tick_at(kEventsT0 + 1100ms);
  EXPECT_EQ(started.size(), 2u);
  tick_at(kEventsT0 + 2s);
  EXPECT_EQ(started.size(), 3u);
}

struct ErrorCase {
  std::string_view name;
  ApiError error;
  std::vector<double> base;  // the next polls' delays before jitter, in seconds
  std::optional<double> at_least;
};

TEST_F(Feed, ErrorsBackOff) {
  // Without a Retry-After by default, so the backoff alone decides the delay in the cases below.
  const auto err = [](std::optional<std::uint16_t> status, std::string code, std::optional<std::uint64_t> retry = {}) {
    return ApiError{status, std::move(code), "m", retry, std::nullopt};
  };
  // No status, a 5xx and a 429 take the error backoff from 2 s; other statuses take the refusal
  // backoff from 10 s. The last case shows that the code "unreachable" outweighs its status: a 404
  // with it waits 2 s, not 10 s.
  const ErrorCase cases[] = {
      {"transport", err(std::nullopt, "unreachable"), {2, 4, 8, 16, 30, 30}, {}},
      {"no status", err(std::nullopt, "waiting_storage"), {2, 4, 8}, {}},
      {"server error", err(500, "oops"), {2, 4, 8}, {}},
      {"rate limit", err(429, "slow_down"), {2, 4, 8}, {}},
      {"refusal", err(404, "not_found"), {10, 20, 30, 30}, {}},
      {"locally refused as outdated", err(426, "app_outdated"), {10, 20}, {}},
      {"unreachable with a status", err(404, "unreachable"), {2, 4}, {}},
  };
  for (const auto& c : cases) {
    SetUp();
    // A fresh state for each case, or the backoffs would go on from the previous case's delay.
    // SetUp has just set the log on the old state, so the new one needs it again.
    events = std::make_shared<EventsState>();
    events->log = [this](std::string_view line) { log.emplace_back(line); };
    started.clear();
    log.clear();
    tick_at(kEventsT0);
    Instant now = kEventsT0;
    for (std::size_t i = 0; i < c.base.size(); ++i) {
      finish(std::unexpected(c.error), now);
      std::optional<Instant> next;
      {
        const std::lock_guard hold(events->lock);
        next = events->next_poll;
      }
      ASSERT_TRUE(next) << c.name;
      const double gap = std::chrono::duration<double>(*next - now).count();
      EXPECT_GE(gap, c.base[i] * 0.8) << c.name << " " << i;
      EXPECT_LT(gap, c.base[i] * 1.2) << c.name << " " << i;
      ASSERT_EQ(log.size(), i + 1) << c.name;
      // The logged wait is cut to whole seconds, not rounded: a gap of 1.7 s reads as 1.
      EXPECT_EQ(log.back(), "收事件失敗," + std::to_string(static_cast<long>(gap)) + " 秒後再問:" + api::text_form(c.error))
          << c.name;
      // Even the shortest delay, 1.6 s, exceeds the minimum spacing, so the next-poll time alone
      // decides both turns: nothing a millisecond before it, a start exactly on it.
      tick_at(*next - 1ms);
      EXPECT_EQ(started.size(), i + 1) << c.name;
      tick_at(*next);
      ASSERT_EQ(started.size(), i + 2) << c.name;
      now = *next;
    }
  }
}

TEST_F(Feed, RetryAfterWinsWhenLongerAndTheBackoffStillAdvances) {
  tick();
  finish(std::unexpected(ApiError{503, "busy", "m", 60, std::nullopt}), kEventsT0);
  {
    const std::lock_guard hold(events->lock);
    // Retry-After is taken without jitter, hence the exact value: 60 s against at most 2.4 s from
    // the backoff, which still moves on to 4 s.
    EXPECT_EQ(events->next_poll, kEventsT0 + 60s);
    EXPECT_EQ(events->error_backoff.current, 4s);
  }
  tick_at(kEventsT0 + 60s);
  finish(std::unexpected(ApiError{503, "busy", "m", 1, std::nullopt}), kEventsT0 + 60s);
  {
    const std::lock_guard hold(events->lock);
    const auto gap = *events->next_poll - (kEventsT0 + 60s);
    EXPECT_GE(gap, 3200ms);  // the backoff's 4 s, not the 1 s asked for
    EXPECT_LT(gap, 4800ms);
  }
  // A server asking for a wait beyond any use is held to an hour.
  tick_at(kEventsT0 + 70s);
  // No signed 64-bit tick count can hold this many seconds, so the wait has to be bounded before
  // it enters any time arithmetic.
  finish(std::unexpected(ApiError{429, "slow", "m", UINT64_MAX, std::nullopt}), kEventsT0 + 70s);
  const std::lock_guard hold(events->lock);
  EXPECT_EQ(events->next_poll, kEventsT0 + 70s + 3600s);
}

TEST_F(Feed, AReplyWithContentResetsTheRefusalBackoff) {
  tick();
  for (int i = 0; i < 3; ++i) {
    finish(std::unexpected(ApiError{404, "gone", "m", {}, {}}), kEventsT0 + i * 100s);
    // The three delays are 10, 20 and 30 s, at most 36 s with jitter, so a turn 40 s after each
    // refusal always finds the next poll due.
    tick_at(kEventsT0 + i * 100s + 40s);
  }
  finish(reply_of(R"({"cursor":"x"})"), kEventsT0 + 400s);
  tick_at(kEventsT0 + 402s);
  finish(std::unexpected(ApiError{404, "gone", "m", {}, {}}), kEventsT0 + 402s);
  const std::lock_guard hold(events->lock);
  const auto gap = *events->next_poll - (kEventsT0 + 402s);
  // Back at the first step, 10 s with jitter; without the reset the delay would be based on 30 s
  // and be at least 24 s.
  EXPECT_GE(gap, 8s);
  EXPECT_LT(gap, 12s);
}

TEST_F(Feed, TheReplyIsMergedIntoTheState) {
  tick();
  finish(reply_of(R"({"cursor":"c1","a":{"x":1},"b":[2]})"), kEventsT0 + 25s);
  tick_at(kEventsT0 + 25s);
  EXPECT_EQ(started.back().cursor, "c1");
  finish(reply_of(R"({"a":{"x":2},"b":null,"c":"new","cursor":null})"), kEventsT0 + 50s);
  const std::lock_guard hold(events->lock);
  EXPECT_EQ(events->cursor, "c1");  // kept: the reply had none
  ASSERT_EQ(events->extra.size(), 3u);
  EXPECT_EQ(events->extra.at("a").members.at(0).second.u, 2u);
  // The decoder drops keys whose value is null, so the merge never sees "b" in the second reply
  // and the earlier array stays.
  EXPECT_EQ(events->extra.at("b").kind, json::Kind::array);  // null does not remove
  EXPECT_EQ(events->extra.at("c").s, "new");
  EXPECT_EQ(events->last_applied_link, 1u);
}

TEST_F(Feed, TheChatPartReachesTheLinkOfTheRoomPoll) {
  auto link = std::make_shared<TestLink>();
  view.link = chat_of(link);
  view.chat_room_id = 7;
  { const std::lock_guard hold(link->chat.lock); link->chat.chat.pending = {{"hi", kEventsT0, 55, 1, false}}; }
  tick();
  const std::string line_me =
      R"({"account_id":"me","name":"n","nonce":55,"said_at":"2024-05-01T12:30:00Z","seq":3,"text":"hi"})";
  const std::string line_other =
      R"({"account_id":"x","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":4,"text":"yo"})";
  // The pending line and this one share nonce 55 and the poll's own account "me"; that match takes
  // the line out of `pending` while it joins `lines`.
  finish(reply_of(R"({"cursor":"1","chat":{"room_id":7,"lines":[)" + line_me + "]}}"), kEventsT0 + 1s);
  {
    const std::lock_guard hold(link->chat.lock);
    EXPECT_TRUE(link->chat.chat.pending.empty());  // the own line, recognised by its nonce
    EXPECT_EQ(link->chat.chat.lines.size(), 1u);
    EXPECT_TRUE(link->chat.chat.loaded);
  }
  EXPECT_EQ(link->chime.load(), 0);
  tick_at(kEventsT0 + 2s);
  finish(reply_of(R"({"cursor":"2","chat":{"room_id":7,"lines":[)" + line_other + "]}}"), kEventsT0 + 3s);
  // The own line left the chime at 0; this one from another account raises it.
  EXPECT_EQ(link->chime.load(), 1);
  // A part for another room is ignored.
  tick_at(kEventsT0 + 4s);
  finish(reply_of(R"({"cursor":"3","chat":{"room_id":8,"lines":[{"account_id":"x","name":"n","nonce":1,)"
                  R"("said_at":"2024-05-01T12:30:00Z","seq":9,"text":"yo"}]}})"),
         kEventsT0 + 5s);
  const std::lock_guard hold(link->chat.lock);
  // Still the two lines of room 7: the poll was started for that room, so the part naming room 8
  // adds nothing.
  EXPECT_EQ(link->chat.chat.lines.size(), 2u);
}

TEST_F(Feed, AnUnreadableChatLineIsSkippedAndCountedAndTheCursorMovesOn) {
  auto link = std::make_shared<TestLink>();
  view.link = chat_of(link);
  view.chat_room_id = 7;
  tick();
  const std::string good = R"({"account_id":"x","name":"n","nonce":1,"said_at":"2024-05-01T12:30:00Z","seq":4,"text":"yo"})";
  finish(reply_of(R"({"cursor":"9","chat":{"room_id":7,"lines":[{"seq":"bad"},)" + good + "]}}"), kEventsT0 + 3s);
  {
    const std::lock_guard hold(events->lock);
    EXPECT_EQ(events->cursor, "9");
    // Only the faulty line counts; the good one beside it still reaches the link.
    EXPECT_EQ(events->skipped_parts, 1u);
  }
  ASSERT_EQ(log.size(), 1u);
  // Compares just the start of the log line, since the decoder's text for the first fault follows
  // it.
  EXPECT_EQ(log[0].rfind("事件回應裡有 1 段看不懂,略過了:API Server 的聊天段看不懂:", 0), 0u) << log[0];
  {
    const std::lock_guard hold(link->chat.lock);
    EXPECT_EQ(link->chat.chat.lines.size(), 1u);
  }
  // A whole chat part that does not read: the rest of the reply still counts.
  tick_at(kEventsT0 + 4s);
  finish(reply_of(R"({"cursor":"10","chat":{"room_id":"seven"},"k":1})"), kEventsT0 + 5s);
  const std::lock_guard hold(events->lock);
  EXPECT_EQ(events->cursor, "10");
  // A chat part dropped whole adds one to the count, however many lines it might have held.
  EXPECT_EQ(events->skipped_parts, 2u);
  EXPECT_EQ(events->extra.count("k"), 1u);
  // A skipped part is no error: no backoff is set, and the next turn may poll.
  EXPECT_FALSE(events->next_poll);
}

TEST_F(Feed, AClosedWorkerLeavesNoPollRecorded) {
  closed = true;
  tick();
  EXPECT_FALSE(running());
  const std::lock_guard hold(events->lock);
  // The number is taken before the starter is asked, so a refused start uses one up although no
  // poll is recorded.
  EXPECT_EQ(events->poll_counter, 1u);
}

TEST(DecodeEventsReply, Table) {
  struct Case {
    std::string_view name;
    std::string_view body;
    std::string_view error;  // empty: decodes
  } cases[] = {
      {"an array", "[1]", "API Server 的事件回應看不懂:不是物件"},
      {"a number cursor", R"({"cursor":5})", "API Server 的事件回應看不懂:cursor 不是字串"},
      {"a repeated cursor counts last", R"({"cursor":5,"cursor":"x"})", ""},
      {"a null cursor", R"({"cursor":null})", ""},
      {"an empty object", "{}", ""},
  };
  for (const auto& c : cases) {
    // The repeated cursor decodes because only its last value, the string "x", is checked; the
    // earlier 5 is never judged.
    const auto got = decode_events_reply(parsed(c.body), c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    // A reply that does not decode carries the code "unreachable" and no status, so
    // apply_events_outcome treats it like a transport error and takes the 2 s backoff.
    EXPECT_EQ(got.error().code, "unreachable") << c.name;
    EXPECT_FALSE(got.error().status) << c.name;
    EXPECT_EQ(got.error().message, c.error) << c.name;
  }
  const EventsReply r = reply_of(R"({"cursor":"a b","x":null,"y":0,"chat":null,"y":{"z":1}})");
  EXPECT_EQ(r.cursor, "a b");
  EXPECT_FALSE(r.chat);
  // Only "y" remains, with its last value: "x" is null, and "cursor" and "chat" have fields of
  // their own and do not count as extra keys.
  ASSERT_EQ(r.extra.size(), 1u);
  EXPECT_EQ(r.extra.at("y").kind, json::Kind::object);
}

}  // namespace
}  // namespace vt::session
