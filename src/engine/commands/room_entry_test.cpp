#include "engine/commands/room_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/api/api_text.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"

namespace vt::room_entry {
namespace {

using engine_core::EngineCore;

// Repeats the helper in room_entry.cpp, which sits in an unnamed namespace and cannot be reached
// from here.
std::string code_text(const packet::RoomCode& code) {
  std::string out;
  packet::push_room_code(code, out);
  return out;
}

TEST(ResolveJoinCode, TrimsAndChecksTheTypedText) {
  struct Case {
    const char* typed;
    const char* code;  // nullptr: refused
  };
  // Lower case is accepted and raised, and the ideographic space U+3000 is trimmed like a tab. The
  // refused rows cover five and seven characters, the letter O, the digit 1, an inner space and
  // empty text.
  const Case cases[] = {
      {"abc234", "ABC234"}, {"  abc234\t", "ABC234"}, {"\u3000ABC234\u3000", "ABC234"},
      {"ABC23", nullptr},   {"ABC2345", nullptr},     {"ABCO23", nullptr},
      {"ABC123", nullptr},  {"AB C234", nullptr},     {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = resolve_join_code(c.typed);
    if (c.code) {
      ASSERT_TRUE(got) << c.typed;
      EXPECT_EQ(code_text(*got), c.code);
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), (events::CommandError{.code = "failed", .message = "邀請碼不對,跟團員再確認一次。"}));
    }
  }
}

TEST(EntryReply, HoldsExactlyTheCodeAndTheServer) {
  // The ticket stays empty because the reply must not depend on it; comparing the whole object
  // also catches an extra field.
  const RoomEntry entry{"ABC234", "203.0.113.5:7000", {}};
  EXPECT_EQ(entry_reply_value(entry), (nlohmann::json{{"code", "ABC234"}, {"server", "203.0.113.5:7000"}}));
}

TEST(NoteApiError, ASignOutLeavesTheSlotAlone) {
  EngineCore core;
  // The slot is filled first: on an empty slot, a sign-out that wrongly cleared it would go
  // unnoticed.
  const api::ApiError earlier{503, "busy", "忙", std::nullopt, std::nullopt};
  EXPECT_EQ(note_api_error(core, earlier), api::error_text(earlier));
  const api::ApiError out{std::nullopt, "signed_out", "已經登出了", std::nullopt, std::nullopt};
  EXPECT_EQ(note_api_error(core, out), api::error_text(out));
  EXPECT_EQ(core.session.last_api_error, earlier);
}

// enter_room on a core whose API context points nowhere (it only guards the sign-in here).
class EnterRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    core->session.log = [](std::string_view) {};
    core->host_part.api_handle = std::make_shared<api_thread::ApiHandle>(api_standin::test_handle("http://127.0.0.1:9"));
    auto code = packet::parse_room_code("ABC234");
    ASSERT_TRUE(code);
    room = *code;
    relay = *udp::Address::parse("127.0.0.1", 7000);
    // Gives the cell a link to begin with, so the refusal test has something that must stay in
    // place.
    auto first = session::first_link("tester", room);
    ASSERT_TRUE(first);
    core->link_cell.store(std::move(*first));
  }
  void TearDown() override { api_thread::close(*core->host_part.api_handle->worker); }

  // The session on ABC234 at `relay`, with a registration under way.
  std::shared_ptr<session::RelayLink> on_the_room() {
    // EXPECT and not ASSERT, because ASSERT returns void and this helper returns a link.
    EXPECT_TRUE(session::switch_room(*core, room, relay, "tester", std::nullopt, false));
    auto link = core->link_cell.get();
    std::lock_guard hold(link->join_lock);
    // An empty join attempt is enough for still_in_room to see the link as registering, without
    // any relay answering.
    link->join = session::JoinAttempt{};
    return link;
  }
  RoomEntry entry(std::string code = "ABC234", std::string server = "127.0.0.1:7000") {
    api::EntryTicket ticket;
    // The ticket's relay stays valid even when the server text is a bad one, so the refusals below
    // come from the text that enter_room parses.
    ticket.relay = relay;
    // A recognisable number, checked later to show that the new link took its room id from the
    // ticket.
    ticket.room_id = 7;
    return RoomEntry{std::move(code), std::move(server), std::move(ticket)};
  }
  std::uint64_t generation() const { return core->host_part.api_handle->sign_in->generation.load(); }

  std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>();
  packet::RoomCode room{};
  udp::Address relay;
};

