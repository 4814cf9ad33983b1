/*
 * Checks how request text is read, how the loop of "commands" answers, forwards or refuses it, and
 * how "commands-net" finishes what it is handed. The Loop tests run the loops on the test's own
 * thread with the sender dropped first, so a loop has returned before its replies are examined.
 * Replies collect in order of arrival, and wait_results(n) counts from the first one, so a later
 * call in a test sees the earlier replies again. Where silence is expected, a marker reply is sent
 * afterwards and must be the next to arrive. The last test uses the real threads.
 */
#include "engine/commands/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/commands/account_commands.h"
#include "engine/commands/command_test_fixture.h"
#include "engine/host/host.h"
#include "engine/session/session_test_fixture.h"

namespace vt::commands {
namespace {

using testing::CommandCore;

// One table serves both outcomes: a case with a cmd must be read to that name and that kind of
// args, and a case without one must be refused. The contents of args are not compared.
TEST(ReadCommand, ReadsTheObjectAndArrayFormsAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    const char* cmd;  // nullptr: refused
    // Stays null both for a case without args and for one that writes null, as the reader gives
    // the same result for the two.
    json::Kind args = json::Kind::null;
  };
  // Reading does not look the name up, so "Room.Join" passes here and is left for the dispatcher
  // to refuse. White space around the value is accepted, but anything else after it is a refusal,
  // even a second complete object.
  const Case cases[] = {
      {R"({"cmd":"chime"})", "chime"},
      {R"(["chime", null])", "chime"},
      {R"(["chime"])", "chime"},
      {R"(["chime", {"a": 1}])", "chime", json::Kind::object},
      {R"({"cmd":"chime","args":null,"extra":1})", "chime"},
      {R"({"args":[1],"cmd":"tap"})", "tap", json::Kind::array},
      {" \t\r\n{\"cmd\":\"chime\"}\r\n ", "chime"},
      {R"({"cmd":"Room.Join"})", "Room.Join"},
      {R"([])", nullptr},
      {R"(["chime", null, 3])", nullptr},
      {R"({"cmd":"chime","cmd":"tap"})", nullptr},
      {R"({"cmd":"chime","args":1,"args":2})", nullptr},
      {"", nullptr},
      {"null", nullptr},
      {"42", nullptr},
      {R"("chime")", nullptr},
      {R"({"cmd":"chime"} x)", nullptr},
      {R"({"cmd":"chime"}{})", nullptr},
      {R"({"args":{}})", nullptr},
      {R"({"cmd":7})", nullptr},
      {R"([7])", nullptr},
      {R"({"cmd":"chime")", nullptr},
  };
  for (const Case& c : cases) {
    auto read = read_command(c.text);
    if (!c.cmd) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().code, "bad_command") << c.text;
      EXPECT_TRUE(read.error().message.starts_with("命令的格式不對:")) << read.error().message;
      // Checks only that a position is given; the next test compares whole messages with their
      // numbers.
      EXPECT_NE(read.error().message.find(" line "), std::string::npos) << read.error().message;
      continue;
    }
    // gtest evaluates the streamed text only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(read) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->cmd, c.cmd) << c.text;
    EXPECT_EQ(read->args.kind, c.args) << c.text;
  }
}

TEST(ReadCommand, TheFaultNamesWhatIsWrong) {
  EXPECT_EQ(read_command(R"({"cmd":"chime","cmd":"tap"})").error().message,
            "命令的格式不對:duplicate field `cmd` at line 1 column 27");
  EXPECT_EQ(read_command(R"({"args":{}})").error().message, "命令的格式不對:missing field `cmd` at line 1 column 12");
  // A number is named as the argument reader names it, whatever its spelling.
  EXPECT_EQ(read_command("[1e3]").error().message,
            "命令的格式不對:invalid type: floating point `1000.0`, expected a string at line 1 column 6");
  EXPECT_EQ(read_command(R"({"cmd":-2})").error().message,
            "命令的格式不對:invalid type: integer `-2`, expected a string at line 1 column 10");
}

// The whole name must match, case and spaces included. "room.moves" shows that the "room." prefix
// alone does not send a command to the net thread.
TEST(ReadCommand, OnlyTheFiveExactNamesGoToTheNetThread) {
  for (const char* name : {"room.join", "room.seat", "room.open", "room.leave", "account.rename"})
    EXPECT_TRUE(runs_on_net_thread(name)) << name;
  for (const char* name : {"Room.Join", "room.join ", " room.leave", "room.moves", "api.call", ""})
    EXPECT_FALSE(runs_on_net_thread(name)) << name;
}

