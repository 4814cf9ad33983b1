// Opening, joining, seats and leaving through the test client, against the API and relay
// stand-ins: the replies' values and exactly the requests the server saw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/session_test_fixture.h"
#include "testing/e2e/client_driver.h"
#include "testing/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;
using e2e::ClientDriver;
using e2e::Player;
using nlohmann::json;

// Looks a player up by display name. A state with no room, a null room or no member array gives
// false instead of throwing, so this can be polled as a state_until() condition before the room
// has appeared.
bool has_member(const json& state, const std::string& name) {
  // operator[] on a const json must not be given a missing key, hence the contains() test first.
  // The two arms give a temporary copy, which the reference keeps alive to the end of the
  // function.
  const json& room = state.contains("room_state") ? state["room_state"] : json();
  if (!room.is_object() || !room.contains("members") || !room["members"].is_array()) return false;
  return std::ranges::any_of(room["members"], [&](const json& m) { return m.value("name", "") == name; });
}

struct RoomCommandsE2e : ::testing::Test {
  session::testing::Standins standins;
  Player host;
  Player guest;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(standins.start());
    host.account = "e2e-host";
    ASSERT_NO_FATAL_FAILURE(host.start_client(host.dir.path, standins.url, host.account));
  }
  void TearDown() override {
    // Tests that care about the exit check it themselves.
    (void)host.client.stop(10s);
    // The guest runs only in a test that called start_guest(), so it is stopped only when it is
    // there.
    if (guest.client.ok()) (void)guest.client.stop(10s);
  }
  void start_guest() {
    guest.account = "e2e-guest";
    ASSERT_NO_FATAL_FAILURE(guest.start_client(guest.dir.path, standins.url, guest.account));
  }

  json api_do(const json& command) {
    const std::string line = standins.api_do(command.dump());
    EXPECT_FALSE(line.empty());
    return json::parse(line, nullptr, false);
  }
  // The position the request log will continue from. Take it before the action under test: a
  // request made earlier is then left out when the value is passed as `since`.
  long long api_next() { return api_do({{"cmd", "requests"}}).value("next", 0LL); }
  std::string relay() const { return standins.relay_address.text(); }

  // The room requests `account` made from `since` on, as "METHOD target", with their bodies.
  struct Seen {
    std::vector<std::string> lines;
    std::vector<json> bodies;
  };
  // The log is shared by both clients, so requests are sorted out by their account header. The
  // path filter also lets longer paths through, which the ticket, seat and leave checks depend on.
  Seen room_requests(long long since, const std::string& account) {
    Seen seen;
    const json log = api_do({{"cmd", "requests"}, {"since", since}, {"path", "/v1/rooms"}});
    for (const json& r : log["requests"]) {
      bool theirs = false;
      for (const json& h : r["headers"]) {
        std::string key = h[0];
        // HTTP header names are case-insensitive, so the name is lowered before the comparison,
        // while the account value must match exactly. The unsigned char parameter matters because
        // tolower() is undefined for negative values.
        std::ranges::transform(key, key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (key == "x-dev-account" && h[1] == account) theirs = true;
      }
      if (!theirs) continue;
      seen.lines.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
      const std::string body = r["body"].is_string() ? r["body"].get<std::string>() : "";
      // A request without a body still adds a null entry, so bodies[i] always belongs to lines[i].
      seen.bodies.push_back(body.empty() ? json() : json::parse(body, nullptr, false));
    }
    return seen;
  }

  // Waits (at most 10 s) until a request `method` `path` from `since` on has reached the
  // server; the log holds a request from its arrival, before its reply.
  bool arrived(long long since, const std::string& method, const std::string& path) {
    // 500 rounds with a 20 ms sleep make up the 10 s. The exact comparison of the path is needed
    // because the log's filter also matches deeper paths: a ticket request must not pass for the
    // open itself.
    for (int i = 0; i < 500; ++i) {
      const json log = api_do({{"cmd", "requests"}, {"since", since}, {"method", method}, {"path", path}});
      for (const json& r : log["requests"])
        if (r["path"] == path) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A room in the API only, with the code `code`; its id.
  std::int64_t add_room(const std::string& code) {
    const json added = api_do({{"cmd", "add_room"}, {"code", code}});
    EXPECT_TRUE(added.value("ok", false)) << added.dump();
    return added["room"]["id"].get<std::int64_t>();
  }

  // Shown in the room and registered at the relay (the room lists this player).
  void enter(Player& p) {
    // Presence is set first, then the wait runs until the player's own name is in the member list.
    // The condition is asserted again afterwards, so a wait that ended without it fails here with
    // the state printed.
    EXPECT_EQ(ClientDriver::error_text(p.ask("presence.set", {{"in_room", true}})), "ok");
    const json s = p.state_until([&](const json& s) { return has_member(s, p.account); });
    ASSERT_TRUE(has_member(s, p.account)) << s.dump();
  }

  // The host joined ABC234 by code and registered, the state showing the room's id (the seat
  // change needs it); `rid` is that id.
  std::string rid;
  // ASSERT macros need a function that returns void, so the id is handed out through `rid` and not
  // as a result. The room comes from the API directly, so the host's only way in is the join.
  void join_registered() {
    const std::int64_t id = add_room("ABC234");
    rid = std::to_string(id);
    ASSERT_TRUE(host.ask("room.join", {{"code", "ABC234"}}).contains("ok"));
    ASSERT_NO_FATAL_FAILURE(enter(host));
    const json s = host.state_until([&](const json& s) { return s["room_id"] == id; });
    ASSERT_EQ(s["room_id"], id) << s.dump();
  }
};

// The start delay of 600000 ms is ten minutes, far more than the 20 s allowed for the reply, so
// the open can finish in time only through the set_room command further down.
TEST_F(RoomCommandsE2e, OpeningShowsInTheStateAndEndsWithTheCodeAndServer) {
  // The room stays "starting" until the test opens it.
  ASSERT_TRUE(api_do({{"cmd", "set"}, {"start_delay_ms", 600000}})["ok"]);
  const long long since = api_next();
  // send() with a fixed id leaves the reply outstanding, so the state can be read while the open
  // is still running. wait_for({100}) collects the reply later.
  host.send(100, "room.open", {{"capacity", 3}, {"minutes", 90}, {"name", "週五團"}});
  const json opening = host.state_until([](const json& s) { return s["opening"].is_object(); });
  ASSERT_TRUE(opening["opening"].is_object()) << opening.dump();
  const std::string code = opening["opening"]["code"];
  EXPECT_EQ(code.size(), 6u);
  // The JSON parser stores a whole number without a minus sign as unsigned, so this rejects
  // negative, fractional and text values in one check.
  EXPECT_TRUE(opening["opening"]["seconds"].is_number_unsigned()) << opening.dump();
  // The state came while the open still waits, and counts the seconds of the wait.
  EXPECT_FALSE(host.replies.contains(100));
  const json later = host.state_until([](const json& s) { return s["opening"].is_object() && s["opening"].value("seconds", 0) >= 1; });
  ASSERT_TRUE(later["opening"].is_object()) << later.dump();
  // The seconds are copied from the value under test, so this comparison is about the rest: the
  // code has not changed during the wait, and the object has no other keys.
  EXPECT_EQ(later["opening"], (json{{"code", code}, {"seconds", later["opening"]["seconds"]}})) << later.dump();
  EXPECT_GE(later["opening"].value("seconds", 0), 1) << later.dump();
  EXPECT_FALSE(host.replies.contains(100));
  const json rooms = api_do({{"cmd", "rooms"}});
  std::int64_t id = 0;
  // The opening state carries only the code, but set_room needs the id, so it is looked up in the
  // server's list. An id of 0 means no room had that code.
  for (const json& r : rooms["rooms"])
    if (r["code"] == code) id = r["id"];
  ASSERT_NE(id, 0) << rooms.dump();
  ASSERT_TRUE(api_do({{"cmd", "set_room"}, {"id", id}, {"state", "open"}})["ok"]);

  ASSERT_TRUE(host.wait_for({100}, 20s));
  EXPECT_EQ(host.reply(100), (json{{"id", 100}, {"ok", {{"code", code}, {"server", relay()}}}}));
  EXPECT_TRUE(host.state()["opening"].is_null());
  // The open, one or more looks at the room while it started, then the ticket.
  const Seen seen = room_requests(since, host.account);
  ASSERT_GE(seen.lines.size(), 3u) << json(seen.lines).dump();
  EXPECT_EQ(seen.lines.front(), "POST /v1/rooms");
  // The command did not give `public`, so the engine must send false by itself. The bodies are
  // compared as JSON, so the order of the keys does not matter.
  EXPECT_EQ(seen.bodies.front(), (json{{"capacity", 3}, {"minutes", 90}, {"name", "週五團"}, {"public", false}}))
      << seen.bodies.front().dump();
  // Checks all but the first and last request. With five lines, i runs over 1, 2 and 3. Writing i
  // + 1 < size avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < seen.lines.size(); ++i)
    EXPECT_EQ(seen.lines[i], "GET /v1/rooms/" + std::to_string(id)) << i;
  EXPECT_EQ(seen.lines.back(), "POST /v1/rooms/" + code + "/tickets");
  EXPECT_EQ(host.state()["room"], code);
}

TEST_F(RoomCommandsE2e, ACancelDuringTheOpeningIsHonouredAndClosesTheRoom) {
  ASSERT_TRUE(api_do({{"cmd", "set"}, {"start_delay_ms", 600000}})["ok"]);
  const long long since = api_next();
  host.send(100, "room.open", {{"capacity", 2}, {"minutes", 60}});
  const json opening = host.state_until([](const json& s) { return s["opening"].is_object(); });
  ASSERT_TRUE(opening["opening"].is_object()) << opening.dump();
  const std::string code = opening["opening"]["code"];
  // The id is read before ask() uses it up, because the reply is compared whole, id included.
  const std::uint64_t cancel_id = host.next_id;
  EXPECT_EQ(host.ask("room.cancel_open"), (json{{"id", cancel_id}, {"ok", json::object()}}));
  ASSERT_TRUE(host.wait_for({100}, 20s));
  // error_of() gives the error's code, a space and its message. The cancel command itself
  // succeeds; it is the open that ends with this error.
  EXPECT_EQ(host.error_of(100), "failed 取消了。");
  EXPECT_TRUE(host.state()["opening"].is_null());
  EXPECT_NE(host.state()["room"], code);
  // The room this open made is closed again, and no ticket was asked for.
  const Seen seen = room_requests(since, host.account);
  // At least three requests: the open, one or more looks at the starting room, and the delete. The
  // number of looks depends on timing, so only the ends are fixed.
  ASSERT_GE(seen.lines.size(), 3u) << json(seen.lines).dump();
  EXPECT_EQ(seen.lines.front(), "POST /v1/rooms");
  EXPECT_TRUE(seen.lines.back().starts_with("DELETE /v1/rooms/")) << seen.lines.back();
  for (const std::string& line : seen.lines) EXPECT_EQ(line.find("/tickets"), std::string::npos) << line;
  const json rooms = api_do({{"cmd", "rooms"}});
  std::vector<std::string> states;
  for (const json& r : rooms["rooms"])
    if (r["code"] == code) states.push_back(r["state"]);
  // Every room with this code is collected, so the comparison shows both that there is just one
  // and that it is closed.
  EXPECT_EQ(states, std::vector<std::string>{"closed"}) << rooms.dump();
}

TEST_F(RoomCommandsE2e, ACancelDuringTheOpenCallIsHonouredOnceTheRoomIsMade) {
  // The server holds the open call; the cancel comes before the wait begins.
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "POST"}, {"path", "/v1/rooms"}, {"delay_ms", 3000}})["ok"]);
  const long long since = api_next();
  host.send(100, "room.open", {{"capacity", 2}, {"minutes", 60}});
  // The log shows a request from its arrival, so this returns while the reply is still held. The
  // cancel must then get in within what is left of the 3 s.
  ASSERT_TRUE(arrived(since, "POST", "/v1/rooms")) << "the open never reached the server";
  const std::uint64_t cancel_id = host.next_id;
  EXPECT_EQ(host.ask("room.cancel_open"), (json{{"id", cancel_id}, {"ok", json::object()}}));
  ASSERT_TRUE(host.wait_for({100}, 20s));
  EXPECT_EQ(host.error_of(100), "failed 取消了。");
  const Seen seen = room_requests(since, host.account);
  // Exactly two requests: with the cancel already noted when the room is made, the engine deletes
  // it without looking at its state even once.
  ASSERT_EQ(seen.lines.size(), 2u) << json(seen.lines).dump();
  EXPECT_EQ(seen.lines[0], "POST /v1/rooms");
  EXPECT_TRUE(seen.lines[1].starts_with("DELETE /v1/rooms/")) << seen.lines[1];
  EXPECT_TRUE(host.state()["entry_error"].is_null());
}

