/*
 * Checks the chat state of a session link: wire lines become entries, entries merge into the kept
 * lines, and typed lines pass through a queue of attempts until they are confirmed or marked
 * failed. The send tests follow one path: queue_line appends, next_line_to_send marks a line as in
 * flight, and settle_chat_outcome clears that mark, so the order of these calls matters. Time is
 * passed in as an argument, so waits are exact and no test sleeps. The later tests compare map
 * addresses to see when a reader forces a copy of the lines, and then drive feed parts through
 * chimes and denials.
 */
#include "engine/session/session_chat.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/session/chat_link_test_fixture.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using api::ApiError;
using control::SeatKind;

// Well past the clock's zero, so a test can place an attempt before it, as kT0 - 5s does, without
// reaching negative times.
const Instant kT0 = Instant{} + 1000s;

// Takes signed numbers as the wire does, so a test can hand in values that the conversion has to
// clamp. The time, the text "t" and the missing seat are fixed; tests that care overwrite them.
api_gen::ChatLine line(std::string account, std::int64_t seq, std::int64_t nonce = 0) {
  return api_gen::ChatLine{std::move(account), "name", nonce, datetime::Instant{1714566600, 0}, std::nullopt, seq, "t"};
}

// Goes through the real conversion instead of filling a ChatEntry by hand, so merge tests see the
// same clamping and defaults as lines from the server.
ChatEntry entry(std::string account, std::uint64_t seq, std::uint32_t nonce = 0) {
  return chat_entry_from_line(line(std::move(account), static_cast<std::int64_t>(seq), nonce));
}

// Sequence numbers in the map's own ascending order, whatever order the lines arrived in.
std::vector<std::uint64_t> stored(const RoomChat& chat) {
  std::vector<std::uint64_t> out;
  for (const auto& [seq, e] : chat.lines) out.push_back(seq);
  return out;
}

// Nonces in queue order, which is also the order of sending, so a comparison checks both what is
// left and its position.
std::vector<std::uint32_t> pending_nonces(const RoomChat& chat) {
  std::vector<std::uint32_t> out;
  for (const auto& p : chat.pending) out.push_back(p.nonce);
  return out;
}

// The message is fixed so that expected log texts can end in it. `retry` is the Retry-After value
// in seconds; empty means that the reply carried none.
ApiError error(std::optional<std::uint16_t> status, std::string code, std::optional<std::uint64_t> retry = {}) {
  return ApiError{status, std::move(code), "訊息", retry, std::nullopt};
}

// ---- conversion ---------------------------------------------------------------------------

TEST(ChatEntryFromLine, TimeIsWrittenInUtcWithTheShortestExactFraction) {
  // The fraction is written in groups of three digits and stops at the last group that is not
  // zero: 250000000 ns gives .250, 120000 ns gives .000120, and 1 ns needs all nine digits.
  // Nanoseconds count forward from the second even before 1970, so -1 s with 500000000 ns is
  // 23:59:59.500.
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string_view want;
  } cases[] = {
      {1714566600, 0, "2024-05-01T12:30:00+00:00"},
      {1714566600, 250000000, "2024-05-01T12:30:00.250+00:00"},
      {1714566600, 1000, "2024-05-01T12:30:00.000001+00:00"},
      {1714566600, 120000, "2024-05-01T12:30:00.000120+00:00"},
      {1714566600, 1, "2024-05-01T12:30:00.000000001+00:00"},
      {1714566600, 123456789, "2024-05-01T12:30:00.123456789+00:00"},
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
      {253402300799, 0, "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    api_gen::ChatLine l = line("a", 1);
    l.said_at = datetime::Instant{c.seconds, c.nanos};
    EXPECT_EQ(chat_entry_from_line(l).said_at, c.want) << c.seconds << " " << c.nanos;
  }
  // Read with its offset and converted: 20:30 at +08:00 is 12:30 UTC.
  const auto read = api_gen::decode_chat_line(
      R"({"account_id":"a","name":"n","nonce":1,"said_at":"2024-05-01T20:30:00+08:00","seq":1,"text":"t"})");
  // An assertion rather than an expectation, because the next line dereferences the result.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(chat_entry_from_line(*read).said_at, "2024-05-01T12:30:00+00:00");
}