// The loop run on the test's thread with a net channel the test holds.
struct Loop : CommandCore {
  // Lasts across run_loop calls within a test, so a leave forwarded by one run still counts in the
  // next. gtest builds a new fixture for each test, which starts it at false again.
  std::atomic<bool> leaving{false};

  // Runs the loop over `texts` (ids 1, 2, …) until the channel is drained and closed.
  channel::Receiver<NetCommand> run_loop(const std::vector<std::string>& texts) {
    auto [sender, requests] = channel::make_channel<CommandRequest>();
    auto [net, forwarded] = channel::make_channel<NetCommand>();
    // The requests are queued before anything reads them, and texts[0] gets id 1, so a reply's id
    // is its index here plus one.
    for (std::size_t i = 0; i < texts.size(); ++i) sender.send(CommandRequest{i + 1, texts[i]});
    { auto closing = std::move(sender); }
    // Returns only because the sender was destroyed in the block above. With a sender alive, the
    // loop would wait on this very thread for a request that nobody could send.
    command_loop(core, requests, net, leaving);
    // A structured binding is not moved implicitly on return, hence the move. The net sender is
    // destroyed as this function ends, so the caller's receiver holds the forwarded commands and
    // then finds the channel closed.
    return std::move(forwarded);
  }
};

TEST_F(Loop, EveryRequestGetsItsReplyUnderItsIdInOrder) {
  // Two names differ from "room.join" only by capitals or a trailing space: they stay on this
  // thread and are refused as unknown instead of being forwarded. Requests 4, 5 and 7 are
  // malformed, yet are still answered under their own ids.
  auto forwarded = run_loop({R"({"cmd":"chime"})", R"({"cmd":"Room.Join"})", R"({"cmd":"room.join "})", "[]",
                             R"({"cmd":"chime"} trailing)", R"({"cmd":"tap","args":["metronome"]})", "42"});
  const auto got = wait_results(7);
  ASSERT_EQ(got.size(), 7u);
  // An empty string marks a reply of which only the opening of the message is checked.
  // nlohmann::json writes an object's keys in alphabetical order, so "error" stands before "id"
  // and "id" before "ok".
  const std::vector<std::string> expected{
      R"({"id":1,"ok":{}})",
      R"({"error":{"code":"bad_command","message":"沒有這個命令:Room.Join"},"id":2})",
      R"({"error":{"code":"bad_command","message":"沒有這個命令:room.join "},"id":3})",
      "", "", R"({"id":6,"ok":{}})", ""};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["id"], i + 1);
    if (!expected[i].empty())
      EXPECT_EQ(got[i].dump(), expected[i]);
    else
      EXPECT_TRUE(got[i]["error"]["message"].get<std::string>().starts_with("命令的格式不對:")) << got[i].dump();
  }
  // A deadline of now means no waiting: the loop has already returned, so a forwarded command
  // would be in the channel.
  EXPECT_FALSE(forwarded.recv_until(std::chrono::steady_clock::now()).has_value());
}

// The snapshot's reply is written as text; it must read as the reply the value would make.
TEST_F(Loop, TheStateReplyIsTheSnapshotsValueWrittenAsTheReplyObjectWouldBe) {
  run_loop({R"({"cmd":"state.get","args":{"reader":"page"}})", R"({"cmd":"state.get","args":5})"});
  const auto got = wait_results(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> texts;
  {
    std::lock_guard hold(lock);
    texts = result_texts;
  }
  EXPECT_EQ(got[0]["id"], 1);
  ASSERT_TRUE(got[0].contains("ok")) << got[0].dump();
  // Pins the number of fields in the snapshot, so adding or removing one means changing this
  // number too.
  EXPECT_EQ(got[0]["ok"].size(), 73u);
  // The event text is compared with the dump of its own parsed value, so the hand-written text
  // must have the same key order, number spelling and spacing as nlohmann::json would produce.
  EXPECT_EQ(texts[0], R"({"data":)" + got[0].dump() + R"(,"type":"result"})");
  // The same reader again through the value road: equal but for the meters, which move.
  auto value = state_get(*core, testing::args(R"({"reader":"page"})"));
  ASSERT_TRUE(value) << value.error().message;
  nlohmann::json sent = got[0]["ok"];
  // These are removed from both sides before the comparison, after checking that the reply has
  // them. A new snapshot field whose value changes between two readings belongs in this list, or
  // the comparison below can fail by chance.
  for (const char* meter : {"input_levels", "stream_levels", "monitor_level", "live_level", "report",
                            "device_latency_ms", "metronome_beat_one_ago_ms"}) {
    EXPECT_TRUE(sent.contains(meter)) << meter;
    sent.erase(meter);
    value->erase(meter);
  }
  EXPECT_EQ(sent, *value);
  EXPECT_EQ(got[1].dump(),
            R"({"error":{"code":"bad_command","message":"參數不對:invalid type: integer `5`, expected struct StateArgs"},"id":2})");
}

TEST_F(Loop, RoomCommandsAreForwardedWithTheirIdsAndArgumentsAndNotAnswered) {
  auto forwarded = run_loop({R"({"cmd":"room.join","args":{"code":"AB2CDE"}})", R"(["room.seat",["audience"]])",
                             R"({"cmd":"room.open"})", R"({"cmd":"account.rename","args":{"name":"x"}})",
                             R"({"cmd":"chime"})"});
  // The chime was sent last, under id 5, yet its reply is the first to arrive: the four room
  // commands before it were passed on without one.
  const auto got = wait_results(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 5);
  const char* names[] = {"room.join", "room.seat", "room.open", "account.rename"};
  for (std::uint64_t id = 1; id <= 4; ++id) {
    // The commands are already queued, so the second of grace is used up only when one is lacking.
    auto n = forwarded.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->id, id);
    EXPECT_EQ(n->cmd, names[id - 1]);
  }
  // Events come in order, so the marker reply shows that no other reply is on its way.
  send_reply(*core, 99, nlohmann::json::object());
  const auto all = wait_results(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1]["id"], 99);
}