TEST_F(RoomCommandsE2e, OneOpensTheOtherJoinsByCodeAndEachSeesTheOther) {
  ASSERT_NO_FATAL_FAILURE(start_guest());
  const json opened = host.ask("room.open", {{"capacity", 4}, {"minutes", 120}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string code = opened["ok"]["code"];
  EXPECT_EQ(opened["ok"], (json{{"code", code}, {"server", relay()}}));
  ASSERT_NO_FATAL_FAILURE(enter(host));

  const long long since = api_next();
  std::string typed = code;
  std::ranges::transform(typed, typed.begin(), [](unsigned char c) { return std::tolower(c); });
  // The code is given as a person might type it: lower case, a space in front and an ideographic
  // space (U+3000) behind. The reply and the ticket path must both carry the clean upper-case
  // code.
  const json joined = guest.ask("room.join", {{"code", " " + typed + "\u3000"}});
  EXPECT_EQ(joined["ok"], (json{{"code", code}, {"server", relay()}})) << joined.dump();
  ASSERT_NO_FATAL_FAILURE(enter(guest));
  // Read only after the guest has registered, so it also shows that registering needed no second
  // ticket.
  EXPECT_EQ(room_requests(since, guest.account).lines, (std::vector<std::string>{"POST /v1/rooms/" + code + "/tickets"}));

  const json at_host = host.state_until([&](const json& s) { return has_member(s, guest.account); });
  EXPECT_TRUE(has_member(at_host, guest.account)) << at_host.dump();
  // No wait is needed here: the host was listed before the guest came in, so the list that shows
  // the guest must already hold the host.
  const json at_guest = guest.state();
  EXPECT_TRUE(has_member(at_guest, host.account)) << at_guest.dump();
  EXPECT_EQ(at_host["room"], code);
  EXPECT_EQ(at_guest["room"], code);
}

TEST_F(RoomCommandsE2e, JoinByIdWithASeatTakesASeatTicket) {
  const std::int64_t id = add_room("ABC234");
  const long long since = api_next();
  const json joined = host.ask("room.join", {{"id", id}, {"seat", "audience"}, {"muted", true}});
  EXPECT_EQ(joined["ok"], (json{{"code", "ABC234"}, {"server", relay()}})) << joined.dump();
  const Seen seen = room_requests(since, host.account);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"POST /v1/rooms/" + std::to_string(id) + "/seat-tickets"}));
  ASSERT_EQ(seen.bodies.size(), 1u);
  // Only the seat goes to the server. The muted choice stays in the client and is checked through
  // its state below.
  EXPECT_EQ(seen.bodies[0], (json{{"seat", "audience"}}));
  ASSERT_NO_FATAL_FAILURE(enter(host));
  // The page's muted choice holds on this road, until the page unmutes.
  EXPECT_EQ(host.state()["muted"], true);
  EXPECT_EQ(ClientDriver::error_text(host.ask("input.mute", {{"on", false}})), "ok");
  EXPECT_EQ(host.state()["muted"], false);
  // The seat ticket registered: no further ticket was asked for.
  EXPECT_EQ(room_requests(since, host.account).lines, seen.lines);
}