TEST(ChatEntryFromLine, NumbersAreClampedAndTheSeatDefaultsToPlayer) {
  // Out-of-range numbers stop at the nearest limit and do not wrap: nonce 4294967296 becomes
  // 4294967295, where a plain cast to 32 bits would give 0 and could match an unrelated pending
  // line.
  struct Case {
    std::int64_t seq, nonce;
    std::optional<SeatKind> seat;
    std::uint64_t want_seq;
    std::uint32_t want_nonce;
    SeatKind want_seat;
  } cases[] = {
      {-3, -1, std::nullopt, 0, 0, SeatKind::player},
      {5, 4294967295, SeatKind::foh, 5, 4294967295u, SeatKind::foh},
      {5, 4294967296, SeatKind::audience, 5, 4294967295u, SeatKind::audience},
      {INT64_MAX, INT64_MIN, std::nullopt, static_cast<std::uint64_t>(INT64_MAX), 0, SeatKind::player},
  };
  for (const auto& c : cases) {
    api_gen::ChatLine l = line("acc", c.seq, c.nonce);
    l.seat = c.seat;
    // Multi-byte text has to come through the conversion unchanged, byte for byte.
    l.name = "阿明";
    l.text = "早安";
    const ChatEntry e = chat_entry_from_line(l);
    EXPECT_EQ(e.seq, c.want_seq);
    EXPECT_EQ(e.nonce, c.want_nonce);
    EXPECT_EQ(e.seat, c.want_seat);
    EXPECT_EQ(e.account_id, "acc");
    EXPECT_EQ(e.name, "阿明");
    EXPECT_EQ(e.text, "早安");
  }
}

// ---- merge --------------------------------------------------------------------------------

TEST(MergeChatLines, KeepsTheHundredLargestAndReplacesBySequence) {
  RoomChat chat;
  std::vector<ChatEntry> batch;
  // The batch runs from the newest line to the oldest, so keeping the last hundred to arrive would
  // leave 1 to 100. The expected 51 to 150 shows that the sequence decides.
  for (std::uint64_t seq = 150; seq >= 1; --seq) batch.push_back(entry("b", seq));
  merge_chat_lines(chat, batch, true, "me");
  ASSERT_EQ(chat.lines.size(), 100u);
  EXPECT_EQ(chat.lines.begin()->first, 51u);
  EXPECT_EQ(chat.lines.rbegin()->first, 150u);
  EXPECT_EQ(chat.highest_seq, 150u);

  RoomChat small;
  // The sequence -3 is clamped to 0, so this line and the replacement below share a key. The later
  // one takes the place of the earlier, even though its account differs.
  merge_chat_lines(small, {chat_entry_from_line(line("b", -3))}, true, "me");
  ChatEntry replacement = entry("c", 0);
  replacement.text = "second";
  merge_chat_lines(small, {replacement}, true, "me");
  EXPECT_EQ(stored(small), std::vector<std::uint64_t>{0});
  EXPECT_EQ(small.lines.at(0).text, "second");
}

TEST(MergeChatLines, NewsAndOwnLines) {
  // A merge is news when the room was loaded before, some line lies above the highest sequence
  // seen, and that line is from another account. Removing a pending line is a separate matter: it
  // needs the own account and an equal nonce.
  struct Case {
    std::string_view name;
    bool loaded_before;
    std::uint64_t highest_before;
    std::vector<ChatEntry> batch;
    std::optional<std::string> own;
    bool news;
    std::vector<std::uint32_t> pending_after;  // pending nonces 7 and 8 before
  } cases[] = {
      {"first batch fills quietly", false, 0, {entry("other", 5)}, "me", false, {7, 8}},
      {"a new line of another account", true, 4, {entry("other", 5)}, "me", true, {7, 8}},
      {"only own new lines", true, 4, {entry("me", 5, 7)}, "me", false, {8}},
      {"all at or below the highest", true, 5, {entry("other", 5), entry("other", 3)}, "me", false, {7, 8}},
      {"own account compared byte for byte", true, 4, {entry("Me", 5, 7)}, "me", true, {7, 8}},
      {"without an own id every line is another's", true, 4, {entry("me", 5, 7)}, std::nullopt, true, {7, 8}},
      {"own line with a clamped nonce", true, 9, {chat_entry_from_line(line("me", 9, 4294967296))}, "me", false, {7}},
  };
  for (const auto& c : cases) {
    RoomChat chat;
    chat.loaded = c.loaded_before;
    chat.highest_seq = c.highest_before;
    // Nonces 7 and 8 wait in every case but the last, so each row shows both which line is taken
    // out and that its neighbour stays.
    chat.pending = {{"a", std::nullopt, 7, 0, false}, {"b", std::nullopt, 8, 0, false}};
    // The server's 4294967296 arrives clamped to 4294967295, so the pending line needs that nonce
    // to be matched. The line's sequence 9 equals the highest, which shows that an old line still
    // confirms a pending one.
    if (c.name == "own line with a clamped nonce") chat.pending[1].nonce = 4294967295u;
    const bool news = merge_chat_lines(chat, c.batch, true, c.own);
    EXPECT_EQ(news, c.news) << c.name;
    // Any feed batch marks the room as loaded, including the first, which is why the first one
    // gives no news and the next one can.
    EXPECT_TRUE(chat.loaded) << c.name;
    EXPECT_EQ(pending_nonces(chat), c.pending_after) << c.name;
  }
}