TEST_F(EnterRoom, RefusalsTouchNothing) {
  // Compared by pointer at the end, so even a replacement by an equal link would fail.
  const auto before = core->link_cell.get();
  struct Case {
    RoomEntry entry;
    std::uint64_t generation;
    events::CommandError error;
  };
  // In order: a host name instead of a numeric address, an address without a port, a code that is
  // too short, and a sign-in generation that is not the current one.
  const Case cases[] = {
      {entry("ABC234", "relay.example:7000"), generation(),
       {.code = "failed", .message = "轉發伺服器位址不對:relay.example:7000"}},
      {entry("ABC234", "127.0.0.1"), generation(), {.code = "failed", .message = "轉發伺服器位址不對:127.0.0.1"}},
      {entry("ABC2", "127.0.0.1:7000"), generation(), {.code = "failed", .message = "邀請碼不對,跟團員再確認一次。"}},
      {entry(), generation() + 1, {.code = "signed_out", .message = "已經登出了"}},
  };
  for (const Case& c : cases) {
    const auto got = enter_room(*core, c.generation, c.entry, false);
    ASSERT_FALSE(got) << c.error.message;
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(core->link_cell.get(), before);
}

TEST_F(EnterRoom, OnTheRoomAlreadyTheLinkStaysAndTheMuteFollowsTheRule) {
  struct Case {
    bool presence;
    bool muted;
    bool gm_room;
    bool mute_before;
    bool mute_after;
  };
  // Without presence the result is `muted` or a game-master room: the second row mutes although
  // false was asked, and the third unmutes. With presence the earlier value stays, so the fourth
  // row ignores a request to mute.
  const Case cases[] = {
      {false, true, false, false, true},  {false, false, true, false, true},  {false, false, false, true, false},
      {true, true, false, false, false},  {true, false, false, true, true},
  };
  for (const Case& c : cases) {
    const auto link = on_the_room();
    core->host_part.room_presence = c.presence;
    {
      std::lock_guard hold(core->session.gm_lock);
      // Set or emptied in every round, because all rounds share one core.
      core->session.gm_room = c.gm_room ? std::optional(room) : std::nullopt;
    }
    link->muted = c.mute_before;
    const auto got = enter_room(*core, generation(), entry(), c.muted);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, (nlohmann::json{{"code", "ABC234"}, {"server", "127.0.0.1:7000"}}));
    EXPECT_EQ(core->link_cell.get(), link) << "no switch";
    EXPECT_EQ(link->muted.load(), c.mute_after) << c.presence << c.muted << c.gm_room;
  }
}

TEST_F(EnterRoom, ALinkThatLeftOrEndedIsReplaced) {
  // Pointers to members let one body run for each flag; any one of them alone must make enter_room
  // replace the link.
  for (std::atomic<bool> session::RelayLink::*flag : {&session::RelayLink::left, &session::RelayLink::kicked,
                                                       &session::RelayLink::closed_by_host}) {
    const auto link = on_the_room();
    ((*link).*flag).store(true);
    ASSERT_TRUE(enter_room(*core, generation(), entry(), true));
    const auto now = core->link_cell.get();
    EXPECT_NE(now->link_id, link->link_id);
    EXPECT_TRUE(now->muted.load());
    std::lock_guard hold(now->room_id_lock);
    // The id comes from the ticket, so the new link knows its room before any registration
    // completes.
    EXPECT_EQ(now->room_id, 7);
  }
  // Not registering at all (the join attempt gone): replaced as well.
  const auto idle = on_the_room();
  {
    std::lock_guard hold(idle->join_lock);
    // With neither a send key nor a join attempt, the link counts as out of the room although no
    // flag is set.
    idle->join.reset();
  }
  ASSERT_TRUE(enter_room(*core, generation(), entry(), false));
  EXPECT_NE(core->link_cell.get(), idle);
}

// Seat tickets whose bytes do or do not carry the room, served by the API stand-in.
class SeatTicket : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A fatal failure inside the base SetUp only returns from that function, so it has to be
    // checked here before url_ is used.
    ASSERT_FALSE(HasFatalFailure());
    core->session.log = [](std::string_view) {};
    core->host_part.api_handle = std::make_shared<api_thread::ApiHandle>(api_standin::test_handle(url_));
  }
  void TearDown() override { api_thread::close(*core->host_part.api_handle->worker); }

  // Queues one successful reply for the seat-ticket call of room 5. Only the ticket bytes vary;
  // the other fields are well formed, so a refusal can be traced to those bytes.
  void script_ticket(const std::vector<std::uint8_t>& bytes) {
    const std::vector<std::uint8_t> key(32, 7);
    const nlohmann::json body = {{"connection_key", api_standin::b64(key)},
                                 {"expires_at", "2099-01-01T00:00:00Z"},
                                 {"host", false},
                                 {"relay", "127.0.0.1:7000"},
                                 {"room_id", 5},
                                 {"ticket", api_standin::b64(bytes)}};
    command_ok(nlohmann::json{{"cmd", "script"}, {"method", "POST"}, {"path", "/v1/rooms/5/seat-tickets"},
                              {"status", 200}, {"body", body}}
                   .dump());
  }

  std::shared_ptr<EngineCore> core = std::make_shared<EngineCore>();
};

TEST_F(SeatTicket, TheRoomIsReadFromTicketBytes27To32) {
  // The shortest length accepted: the code fills the last six bytes exactly.
  std::vector<std::uint8_t> bytes(33, 0);
  const std::string code = "XYZ789";
  std::copy(code.begin(), code.end(), bytes.begin() + 27);
  script_ticket(bytes);
  const auto got = join_with_ticket(*core, 5, control::SeatKind::audience);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->code, "XYZ789");
  EXPECT_EQ(got->server, "127.0.0.1:7000");
  EXPECT_FALSE(core->session.last_api_error);
}

TEST_F(SeatTicket, AShortTicketOrOtherBytesNameNoRoom) {
  std::vector<std::uint8_t> other(33, 0);
  const std::string code = "XYZ78O";  // O is not in the alphabet
  std::copy(code.begin(), code.end(), other.begin() + 27);
  // The first ticket fails on length alone, since A is a valid code character. The second is long
  // enough but ends in a character that does not parse.
  for (const auto& bytes : {std::vector<std::uint8_t>(32, 'A'), other}) {
    script_ticket(bytes);
    const auto got = join_with_ticket(*core, 5, control::SeatKind::player);
    ASSERT_FALSE(got);
    // Built with an empty message, which shows that the page text follows from the code
    // "unreachable". The specific reason is kept in the slot, as checked below.
    EXPECT_EQ(got.error(), api::error_text(api::ApiError{std::nullopt, "unreachable", "", std::nullopt, std::nullopt}));
    ASSERT_TRUE(core->session.last_api_error);
    EXPECT_EQ(core->session.last_api_error->message, "入場票上讀不到房間");
  }
}

}  // namespace
}  // namespace vt::room_entry
