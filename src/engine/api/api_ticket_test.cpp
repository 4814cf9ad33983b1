#include "engine/api/api_ticket.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <string_view>
#include <thread>

#include "engine/api/api_standin_test_fixture.h"

namespace vt::api {
namespace {

using api_gen::Headers;

using api_standin::b64;

// A ticket of `n` bytes whose expiry field holds 0x0102030405060708.
std::vector<std::uint8_t> ticket_bytes(std::size_t n) {
  std::vector<std::uint8_t> t(n, 0xAA);
  // The low byte goes first: i = 0 writes 8 at index 19 and i = 7 writes 1 at index 26. The bound
  // on n lets the table build tickets that are too short: 26 bytes hold seven of the eight expiry
  // bytes, 3 bytes hold none.
  for (std::size_t i = 0; i < 8 && 19 + i < n; ++i) t[19 + i] = static_cast<std::uint8_t>(8 - i);
  return t;
}

// The strings go in undecoded, so a case can pass text that is malformed. Room 42 and the host
// flag differ from the defaults of EntryTicket, which shows that decoding copies them.
api_gen::Reply<api_gen::Ticket> reply(std::string ticket, std::string key, std::string relay, Headers headers = {}) {
  api_gen::Ticket t;
  t.ticket = std::move(ticket);
  t.connection_key = std::move(key);
  t.relay = std::move(relay);
  t.room_id = 42;
  t.host = true;
  return {std::move(t), 200, std::move(headers)};
}

const std::string kKey = b64(std::vector<std::uint8_t>(32, 7));
const std::string kTicket = b64(ticket_bytes(40));

TEST(DecodeTicketReply, GoodReply) {
  // Taken before decoding so that received_at can be bracketed from both sides; its exact value
  // cannot be known.
  const auto before = std::chrono::steady_clock::now();
  const auto got = decode_ticket_reply(reply(kTicket, kKey, "203.0.113.5:7000", {{"Date", "Thu, 01 Jan 2026 19:04:05 GMT"}}));
  // The streamed text is evaluated only when the assertion fails, so error() is not reached on a
  // result that holds a ticket.
  ASSERT_TRUE(got.has_value()) << text_form(got.error());
  EXPECT_EQ(got->relay.text(), "203.0.113.5:7000");
  EXPECT_EQ(got->connection_key, (std::array<std::uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                               7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(got->ticket, ticket_bytes(40));
  EXPECT_EQ(got->room_id, 42);
  EXPECT_TRUE(got->host);
  EXPECT_EQ(got->expires_ms, 0x0102030405060708ull);
  EXPECT_EQ(got->server_time_ms, 1767294245000ull);
  EXPECT_GE(got->received_at, before);
  EXPECT_LE(got->received_at, std::chrono::steady_clock::now());
}

// One row of the table: the three text fields of a reply and the message expected from the first
// step that fails.
struct TicketCase {
  std::string_view name;
  std::string ticket;
  std::string key;
  std::string relay;
  std::optional<std::string_view> error;  // none: decodes
};

TEST(DecodeTicketReply, Table) {
  // 28 bytes are nine groups of three plus one, so the standard form ends in "==", which the loop
  // takes off. The data is intact and only the padding is missing.
  std::string stripped = b64(ticket_bytes(28));
  while (stripped.back() == '=') stripped.pop_back();
  // 30 is a multiple of three, so there is no padding and the alphabet is the only thing left to
  // reject. Three 0xFB bytes encode as "+/v7", which becomes "-_v7" below.
  std::string url_safe = b64(std::vector<std::uint8_t>(30, 0xFB));  // '+' and '/' in standard form
  // Without one of these characters the replacement would change nothing and the row would test a
  // valid ticket.
  ASSERT_NE(url_safe.find_first_of("+/"), std::string::npos);
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  std::string stray = b64(ticket_bytes(28));  // 28 bytes end in "==" after one spare-bit char
  // The last character before "==" carries two data bits and four spare bits that must be zero.
  // 'B' is 000001, so a spare bit is set and a strict decoder has to refuse it.
  stray[stray.size() - 3] = 'B';
  // The last three rows each hold two faults and fix the order of the steps: ticket base64, key,
  // relay, and the ticket's length last. 65536 is one above the largest port. The IPv6 address
  // without brackets is refused because its port cannot be told from another group.
  const TicketCase cases[] = {
      {"ipv4", kTicket, kKey, "1.2.3.4:5", std::nullopt},
      {"ipv6", kTicket, kKey, "[2001:db8::1]:7000", std::nullopt},
      {"27 bytes", b64(ticket_bytes(27)), kKey, "1.2.3.4:5", std::nullopt},
      {"26 bytes", b64(ticket_bytes(26)), kKey, "1.2.3.4:5", "入場票太短"},
      {"empty ticket", "", kKey, "1.2.3.4:5", "入場票太短"},
      {"padding stripped", stripped, kKey, "1.2.3.4:5", "入場票不是 base64"},
      {"url-safe alphabet", url_safe, kKey, "1.2.3.4:5", "入場票不是 base64"},
      {"stray bits", stray, kKey, "1.2.3.4:5", "入場票不是 base64"},
      {"key 31 bytes", kTicket, b64(std::vector<std::uint8_t>(31, 1)), "1.2.3.4:5", "連線金鑰不是 32 bytes"},
      {"key 33 bytes", kTicket, b64(std::vector<std::uint8_t>(33, 1)), "1.2.3.4:5", "連線金鑰不是 32 bytes"},
      {"key not base64", kTicket, "not base64!", "1.2.3.4:5", "連線金鑰不是 32 bytes"},
      {"host name", kTicket, kKey, "relay.example.com:7000", "轉發伺服器位址看不懂:relay.example.com:7000"},
      {"no port", kTicket, kKey, "1.2.3.4", "轉發伺服器位址看不懂:1.2.3.4"},
      {"port too large", kTicket, kKey, "1.2.3.4:65536", "轉發伺服器位址看不懂:1.2.3.4:65536"},
      {"port signed", kTicket, kKey, "1.2.3.4:+5", "轉發伺服器位址看不懂:1.2.3.4:+5"},
      {"ipv6 without brackets", kTicket, kKey, "2001:db8::1:7000", "轉發伺服器位址看不懂:2001:db8::1:7000"},
      {"ipv4 in brackets", kTicket, kKey, "[1.2.3.4]:5", "轉發伺服器位址看不懂:[1.2.3.4]:5"},
      {"empty relay", kTicket, kKey, "", "轉發伺服器位址看不懂:"},
      {"ticket and key bad: ticket first", "!!", "!!", "1.2.3.4:5", "入場票不是 base64"},
      {"key and relay bad: key first", kTicket, "!!", "nowhere", "連線金鑰不是 32 bytes"},
      {"relay bad and ticket short: relay first", b64(ticket_bytes(3)), kKey, "nowhere", "轉發伺服器位址看不懂:nowhere"},
  };
  for (const auto& c : cases) {
    const auto got = decode_ticket_reply(reply(c.ticket, c.key, c.relay));
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << text_form(got.error());
      continue;
    }
    // Fatal, because reading error() from a result that holds a value is undefined. It ends the
    // whole test, so later rows do not run.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().code, "unreachable") << c.name;
    EXPECT_EQ(got.error().message, *c.error) << c.name;
    // The reply was built with status 200, yet a decoding failure must not carry it.
    EXPECT_EQ(got.error().status, std::nullopt) << c.name;
    EXPECT_EQ(got.error().retry_after, std::nullopt) << c.name;
  }
}

TEST(DecodeTicketReply, ExpiryIsLittleEndianBytes19To26) {
  // 27 bytes is the shortest ticket accepted, so the expiry field ends exactly at the last byte.
  // Only its two outer bytes are set: read in the wrong order they would give 0x1000000000000080.
  // The 0x80 sets the top bit and shows that the value stays unsigned.
  std::vector<std::uint8_t> t(27, 0);
  t[19] = 0x10;
  t[26] = 0x80;
  const auto got = decode_ticket_reply(reply(b64(t), kKey, "1.2.3.4:5"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires_ms, 0x8000000000000010ull);
}

struct DateCase {
  std::string_view name;
  Headers headers;
  std::optional<std::uint64_t> want;
};

TEST(ServerTime, DateHeader) {
  // The +0800 row is 03:04:05 less eight hours, which is 19:04:05 on the day before and so the
  // same instant as the first row. The epoch gives 0, a real value distinct from none. In the row
  // with two headers the bad first one decides; the good second one is not tried.
  const DateCase cases[] = {
      {"http date", {{"Date", "Thu, 01 Jan 2026 19:04:05 GMT"}}, 1767294245000ull},
      {"name in any case", {{"date", "Thu, 01 Jan 2026 19:04:05 GMT"}}, 1767294245000ull},
      {"numeric zone", {{"Date", "Fri, 02 Jan 2026 03:04:05 +0800"}}, 1767294245000ull},
      {"epoch counts", {{"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 0u},
      {"before epoch", {{"Date", "Wed, 31 Dec 1969 23:59:59 GMT"}}, std::nullopt},
      {"zone of 24 hours", {{"Date", "Thu, 01 Jan 2026 19:04:05 +2400"}}, std::nullopt},
      {"not a date", {{"Date", "tomorrow"}}, std::nullopt},
      {"non-ascii byte", {{"Date", "Thu, 01 Jan 2026 19:04:05 GMT\xC2\xA0"}}, std::nullopt},
      {"tab allowed", {{"Date", "Thu, 01 Jan 2026\t19:04:05 GMT"}}, 1767294245000ull},
      {"first header counts", {{"Date", "x"}, {"Date", "Thu, 01 Jan 2026 19:04:05 GMT"}}, std::nullopt},
      {"missing", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(server_time_ms(c.headers), c.want) << c.name;
}

TEST(DecodeTicketReply, UnusableDateIsNoError) {
  // A missing Date and an unreadable one end the same way: the ticket is still usable and only the
  // server's clock is absent.
  for (const Headers& headers : {Headers{}, Headers{{"Date", "not a date"}}}) {
    const auto got = decode_ticket_reply(reply(kTicket, kKey, "1.2.3.4:5", headers));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->server_time_ms, std::nullopt);
  }
}

TEST(TicketDeadline, ServerClockFirstThenLocal) {
  EntryTicket t;
  // A fixed point instead of now() makes the sums exact: 50,000 - 20,000 leaves 30,000 ms by the
  // server's clock, while the local 45,000 would leave 5,000.
  t.received_at = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  t.expires_ms = 50'000;
  t.server_time_ms = 20'000;
  // The local clock is off by far; the server's clock decides.
  EXPECT_EQ(ticket_deadline(t, 45'000), t.received_at + std::chrono::milliseconds(30'000));
  t.server_time_ms.reset();
  EXPECT_EQ(ticket_deadline(t, 45'000), t.received_at + std::chrono::milliseconds(5'000));
  EXPECT_EQ(ticket_deadline(t, 60'000), t.received_at);  // expired: never below zero
  // The validity left is now 2^64 - 1 ms, which as a signed 64-bit count would wrap to -1 and put
  // the deadline before the receipt. The test asks only for a later time, not for a particular
  // limit.
  t.expires_ms = ~0ull;
  EXPECT_GT(ticket_deadline(t, 0), t.received_at);
}

// ---- the requests against the API stand-in -----------------------------------------------

class TicketRequests : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A reply without an id becomes -1, which the next assertion turns into a setup failure;
    // GoogleTest then skips the test body.
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
    ASSERT_GT(room_, 0);
  }
  // Must stay the code that SetUp registers. The dereference relies on this literal being a valid
  // room code.
  static packet::RoomCode code() { return *packet::parse_room_code("ABC234"); }
  std::int64_t room_ = -1;
};

TEST_F(TicketRequests, AnEntryTicketByCodeAndItsGameMasterForm) {
  command_ok(R"({"cmd":"account","name":"tester","gm":true})");
  command_ok(R"({"cmd":"set","relay":"127.0.0.1:4567"})");
  for (const bool gm : {false, true}) {
    // Empties the record, so that each pass finds just its own request at index 0.
    command(R"({"cmd":"clear"})");
    const api_thread::ApiHandle handle = api_standin::test_handle(url_ + "//");  // the slashes go
    const auto t = request_ticket(handle, code(), gm);
    ASSERT_TRUE(t) << text_form(t.error());
    EXPECT_EQ(t->room_id, room_);
    EXPECT_EQ(t->relay, *udp::Address::parse("127.0.0.1", 4567));
    EXPECT_GE(t->ticket.size(), 27u);
    EXPECT_TRUE(t->server_time_ms);  // the stand-in sends Date
    const nlohmann::json sent = recorded();
    // Exactly one request: a repeated send would fail here, and sent[0] below needs the entry to
    // exist.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("method", ""), "POST");
    EXPECT_EQ(sent[0].value("target", ""), gm ? "/v1/gm/rooms/ABC234/tickets" : "/v1/rooms/ABC234/tickets");
    // The fallback "?" differs from the expected empty text, so a record without a body field
    // fails instead of passing by accident.
    EXPECT_EQ(sent[0].value("body", "?"), "");
    // With no body there is no content type, but the length is still stated as 0.
    EXPECT_TRUE(api_standin::header_values(sent[0], "content-type").empty());
    EXPECT_EQ(api_standin::header_value(sent[0], "content-length"), "0");
    EXPECT_EQ(api_standin::header_value(sent[0], "api-version"), "1.0.0");
    EXPECT_EQ(api_standin::header_value(sent[0], "accept"), "application/json");
    EXPECT_EQ(api_standin::header_value(sent[0], "x-app-features"), "latest-ticket");
    EXPECT_EQ(api_standin::header_value(sent[0], "x-dev-account"), "tester");
  }
}

TEST_F(TicketRequests, ASeatTicketCarriesTheSeatOrAnEmptyObject) {
  struct Case {
    std::optional<control::SeatKind> seat;
    std::string body;
  };
  // Without a seat the body is an empty JSON object, not an empty body, so the JSON content type
  // is expected in all three cases.
  const Case cases[] = {
      {control::SeatKind::audience, R"({"seat":"audience"})"},
      {control::SeatKind::foh, R"({"seat":"foh"})"},
      {std::nullopt, "{}"},
  };
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  for (const Case& c : cases) {
    command(R"({"cmd":"clear"})");
    const auto t = request_seat_ticket(handle, room_, c.seat);
    ASSERT_TRUE(t) << text_form(t.error());
    EXPECT_EQ(t->room_id, room_);
    const nlohmann::json sent = recorded();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("target", ""), "/v1/rooms/" + std::to_string(room_) + "/seat-tickets");
    EXPECT_EQ(sent[0].value("body", ""), c.body);
    EXPECT_EQ(api_standin::header_value(sent[0], "content-type"), "application/json");
  }
}

TEST_F(TicketRequests, ErrorStatusesAsTheOperationDocumentsThem) {
  struct Case {
    int status;
    std::string reply;
    ApiError want;
  };
  // A fragment of a JSON object, not a whole one: it is spliced into the script command after the
  // status. The 400 and 402 rows share it to show that both statuses yield the same code and
  // message.
  const std::string record = R"("body":{"error":"invalid_seat","message":"沒有這個座位"})";
  // A readable error body supplies the code and message, and Retry-After lands in the error's
  // fourth field. Bodies that are plain text fall back to "unreachable" with the status in the
  // message. The status itself is kept in every row.
  const Case cases[] = {
      {400, record, ApiError{400, "invalid_seat", "沒有這個座位", {}, {}}},  // documented for seat tickets
      {429, R"("body":{"error":"rate_limited","message":"慢"},"headers":{"Retry-After":"7"})",
       ApiError{429, "rate_limited", "慢", 7, {}}},
      {402, record, ApiError{402, "invalid_seat", "沒有這個座位", {}, {}}},  // undocumented: an ErrorBody
      {405, R"("body_text":"no")", ApiError{405, "unreachable", "API Server 回了 405", {}, {}}},
      {500, R"("body_text":"boom")", ApiError{500, "unreachable", "API Server 回了 500", {}, {}}},
  };
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  for (const Case& c : cases) {
    command_ok(R"({"cmd":"script","method":"POST","prefix":"/v1/rooms/","status":)" + std::to_string(c.status) + "," +
               c.reply + "}");
    const auto t = request_seat_ticket(handle, room_, control::SeatKind::player);
    ASSERT_FALSE(t) << c.status;
    EXPECT_EQ(t.error(), c.want) << c.status;
  }
  // 400 is not documented for entry tickets: its error body is read as an ErrorBody.
  command_ok(R"({"cmd":"script","method":"POST","prefix":"/v1/rooms/","status":400,"body_text":"bad"})");
  EXPECT_EQ(request_ticket(handle, code(), false).error(), (ApiError{400, "unreachable", "API Server 回了 400", {}, {}}));
}

TEST_F(TicketRequests, ASignOutDuringTheRequestWinsOverTheTicket) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // The held answer keeps the request open until the release command, which gives the sign-out a
  // certain place in the middle of it.
  command_ok(R"({"cmd":"script","method":"POST","path":"/v1/rooms/ABC234/tickets","hold":true})");
  // Written by the caller thread and read here only after join(), so it needs no lock.
  std::expected<EntryTicket, ApiError> t;
  std::thread caller([&] { t = request_ticket(handle, code(), false); });
  const bool arrived = wait_recorded("/v1/rooms/ABC234/tickets");
  {
    std::lock_guard hold(handle.sign_in->lock);
    handle.sign_in->generation.fetch_add(1);  // the user signs out
  }
  // Has to come before the join, because the caller stays blocked until the held answer goes out.
  command_ok(R"({"cmd":"release"})");
  caller.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(t, std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}));
  // The server did answer with a ticket.
  EXPECT_EQ(answered("/v1/rooms/ABC234/tickets").value("status", 0), 200);
}

TEST_F(TicketRequests, AClosedWorkerAnswersAtOnceWithoutContactingTheServer) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // Closed before either request is made, so both must fail without queuing work that nobody would
  // answer.
  api_thread::close(*handle.worker);
  const ApiError closing{std::nullopt, "unreachable", "引擎正在結束", {}, {}};
  EXPECT_EQ(request_ticket(handle, code(), false), std::unexpected(closing));
  EXPECT_EQ(request_seat_ticket(handle, room_, std::nullopt), std::unexpected(closing));
  EXPECT_EQ(recorded().size(), 0u);
}

TEST_F(TicketRequests, AnUndecodableTicketBodyIsUnreachableWithoutStatus) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // The status is a success and the body is valid JSON of the wrong shape, so the failure arises
  // while the reply is being read. The 200 is therefore not reported as the error's status.
  command_ok(R"({"cmd":"script","method":"POST","path":"/v1/rooms/ABC234/tickets","status":200,"body":[1,2]})");
  const auto t = request_ticket(handle, code(), false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "unreachable");
  EXPECT_FALSE(t.error().status);
  EXPECT_EQ(t.error().message,
            "API Server 的回應看不懂:invalid length 2, expected struct Ticket with 6 elements at line 1 column 6");
}

}  // namespace
}  // namespace vt::api