TEST(MergeChatLines, AConfirmationLeavesTheFeedMarksAlone) {
  RoomChat chat;
  chat.pending = {{"x", kT0, 3, 1, false}};
  chat.highest_seq = 2;
  const bool news = merge_chat_lines(chat, {entry("me", 40, 3)}, false, "me");
  EXPECT_FALSE(news);
  EXPECT_FALSE(chat.loaded);
  EXPECT_EQ(chat.highest_seq, 2u);
  EXPECT_TRUE(chat.pending.empty());
  EXPECT_EQ(stored(chat), std::vector<std::uint64_t>{40});
}

// ---- queue and attempts --------------------------------------------------------------------

TEST(QueueLine, CleansTheTextAndTakesTheNextNonce) {
  // Control characters are removed, not turned into spaces, so "a\tb\nc" becomes "abc". Outer
  // blanks go as well, the ideographic space U+3000 included. Text with nothing left is refused.
  struct Case {
    std::string_view text;
    std::optional<std::string_view> queued;
  } cases[] = {
      {"  hello  ", "hello"},
      {"a\tb\nc", "abc"},
      {"\u3000早安\u3000", "早安"},
      {"x\u0085y\u007f", "xy"},
      {" \t\n", std::nullopt},
      {"\x01\x02", std::nullopt},
      {"", std::nullopt},
  };
  // Starts two below the wrap. The four accepted texts take 4294967294, 4294967295, 0 and 1, which
  // leaves the counter at 2.
  std::atomic<std::uint32_t> counter{4294967294u};
  RoomChat chat;
  std::uint32_t expected = 4294967294u;
  for (const auto& c : cases) {
    const auto nonce = queue_line(chat, counter, c.text);
    if (!c.queued) {
      // A refused text must not use up a nonce either; the final counter value would show it.
      EXPECT_FALSE(nonce) << c.text;
      continue;
    }
    ASSERT_TRUE(nonce) << c.text;
    EXPECT_EQ(*nonce, expected++);  // wraps after 4294967295
    EXPECT_EQ(chat.pending.back().text, *c.queued);
    EXPECT_EQ(chat.pending.back().nonce, *nonce);
    EXPECT_EQ(chat.pending.back().attempts, 0u);
    // No attempt time yet means that the line may go out at once, without the one-second gap.
    EXPECT_FALSE(chat.pending.back().last_attempt);
  }
  EXPECT_EQ(counter.load(), 2u);
}

TEST(QueueLine, KeepsTheFirstHundredTwentyCharacters) {
  std::atomic<std::uint32_t> counter{0};
  RoomChat chat;
  std::string letters(130, 'a');
  ASSERT_TRUE(queue_line(chat, counter, letters));
  EXPECT_EQ(chat.pending.back().text, std::string(120, 'a'));
  std::string chinese;
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 125 of
  // them are cut to 120, which is 360 bytes. A limit in bytes would keep just 40.
  for (int i = 0; i < 125; ++i) chinese += "練";
  ASSERT_TRUE(queue_line(chat, counter, chinese));
  EXPECT_EQ(chat.pending.back().text.size(), 120u * 3);
}

TEST(NextLineToSend, OneLineInFlightAndASecondBetweenAttempts) {
  std::atomic<std::uint32_t> counter{10};
  RoomChat chat;
  ASSERT_TRUE(queue_line(chat, counter, "first"));
  ASSERT_TRUE(queue_line(chat, counter, "second"));
  // The call is more than a question: it sets the in-flight mark, counts the attempt and stores
  // its time, as the checks below show. Calling it without posting the line would block the queue.
  const auto a = next_line_to_send(chat, kT0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, "first");
  EXPECT_EQ(a->nonce, 10u);
  EXPECT_EQ(chat.in_flight, 10u);
  EXPECT_EQ(chat.pending[0].attempts, 1u);
  EXPECT_EQ(chat.pending[0].last_attempt, kT0);
  // Nothing else while the first post runs, however late it is.
  EXPECT_FALSE(next_line_to_send(chat, kT0 + 60s));
  // The first one is to be tried again: the second waits behind it.
  EXPECT_EQ(settle_chat_outcome(chat, 10, std::unexpected(error(503, "busy")), "me", kT0 + 100ms).has_value(), true);
  // The gap runs from the attempt at kT0, not from the reply at kT0 + 100ms, so the line is free
  // again at exactly kT0 + 1s.
  EXPECT_FALSE(next_line_to_send(chat, kT0 + 999ms));
  const auto again = next_line_to_send(chat, kT0 + 1s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nonce, 10u);
  EXPECT_EQ(chat.pending[0].attempts, 2u);
  // Confirmed: only then does the second go out.
  (void)settle_chat_outcome(chat, 10, line("me", 1, 10), "me", kT0 + 1100ms);  // its log line has its own test
  // Same instant as the confirmation: the one-second gap belongs to a line's own attempts and does
  // not hold back the next line.
  const auto b = next_line_to_send(chat, kT0 + 1100ms);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "second");
}

