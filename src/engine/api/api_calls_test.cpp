// The generated client's operations against the API stand-in: each request as the server
// saw it (method, exact target, fixed and default headers, authentication, body), and how
// replies are sorted by status.
#include "engine/api/api_calls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/host/host.h"

namespace vt::api_calls {
namespace {

using api::ApiClient;
using api_thread::ApiHandle;
using api_thread::Task;

// Runs `op` on the handle's worker with the handle's client and waits for its outcome.
template <class Op>
auto run_op(const ApiHandle& handle, Op op) {
  using Result = typename std::invoke_result_t<Op&, const ApiClient&>::value_type;
  // client_for_call may block, so it runs on the test's own thread before anything is handed to
  // the worker.
  auto client = api::client_for_call(handle, handle.base_url, api::current_client(handle));
  EXPECT_TRUE(client);
  // The coroutine reads `client` and `op` out of the closure, so the closure has to live until the
  // task ends. Awaiting `op` inside it keeps the client alive for the operation, which holds only
  // a reference.
  auto outcome = api_thread::call_and_wait<Result>(
      *handle.worker, [client = *client, op = std::move(op)]() mutable -> Task<Result> { co_return co_await op(client); });
  EXPECT_TRUE(outcome);
  return std::move(*outcome);
}

class Operations : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A reply without an `id` becomes -1, and the check below then fails the setup, so the test
    // body is not run.
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
    ASSERT_GT(room_, 0);
  }
  // The one request recorded since the last clear.
  nlohmann::json only_request() {
    const nlohmann::json all = recorded();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    // With nothing recorded, the empty object lets the callers' field checks fail on their
    // defaults instead of indexing past the end.
    return all.empty() ? nlohmann::json::object() : all[0];
  }
  std::int64_t room_ = -1;
};

