// Registration against the relay and API stand-ins: acceptance, the challenge, refusals, the
// rekey at the sequence threshold, the forgotten link and the version notice.
#include <fmt/format.h>

#include <future>

#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui.h"
#include "platform/threads.h"
#include "testing/eventually.h"

namespace vt::session::testing {
namespace {

class Registration : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_standins();
  }

  // Joined and registered; the relay's member id.
  long long registered_member() {
    join();
    EXPECT_TRUE(until([&] { return registered(); })) << all_lines();
    const auto id = member_id();
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  std::size_t leaves_received(long long member) {
    const std::string r = standins.relay_do(fmt::format(R"({{"cmd":"received","member":{},"type":"leave"}})", member));
    std::size_t n = 0;
    for (std::size_t at = r.find("\"leave\""); at != std::string::npos; at = r.find("\"leave\"", at + 1)) ++n;
    return n;
  }
};

TEST_F(Registration, AcceptedWithTheAPIsTicketAndTheRoomShowsUs) {
  join();
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  EXPECT_TRUE(logged("報到成功:")) << all_lines();
  EXPECT_TRUE(logged("收到 0 次 Challenge"));
  {
    std::lock_guard hold(link()->room_id_lock);
    EXPECT_EQ(link()->room_id, room_id);  // learnt from the ticket
  }
  // The relay's state and roster, sent behind the acceptance, make the room view, with us in it
  // under our name.
  ASSERT_TRUE(until([&] {
    std::lock_guard hold(link()->view_lock);
    return link()->room_view && !link()->room_view->members.empty() && !link()->room_view->members[0].name.empty();
  }, kWelcomeBound)) << all_lines();
  EXPECT_TRUE(logged("房間成員:tester(編號 ")) << all_lines();
  EXPECT_TRUE(logged("(你) | 節拍器 關(120 BPM 4 拍 四分)")) << all_lines();
  // The ping goes out once a second once registered.
  const long long member = member_id().value_or(0);
  const std::string ping = standins.relay_do(fmt::format(R"({{"cmd":"wait","member":{},"type":"ping","timeout_ms":3000}})", member));
  EXPECT_NE(ping.find("\"ok\":true"), std::string::npos) << ping;
}

// The relay sends its welcome (state, roster, backing track) right behind the acceptance, before
// this side has the key. With the relay's periodic state off, nothing but that welcome can make
// the room view: it is there within a turn of "報到成功", and not one datagram was refused.
TEST_F(Registration, TheWelcomeBehindTheAcceptanceMakesTheRoomView) {
  ASSERT_NE(standins.relay_do(R"({"cmd":"set","state_every_ms":0})").find("\"ok\":true"), std::string::npos);
  join();
  // The control loop alone registers; the output callback then finds the acceptance and the
  // whole welcome waiting in the socket.
  const auto end = std::chrono::steady_clock::now() + 8s;
  while (!relay_key_id() && std::chrono::steady_clock::now() < end) turn_only();
  ASSERT_TRUE(relay_key_id()) << all_lines();
  const auto has_view = [&] {
    std::lock_guard hold(link()->view_lock);
    return link()->room_view.has_value();
  };
  step();
  ASSERT_TRUE(logged("報到成功")) << all_lines();
  if (!has_view()) step();
  EXPECT_TRUE(has_view()) << all_lines();
  EXPECT_EQ(stats->discarded.load(), 0u);
  // Nothing repeats it: a view missing now stays missing.
  for (int i = 0; i < 100 && !has_view(); ++i) step();
  EXPECT_TRUE(has_view());
}

TEST_F(Registration, AChallengeIsAnsweredAtOnceWithItsToken) {
  ASSERT_NE(standins.relay_do(R"({"cmd":"challenge","on":true})").find("\"ok\":true"), std::string::npos);
  join();
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  EXPECT_TRUE(logged("收到 1 次 Challenge(最後一次 ")) << all_lines();
  std::lock_guard hold(link()->cycle_lock);
  EXPECT_TRUE(link()->cookie);
}

TEST_F(Registration, RefusalsAreShownAndWaitedOut) {
  struct Case {
    const char* why;
    control::RefuseReason reason;
  };
  for (const Case& c : {Case{"full", control::RefuseReason::full}, Case{"audience_full", control::RefuseReason::audience_full}}) {
    ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"refuse","why":"{}","count":1}})", c.why)).find("\"ok\":true"),
              std::string::npos);
    if (!receiver) join();
    else ASSERT_TRUE(open_link(*core, SwitchRequest{std::nullopt, std::nullopt, "tester", standins.relay_address, room_code, false}));
    ASSERT_TRUE(until([&] { return logged(fmt::format("報到被拒絕({})", c.why)); })) << all_lines();
    std::lock_guard hold(link()->refused_lock);
    EXPECT_EQ(link()->refused, c.reason) << c.why;
    std::lock_guard wait(link()->retry_lock);
    ASSERT_TRUE(link()->refusal_wait);
    // The refusal delay starts at 5 s with 20 % spread.
    EXPECT_GT(*link()->refusal_wait - Clock::now(), 3500ms) << c.why;
    EXPECT_FALSE(registered());
  }
}