TEST(NextLineToSend, FiveAttemptsThenFailedAndARestartGivesFiveMore) {
  std::atomic<std::uint32_t> counter{1};
  RoomChat chat;
  ASSERT_TRUE(queue_line(chat, counter, "x"));
  std::vector<std::string> log;
  Instant now = kT0;
  // The attempts fall at kT0 to kT0 + 4s, and `now` ends at kT0 + 5s, one second after the fifth.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(next_line_to_send(chat, now)) << i;
    auto written = settle_chat_outcome(chat, 1, std::unexpected(ApiError{std::nullopt, "unreachable", "連不上", {}, {}}),
                                       "me", now + 10ms);
    ASSERT_TRUE(written);
    log.push_back(*written);
    now += 1s;
  }
  EXPECT_EQ(log, std::vector<std::string>(5, "聊天送不出去,等一下重送:unreachable:連不上"));
  EXPECT_FALSE(chat.pending[0].failed);
  EXPECT_FALSE(next_line_to_send(chat, now - 1s + 999ms));  // less than a second after the fifth
  EXPECT_FALSE(chat.pending[0].failed);
  // Failure is marked here, by the next request for a line, and not when the fifth error is
  // settled. Until then the line counts as waiting for its last gap to pass.
  EXPECT_FALSE(next_line_to_send(chat, now));
  EXPECT_TRUE(chat.pending[0].failed);
  EXPECT_FALSE(chat.in_flight);
  EXPECT_FALSE(restart_line(chat, 2));  // no such line
  // A restart clears the failed flag and the attempt count; with the count left at five, the first
  // call in the loop below would mark the line as failed again.
  ASSERT_TRUE(restart_line(chat, 1));
  EXPECT_FALSE(restart_line(chat, 1));  // no longer failed
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(next_line_to_send(chat, now)) << i;
    (void)settle_chat_outcome(chat, 1, std::unexpected(error(500, "oops")), "me", now);  // its log line has its own test
    now += 1s;
  }
  EXPECT_FALSE(next_line_to_send(chat, now));
  EXPECT_TRUE(chat.pending[0].failed);
}

TEST(NextLineToSend, FailedLinesAreSkipped) {
  RoomChat chat;
  // The second line has five attempts but no failed flag yet. The search marks it in passing and
  // goes on to the third within the same call, so a used-up line costs the ones behind it no extra
  // turn.
  chat.pending = {{"dead", std::nullopt, 1, 5, true}, {"used up", kT0 - 5s, 2, 5, false}, {"live", std::nullopt, 3, 0, false}};
  const auto next = next_line_to_send(chat, kT0);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->nonce, 3u);
  EXPECT_TRUE(chat.pending[1].failed);
}

// ---- settling -------------------------------------------------------------------------------

struct SettleCase {
  std::string_view name;
  // Either the confirmed chat line or an ApiError; the table below holds errors only.
  ChatOutcome outcome;
  // The exact text to be logged, or empty where the outcome is to pass silently, as for a 429.
  std::optional<std::string_view> log;
  bool failed;
  std::uint32_t attempts;                  // 2 before
  std::optional<std::chrono::seconds> wait;  // the next attempt this long after the reply (429)
};