TEST_F(RoomCommandsE2e, TheJoinFormPicksTheRoad) {
  const std::int64_t id = add_room("ABC234");
  const std::string rid = std::to_string(id);
  struct Case {
    json args;
    std::string reply;                  // "ok" or the error's code and message
    std::vector<std::string> requests;  // what the server saw
    json body;                          // of the one request, where it matters
  };
  // The host does not leave between the cases, so each successful join comes on top of the one
  // before. An id without a seat is refused before any request is made. A null body means it is
  // not compared.
  const std::vector<Case> cases{
      // A player seat next to a code is no seat: the code road.
      {{{"code", "abc234"}, {"seat", "player"}}, "ok", {"POST /v1/rooms/ABC234/tickets"}, nullptr},
      {{{"id", id}, {"seat", "player"}}, "ok", {"POST /v1/rooms/" + rid + "/seat-tickets"}, {{"seat", "player"}}},
      {{{"id", id}, {"seat", "foh"}}, "ok", {"POST /v1/rooms/" + rid + "/seat-tickets"}, {{"seat", "foh"}}},
      {{{"id", id}}, "bad_command 參數不對:要有 code(或 id 與 seat)", {}, nullptr},
      {json::object(), "bad_command 參數不對:要有 code(或 id 與 seat)", {}, nullptr},
  };
  for (const Case& c : cases) {
    const long long since = api_next();
    const json r = host.ask("room.join", c.args);
    EXPECT_EQ(ClientDriver::error_text(r), c.reply) << c.args.dump();
    if (c.reply == "ok") {
      EXPECT_EQ(r["ok"], (json{{"code", "ABC234"}, {"server", relay()}})) << c.args.dump();
    }
    const Seen seen = room_requests(since, host.account);
    EXPECT_EQ(seen.lines, c.requests) << c.args.dump();
    // The size is tested so that a wrong number of requests, already reported above, does not lead
    // to reading a missing body.
    if (!c.body.is_null() && seen.bodies.size() == 1) {
      EXPECT_EQ(seen.bodies[0], c.body) << c.args.dump();
    }
  }
}