// One row for each operation of the table. The outcomes of the calls are dropped, so a row is
// judged by the request alone, even when the server answers it with an error. The rows share one
// room, and the one that closes it comes last.
TEST_F(Operations, EveryRequestAsTheServerSeesIt) {
  using Call = std::function<void(const ApiHandle&, std::int64_t)>;
  struct Case {
    const char* name;
    Call call;
    std::string method;
    std::string target;  // "{id}" stands for the room's id
    std::optional<std::string> body;
  };
  // One string is both sent and expected: open_room takes ready text, so key order and spacing
  // must arrive as written here.
  const std::string rooms = R"({"capacity":4,"minutes":60,"public":false})";
  const Case cases[] = {
      {"get_me", [](const ApiHandle& h, std::int64_t) { run_op(h, [](const ApiClient& c) { return get_me(c); }); },
       "GET", "/v1/me", std::nullopt},
      {"put_me",
       [](const ApiHandle& h, std::int64_t) {
         run_op(h, [](const ApiClient& c) { return put_me(c, R"({"display_name":"小明"})"); });
       },
       "PUT", "/v1/me", R"({"display_name":"小明"})"},
      {"open_room", [&](const ApiHandle& h, std::int64_t) { run_op(h, [&](const ApiClient& c) { return open_room(c, rooms); }); },
       "POST", "/v1/rooms", rooms},
      {"get_room", [](const ApiHandle& h, std::int64_t id) { run_op(h, [id](const ApiClient& c) { return get_room(c, id); }); },
       "GET", "/v1/rooms/{id}", std::nullopt},
      {"issue_ticket",
       [](const ApiHandle& h, std::int64_t) { run_op(h, [](const ApiClient& c) { return issue_ticket(c, "ABC234"); }); },
       "POST", "/v1/rooms/ABC234/tickets", std::nullopt},
      {"gm_issue_ticket",
       [](const ApiHandle& h, std::int64_t) { run_op(h, [](const ApiClient& c) { return gm_issue_ticket(c, "ABC234"); }); },
       "POST", "/v1/gm/rooms/ABC234/tickets", std::nullopt},
      {"issue_seat_ticket",
       [](const ApiHandle& h, std::int64_t id) {
         // Here the body is a record, so the expected text also checks how write_body spells the
         // seat.
         run_op(h, [id](const ApiClient& c) { return issue_seat_ticket(c, id, {control::SeatKind::audience}); });
       },
       "POST", "/v1/rooms/{id}/seat-tickets", R"({"seat":"audience"})"},
      {"issue_live_upload",
       [](const ApiHandle& h, std::int64_t id) {
         // The first member is nullopt and must be left out of the JSON, not written as null.
         run_op(h, [id](const ApiClient& c) { return issue_live_upload(c, id, {std::nullopt, 17}); });
       },
       "POST", "/v1/rooms/{id}/live/uploads", R"({"seq":17})"},
      {"say_chat",
       [](const ApiHandle& h, std::int64_t id) {
         // Goes through run with ready text and decode_nothing, so this row checks the table
         // entry, path and headers, but not the body writing or the decoder of say_chat itself.
         run_op(h, [id](const ApiClient& c) {
           return run<NoContent>(c, operations::say_chat, std::to_string(id), R"({"nonce":7,"text":"hi"})", decode_nothing);
         });
       },
       "POST", "/v1/rooms/{id}/chat", R"({"nonce":7,"text":"hi"})"},
      {"change_seat",
       [](const ApiHandle& h, std::int64_t id) {
         // The same detour as for say_chat: the PUT entry and its path are checked, not
         // change_seat's own body writing.
         run_op(h, [id](const ApiClient& c) {
           return run<NoContent>(c, operations::change_seat, std::to_string(id), R"({"seat":"player"})", decode_nothing);
         });
       },
       "PUT", "/v1/rooms/{id}/seat", R"({"seat":"player"})"},
      {"leave_room", [](const ApiHandle& h, std::int64_t id) { run_op(h, [id](const ApiClient& c) { return leave_room(c, id); }); },
       "POST", "/v1/rooms/{id}/leave", std::nullopt},
      {"close_room", [](const ApiHandle& h, std::int64_t id) { run_op(h, [id](const ApiClient& c) { return close_room(c, id); }); },
       "DELETE", "/v1/rooms/{id}", std::nullopt},
  };
  // The shell's version and platform become default headers of the client.
  auto http = net::build_api_client(host::default_headers(host::ClientInfo{"3.16.0", "windows"}), std::nullopt);
  ASSERT_TRUE(http);
  // new_handle must drop the added "/", or the targets would begin with "//v1". The string selects
  // the development account, whose space must reach the server as it is.
  auto made = api::new_handle(url_ + "/", std::string("band 7"), std::move(*http));
  ASSERT_TRUE(made);
  for (const Case& c : cases) {
    // Drops what earlier rows left in the record; without this, only_request would count more than
    // one.
    command(R"({"cmd":"clear"})");
    c.call(*made, room_);
    const nlohmann::json r = only_request();
    std::string target = c.target;
    // The id is known only at run time: with id 5, "/v1/rooms/{id}/leave" becomes
    // "/v1/rooms/5/leave", the 4 being the length of "{id}". Targets that use the code have
    // nothing to replace.
    if (const auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, std::to_string(room_));
    EXPECT_EQ(r.value("method", ""), c.method) << c.name;
    EXPECT_EQ(r.value("target", ""), target) << c.name;
    EXPECT_EQ(api_standin::header_value(r, "api-version"), "1.0.0") << c.name;
    EXPECT_EQ(api_standin::header_value(r, "accept"), "application/json") << c.name;
    EXPECT_EQ(api_standin::header_value(r, "x-app-version"), "3.16.0") << c.name;
    EXPECT_EQ(api_standin::header_value(r, "x-app-platform"), "windows") << c.name;
    EXPECT_EQ(api_standin::header_value(r, "x-app-features"), "latest-ticket") << c.name;
    EXPECT_EQ(api_standin::header_value(r, "x-dev-account"), "band 7") << c.name;
    // The development account stands in place of a bearer token, so the two headers must not go
    // out together.
    EXPECT_TRUE(api_standin::header_values(r, "authorization").empty()) << c.name;
    if (c.body) {
      EXPECT_EQ(r.value("body", ""), *c.body) << c.name;
      EXPECT_EQ(api_standin::header_value(r, "content-type"), "application/json") << c.name;
      // The length is in bytes, not characters: 小明 takes 6 bytes in UTF-8, which makes put_me's
      // body 25 bytes long.
      EXPECT_EQ(api_standin::header_value(r, "content-length"), std::to_string(c.body->size())) << c.name;
    } else {
      // The default "?" differs from the expected "", so a record lacking the `body` field fails
      // here instead of passing for an empty body.
      EXPECT_EQ(r.value("body", "?"), "") << c.name;
      EXPECT_TRUE(api_standin::header_values(r, "content-type").empty()) << c.name;
      // Bodiless POST and PUT say so with one "content-length: 0"; GET and DELETE carry none.
      if (c.method == "POST" || c.method == "PUT")
        EXPECT_EQ(api_standin::header_values(r, "content-length"), std::vector<std::string>{"0"}) << c.name;
      else
        EXPECT_TRUE(api_standin::header_values(r, "content-length").empty()) << c.name;
    }
  }
}

// The version and platform headers must be absent, not sent empty, when the client was built
// without them.
TEST_F(Operations, WithoutTheShellsVersionOnlyTheFeaturesHeaderGoesOut) {
  const ApiHandle handle = api_standin::test_handle(url_);
  run_op(handle, [](const ApiClient& c) { return get_me(c); });
  const nlohmann::json r = only_request();
  EXPECT_TRUE(api_standin::header_values(r, "x-app-version").empty());
  EXPECT_TRUE(api_standin::header_values(r, "x-app-platform").empty());
  EXPECT_EQ(api_standin::header_value(r, "x-app-features"), "latest-ticket");
}