TEST(SettleChatOutcome, Table) {
  // The order of the checks shows in the mixed rows. Status 429 comes first, even with the code
  // "unreachable"; then "unreachable" is retried even with a 404; then "signed_out" and the other
  // 4xx replies fail the line; the rest is retried. A 429 wait is held between 1 and 3600 seconds,
  // so UINT64_MAX cannot overflow the time it is added to.
  const SettleCase cases[] = {
      {"429 with Retry-After 5", std::unexpected(error(429, "rate_limited", 5)), std::nullopt, false, 1, 5s},
      {"429 without Retry-After", std::unexpected(error(429, "rate_limited")), std::nullopt, false, 1, 1s},
      {"429 with Retry-After 0", std::unexpected(error(429, "rate_limited", 0)), std::nullopt, false, 1, 1s},
      {"429 asking for years", std::unexpected(error(429, "rate_limited", UINT64_MAX)), std::nullopt, false, 1, 3600s},
      {"429 whatever its code", std::unexpected(error(429, "unreachable", 3)), std::nullopt, false, 1, 3s},
      {"unreachable", std::unexpected(error(std::nullopt, "unreachable")), "聊天送不出去,等一下重送:unreachable:訊息",
       false, 2, std::nullopt},
      {"unreachable with a status", std::unexpected(error(404, "unreachable")), "聊天送不出去,等一下重送:404 unreachable:訊息",
       false, 2, std::nullopt},
      {"signed out", std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}),
       "聊天被拒絕:signed_out:已經登出了", true, 2, std::nullopt},
      {"400", std::unexpected(error(400, "invalid_text")), "聊天被拒絕:400 invalid_text:訊息", true, 2, std::nullopt},
      {"401 after the refresh", std::unexpected(error(401, "unauthenticated")), "聊天被拒絕:401 unauthenticated:訊息", true,
       2, std::nullopt},
      {"outdated, refused locally", std::unexpected(error(426, "app_outdated")), "聊天被拒絕:426 app_outdated:訊息", true, 2,
       std::nullopt},
      {"499", std::unexpected(error(499, "x")), "聊天被拒絕:499 x:訊息", true, 2, std::nullopt},
      {"the server's words cannot break the line", std::unexpected(ApiError{400, "x", "a\nb\x1b", {}, {}}),
       "聊天被拒絕:400 x:a\\x0ab\\x1b", true, 2, std::nullopt},
      {"500", std::unexpected(error(500, "x")), "聊天送不出去,等一下重送:500 x:訊息", false, 2, std::nullopt},
      {"503", std::unexpected(error(503, "x")), "聊天送不出去,等一下重送:503 x:訊息", false, 2, std::nullopt},
      {"no status, another code", std::unexpected(error(std::nullopt, "waiting_storage")),
       "聊天送不出去,等一下重送:waiting_storage:訊息", false, 2, std::nullopt},
  };
  // Later than the attempt at kT0 so that the two starting points can be told apart: a 429 asking
  // for 5 s frees the line at kT0 + 5.3s, a 503 at kT0 + 1s.
  const Instant reply = kT0 + 300ms;
  for (const auto& c : cases) {
    RoomChat chat;
    chat.pending = {{"x", kT0, 9, 2, false}};
    chat.in_flight = 9;
    const auto log = settle_chat_outcome(chat, 9, c.outcome, "me", reply);
    EXPECT_EQ(log, c.log ? std::optional<std::string>(*c.log) : std::nullopt) << c.name;
    EXPECT_FALSE(chat.in_flight) << c.name;
    ASSERT_EQ(chat.pending.size(), 1u) << c.name;
    EXPECT_EQ(chat.pending[0].failed, c.failed) << c.name;
    EXPECT_EQ(chat.pending[0].attempts, c.attempts) << c.name;
    if (c.failed) {
      // An hour is longer than any gap a retry could have, so the line is held back by its flag
      // and not by a wait.
      EXPECT_FALSE(next_line_to_send(chat, reply + 1h)) << c.name;
      continue;
    }
    // The earliest next attempt: after the wait counted from the reply (429), else a second
    // after the attempt.
    const Instant earliest = c.wait ? reply + *c.wait : kT0 + 1s;
    // A refused request leaves no in-flight mark, so the call one millisecond later can still
    // succeed on the same chat.
    EXPECT_FALSE(next_line_to_send(chat, earliest - 1ms)) << c.name;
    EXPECT_TRUE(next_line_to_send(chat, earliest)) << c.name;
  }
}

TEST(SettleChatOutcome, ARateLimitDoesNotUseUpAnAttempt) {
  RoomChat chat;
  chat.pending = {{"x", std::nullopt, 1, 0, false}};
  Instant now = kT0;
  // Twenty rounds are four times the limit of five. Each request raises the count to 1 and each
  // 429 takes it back to 0; without that, the sixth request would fail the line.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(next_line_to_send(chat, now)) << i;
    (void)settle_chat_outcome(chat, 1, std::unexpected(error(429, "rate_limited", 2)), "me", now);  // its log line has its own test
    now += 2s;
  }
  EXPECT_EQ(chat.pending[0].attempts, 0u);
  EXPECT_FALSE(chat.pending[0].failed);
}

TEST(SettleChatOutcome, AConfirmationJoinsTheLinesWithoutChimeOrFeedMarks) {
  RoomChat chat;
  // Two pending lines share nonce 9, and one confirmation removes both. Leaving the second would
  // send it as a new post with a nonce that is already confirmed.
  chat.pending = {{"x", kT0, 9, 1, false}, {"y", std::nullopt, 10, 0, false}, {"x again", std::nullopt, 9, 0, false}};
  chat.in_flight = 9;
  chat.highest_seq = 3;
  api_gen::ChatLine confirmed = line("me", 44, 9);
  confirmed.text = "x";
  // An empty result means that there is nothing to log.
  EXPECT_FALSE(settle_chat_outcome(chat, 9, confirmed, "me", kT0));
  EXPECT_EQ(pending_nonces(chat), std::vector<std::uint32_t>{10});
  EXPECT_EQ(stored(chat), std::vector<std::uint64_t>{44});
  EXPECT_EQ(chat.lines.at(44).text, "x");
  EXPECT_EQ(chat.highest_seq, 3u);
  EXPECT_FALSE(chat.loaded);
}