TEST_F(Registration, SequenceThresholdForcesARekeyWithTwoLeaves) {
  const long long member = registered_member();
  const auto first = link::send_key_id(link()->crypto);
  // One below the threshold changes nothing.
  link::set_send_counter_for_testing(link()->crypto, kRekeyAt - 1);
  tick_registration(engine_core::state_parts(*core), Clock::now());
  EXPECT_EQ(link::send_key_id(link()->crypto), first);
  EXPECT_FALSE(logged("序號用到一半"));

  link::set_send_counter_for_testing(link()->crypto, kRekeyAt);
  tick_registration(engine_core::state_parts(*core), Clock::now());
  EXPECT_TRUE(logged("這條連線的序號用到一半了,重新報到換新金鑰"));
  ASSERT_TRUE(until([&] { return registered() && link::send_key_id(link()->crypto) != first; })) << all_lines();
  EXPECT_EQ(member_id(), member);  // the same member comes back with a new key
  // The relay drops the member at the first leave; the second one meets an unknown link.
  EXPECT_TRUE(::vt::testing::eventually([&] { return leaves_received(member) >= 1; }));
}

TEST_F(Registration, AForgottenLinkRegistersAgainAfterTwoSeconds) {
  const long long member = registered_member();
  const auto first = link::send_key_id(link()->crypto);
  ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"forget","member":{}}})", member)).find("\"ok\":true"), std::string::npos);
  // Our next ping meets the unknown-link notice.
  ASSERT_TRUE(until([&] {
    std::lock_guard hold(link()->retry_lock);
    return link()->unknown_mark.has_value();
  })) << all_lines();
  Instant marked;
  {
    std::lock_guard hold(link()->retry_lock);
    marked = *link()->unknown_mark;
  }
  ASSERT_TRUE(until([&] { return logged("伺服器不認得這條連線了(重開過?),重新報到"); }));
  EXPECT_GE(Clock::now() - marked, 2s);
  ASSERT_TRUE(until([&] { return registered() && link::send_key_id(link()->crypto) != first; })) << all_lines();
}

TEST_F(Registration, OnlyANewerRelayVersionMarksTheAppOutdated) {
  const long long member = registered_member();
  for (int version : {6, 7}) {
    ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"notice","member":{},"kind":"version","version":{}}})", member, version))
                  .find("\"ok\":true"),
              std::string::npos);
    for (int i = 0; i < 20; ++i) step();
    EXPECT_EQ(core->session.relay_outdated.load(), version == 7) << version;
    EXPECT_EQ(ui::snapshot(*core, "page").outdated, version == 7) << version;  // the page's lock
  }
}

TEST_F(SessionTest, ARekeySendsExactlyTwoLeavesAndNothingWithoutAKey) {
  udp::Socket relay = *udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  ASSERT_TRUE(switch_room(*core, room_code, *relay.local_address(), "tester", std::nullopt, false));
  core->host_part.room_presence = true;
  const auto datagrams = [&] {
    std::array<std::uint8_t, 2048> buf{};
    int n = 0;
    std::this_thread::sleep_for(50ms);
    while (auto d = relay.recv_from(buf)) n += packet::read_header(std::span(buf).first(d->length)).value_or(packet::DatagramHeader{}).type == 1;
    return n;
  };
  // Without a key the counters say nothing.
  tick_registration(engine_core::state_parts(*core), Clock::now());
  EXPECT_EQ(datagrams(), 0);
  crypto::Key key(std::array<std::uint8_t, 32>{5});
  ASSERT_TRUE(link::install_key(link()->crypto, 3, key.bytes));
  link::set_send_counter_for_testing(link()->crypto, kRekeyAt);
  tick_registration(engine_core::state_parts(*core), Clock::now());
  EXPECT_EQ(datagrams(), 2);
  EXPECT_FALSE(link::send_key_id(link()->crypto));
  EXPECT_TRUE(logged("這條連線的序號用到一半了,重新報到換新金鑰"));
}