// Follows the leaving flag through a whole round: forwarding a leave sets it, a second leave is
// refused while it is set, the net loop clears it, and a leave is then forwarded again.
TEST_F(Loop, ASecondLeaveWhileOneRunsIsRefusedAndALaterOneForwardedAgain) {
  auto forwarded = run_loop({R"({"cmd":"room.leave"})", R"({"cmd":"room.leave","args":[1,2]})"});
  auto got = wait_results(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"error":{"code":"leaving","message":"正在離開練團室,等一下"},"id":2})");
  EXPECT_TRUE(leaving.load());

  // The first leave runs on the net thread, which clears the flag before its reply.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  {
    auto [net, receiver] = channel::make_channel<NetCommand>();
    auto first = forwarded.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    ASSERT_TRUE(first);
    // Hands the very command that the first loop forwarded to a new channel, so the net loop
    // answers it under its original id 1.
    net.send(std::move(*first));
    { auto closing = std::move(net); }
    net_worker_loop(std::move(receiver), core, flag);
  }
  EXPECT_FALSE(flag->load());
  got = wait_results(2);
  ASSERT_EQ(got.size(), 2u);
  // The refusal of request 2 was sent at once, so the reply to the earlier request 1 comes second.
  EXPECT_EQ(got[1]["id"], 1);

  leaving.store(flag->load());
  auto again = run_loop({R"({"cmd":"room.leave"})"});
  EXPECT_TRUE(again.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1)).has_value());
  // The forwarded leave is not answered here: the marker reply comes next.
  send_reply(*core, 99, nlohmann::json::object());
  got = wait_results(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["id"], 99);
}

// With "commands-net" gone no leave can be running: a dropped leave leaves no flag behind.
// Once "commands-net" has ended (an exception ended it), the room commands sent after it are
// answered as unfinished instead of never, and a leave among them holds no leaving flag.
TEST_F(Loop, ARoomCommandForAClosedNetChannelIsAnsweredAndLeavesNoLeavingFlag) {
  // Builds the channels by hand, because run_loop keeps the net receiver alive and here it must be
  // gone before the loop tries to forward.
  auto [sender, requests] = channel::make_channel<CommandRequest>();
  auto [net, forwarded] = channel::make_channel<NetCommand>();
  { auto gone = std::move(forwarded); }
  sender.send(CommandRequest{1, R"({"cmd":"room.leave"})"});
  sender.send(CommandRequest{2, R"({"cmd":"room.leave"})"});
  sender.send(CommandRequest{3, R"({"cmd":"chime"})"});
  { auto closing = std::move(sender); }
  command_loop(core, requests, net, leaving);
  // The first leave cannot be handed over, so the flag must not stay set: otherwise the second
  // would be refused as "leaving", with no thread left to clear the flag.
  EXPECT_FALSE(leaving.load());
  // Neither leave is answered "leaving": each is unfinished, in order, before the chime.
  const auto got = wait_results(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i]["id"], i + 1) << got[i].dump();
    EXPECT_EQ(got[i]["error"]["message"], std::string(kUnfinishedText)) << got[i].dump();
  }
  EXPECT_EQ(got[2]["id"], 3) << got[2].dump();
  EXPECT_TRUE(got[2]["ok"].is_object()) << got[2].dump();
}