TEST(SettleChatOutcome, ALineAlreadyGoneOnlyClearsTheInFlightMark) {
  RoomChat chat;
  chat.pending = {{"other", std::nullopt, 10, 0, false}};
  chat.in_flight = 9;
  EXPECT_FALSE(settle_chat_outcome(chat, 9, line("me", 44, 9), "me", kT0));
  EXPECT_FALSE(chat.in_flight);
  EXPECT_TRUE(chat.lines.empty());  // the feed brings it
  // With no pending line of that nonce, even a refusal gives no log text, and the line that does
  // wait must not be failed in its place.
  EXPECT_FALSE(settle_chat_outcome(chat, 9, std::unexpected(error(400, "x")), "me", kT0));
  EXPECT_FALSE(chat.pending[0].failed);
  // A mark of another line is left alone.
  chat.in_flight = 10;
  (void)settle_chat_outcome(chat, 9, std::unexpected(error(400, "x")), "me", kT0);  // its log line has its own test
  EXPECT_EQ(chat.in_flight, 10u);
}

TEST(ChatSendDone, SettlesOnTheLinkWhileItExists) {
  // Shared ownership is needed here because the completion holds its link weakly through chat_of.
  auto link = std::make_shared<TestLink>();
  link->chat.chat.pending = {{"x", kT0, 5, 1, false}};
  link->chat.chat.in_flight = 5;
  std::vector<std::string> log;
  // Carries what the outcome needs once the post is over: the own account, the link, the nonce to
  // settle and where to log.
  ChatCompletion done{"me", chat_of(link), 5, [&](std::string_view l) { log.emplace_back(l); }};
  chat_send_done(done, std::unexpected(error(403, "chat_denied")));
  EXPECT_EQ(log, std::vector<std::string>{"聊天被拒絕:403 chat_denied:訊息"});
  EXPECT_TRUE(link->chat.chat.pending[0].failed);
  EXPECT_FALSE(link->chat.chat.in_flight);
  // An outcome of a post leaves the chime alone; feed parts ring it.
  EXPECT_EQ(link->chime.load(), 0);
  // The weak reference does not keep the link alive; a late outcome then changes nothing.
  std::weak_ptr<TestLink> watch = link;
  link.reset();
  EXPECT_TRUE(watch.expired());
  chat_send_done(done, std::unexpected(error(503, "x")));
  EXPECT_EQ(log.size(), 1u);
}

// ---- readers ---------------------------------------------------------------------------------

TEST(ChatReading, KeepsTheLinesAsTheyStoodWhileTheLinkChanges) {
  TestLink link;
  merge_chat_lines(link.chat.chat, {entry("a", 1), entry("a", 2)}, true, "me");
  link.chat.chat.pending = {{"waiting", kT0, 9, 1, false}};
  {
    ChatReading reading(link.chat);
    // A full copy of the map, not a reference. If the merge below changed the reader's map in
    // place, a reference would change along with it and the comparison would prove nothing.
    const KeptLines::Map before = reading.lines();
    ChatEntry replacement = entry("b", 2);
    replacement.text = "changed";
    merge_chat_lines(link.chat.chat, {replacement, entry("b", 3)}, true, "me");
    // The reader must keep its pending lines as well, although the link's queue is emptied under
    // it.
    link.chat.chat.pending.clear();
    EXPECT_EQ(reading.lines(), before);  // the change went to a copy
    EXPECT_EQ(reading.lines().at(2).text, "t");
    ASSERT_EQ(reading.pending().size(), 1u);
    EXPECT_EQ(reading.pending()[0].text, "waiting");
    EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(link.chat.chat.lines.at(2).text, "changed");
  }
  ChatReading later(link.chat);
  EXPECT_EQ(later.lines(), link.chat.chat.lines.map());
  EXPECT_TRUE(later.pending().empty());
}