TEST_F(Operations, PathParametersAreEncodedAsOneSegment) {
  const ApiHandle handle = api_standin::test_handle(url_);
  // Each of the three special characters must be escaped: a bare "/" would add a segment, and a
  // bare "?" would cut "/tickets" off into the query.
  run_op(handle, [](const ApiClient& c) { return issue_ticket(c, "a b/c?"); });
  // A minus sign needs no escaping. Whether such a room exists does not matter, since only the
  // recorded target is compared.
  run_op(handle, [](const ApiClient& c) { return get_room(c, -5); });
  const nlohmann::json all = recorded();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value("target", ""), "/v1/rooms/a%20b%2Fc%3F/tickets");
  EXPECT_EQ(all[1].value("target", ""), "/v1/rooms/-5");
}

TEST_F(Operations, RepliesAreSortedByStatus) {
  const ApiHandle handle = api_standin::test_handle(url_);
  // leave_room serves as the probe for most cases: its success is 204, and it documents 401, 404
  // and 410.
  const auto leave = [&] {
    const std::int64_t id = room_;
    return run_op(handle, [id](const ApiClient& c) { return leave_room(c, id); });
  };
  const std::string path = "/v1/rooms/" + std::to_string(room_) + "/leave";
  // A script answers the next request to this path in place of the server's own logic. The first
  // leave below has no script and gets the real reply.
  const auto script = [&](const std::string& reply) {
    command_ok(R"({"cmd":"script","method":"POST","path":")" + path + "\"," + reply + "}");
  };

  // The success status: the record (nothing for 204) with status and headers.
  auto ok = leave();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  EXPECT_TRUE(api_gen::first_header(ok->headers, "date"));

  // A documented error status with an Error body.
  script(R"("status":410,"body":{"error":"room_closed","message":"關了","room_id":5},"headers":{"x-vantrelo-geo-city":"台北"})");
  auto closed = leave();
  ASSERT_FALSE(closed);
  // get_if gives null for any other alternative, so the kind of failure is settled before its
  // fields are read.
  const auto* reply = std::get_if<api::ErrorReply>(&closed.error());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 410);
  EXPECT_EQ(reply->body.error, "room_closed");
  EXPECT_EQ(reply->body.room_id, 5);
  EXPECT_EQ(api_gen::first_header(reply->headers, "x-vantrelo-geo-city"), "台北");

  // A documented error status whose body is not an Error (no message).
  script(R"("status":404,"body":{"error":"gone"})");
  auto undecodable = leave();
  ASSERT_FALSE(undecodable);
  // 404 is on leave_room's list, so its body is decoded and can fail there; an unlisted status
  // with the same body would be kept whole.
  const auto* bad = std::get_if<api::Undecodable>(&undecodable.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->error.fault, api_gen::Fault::missing_field);

  // Any other status, 200 and 403 included, is kept whole with its body unread.
  for (const int status : {200, 403, 503}) {
    // 200 is the success of other operations, but here only 204 is, so it is treated like the
    // unlisted 403 and 503.
    script(R"("status":)" + std::to_string(status) + R"(,"body_text":"plain")");
    auto other = leave();
    ASSERT_FALSE(other);
    const auto* kept = std::get_if<api::UndocumentedStatus>(&other.error());
    ASSERT_NE(kept, nullptr) << status;
    EXPECT_EQ(kept->status, status);
    EXPECT_EQ(kept->body, "plain");
  }

  // A success status whose body does not decode.
  command_ok(R"({"cmd":"script","method":"GET","prefix":"/v1/rooms/","status":200,"body":{"id":1}})");
  const std::int64_t id = room_;
  // 200 is get_room's success, so send passes the reply on and the failure comes from decode_room
  // inside run, which needs more than an `id`.
  auto room = run_op(handle, [id](const ApiClient& c) { return get_room(c, id); });
  ASSERT_FALSE(room);
  EXPECT_TRUE(std::holds_alternative<api::Undecodable>(room.error()));

  // No reply at all.
  script(R"("drop":true,"count":0)");  // every attempt: curl retries on a reused connection
  // The exchange ends without a status, so send returns from its transport branch and nothing is
  // sorted.
  auto dropped = leave();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(std::holds_alternative<api::TransportFailure>(dropped.error()));
}

TEST(OperationsLocal, AnUnusableBaseIsARequestNotBuilt) {
  const ApiHandle handle = api_standin::test_handle("http://example.com");  // plain http off loopback
  auto outcome = run_op(handle, [](const ApiClient& c) { return get_me(c); });
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(std::holds_alternative<api::RequestNotBuilt>(outcome.error()));
}

// 400 is documented for issue_seat_ticket, which sends a body, but not for issue_ticket, which
// sends none. Status 0 must be false although zeros follow leave_room's three statuses in the
// array.
TEST(OperationTable, DocumentedStatuses) {
  EXPECT_TRUE(operations::issue_seat_ticket.documents(400));
  EXPECT_FALSE(operations::issue_ticket.documents(400));
  EXPECT_FALSE(operations::leave_room.documents(403));
  EXPECT_FALSE(operations::leave_room.documents(0));
  EXPECT_TRUE(operations::open_room.documents(503));
}

}  // namespace
}  // namespace vt::api_calls