// Stopping silences the replies but not the clean-up: the flag set for the queued leave must still
// be cleared. The second command, an unknown name, must go unanswered as well.
TEST_F(Loop, TheNetThreadAnswersNothingOnceTheEngineStops) {
  auto [net, receiver] = channel::make_channel<NetCommand>();
  net.send(NetCommand{4, "room.leave", {}});
  net.send(NetCommand{5, "no.such", {}});
  { auto closing = std::move(net); }
  core->host_part.stopping.store(true);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  net_worker_loop(std::move(receiver), core, flag);
  EXPECT_FALSE(flag->load());
  core->host_part.stopping.store(false);
  // A reply sent now arrives after anything the loop might have sent.
  send_reply(*core, 6, nlohmann::json::object());
  const auto got = wait_results(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 6);
}

// Requests 1 and 4 are well formed and go to the API worker, which is closed and so answers
// neither. The other three are refused before the hand-over: a lower-case method, a path
// containing "..", and a call without args. Three refusals and the marker make the four replies.
TEST_F(Loop, ApiCallsAreRefusedHereOrHandedOnAndAClosedWorkerAnswersNothing) {
  core->host_part.api_handle = session::testing::api_handle("http://127.0.0.1:9", "tester");
  api_thread::close(*core->host_part.api_handle->worker);
  auto forwarded = run_loop({R"({"cmd":"api.call","args":{"method":"GET","path":"/v1/me"}})",
                             R"({"cmd":"api.call","args":{"method":"get","path":"/v1/me"}})",
                             R"({"cmd":"api.call","args":["GET","/v1/../me"]})",
                             R"({"cmd":"api.call","args":{"method":"POST","path":"/v1/me","body":{"a":1}}})",
                             R"({"cmd":"api.call"})"});
  send_reply(*core, 99, nlohmann::json::object());
  const auto got = wait_results(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].dump(), R"({"error":{"code":"bad_command","message":"method 只能是 GET、POST、PUT、PATCH、DELETE:get"},"id":2})");
  EXPECT_EQ(got[1].dump(), R"({"error":{"code":"invalid_path","message":"只能轉 /v1/ 底下的路徑:/v1/../me"},"id":3})");
  EXPECT_EQ(got[2]["id"], 5);
  EXPECT_TRUE(got[2]["error"]["message"].get<std::string>().starts_with("參數不對:")) << got[2].dump();
  EXPECT_EQ(got[3]["id"], 99);
}

// No api_handle is set here, so the call has nobody to go to and the loop must answer it itself.
TEST_F(Loop, AnApiCallWithoutAnApiContextIsAnsweredUnreachable) {
  run_loop({R"({"cmd":"api.call","args":{"method":"GET","path":"/v1/me"}})"});
  const auto got = wait_results(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"error":{"code":"unreachable","message":"引擎正在結束"},"id":1})");
}

TEST_F(CommandCore, TheThreadsAnswerEveryQueuedRequestBeforeTheyEnd) {
  auto threads = host::start_command_threads(core);
  ASSERT_TRUE(threads) << threads.error();
  // The id is 2^53 - 1, which checks that a large id comes back digit for digit.
  const std::uint64_t big = 9007199254740991;
  threads->sender.send(CommandRequest{big, R"({"cmd":"chime"})"});
  for (std::uint64_t id = 1; id <= 20; ++id) threads->sender.send(CommandRequest{id, R"(["state.get"])"});
  // The rename is answered by "commands-net" but still comes last: "commands" forwards it only
  // after answering the 21 requests queued before it.
  threads->sender.send(CommandRequest{0, R"({"cmd":"account.rename","args":{"name":" "}})"});
  { auto closing = std::move(threads->sender); }
  // The sender must be gone before the joins. Its end lets "commands" finish, which closes the net
  // channel and lets "commands-net" finish; with the sender alive the join would not return.
  for (auto& t : threads->threads) t.thread.join();
  const auto got = wait_results(22);
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[0]["id"], big);
  for (std::uint64_t id = 1; id <= 20; ++id) EXPECT_TRUE(got[id].contains("ok")) << got[id].dump();
  // The raw string needs its own delimiter j, as the message ends in a parenthesis followed by a
  // quote, which would close a plain one early.
  EXPECT_EQ(got[21].dump(), R"j({"error":{"code":"failed","message":"先取個名字(團員會看到)"},"id":0})j");
}

}  // namespace
}  // namespace vt::commands