TEST_F(RoomCommandsE2e, SeatChangeAndLeaveReachTheServer) {
  ASSERT_NO_FATAL_FAILURE(join_registered());

  long long since = api_next();
  // The spaces around the code must be gone from the request body checked below.
  const json seat = host.ask("room.seat", {{"seat", "foh"}, {"code", "  ABC234 "}});
  EXPECT_EQ(seat["ok"], (json{{"seat", "foh"}})) << seat.dump();
  Seen seen = room_requests(since, host.account);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"PUT /v1/rooms/" + rid + "/seat"}));
  ASSERT_EQ(seen.bodies.size(), 1u);
  EXPECT_EQ(seen.bodies[0], (json{{"code", "ABC234"}, {"seat", "foh"}}));
  const json wrong = host.ask("room.seat", {{"seat", "audience"}, {"code", "ZZZZZZ"}});
  // A seat change reports a wrong code under an error code of its own, whereas room.join answers
  // `failed` for a bad code.
  EXPECT_EQ(wrong["error"]["code"], "wrong_code") << wrong.dump();

  // Moves the log position past both seat requests, the refused one included, so that the next
  // check sees the leave alone.
  since = api_next();
  const json left = host.ask("room.leave");
  EXPECT_EQ(left["ok"], json::object()) << left.dump();
  EXPECT_EQ(room_requests(since, host.account).lines, (std::vector<std::string>{"POST /v1/rooms/" + rid + "/leave"}));
  const json after = host.state();
  EXPECT_EQ(after["in_room"], false) << after.dump();
  EXPECT_FALSE(has_member(after, host.account)) << after.dump();

  // The room just left can be joined again: a new ticket, and the relay lists the player again.
  since = api_next();
  ASSERT_TRUE(host.ask("room.join", {{"code", "ABC234"}}).contains("ok"));
  ASSERT_NO_FATAL_FAILURE(enter(host));
  EXPECT_EQ(room_requests(since, host.account).lines, (std::vector<std::string>{"POST /v1/rooms/ABC234/tickets"}));
}