TEST(ChatReading, AChangeCopiesTheLinesOnlyWhileAReaderHoldsThem) {
  TestLink link;
  merge_chat_lines(link.chat.chat, {entry("a", 1)}, true, "me");
  // The map's address tells whether a change was made in place or on a copy. It is used for
  // comparison only.
  const KeptLines::Map* block = &link.chat.chat.lines.map();
  { ChatReading reading(link.chat); }
  merge_chat_lines(link.chat.chat, {entry("a", 2)}, true, "me");
  EXPECT_EQ(&link.chat.chat.lines.map(), block);  // no reader left: changed where it is
  {
    ChatReading reading(link.chat);
    merge_chat_lines(link.chat.chat, {entry("a", 3)}, true, "me");
    EXPECT_NE(&link.chat.chat.lines.map(), block);
    EXPECT_EQ(&reading.lines(), block);
    // From here on the link has a map of its own, which the reader does not hold, so the next
    // merge may change it in place.
    block = &link.chat.chat.lines.map();
    merge_chat_lines(link.chat.chat, {entry("a", 4)}, true, "me");
    EXPECT_EQ(&link.chat.chat.lines.map(), block);  // the copy is the link's own
  }
  // A merge that changes nothing copies nothing even while read.
  ChatReading reading(link.chat);
  // An empty batch has to be noticed before the lines are opened for writing, since opening them
  // while a reader holds them would make a copy for nothing.
  merge_chat_lines(link.chat.chat, {}, true, "me");
  EXPECT_EQ(&link.chat.chat.lines.map(), block);
  EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// A change while a reader holds the lines: the copy it needs is made by a LinesCopy before
// the change's lock, installed under it, and the change itself then copies nothing.
TEST(LinesCopy, TheCopyForAReaderIsMadeBeforeTheChangeAndUsedByIt) {
  TestLink link;
  merge_chat_lines(link.chat.chat, {entry("a", 1), entry("a", 2)}, true, "me");
  ChatReading reading(link.chat);
  const KeptLines::Map* read = &reading.lines();
  // The reader's hold is what makes a copy necessary. Building it leaves the link on the shared
  // map until install swaps the new one in.
  LinesCopy copy(link.chat);
  EXPECT_EQ(&link.chat.chat.lines.map(), read);  // nothing changed yet
  copy.install(link.chat.chat);
  const KeptLines::Map* installed = &link.chat.chat.lines.map();
  EXPECT_NE(installed, read);
  EXPECT_EQ(*installed, *read);
  // `copy` is still in scope here, so install must have given up its own hold on the new map;
  // otherwise this merge would find it shared and copy it again.
  merge_chat_lines(link.chat.chat, {entry("b", 3)}, true, "me");
  EXPECT_EQ(&link.chat.chat.lines.map(), installed) << "the change made a second copy";
  EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(reading.lines().size(), 2u);
}

TEST(LinesCopy, WithoutAReaderNothingIsCopied) {
  TestLink link;
  merge_chat_lines(link.chat.chat, {entry("a", 1)}, true, "me");
  const KeptLines::Map* block = &link.chat.chat.lines.map();
  {
    // With the link as sole holder there is nothing to protect, so both this object and its
    // install leave the map where it is.
    LinesCopy copy(link.chat);
    copy.install(link.chat.chat);
    merge_chat_lines(link.chat.chat, {entry("a", 2)}, true, "me");
  }
  EXPECT_EQ(&link.chat.chat.lines.map(), block);
  EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1, 2}));
}

// Another change between the copy and its install wins: the copy, of lines that no longer
// stand, is dropped, and both changes are kept.
TEST(LinesCopy, AChangeInBetweenKeepsTheLinesItMade) {
  TestLink link;
  merge_chat_lines(link.chat.chat, {entry("a", 1)}, true, "me");
  ChatReading reading(link.chat);
  LinesCopy copy(link.chat);
  merge_chat_lines(link.chat.chat, {entry("b", 2)}, true, "me");
  const KeptLines::Map* changed = &link.chat.chat.lines.map();
  copy.install(link.chat.chat);
  EXPECT_EQ(&link.chat.chat.lines.map(), changed);
  merge_chat_lines(link.chat.chat, {entry("c", 3)}, true, "me");
  EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(reading.lines().size(), 1u);
}

// The lines a copy was made from go with their last holder, installed or not.
TEST(LinesCopy, LetsGoOfTheLinesItWasMadeFrom) {
  for (const bool install : {true, false}) {
    TestLink link;
    merge_chat_lines(link.chat.chat, {entry("a", 1)}, true, "me");
    // Watches the old map without holding it, so expiry shows the moment its last holder lets go.
    std::weak_ptr<const KeptLines::Map> old;
    {
      auto reading = std::make_unique<ChatReading>(link.chat);
      old = link.chat.chat.lines.share();
      LinesCopy copy(link.chat);
      // The reader goes first, which leaves the LinesCopy and, before an install, the link as
      // holders of the old map.
      reading.reset();
      if (install) copy.install(link.chat.chat);
      // Even after an install the LinesCopy keeps the old map, so the map is freed when that
      // object is destroyed and not inside install.
      EXPECT_FALSE(old.expired()) << install;
    }
    EXPECT_EQ(old.expired(), install) << install;  // not installed: the link still has them
    EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1})) << install;
  }
}

// Both roads by which lines join a link, with a reader holding them meanwhile.
TEST(LinesCopy, AReaderKeepsItsLinesWhileAPartOrAConfirmationArrives) {
  // Each pass brings in one line with sequence 2, once as a feed part and once as the confirmation
  // of the post with nonce 5, so the same checks fit both.
  for (const bool feed : {true, false}) {
    auto link = std::make_shared<TestLink>();
    merge_chat_lines(link->chat.chat, {entry("a", 1)}, true, "me");
    link->chat.chat.pending = {{"x", kT0, 5, 1, false}};
    link->chat.chat.in_flight = 5;
    ChatReading reading(link->chat);
    if (feed)
      apply_chat_part(&link->chat, true, 7, "me", ChatPart{std::nullopt, {entry("b", 2)}, 7}, kT0, {});
    else
      chat_send_done(ChatCompletion{"me", chat_of(link), 5, {}}, line("me", 2, 5));
    EXPECT_EQ(reading.lines().size(), 1u) << feed;
    EXPECT_EQ(stored(link->chat.chat), (std::vector<std::uint64_t>{1, 2})) << feed;
  }
}

