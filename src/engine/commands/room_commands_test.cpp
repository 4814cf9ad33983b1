#include "engine/commands/room_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/api/api_text.h"
#include "engine/commands/command_test_fixture.h"
#include "engine/commands/room_entry.h"
#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui_sources.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace vt::commands {
namespace {

using namespace std::chrono_literals;
using events::CommandError;

// Turns the code held by a link into text, so it can be compared with the code string in a
// command's JSON reply.
std::string code_text(const packet::RoomCode& code) {
  std::string out;
  packet::push_room_code(code, out);
  return out;
}

using commands::testing::args;

void expect_error(const CommandResult& got, const std::string& code, const std::string& message) {
  // The ASSERT guards the reads of error() below and returns from this helper alone; the calling
  // test carries on. The dump is evaluated only when the command unexpectedly succeeded, so
  // reading the value there is valid.
  ASSERT_FALSE(got) << got->dump();
  EXPECT_EQ(got.error().code, code);
  EXPECT_EQ(got.error().message, message);
}

// "METHOD path" of every recorded request under /v1/ except the events long-poll, oldest first.
std::vector<std::string> request_lines(session::testing::Standins& s) {
  // Parsing without exceptions turns an unreadable reply into a discarded value, which gives an
  // empty list here. A test that expects no requests therefore cannot tell the two apart.
  const auto reply = nlohmann::json::parse(s.api_do(R"({"cmd":"requests","path":"/v1/"})"), nullptr, false);
  std::vector<std::string> out;
  if (reply.is_discarded() || !reply.contains("requests")) return out;
  for (const auto& r : reply["requests"]) {
    const std::string path = r.value("path", "");
    // The long-poll runs beside the command under test, so its entries would upset the exact list
    // comparisons that the tests make.
    if (path == "/v1/events") continue;
    out.push_back(r.value("method", "") + " " + path);
  }
  return out;
}

// The body of the last recorded request to exactly `path`, parsed.
nlohmann::json last_body(session::testing::Standins& s, const std::string& path) {
  const nlohmann::json cmd = {{"cmd", "requests"}, {"path", path}};
  const auto reply = nlohmann::json::parse(s.api_do(cmd.dump()), nullptr, false);
  if (reply.is_discarded()) return nullptr;
  nlohmann::json body = nullptr;
  // The filter in the command also lets longer paths through, which request_lines relies on with
  // "/v1/", so the path is compared again here. Asking for "/v1/rooms" must not pick up the body
  // sent to "/v1/rooms/ABC234/tickets". Later matches overwrite earlier ones, and with no match
  // the result stays null.
  for (const auto& r : reply["requests"])
    if (r.value("path", "") == path) body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
  return body;
}

// The room commands against the relay and API stand-ins: the handlers run on the test's
// thread, the link switch happens there too (no control thread), and the test pumps the output
// callback and the control loop's turns so registration can be watched.
class RoomCommands : public session::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_with_direct_switches();
  }

  // The id of the room that code ABC234 leads to, as text for building request paths and JSON.
  std::string rid() const { return std::to_string(room_id); }

  // Joined by code, shown in the room, registered on the relay.
  void join_and_register() {
    // Ticket first, then presence, then the wait for registration. A failed ASSERT returns from
    // this helper only, so the calling test still goes on to its next statement.
    auto joined = room_join(*core, args(R"({"code":"ABC234"})"));
    ASSERT_TRUE(joined) << joined.error().message;
    ASSERT_TRUE(presence_set(*core, args(R"({"in_room":true})")));
    ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  }

  // Registrations the relay received from `since` on.
  std::size_t registrations(long long since = 0) {
    // The count starts at a position taken earlier with relay_next. An unreadable reply counts as
    // zero, so a check for at least one registration fails instead of passing by accident.
    const nlohmann::json cmd = {{"cmd", "received"}, {"direction", "registration"}, {"since", since}};
    const auto reply = nlohmann::json::parse(standins.relay_do(cmd.dump()), nullptr, false);
    return reply.is_discarded() ? 0 : reply["messages"].size();
  }
  // Position just past what the relay has received so far. Taken before the step under test and
  // handed back as "since", it keeps earlier traffic out of a count or a wait.
  long long relay_next() {
    const auto reply = nlohmann::json::parse(standins.relay_do(R"({"cmd":"received"})"), nullptr, false);
    return reply.is_discarded() ? 0 : reply.value("next", 0LL);
  }

};