// The ticket slot's API errors: waits, retries with the ticket delay, or the end of trying.
TEST_F(SessionTest, TicketErrorsWaitRetryOrStop) {
  struct Case {
    const char* name;
    api::ApiError error;
    std::optional<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> retry;  // bounds from now
    bool failed;
  };
  const auto e = [](std::optional<std::uint16_t> status, std::string code, std::optional<std::uint64_t> hint) {
    return api::ApiError{status, std::move(code), "不行\n了", hint, std::nullopt};
  };
  const Case cases[] = {
      {"rate limited, hint 0", e(429, "rate_limited", 0), std::pair{800ms, 1200ms}, false},
      {"rate limited, hint 3", e(429, "rate_limited", 3), std::pair{2900ms, 3100ms}, false},
      {"waiting for storage 7", e(503, "waiting_storage", 7), std::pair{6900ms, 7100ms}, false},
      {"waiting for storage, no hint", e(503, "waiting_storage", std::nullopt), std::nullopt, true},
      {"unreachable", e(std::nullopt, "unreachable", std::nullopt), std::pair{700ms, 1300ms}, false},
      {"server error", e(502, "bad_gateway", std::nullopt), std::pair{700ms, 1300ms}, false},
      {"refused", e(403, "not_member", std::nullopt), std::nullopt, true},
  };
  core->host_part.room_presence = true;
  for (const Case& c : cases) {
    ASSERT_TRUE(switch_room(*core, room_code, *udp::Address::parse("127.0.0.1", 9), "tester", std::nullopt, false));
    {
      std::lock_guard hold(core->session.ticket_slot->lock);
      core->session.ticket_slot->result = c.error;
      core->session.ticket_slot->result_link = link()->link_id;
    }
    const Instant now = Clock::now();
    tick_registration(engine_core::state_parts(*core), now);
    std::lock_guard hold(core->session.ticket_slot->lock);
    const EntryTicketResult& slot = *core->session.ticket_slot;
    EXPECT_EQ(slot.failed, c.failed) << c.name;
    EXPECT_FALSE(slot.in_flight) << c.name;  // no request in the turn that judged the error
    ASSERT_EQ(slot.retry_at.has_value(), c.retry.has_value()) << c.name;
    if (c.retry) {
      EXPECT_GE(*slot.retry_at - now, c.retry->first) << c.name;
      EXPECT_LE(*slot.retry_at - now, c.retry->second) << c.name;
    }
    std::lock_guard error(core->session.api_error_lock);
    EXPECT_EQ(core->session.last_api_error->code, c.error.code) << c.name;
  }
  // The server's text reaches the log with its control characters escaped.
  EXPECT_TRUE(logged("拿不到入場票:403 not_member:不行\\x0a了")) << all_lines();
}

TEST_F(SessionTest, AFailedTicketThreadStartLetsTheNextTickAskAgain) {
  core->host_part.room_presence = true;
  ASSERT_TRUE(switch_room(*core, room_code, *udp::Address::parse("127.0.0.1", 9), "tester", std::nullopt, false));
  threads::fail_next_spawn_for_testing("ticket");
  tick_registration(engine_core::state_parts(*core), Clock::now());
  EXPECT_TRUE(logged("拿不到入場票:")) << all_lines();
  std::lock_guard hold(core->session.ticket_slot->lock);
  EXPECT_FALSE(core->session.ticket_slot->in_flight);
  EXPECT_FALSE(core->session.ticket_slot->failed);
}

// A Join whose answer is due makes the turns short, for the first seconds of its cycle only.
TEST_F(SessionTest, TurnsAreShortWhileTheRelaysAnswerIsDue) {
  core->host_part.room_presence = true;
  ASSERT_TRUE(switch_room(*core, room_code, *udp::Address::parse("127.0.0.1", 9), "tester", std::nullopt, false));
  const auto link = core->link_cell.get();
  const auto due = [&](Instant first_sent) {
    {
      std::lock_guard hold(link->join_lock);
      link->join = JoinAttempt{.ticket = {1, 2, 3}, .sealed = {4}, .expiry = Clock::now() + 60s, .last_sent = Clock::now(), .connection_key = {}};
    }
    std::lock_guard hold(link->cycle_lock);
    link->join_stats.first_sent = first_sent;
  };
  auto [sender, requests] = channel::make_channel<SwitchRequest>();
  due(Clock::now());
  EXPECT_TRUE(answer_due(*core, Clock::now()));
  auto turned = std::async(std::launch::async, [&] { return turn(*core, loop, requests, 2 * ::vt::testing::kBound); });
  EXPECT_EQ(turned.wait_for(::vt::testing::kBound), std::future_status::ready);  // not the wait the caller allowed
  turned.get();
  // The cycle has run for longer than the watch: the usual pace again.
  due(Clock::now() - kAnswerWatch - 1s);
  EXPECT_FALSE(answer_due(*core, Clock::now()));
  const auto begin = Clock::now();
  ASSERT_TRUE(turn(*core, loop, requests, 40ms));
  EXPECT_GE(Clock::now() - begin, 35ms);
  {
    std::lock_guard hold(link->join_lock);
    link->join.reset();
  }
  EXPECT_FALSE(answer_due(*core, Clock::now()));
}

TEST_F(SessionTest, AClosedSwitchChannelDoesNotMakeTheLoopSpin) {
  auto [sender, closed] = channel::make_channel<SwitchRequest>();
  { auto gone = std::move(sender); }
  const auto begin = Clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(turn(*core, loop, closed, 20ms));
  EXPECT_GE(Clock::now() - begin, 55ms);
}

}  // namespace
}  // namespace vt::session::testing