// ---- chat parts of the feed -----------------------------------------------------------------

TEST(ApplyChatPart, OnlyForTheRoomOfARoomPollOnALiveLink) {
  struct Case {
    std::string_view name;
    bool room_poll;
    std::int64_t part_room;
    bool applied;
  } cases[] = {{"same room", true, 7, true}, {"another room", true, 8, false}, {"lobby poll", false, 7, false}};
  for (const auto& c : cases) {
    TestLink link;
    // A value other than the starting 10s makes the reset visible: an applied part brings it back
    // to 10s, an ignored one leaves 20s.
    link.chat.chat.denied_backoff.current = 20s;
    apply_chat_part(&link.chat, c.room_poll, 7, "me", ChatPart{std::nullopt, {}, c.part_room}, kT0, {});
    // The part has no lines, yet it counts as loaded when applied. An empty room is therefore
    // ready to chime at its first line.
    EXPECT_EQ(link.chat.chat.loaded, c.applied) << c.name;
    EXPECT_EQ(link.chat.chat.denied_backoff.current, c.applied ? 10s : 20s) << c.name;
  }
  apply_chat_part(nullptr, true, 7, "me", ChatPart{std::nullopt, {entry("x", 1)}, 7}, kT0, {});  // gone: nothing
}

TEST(ApplyChatPart, TheChimeRingsForNewsFromOthersOnly) {
  TestLink link;
  apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::nullopt, {entry("other", 1), entry("other", 2)}, 7}, kT0, {});
  EXPECT_EQ(link.chime.load(), 0);  // the history of a room just joined
  apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::nullopt, {entry("me", 3, 1)}, 7}, kT0, {});
  EXPECT_EQ(link.chime.load(), 0);
  // Sequence 2 lies below the highest seen, 3, so a repeated line from another account stays
  // silent.
  apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::nullopt, {entry("other", 2)}, 7}, kT0, {});
  EXPECT_EQ(link.chime.load(), 0);
  apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::nullopt, {entry("other", 4)}, 7}, kT0, {});
  EXPECT_EQ(link.chime.load(), 1);
  link.chime.store(3);  // another chime waits: it stays
  apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::nullopt, {entry("other", 5)}, 7}, kT0, {});
  EXPECT_EQ(link.chime.load(), 3);
  EXPECT_EQ(stored(link.chat.chat), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(ApplyChatPart, DenialsStopOrPauseTheRoomPolls) {
  for (const std::string_view word : {"no_room", "room_closed"}) {
    TestLink link;
    std::vector<std::string> log;
    // The part carries a line beside the denial; it must be dropped, as the empty map below shows.
    apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::string(word), {entry("other", 1)}, 7}, kT0,
                    [&](std::string_view l) { log.emplace_back(l); });
    EXPECT_TRUE(link.chat.chat.stopped) << word;
    // A final denial sets no retry time, since there is nothing to wait for once the polls have
    // stopped.
    EXPECT_FALSE(link.chat.chat.retry_time) << word;
    EXPECT_TRUE(link.chat.chat.lines.empty()) << word;
    EXPECT_EQ(log, std::vector<std::string>{"不再收聊天:" + std::string(word)});
  }
  TestLink link;
  std::vector<std::string> log;
  // Returns the pause counted from `now`. The dereference relies on this kind of denial setting a
  // retry time, unlike the final ones above.
  const auto deny = [&](Instant now) {
    apply_chat_part(&link.chat, true, 7, "me", ChatPart{"busy", {entry("other", 1)}, 7}, now,
                    [&](std::string_view l) { log.emplace_back(l); });
    return *link.chat.chat.retry_time - now;
  };
  // The base doubles from 10s to 20s and is then held at 30s instead of 40s. The real pause is
  // spread by up to a fifth either way, so a base of 10s gives 8s up to just under 12s, and 30s
  // gives 24s up to just under 36s.
  for (const auto base : {10s, 20s, 30s, 30s}) {
    const auto pause = deny(kT0);
    EXPECT_GE(pause, base * 8 / 10);
    EXPECT_LT(pause, base * 12 / 10);
  }
  EXPECT_FALSE(link.chat.chat.stopped);
  EXPECT_TRUE(link.chat.chat.lines.empty());
  EXPECT_EQ(log.back(), "現在不能看聊天,等一下再問:busy");
  // A part without denial resets the pause length.
  apply_chat_part(&link.chat, true, 7, "me", ChatPart{std::nullopt, {}, 7}, kT0, {});
  const auto pause = deny(kT0);
  // Under 12s is possible only from the 10s base; without the reset the pause would be at least
  // 24s.
  EXPECT_LT(pause, 12s);
}

}  // namespace
}  // namespace vt::session