TEST_F(RoomCommandsE2e, ASecondLeaveWhileTheFirstRunsIsAnsweredLeaving) {
  ASSERT_NO_FATAL_FAILURE(join_registered());
  // The server holds the leave until the second one has been answered.
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "POST"}, {"path", "/v1/rooms/" + rid + "/leave"},
                      {"delay_ms", 3000}})["ok"]);
  // The order matters: the delay is scripted first, then the log position is taken, then the leave
  // is sent. The second leave has to be answered inside the 3 s for which the first is held.
  const long long since = api_next();
  host.send(200, "room.leave");
  // Once the server holds the first leave, ask again.
  ASSERT_TRUE(arrived(since, "POST", "/v1/rooms/" + rid + "/leave")) << "the first leave never reached the server";
  host.send(201, "room.leave");
  ASSERT_TRUE(host.wait_for({201}, 10s));
  EXPECT_EQ(host.error_of(201), "leaving 正在離開練團室,等一下");
  // The first leave is still unanswered, so the second was refused during it and not queued behind
  // it. The single POST checked below shows that it never went to the server.
  EXPECT_FALSE(host.replies.contains(200));
  ASSERT_TRUE(host.wait_for({200}, 20s));
  EXPECT_EQ(host.reply(200)["ok"], json::object()) << host.reply(200).dump();
  EXPECT_EQ(room_requests(since, host.account).lines, (std::vector<std::string>{"POST /v1/rooms/" + rid + "/leave"}));
  EXPECT_EQ(host.replies.at(201).size(), 1u);
}