TEST_F(RoomCommands, JoinByCodeRegistersAndLeaveTellsTheServer) {
  auto joined = room_join(*core, args(R"({"code":" abc234\u3000"})"));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_EQ(*joined, (nlohmann::json{{"code", "ABC234"}, {"server", standins.relay_address.text()}}));
  // The flag has to be down once the join returns, because presence_set changes nothing while it
  // is up.
  EXPECT_FALSE(core->room_commands.joining.load());
  EXPECT_EQ(request_lines(standins), (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets"}));

  ASSERT_TRUE(presence_set(*core, args(R"({"in_room":true})")));
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  // The join's own ticket registered: the session asked for no other.
  EXPECT_EQ(request_lines(standins), (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets"}));
  // Remembered before leaving, so the check below can tell a replaced link from the same link with
  // its state reset.
  const std::uint64_t in_room_link = link()->link_id;

  auto left = room_leave(*core);
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(*left, nlohmann::json::object());
  EXPECT_EQ(request_lines(standins),
            (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets", "POST /v1/rooms/" + rid() + "/leave"}));
  // Leaving clears two separate flags, the host's room_presence and the session's in_room, and
  // also takes down the marker that a leave is under way.
  EXPECT_FALSE(core->host_part.room_presence.load());
  EXPECT_FALSE(core->session.in_room.load());
  EXPECT_FALSE(core->session.leave_in_progress.load());
  // The connection was given up: a fresh link without keys to the same relay.
  EXPECT_NE(link()->link_id, in_room_link);
  EXPECT_FALSE(registered());
  ASSERT_TRUE(link()->relay);
  EXPECT_EQ(*link()->relay, standins.relay_address);
}

TEST_F(RoomCommands, RejoiningTheRoomJustLeftRegistersWithTheNewTicket) {
  join_and_register();
  ASSERT_TRUE(room_leave(*core));
  // Taken after the leave, so the registration from the first join is not counted as one from the
  // second.
  const long long since = relay_next();
  auto again = room_join(*core, args(R"({"code":"ABC234"})"));
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(presence_set(*core, args(R"({"in_room":true})")));
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  EXPECT_GE(registrations(since), 1u);
  // Two joins, two tickets: the second join's ticket was used, not dropped for a new request.
  EXPECT_EQ(request_lines(standins),
            (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets", "POST /v1/rooms/" + rid() + "/leave",
                                      "POST /v1/rooms/ABC234/tickets"}));
}

TEST_F(RoomCommands, RejoiningAfterTheRelayClosedTheRoomRegistersAgain) {
  join_and_register();
  const auto id = member_id();
  ASSERT_TRUE(id);
  // The relay ends the room for this member while the user is still present. Nothing was left by
  // command, so the old link keeps its room and relay until the next join.
  standins.relay_do(R"({"cmd":"close","member":)" + std::to_string(*id) + R"(,"why":"host"})");
  ASSERT_TRUE(until([&] { return session::room_ended(*link()); })) << all_lines();
  const long long since = relay_next();
  // The link still names this room at this relay, but it is over: only a new link comes back.
  auto again = room_join(*core, args(R"({"code":"ABC234"})"));
  ASSERT_TRUE(again) << again.error().message;
  // Both conditions are required: the link in place must be registered and must not be one whose
  // room has ended. Presence was never cleared, so it is not set again here.
  ASSERT_TRUE(until([&] { return registered() && !session::room_ended(*link()); })) << all_lines();
  EXPECT_GE(registrations(since), 1u);
}

TEST_F(RoomCommands, JoinByIdWithSeatTakesASeatTicketAndKeepsMuted) {
  {
    // gm_room starts out as the very room being joined, so finding it empty afterwards shows that
    // the join with a seat cleared it.
    std::lock_guard hold(core->session.gm_lock);
    core->session.gm_room = room_code;
  }
  // The id is spliced in without quotes and so arrives as a JSON number. An id needs a seat beside
  // it; this form asks for a seat ticket where a code asks for a plain one.
  auto joined = room_join(*core, args(R"({"id":)" + rid() + R"(,"seat":"audience","muted":true})"));
  ASSERT_TRUE(joined) << joined.error().message;
  // The command named the room by id only, so the code in this reply was learned during the join.
  EXPECT_EQ(*joined, (nlohmann::json{{"code", "ABC234"}, {"server", standins.relay_address.text()}}));
  EXPECT_EQ(request_lines(standins), (std::vector<std::string>{"POST /v1/rooms/" + rid() + "/seat-tickets"}));
  EXPECT_EQ(last_body(standins, "/v1/rooms/" + rid() + "/seat-tickets"), (nlohmann::json{{"seat", "audience"}}));
  EXPECT_TRUE(link()->muted.load());
  {
    std::lock_guard hold(core->session.gm_lock);
    EXPECT_FALSE(core->session.gm_room);
  }
  {
    // The claim kept for later seat changes holds the room's id, its code and the seat asked for;
    // it is read under its own lock.
    std::lock_guard hold(core->session.seat_lock);
    ASSERT_TRUE(core->session.seat_room);
    EXPECT_EQ(core->session.seat_room->room_id, room_id);
    EXPECT_EQ(core->session.seat_room->code, room_code);
    EXPECT_EQ(core->session.seat_room->seat, control::SeatKind::audience);
  }
  ASSERT_TRUE(presence_set(*core, args(R"({"in_room":true})")));
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  EXPECT_EQ(request_lines(standins), (std::vector<std::string>{"POST /v1/rooms/" + rid() + "/seat-tickets"}));
}

TEST_F(RoomCommands, JoinByIdWithoutMutedIsNotMuted) {
  // Leaving "muted" out has to mean false, so the new link starts unmuted.
  auto joined = room_join(*core, args(R"({"id":)" + rid() + R"(,"seat":"foh"})"));
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_FALSE(link()->muted.load());
}

TEST_F(RoomCommands, SeatChangeGoesToTheServerAndUpdatesTheClaim) {
  join_and_register();
  // The spaces around the code are trimmed before sending: the recorded body holds "ABC234". After
  // the server agrees, the claim takes over both the new seat and the code, the latter as its
  // invite.
  auto changed = room_seat(*core, args(R"({"seat":"foh","code":"  ABC234 "})"));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, (nlohmann::json{{"seat", "foh"}}));
  EXPECT_EQ(request_lines(standins),
            (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets", "PUT /v1/rooms/" + rid() + "/seat"}));
  EXPECT_EQ(last_body(standins, "/v1/rooms/" + rid() + "/seat"), (nlohmann::json{{"code", "ABC234"}, {"seat", "foh"}}));
  std::lock_guard hold(core->session.seat_lock);
  ASSERT_TRUE(core->session.seat_room);
  EXPECT_EQ(core->session.seat_room->room_id, room_id);
  EXPECT_EQ(core->session.seat_room->seat, control::SeatKind::foh);
  EXPECT_EQ(core->session.seat_room->invite, room_code);
}

TEST_F(RoomCommands, SeatChangeRefusedByTheServerKeepsTheLinksSeat) {
  join_and_register();
  // ZZZZZZ passes the local checks and goes to the server, so the error carries the server's own
  // code and an HTTP status of 400.
  auto refused = room_seat(*core, args(R"({"seat":"audience","code":"ZZZZZZ"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "wrong_code");
  EXPECT_EQ(refused.error().status, 400);
  std::lock_guard hold(core->session.seat_lock);
  ASSERT_TRUE(core->session.seat_room);
  // Joining by code gave the player seat. The claim changes only after the server accepts, so a
  // refusal leaves that seat in place.
  EXPECT_EQ(core->session.seat_room->seat, control::SeatKind::player);
}

TEST_F(RoomCommands, SeatChangeRefusals) {
  // One character over the limit. The length is checked before the room: 33 characters give
  // "wrong_code", while 32 pass that check and meet the missing room instead.
  const std::string long_code(33, 'A');
  // Not in a room yet, and a code too long: neither reaches the server.
  expect_error(room_seat(*core, args(R"({"seat":"foh","code":")" + long_code + R"("})")), "wrong_code", "邀請碼不對");
  expect_error(room_seat(*core, args(R"({"seat":"foh","code":")" + std::string(32, 'A') + R"("})")), "failed",
               "還沒進到練團室");
  // Joined but never shown in the room: the ticket alone does not count as being inside, so the
  // seat change is still refused without a request.
  ASSERT_TRUE(room_join(*core, args(R"({"code":"ABC234"})")));
  expect_error(room_seat(*core, args(R"({"seat":"foh"})")), "failed", "還沒進到練團室");  // presence clear
  EXPECT_EQ(request_lines(standins), (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets"}));
}

TEST_F(RoomCommands, OpenAnOpenRoomAndEnterIt) {
  auto opened = room_open(*core, args(R"({"capacity":4,"minutes":120,"name":"週五團"})"));
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string code = opened->value("code", "");
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(opened->value("server", ""), standins.relay_address.text());
  // The room is open at once here, so the ticket request follows the opening directly with no
  // lookup between them.
  EXPECT_EQ(request_lines(standins), (std::vector<std::string>{"POST /v1/rooms", "POST /v1/rooms/" + code + "/tickets"}));
  const nlohmann::json body = last_body(standins, "/v1/rooms");
  // The fallback is true, the opposite of the expected value, so a body without the field fails
  // the check as well.
  EXPECT_EQ(body.value("public", true), false) << body.dump();
  EXPECT_EQ(body.value("name", ""), "週五團") << body.dump();
  EXPECT_EQ(code_text(link()->code), code);
  EXPECT_FALSE(core->room_commands.joining.load());
}

TEST_F(RoomCommands, OpenLimitsAreCheckedBeforeAnyRequest) {
  struct Case {
    const char* form;
    bool accepted;
  };
  // The array form gives capacity and minutes by position. The refused rows lie one step outside
  // 2–5 people and 60–240 minutes, each with the other value valid. The accepted row comes last
  // because the refused rows check that no request has been made since the test began.
  const Case cases[] = {{R"([1,120])", false}, {R"([6,120])", false}, {R"([4,59])", false}, {R"([4,241])", false},
                        {R"([2,60])", true}};
  for (const Case& c : cases) {
    auto got = room_open(*core, args(c.form));
    if (c.accepted) {
      EXPECT_TRUE(got) << c.form << ": " << got.error().message;
    } else {
      expect_error(got, "failed", "人數要 2–5、時間要 1–4 小時");
      EXPECT_TRUE(request_lines(standins).empty()) << c.form;
    }
  }
}

TEST_F(RoomCommands, OpenTakesOverTheRoomAlreadyOpen) {
  ASSERT_TRUE(room_open(*core, args(R"([2,60])")));
  const std::string first = code_text(link()->code);
  // Drops the recorded requests but not the room, which the second opening still finds. The list
  // below then holds the second opening alone.
  standins.api_do(R"({"cmd":"clear"})");
  // Asks for other limits than the room already open has, yet gets that room back: the answer to
  // the POST leads to a lookup of the existing room and then to a ticket for its code.
  auto again = room_open(*core, args(R"([3,90])"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->value("code", ""), first);
  const auto lines = request_lines(standins);
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "POST /v1/rooms");
  EXPECT_TRUE(lines[1].starts_with("GET /v1/rooms/")) << lines[1];
  EXPECT_EQ(lines[2], "POST /v1/rooms/" + first + "/tickets");
}

// Opening with a room the server keeps "starting", on the engine's hand-driven clock.
class OpeningWait : public RoomCommands {
 protected:
  void SetUp() override {
    RoomCommands::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // looked for before core is used.
    ASSERT_FALSE(HasFatalFailure());
    // From here on the engine reads its time from clock_us, which stands still until a test adds
    // to it.
    core->host_part.clock.manual = &clock_us;
    standins.api_do(R"({"cmd":"set","start_delay_ms":600000})");
    {
      // Plants an earlier error, so a test can tell whether an opening that ended left the last
      // error alone or replaced it.
      std::lock_guard hold(core->session.api_error_lock);
      core->session.last_api_error = api::ApiError{std::nullopt, "earlier", "之前的錯", std::nullopt, std::nullopt};
    }
  }
  // The future is valid only while an opening was started and its result not yet taken with get(),
  // so a test that ran to its end skips the cancel and the wait.
  void TearDown() override {
    // A test that stopped early leaves the opening waiting on a clock that stands still.
    if (opening.valid()) {
      (void)room_cancel_open(core->room_commands);
      // Set next to the cancel to get the opening's thread to end. The wait is bounded, and it
      // comes before the base teardown because that thread works on core and on this fixture's
      // clock.
      core->host_part.stopping = true;
      opening.wait_for(20s);
    }
    RoomCommands::TearDown();
  }

  void start_open() {
    // launch::async forces a thread of its own; a deferred call would not begin until get(), and
    // the test could not watch or cancel it. In a loop, the earlier result must have been taken
    // before this assignment.
    opening = std::async(std::launch::async, [this] { return room_open(*core, args(R"([4,120])")); });
  }
  // Waits (bounded) until the snapshot shows the room being opened.
  std::optional<ui::OpeningState> shown_opening() {
    // The last value polled is returned, so running out of time gives an empty optional for the
    // caller to assert on.
    std::optional<ui::OpeningState> shown;
    vt::testing::eventually([&] { return (shown = ui::sources::opening(*core)).has_value(); });
    return shown;
  }
  // Counts room lookups by GET, whether made for a takeover or by the wait for the room to start;
  // adding the bool adds one for each match.
  std::size_t lookups() {
    std::size_t n = 0;
    for (const std::string& l : request_lines(standins)) n += l.starts_with("GET /v1/rooms/");
    return n;
  }
  // Waits (bounded) for `n` lookups, then lets the opening read the clock for its next one:
  // the stand-in records a lookup before answering it, and a clock moved meanwhile would push
  // the next lookup past the step the test means.
  bool until_lookups(std::size_t n) {
    if (!vt::testing::eventually([&] { return lookups() >= n; })) return false;
    std::this_thread::sleep_for(200ms);
    return true;
  }
  std::optional<std::string> last_error_code() {
    // The opening's thread may write the error while the test reads it, so the code is copied out
    // under the lock.
    std::lock_guard hold(core->session.api_error_lock);
    if (!core->session.last_api_error) return std::nullopt;
    return core->session.last_api_error->code;
  }

  // Microseconds, starting at five seconds. Atomic because the test's thread moves it while the
  // opening's thread reads it.
  std::atomic<std::uint64_t> clock_us{5'000'000};
  std::future<CommandResult> opening;
};

TEST_F(OpeningWait, LooksUpEveryTwoSecondsAndCancelClosesTheRoom) {
  start_open();
  const auto shown = shown_opening();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->code.size(), 6u);
  ASSERT_TRUE(until_lookups(1));
  std::this_thread::sleep_for(300ms);  // the clock stands still: no second lookup
  EXPECT_EQ(lookups(), 1u);
  // From 5'000'000 to 7'000'000: the two seconds make the next lookup due, and the snapshot then
  // shows 2 seconds elapsed.
  clock_us += 2'000'000;
  ASSERT_TRUE(until_lookups(2));
  EXPECT_EQ(ui::sources::opening(*core)->seconds, 2u);

  // The cancel returns without waiting for the opening, so the result is collected separately,
  // with a limit. The clock is not moved: the cancel must take effect while engine time stands
  // still.
  EXPECT_TRUE(room_cancel_open(core->room_commands));
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  expect_error(opening.get(), "failed", "取消了。");
  const auto lines = request_lines(standins);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("DELETE /v1/rooms/")) << lines.back();
  EXPECT_EQ(lines.front(), "POST /v1/rooms");
  EXPECT_EQ(lines.size(), 4u);  // open, two lookups, close: no ticket
  EXPECT_FALSE(ui::sources::opening(*core));
  // A cancel is the user's choice and not a server error, so the planted error is still there.
  EXPECT_EQ(last_error_code(), "earlier");
  EXPECT_FALSE(core->room_commands.joining.load());
}

TEST_F(OpeningWait, GivesUpAfterThreeMinutesAndClosesTheRoom) {
  start_open();
  ASSERT_TRUE(shown_opening());
  ASSERT_TRUE(until_lookups(1));
  // One jump to 179 seconds makes a single lookup due, not one for each two seconds passed. The
  // opening must still be waiting there; the next second completes the 180 that end it.
  clock_us += 179'000'000;
  ASSERT_TRUE(until_lookups(2));
  EXPECT_EQ(opening.wait_for(300ms), std::future_status::timeout);
  clock_us += 1'000'000;
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  expect_error(opening.get(), "failed", "練團室沒有準備好,請再開一次。");
  EXPECT_TRUE(request_lines(standins).back().starts_with("DELETE /v1/rooms/"));
  // Unlike a cancel, giving up replaces the planted error with one of its own.
  EXPECT_EQ(last_error_code(), "room_failed");
}

TEST_F(OpeningWait, ARoomThatFailsWhileStartingIsNotClosed) {
  start_open();
  ASSERT_TRUE(shown_opening());
  ASSERT_TRUE(until_lookups(1));
  const auto rooms = nlohmann::json::parse(standins.api_do(R"({"cmd":"rooms"})"));
  const std::int64_t opened = rooms["rooms"].back()["id"];
  standins.api_do(R"({"cmd":"set_room","id":)" + std::to_string(opened) + R"(,"state":"closed"})");
  // Makes the next lookup due, which finds the room closed. That ends the opening at once, long
  // before the three minutes, and leaves nothing to close.
  clock_us += 2'000'000;
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  expect_error(opening.get(), "failed", "練團室沒有準備好,請再開一次。");
  for (const std::string& l : request_lines(standins)) EXPECT_FALSE(l.starts_with("DELETE")) << l;
}

TEST_F(OpeningWait, ARoomTakenOverIsNotClosedOnACancelOrTheGiveUp) {
  // The user's own room, already starting before this opening took it over.
  const auto added = nlohmann::json::parse(standins.api_do(R"({"cmd":"add_room","host":"tester","state":"starting"})"));
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  const std::int64_t own = added["room"]["id"];
  // Both rounds take over the same room, so the second also depends on the first having left it in
  // the starting state.
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "give up");
    standins.api_do(R"({"cmd":"clear"})");
    start_open();
    ASSERT_TRUE(shown_opening());
    ASSERT_TRUE(until_lookups(2));  // the takeover's lookup and the wait's first
    if (cancel)
      EXPECT_TRUE(room_cancel_open(core->room_commands));
    else
      clock_us += 180'000'000;
    ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
    expect_error(opening.get(), "failed", cancel ? "取消了。" : "練團室沒有準備好,請再開一次。");
    const auto lines = request_lines(standins);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "POST /v1/rooms");
    for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("DELETE")) << l;
    const auto rooms = nlohmann::json::parse(standins.api_do(R"({"cmd":"rooms"})"));
    bool still_starting = false;
    // Having sent no DELETE is not enough: the user's own room must still be listed under its id
    // and still be starting.
    for (const auto& r : rooms["rooms"]) still_starting = still_starting || (r["id"] == own && r["state"] == "starting");
    EXPECT_TRUE(still_starting) << rooms.dump();
  }
}

TEST_F(OpeningWait, ACancelDuringTheOpenCallIsHonoured) {
  // Whether the server then starts the room or opens it at once, the cancel holds: the room
  // is closed and no ticket is asked for.
  for (const int start_delay_ms : {600000, 0}) {
    SCOPED_TRACE(start_delay_ms);
    standins.api_do(R"({"cmd":"clear"})");
    standins.api_do(R"({"cmd":"set","start_delay_ms":)" + std::to_string(start_delay_ms) + "}");
    // Holds back the answer to the POST for 1.5 seconds, so the cancel arrives before the handler
    // knows which room it has opened.
    standins.api_do(R"({"cmd":"script","method":"POST","path":"/v1/rooms","delay_ms":1500})");
    start_open();
    // Waits for the opening to be marked as under way, since a cancel with no opening in progress
    // does nothing and the room would then open normally.
    ASSERT_TRUE(vt::testing::eventually([&] {
      std::lock_guard hold(core->room_commands.opening_lock);
      return core->room_commands.open_under_way;
    }));
    EXPECT_TRUE(room_cancel_open(core->room_commands));
    ASSERT_EQ(opening.wait_for(15s), std::future_status::ready);
    expect_error(opening.get(), "failed", "取消了。");
    const auto lines = request_lines(standins);
    // Exactly the opening and the close. With a delay of 0 the room is ready at once, and the
    // cancel must still win over asking for a ticket.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "POST /v1/rooms");
    EXPECT_TRUE(lines[1].starts_with("DELETE /v1/rooms/")) << lines[1];
  }
}

TEST_F(RoomCommands, ACancelWithNoOpeningDoesNothing) {
  EXPECT_EQ(*room_cancel_open(core->room_commands), nlohmann::json::object());
  // The flag is not left raised, so this cancel is not stored up for a later opening.
  EXPECT_FALSE(core->room_commands.cancel_open.load());
}

TEST_F(RoomCommands, UnusableCodesAskNothing) {
  // Five and seven characters, then six with an O or a 1, then empty and blank. The other
  // characters in the two six-letter codes also occur in the valid ABC234, so it is the O and the
  // 1 that are refused.
  for (const char* code : {"ABC23", "ABC2345", "ABCO23", "ABC123", "", "   "}) {
    expect_error(room_join(*core, args(nlohmann::json{{"code", code}}.dump())), "failed",
                 "邀請碼不對,跟團員再確認一次。");
    EXPECT_FALSE(core->room_commands.joining.load());
  }
  // An id without a seat is a malformed command, not a wrong code, and gets the error for bad
  // arguments.
  expect_error(room_join(*core, args(R"({"id":5})")), "bad_command", "參數不對:要有 code(或 id 與 seat)");
  EXPECT_TRUE(request_lines(standins).empty());
}

TEST_F(RoomCommands, AnUnknownRoomIsTheServersTextAndTheLastError) {
  // The code is well formed, so the server is asked. The user sees the same text as for an
  // unusable code, but the stored last error keeps the server's "no_room".
  expect_error(room_join(*core, args(R"({"code":"ZZZZZZ"})")), "failed", "邀請碼不對,跟團員再確認一次。");
  std::lock_guard hold(core->session.api_error_lock);
  ASSERT_TRUE(core->session.last_api_error);
  EXPECT_EQ(core->session.last_api_error->code, "no_room");
}

TEST_F(RoomCommands, AnApiThatDoesNotAnswerEndsTheWait) {
  // The handler waits 300 ms while the answer is held back for five seconds, so the wait is what
  // ends the join.
  core->room_commands.api_wait = 300ms;
  standins.api_do(R"({"cmd":"script","method":"POST","path":"/v1/rooms/ABC234/tickets","delay_ms":5000})");
  // Built with an empty message and still equal to the text shown, so for "unreachable" the text
  // follows from the code; the more precise message is kept in last_api_error.
  api::ApiError slow{std::nullopt, "unreachable", "", std::nullopt, std::nullopt};
  expect_error(room_join(*core, args(R"({"code":"ABC234"})")), "failed", api::error_text(slow));
  std::lock_guard hold(core->session.api_error_lock);
  ASSERT_TRUE(core->session.last_api_error);
  EXPECT_EQ(core->session.last_api_error->message, "伺服器太久沒回應");
}

TEST_F(RoomCommands, LeavingWhileTheApiIsDownLeavesTheRelay) {
  join_and_register();
  const long long since = relay_next();
  // The dropped leave request shows up as "unreachable". The user must still get out, so presence
  // is cleared and the relay is told to leave even though the command reports an error.
  standins.api_do(R"({"cmd":"script","method":"POST","path":"/v1/rooms/)" + rid() + R"(/leave","drop":true,"count":0})");
  auto left = room_leave(*core);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().code, "unreachable");
  EXPECT_TRUE(left.error().message.starts_with("伺服器異常:")) << left.error().message;
  EXPECT_FALSE(core->host_part.room_presence.load());
  // The relay gets up to five seconds to see the leave message, counted from the position taken
  // before leaving.
  const nlohmann::json wait = {{"cmd", "wait"}, {"type", "leave"}, {"since", since}, {"timeout_ms", 5000}};
  EXPECT_NE(standins.relay_do(wait.dump()).find("\"ok\":true"), std::string::npos);
  EXPECT_TRUE(logged("離開練團室時伺服器沒回應"));
}

TEST_F(RoomCommands, LeaveRefusalsKeepThePlayerInTheRoomUnlessTheRoomIsGone) {
  // A refusal keeps the player in; a room already gone is a leave done; a server in trouble
  // cannot be told, so the relay is left here and the error still reported.
  struct Case {
    int status;
    const char* code;
    bool reported;
    bool stays;
  };
  for (const Case c : {Case{403, "forbidden", true, true}, Case{410, "room_closed", false, false},
                       Case{404, "no_room", false, false}, Case{503, "busy", true, false}}) {
    SCOPED_TRACE(c.status);
    // Each round enters the room afresh, so it relies on the previous one having ended with
    // presence cleared.
    join_and_register();
    const nlohmann::json script = {{"cmd", "script"},
                                   {"method", "POST"},
                                   {"path", "/v1/rooms/" + rid() + "/leave"},
                                   {"status", c.status},
                                   {"body", {{"error", c.code}, {"message", "不行"}}}};
    standins.api_do(script.dump());
    // A leave that goes through swaps in a new link with another id; a refused one keeps this link
    // and its registration.
    const std::uint64_t before = link()->link_id;
    auto left = room_leave(*core);
    if (c.reported) {
      ASSERT_FALSE(left);
      EXPECT_EQ(left.error().code, c.code);
      EXPECT_EQ(left.error().status, c.status);
      const api::ApiError sent{std::uint16_t(c.status), c.code, "不行", std::nullopt, std::nullopt};
      EXPECT_EQ(left.error().message, "伺服器異常:" + api::error_text(sent));
    } else {
      EXPECT_TRUE(left);
    }
    EXPECT_EQ(core->host_part.room_presence.load(), c.stays);
    EXPECT_EQ(link()->link_id == before, c.stays);
    if (c.stays) {
      EXPECT_TRUE(logged("離開練團室失敗,留在房裡:"));
      // The refused leave kept the user in the room, so presence is cleared by hand before the
      // next round joins.
      set_presence(*core, false, false);
    }
  }
}

TEST_F(RoomCommands, ALeaveOvertakenByAnotherRoomChangeLeavesPresenceAlone) {
  join_and_register();
  const std::string path = "/v1/rooms/" + rid() + "/leave";
  // Keeps the leave waiting for its answer for 1.5 seconds, long enough to change rooms underneath
  // it.
  standins.api_do(R"({"cmd":"script","method":"POST","path":")" + path + R"(","delay_ms":1500})");
  auto leaving = std::async(std::launch::async, [this] { return room_leave(*core); });
  ASSERT_TRUE(vt::testing::eventually([&] {
    for (const std::string& l : request_lines(standins))
      if (l == "POST " + path) return true;
    return false;
  }));
  EXPECT_TRUE(core->session.leave_in_progress.load());
  // Replaces the link from the test's thread once the leave request has been recorded. When the
  // answer arrives, the leave finds a link other than the one it started with, so it must neither
  // clear presence nor touch the new link.
  ASSERT_TRUE(session::switch_room(*core, room_code, standins.relay_address, "tester", std::nullopt, false));
  const auto switched = link();
  ASSERT_EQ(leaving.wait_for(10s), std::future_status::ready);
  const auto left = leaving.get();
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ(*left, nlohmann::json::object());
  EXPECT_TRUE(core->host_part.room_presence.load());
  EXPECT_TRUE(core->session.in_room.load());
  EXPECT_EQ(link(), switched);
  EXPECT_FALSE(switched->left.load());
  EXPECT_FALSE(core->session.leave_in_progress.load());
}

TEST_F(RoomCommands, BlockIdsAreOnePathSegment) {
  struct Case {
    const char* id;
    bool blocked;
    const char* request;
  };
  // Ids are trimmed and then percent-encoded to stay a single segment: "/" becomes %2F, and "?"
  // and "#" are escaped so they cannot start a query or fragment. The dots of ".." are escaped
  // too, as a bare ".." segment means the parent path.
  const Case cases[] = {{" a/b c ", true, "PUT /v1/me/blocks/a%2Fb%20c"},
                        {"..", true, "PUT /v1/me/blocks/%2E%2E"},
                        {"a?x#y", false, "DELETE /v1/me/blocks/a%3Fx%23y"}};
  std::size_t n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(block_set(core->host_part, core->link_cell, core->mix, core->session, args(nlohmann::json{{"account_id", c.id}, {"blocked", c.blocked}}.dump())));
    ++n;
    std::vector<std::string> lines;
    // block_set returns before its request has arrived, so the test waits for the count to reach
    // this round's number.
    vt::testing::eventually([&] { return (lines = request_lines(standins)).size() >= n; });
    ASSERT_EQ(lines.size(), n);
    const auto reply = nlohmann::json::parse(standins.api_do(R"({"cmd":"requests","path":"/v1/me/blocks/"})"));
    const auto& last = reply["requests"].back();
    // The target is compared because it keeps the escaped form, which is the point of this test.
    EXPECT_EQ(last.value("method", "") + " " + last.value("target", ""), c.request);
  }
}

// The block request outlives the core that sent it (a closed worker does not wait for a task
// already finishing): its failure is still written, to the sink the core had.
TEST(RoomCommandsTeardown, ABlockFailureIsLoggedAfterTheCoreIsGone) {
  session::testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The answer is held back for 300 ms, so the failure comes in after the core has been released
  // below.
  standins.api_do(R"({"cmd":"script","method":"PUT","prefix":"/v1/me/blocks/","status":500,"delay_ms":300})");
  struct Lines {
    std::mutex lock;
    std::vector<std::string> all;
  };
  // Shared between the test and the log callback, which holds its own reference; the list
  // therefore outlives the core along with any copy of the callback.
  auto lines = std::make_shared<Lines>();
  auto core = std::make_shared<engine_core::EngineCore>();
  core->session.log = [lines](std::string_view line) {
    std::lock_guard hold(lines->lock);
    lines->all.emplace_back(line);
  };
  auto first = session::first_link("tester", packet::RoomCode{});
  ASSERT_TRUE(first);
  core->link_cell.store(std::move(*first));
  core->host_part.api_handle = session::testing::api_handle(standins.url, "tester");
  // This copy keeps the API handle and its worker alive past the core, and lets the test close the
  // worker at the end.
  const auto api = core->host_part.api_handle;
  ASSERT_TRUE(block_set(core->host_part, core->link_cell, core->mix, core->session, args(R"({"account_id":"0123456789abcdef0123456789abcdef","blocked":true})")));
  // Gives up the test's only reference while the request is still waiting for its answer.
  core.reset();
  EXPECT_TRUE(vt::testing::eventually([&] {
    std::lock_guard hold(lines->lock);
    for (const std::string& line : lines->all)
      if (line.starts_with("封鎖沒存到帳號,請再試一次:")) return true;
    return false;
  }));
  api_thread::close(*api->worker);
}

// ---- without the stand-ins ----------------------------------------------------------------

class RoomCommandsAlone : public session::testing::SessionTest {};

TEST_F(RoomCommandsAlone, BlockListLimit) {
  std::vector<std::string> full;
  // 200 different ids of 32 hex digits, filling the list exactly to its limit. 500 is outside the
  // range 0 to 199, so its id is a new one.
  for (int i = 0; i < 200; ++i) full.push_back(fmt::format("{:032x}", i));
  session::set_blocked_accounts(core->link_cell, core->mix, core->session, full);
  const auto block = [&](const std::string& id, bool blocked) {
    return block_set(core->host_part, core->link_cell, core->mix, core->session, args(nlohmann::json{{"account_id", id}, {"blocked", blocked}}.dump()));
  };
  expect_error(block(fmt::format("{:032x}", 500), true), "failed", "封鎖名單最多 200 人,先解除一些");
  EXPECT_TRUE(block(full[7], true));   // already listed
  EXPECT_TRUE(block(full[7], false));  // unblocking never meets the limit
  EXPECT_FALSE(session::is_blocked(core->session, full[7]));
  // Unblocking full[7] brought the list down to 199, so the id refused above now fits.
  EXPECT_TRUE(block(fmt::format("{:032x}", 500), true));
  EXPECT_TRUE(session::is_blocked(core->session, fmt::format("{:032x}", 500)));
  // An ordinary and an ideographic space are both trimmed away, which leaves no account to block.
  expect_error(block(" \u3000", true), "failed", "沒有帳號");
}

TEST_F(RoomCommandsAlone, PresenceIsLeftAloneWhileJoining) {
  // Raised by hand to stand for a join in progress. presence_set then reports success but changes
  // nothing.
  core->room_commands.joining = true;
  EXPECT_TRUE(presence_set(*core, args(R"({"in_room":true})")));
  EXPECT_FALSE(core->host_part.room_presence.load());
  EXPECT_TRUE(room_leave(*core));  // no room to leave; the join decides presence
  core->room_commands.joining = false;
  EXPECT_TRUE(presence_set(*core, args(R"([true,false])")));
  EXPECT_TRUE(core->session.in_room.load());
  EXPECT_TRUE(core->host_part.room_presence.load());  // on the room page one counts as joined
  EXPECT_TRUE(room_leave(*core));           // no room id: presence cleared, nothing asked
  EXPECT_FALSE(core->session.in_room.load());
  EXPECT_FALSE(core->host_part.room_presence.load());
}

TEST_F(RoomCommandsAlone, PresenceLeavingTheRoomPageKeepsTheConnectionWhileJoined) {
  set_presence(*core, true, false);
  const std::uint64_t link_id = link()->link_id;
  // Off the room page but still joined: in_room drops, while room_presence and the link stay as
  // they were.
  set_presence(*core, false, true);
  EXPECT_FALSE(core->session.in_room.load());
  EXPECT_TRUE(core->host_part.room_presence.load());
  EXPECT_EQ(link()->link_id, link_id);
}

TEST_F(RoomCommandsAlone, LeavingTheRoomPageStopsTheRecording) {
  vt::testing::TempDir dir("rec-presence");
  // With no minimum set, starting the recording does not depend on how much free space the test
  // machine has.
  core->record.limits.min_free_bytes = 0;
  set_presence(*core, true, false);
  // start returns an empty optional on success and an error otherwise, hence the comparison with
  // nullopt.
  ASSERT_EQ(record::start(core->record, dir.path.string(), {}, "我", false, std::nullopt), std::nullopt);
  set_presence(*core, true, true);  // the same page: nothing changes
  EXPECT_EQ(record::view(core->record)->phase, record::Phase::recording);
  set_presence(*core, false, true);
  EXPECT_FALSE(core->taps.recording.load());  // the callbacks no longer see a take
  // The stop waits a bounded time for the writer; on a busy machine the control loop
  // completes it later.
  EXPECT_TRUE(vt::testing::eventually([&] {
    record::reap(core->record);  // as the control loop does
    return record::view(core->record)->phase == record::Phase::saved;
  }));
}

TEST_F(RoomCommandsAlone, RefusalsOutsideARoom) {
  struct Case {
    const char* name;
    CommandResult got;
    const char* code;
    const char* message;
  };
  // The commands run while the table is being built, and the loop only compares results. An
  // unknown action or kind gives "bad_command" even outside a room, so arguments are checked
  // before the room is.
  const Case cases[] = {
      {"solo other", room_solo(core->host_part, core->link_cell, args(R"({"action":"skip"})")), "bad_command", "參數不對:沒有這個 Solo 棒次操作"},
      {"solo", room_solo(core->host_part, core->link_cell, args(R"({"action":"join"})")), "failed", "要在練團室裡才能排 Solo 棒次"},
      {"emote other", room_emote(core->host_part, core->link_cell, core->session, args(R"({"kind":"wave"})")), "bad_command", "參數不對:沒有這種表情"},
      {"emote", room_emote(core->host_part, core->link_cell, core->session, args(R"({"kind":"clap"})")), "failed", "要在練團室裡才能用表情"},
      {"view", room_view(core->link_cell, core->session, args(R"({"audience":true})")), "not_gm", "只有 GM 能切到觀眾視角"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(c.got, c.code, c.message);
  }
  // Switching back to the normal view needs no GM rights, and asking for a reveal is noted on the
  // link even with no room joined.
  EXPECT_TRUE(room_view(core->link_cell, core->session, args(R"({"audience":false})")));
  EXPECT_TRUE(room_reveal(core->link_cell));
  EXPECT_TRUE(link()->reveal_wanted.load());
}

TEST_F(RoomCommandsAlone, AudienceViewNeedsTheGmRoomLive) {
  {
    // Makes the user GM of the link's room, which gets past the "not_gm" refusal; the missing live
    // stream is then what stops the audience view.
    std::lock_guard hold(core->session.gm_lock);
    core->session.gm_room = room_code;
  }
  expect_error(room_view(core->link_cell, core->session, args(R"({"audience":true})")), "not_live", "房間沒有開放收聽,沒有直播可聽");
  {
    // The room view is filled in under its lock. An otherwise empty view with a live stream is
    // enough for the switch to be allowed.
    std::lock_guard hold(link()->view_lock);
    link()->room_view = session::RoomView{};
    link()->room_view->live = control::Live{.stream = "s1"};
  }
  EXPECT_TRUE(room_view(core->link_cell, core->session, args(R"({"audience":true})")));
  EXPECT_TRUE(link()->audience_view.load());
}

TEST_F(RoomCommandsAlone, MovesAreTheMembersPlaces) {
  {
    std::lock_guard hold(link()->view_lock);
    link()->room_view = session::RoomView{};
    session::MemberView m;
    m.id = 4;
    m.at = control::Spot{.x = 10, .y = 20, .d = control::Facing::left};
    link()->room_view->members.push_back(m);
  }
  auto moves = room_moves(core->session, core->link_cell);
  ASSERT_TRUE(moves);
  // The member id becomes a text key, as JSON object keys must be strings, and the facing is
  // written by name. Objects compare by key, so the order of the fields does not matter.
  EXPECT_EQ(*moves, nlohmann::json::parse(R"({"4":{"d":"left","x":10,"y":20}})"));
}

}  // namespace
}  // namespace vt::commands