TEST_F(RoomCommandsE2e, LeavingWhileTheApiIsDownLeavesTheRelayAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(join_registered());
  // The relay's own log position, used as `since` further down so that only a leave received from
  // here on counts.
  const json next = json::parse(standins.relay_do(R"({"cmd":"received"})"), nullptr, false);
  ASSERT_TRUE(next.is_object());
  ASSERT_TRUE(api_do({{"cmd", "script"}, {"method", "POST"}, {"path", "/v1/rooms/" + rid + "/leave"}, {"drop", true},
                      {"count", 0}})["ok"]);
  const json left = host.ask("room.leave", nullptr, 60s);
  // The API's failure is reported, but it does not keep the player in the room: the relay is still
  // told, and both in_room and joined become false.
  EXPECT_EQ(left["error"]["code"], "unreachable") << left.dump();
  EXPECT_EQ(left["error"]["message"], "伺服器異常:連不上帳號伺服器。請確認網路有通,等一下再試。") << left.dump();
  // The relay heard the leave, and the page is out of the room.
  const json wait = {{"cmd", "wait"}, {"type", "leave"}, {"since", next.value("next", 0LL)}, {"timeout_ms", 5000}};
  EXPECT_NE(standins.relay_do(wait.dump()).find("\"ok\":true"), std::string::npos);
  const json after = host.state();
  EXPECT_EQ(after["in_room"], false) << after.dump();
  EXPECT_EQ(after["joined"], false) << after.dump();
}

TEST_F(RoomCommandsE2e, OpenRefusalsAndTheRoomAlreadyOpen) {
  // Each form is one step over a limit: 6 people where 5 is the most, and 241 minutes where four
  // hours are 240. Both are refused in the client, so the server sees no request.
  for (const json& form : {json{{"capacity", 6}, {"minutes", 120}}, json{{"capacity", 2}, {"minutes", 241}}}) {
    const long long since = api_next();
    EXPECT_EQ(ClientDriver::error_text(host.ask("room.open", form)), "failed 人數要 2–5、時間要 1–4 小時") << form.dump();
    EXPECT_TRUE(room_requests(since, host.account).lines.empty()) << form.dump();
  }
  const json first = host.ask("room.open", {{"capacity", 2}, {"minutes", 60}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const std::string code = first["ok"]["code"];
  // A second open takes over the room this account already holds.
  const long long since = api_next();
  // 5 and 240 are the largest values allowed, so this form passes the check. The reply still
  // carries the first room's code: the existing room is entered and no new one appears.
  const json again = host.ask("room.open", {{"capacity", 5}, {"minutes", 240}});
  EXPECT_EQ(again["ok"], (json{{"code", code}, {"server", relay()}})) << again.dump();
  const Seen seen = room_requests(since, host.account);
  ASSERT_EQ(seen.lines.size(), 3u) << json(seen.lines).dump();
  EXPECT_EQ(seen.lines[0], "POST /v1/rooms");
  EXPECT_TRUE(seen.lines[1].starts_with("GET /v1/rooms/")) << seen.lines[1];
  EXPECT_EQ(seen.lines[2], "POST /v1/rooms/" + code + "/tickets");
}

TEST_F(RoomCommandsE2e, BadCodesAreRefusedWithTheirTexts) {
  struct Case {
    const char* code;
    bool asks_server;  // a well-formed code goes to the server, which knows no such room
  };
  // Too short, too long, six characters with a letter O, and empty: these four are stopped in the
  // client. ZZZZZZ is well formed and goes to the server. All five give the same text, so only the
  // request log tells them apart.
  const Case cases[] = {{"ABC23", false}, {"ABC2345", false}, {"ABCO23", false}, {"", false}, {"ZZZZZZ", true}};
  const json before = host.state();
  for (const Case& c : cases) {
    const long long since = api_next();
    const json r = host.ask("room.join", {{"code", c.code}});
    EXPECT_EQ(ClientDriver::error_text(r), "failed 邀請碼不對,跟團員再確認一次。") << c.code << " " << r.dump();
    const std::vector<std::string> expected =
        c.asks_server ? std::vector<std::string>{"POST /v1/rooms/" + std::string(c.code) + "/tickets"}
                      : std::vector<std::string>{};
    EXPECT_EQ(room_requests(since, host.account).lines, expected) << c.code;
  }
  const json s = host.state();
  // Failed joins must leave the current room as it was. The last case, ZZZZZZ, leaves the entry
  // error `no_room` in the state, although its reply said `failed`, so the order of the cases
  // matters here.
  EXPECT_EQ(s["room"], before["room"]);
  EXPECT_EQ(s["entry_error"]["code"], "no_room") << s.dump();
}

}  // namespace
}  // namespace vt
