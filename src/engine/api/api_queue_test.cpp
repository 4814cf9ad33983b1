/*
 * Drives the queue of write requests against a test server and checks what goes out, in which
 * order, and what each completion receives. Completions push a name and an outcome into a channel,
 * and the test thread takes them out again, so the order in the channel is the order in which
 * completions ran. The server's record of requests is the second source of truth and tells a write
 * that was sent from one that was failed unsent. The queue's state sits behind the handle and is
 * read or prepared under its lock.
 */
#include "engine/api/api_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/util/channel.h"
#include "testing/eventually.h"

namespace vt::api {
namespace {

using namespace std::chrono_literals;
using api_thread::ApiHandle;

// The three forms of the character differ: absent leaves the key out, an empty string stays empty,
// and "bassist" becomes "character.bassist". Comparing dumped text works because nlohmann::json
// sorts object keys by default, which puts "character" before "skin".
TEST(ProfileSaveBody, Table) {
  struct Case {
    std::vector<std::string> parts;
    std::optional<std::string> character;
    std::string body;
  };
  const Case cases[] = {
      {{"h=spiky", "hc=3"}, std::nullopt, R"({"skin":["h=spiky","hc=3"]})"},
      {{}, std::nullopt, R"({"skin":[]})"},
      {{"h=1"}, std::string(), R"({"character":"","skin":["h=1"]})"},
      {{}, std::string("bassist"), R"({"character":"character.bassist","skin":[]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(profile_save_body(c.parts, c.character).dump(), c.body);
}

// What each completion received, in the order the completions ran.
struct Outcomes {
  struct Got {
    std::string name;
    RequestOutcome outcome;
  };
  channel::Sender<Got> sender;
  channel::Receiver<Got> receiver;

  static Outcomes make() {
    auto [s, r] = channel::make_channel<Got>();
    return {std::move(s), std::move(r)};
  }
  Completion named(std::string name) {
    // The completion owns copies of the name and the sender, so it keeps no reference to this
    // object and can run on another thread. The name is copied into each message, which leaves the
    // completion callable again.
    return [name = std::move(name), sender = sender](RequestOutcome outcome) mutable {
      sender.send({name, std::move(outcome)});
    };
  }
  // The next `n` outcomes (bounded wait).
  std::vector<Got> take(std::size_t n) {
    std::vector<Got> out;
    while (out.size() < n) {
      // The deadline is renewed for each outcome, so take(3) may wait close to 30 seconds in all.
      // A wait that ends without an outcome returns what has come so far, so callers check the
      // size before they index.
      auto got = receiver.recv_until(std::chrono::steady_clock::now() + 10s);
      if (!got) break;
      out.push_back(std::move(*got));
    }
    return out;
  }
};

std::vector<std::string> names(const std::vector<Outcomes::Got>& got) {
  std::vector<std::string> out;
  for (const auto& g : got) out.push_back(g.name);
  return out;
}

// Nothing waits and nothing is out.
bool idle(const ApiHandle& handle) {
  // Both fields are read under one hold of the lock. Read separately, a write that moves from
  // waiting to busy between the two reads would be seen in neither place.
  std::lock_guard hold(handle.shared->saves->lock);
  return !handle.shared->saves->busy && handle.shared->saves->waiting.empty();
}

class SaveQueueTest : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    handle_ = api_standin::test_handle(url_);
  }
  void put(const std::string& name) {
    queue_request(handle_, Method::put, "/v1/me/blocks/" + name, std::nullopt, outcomes_.named(name));
  }
  // The paths of the recorded block changes, in arrival order.
  std::vector<std::string> sent_blocks() {
    std::vector<std::string> out;
    for (const auto& r : recorded("/v1/me/blocks/")) out.push_back(r.value("path", ""));
    return out;
  }
  // Write "a" goes out with the scripted reply `reply`; "b" and "c" are queued while it is out.
  // The three outcomes, in the order their completions ran.
  std::vector<Outcomes::Got> a_out_then_b_and_c(const std::string& reply) {
    // The fixed part ends with a comma, so `reply` has to be bare JSON members without braces, and
    // at least one of them. It also needs a delay long enough for "b" and "c" to be queued before
    // "a" is answered.
    command_ok(R"({"cmd":"script","method":"PUT","path":"/v1/me/blocks/a",)" + reply + "}");
    put("a");
    EXPECT_TRUE(wait_recorded("/v1/me/blocks/a"));
    put("b");
    put("c");
    auto got = outcomes_.take(3);
    // An ASSERT cannot be used in a function that returns a value, so a short list is returned as
    // it is and the callers assert the size themselves.
    EXPECT_EQ(names(got), (std::vector<std::string>{"a", "b", "c"}));
    return got;
  }
  ApiHandle handle_;
  Outcomes outcomes_ = Outcomes::make();
};

TEST_F(SaveQueueTest, AProfileSaveGoesOutAsPutSkin) {
  queue_profile_save(handle_, {"h=spiky", "hc=3"}, std::string("drummer"), outcomes_.named("save"));
  const auto got = outcomes_.take(1);
  ASSERT_EQ(got.size(), 1u);
  // The streamed text is evaluated only when the assertion fails. That matters because calling
  // error() on an outcome that holds a value is undefined.
  ASSERT_TRUE(got[0].outcome) << text_form(got[0].outcome.error());
  EXPECT_EQ((*got[0].outcome)["skin"], nlohmann::json({"h=spiky", "hc=3"}));
  EXPECT_EQ((*got[0].outcome)["character"], "character.drummer");
  const nlohmann::json sent = recorded("/v1/me/skin");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("method", ""), "PUT");
  EXPECT_EQ(sent[0].value("body", ""), R"({"character":"character.drummer","skin":["h=spiky","hc=3"]})");
  EXPECT_EQ(api_standin::header_value(sent[0], "content-type"), "application/json");
}

TEST_F(SaveQueueTest, InOrderWithOneInFlightAndTheNextOnlyAfterTheCompletionReturned) {
  // The first completion takes its time; the second write must not go out meanwhile.
  queue_request(handle_, Method::put, "/v1/me/blocks/a", std::nullopt, [this](RequestOutcome outcome) {
    std::this_thread::sleep_for(300ms);
    outcomes_.sender.send({"a", std::move(outcome)});
  });
  put("b");
  put("c");
  queue_profile_save(handle_, {"x"}, std::nullopt, outcomes_.named("save"));
  queue_profile_save(handle_, {"x"}, std::nullopt, outcomes_.named("save again"));  // equal bodies: both sent
  const auto got = outcomes_.take(5);
  EXPECT_EQ(names(got), (std::vector<std::string>{"a", "b", "c", "save", "save again"}));
  for (const auto& g : got) EXPECT_TRUE(g.outcome) << g.name;
  EXPECT_EQ(sent_blocks(), (std::vector<std::string>{"/v1/me/blocks/a", "/v1/me/blocks/b", "/v1/me/blocks/c"}));
  EXPECT_EQ(recorded("/v1/me/skin").size(), 2u);
  // Sent one after the other: b only once a's completion had returned.
  const nlohmann::json blocks = recorded("/v1/me/blocks/");
  // Reading `t` as seconds, a's completion sleeps 0.3 after a had already arrived, so b cannot
  // arrive less than 0.3 later. The bound of 0.29 leaves 10 ms for timer differences.
  EXPECT_GE(blocks[1].value("t", 0.0) - blocks[0].value("t", 0.0), 0.29);
  EXPECT_TRUE(vt::testing::eventually([&] { return idle(handle_); }));  // busy clears after the last delivery
}

TEST_F(SaveQueueTest, ASignOutFailsTheWriteInFlightAndEveryWaiterInOrder) {
  command_ok(R"({"cmd":"script","method":"PUT","path":"/v1/me/blocks/a","hold":true})");
  put("a");
  ASSERT_TRUE(wait_recorded("/v1/me/blocks/a"));
  put("b");
  put("c");
  put("d");
  // The generation moves while the server still holds a's reply. Releasing first would let "a"
  // finish as an ordinary success, and the waiters could go out under the generation they were
  // queued with.
  handle_.sign_in->generation.fetch_add(1);  // the user signs out
  command_ok(R"({"cmd":"release"})");
  const auto got = outcomes_.take(4);
  EXPECT_EQ(names(got), (std::vector<std::string>{"a", "b", "c", "d"}));
  for (const auto& g : got) EXPECT_EQ(g.outcome, std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}})) << g.name;
  EXPECT_EQ(sent_blocks(), std::vector<std::string>{"/v1/me/blocks/a"});  // none of the waiters went out
  EXPECT_TRUE(vt::testing::eventually([&] { return idle(handle_); }));  // busy clears after the last delivery
}

TEST_F(SaveQueueTest, AnUnreachableServerFailsTheWaitersWithItsErrorAndLaterWritesGoOut) {
  const auto got = a_out_then_b_and_c(R"("delay_ms":300,"drop":true,"count":0)");
  ASSERT_EQ(got.size(), 3u);
  ASSERT_FALSE(got[0].outcome);
  EXPECT_EQ(got[0].outcome.error().code, "unreachable");
  EXPECT_EQ(got[1].outcome, got[0].outcome);  // identical copies
  EXPECT_EQ(got[2].outcome, got[0].outcome);
  EXPECT_TRUE(vt::testing::eventually([&] { return idle(handle_); }));  // busy clears after the last delivery
  put("e");
  const auto later = outcomes_.take(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(later[0].outcome);
  // "b" had a completion call but no request: its outcome was copied from a's failure.
  for (const auto& path : sent_blocks()) EXPECT_NE(path, "/v1/me/blocks/b");
}

// A 404 is an answer from a server that can be reached, so unlike a dropped connection it says
// nothing about "b" and "c", and both are still sent.
TEST_F(SaveQueueTest, AnErrorStatusFailsOnlyItsOwnWrite) {
  const auto got = a_out_then_b_and_c(R"("status":404,"delay_ms":200,"body":{"error":"no_account","message":"沒有"})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].outcome, std::unexpected(ApiError{404, "no_account", "沒有", {}, {}}));
  EXPECT_TRUE(got[1].outcome);
  EXPECT_TRUE(got[2].outcome);
  EXPECT_EQ(sent_blocks().size(), 3u);
}

TEST_F(SaveQueueTest, AnInternalFailureReachesItsCompletionAndTheQueueGoesOn) {
  auto source = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"t"});
  source->throw_in_token = true;  // the run fails inside, not through the server
  handle_ = api_standin::test_handle(url_, source);
  queue_request(handle_, Method::put, "/v1/me/blocks/a", std::nullopt, [&, source](RequestOutcome outcome) {
    // Clearing the flag here is early enough for "b", because the next write starts only after
    // this completion has returned. Cleared later, "b" would fail in the token source as well.
    source->throw_in_token = false;
    outcomes_.sender.send({"a", std::move(outcome)});
  });
  put("b");
  const auto got = outcomes_.take(2);
  ASSERT_EQ(names(got), (std::vector<std::string>{"a", "b"}));
  ASSERT_FALSE(got[0].outcome);
  EXPECT_EQ(got[0].outcome.error().code, "unreachable");
  EXPECT_FALSE(got[0].outcome.error().status);
  EXPECT_NE(got[0].outcome.error().message.find("token store broke"), std::string::npos) << got[0].outcome.error().message;
  EXPECT_TRUE(got[1].outcome) << text_form(got[1].outcome.error());
  EXPECT_EQ(sent_blocks(), std::vector<std::string>{"/v1/me/blocks/b"});
  EXPECT_TRUE(vt::testing::eventually([&] { return idle(handle_); }));  // busy clears after the last delivery
}

TEST_F(SaveQueueTest, AStaleWriteIsNotSentAndACompletionMayQueueMore) {
  // Queued under generation 0, sent after the sign-out: refused on the queueing thread.
  {
    std::lock_guard hold(handle_.shared->saves->lock);
    // The entry is placed by hand so that nothing starts the queue yet. By the time queue_request
    // adds "a", the generation is 1 and "old", still marked 0, stands ahead of it, which gives the
    // order old, a, from-a.
    handle_.shared->saves->waiting.push_back(QueuedSave{"/v1/me/blocks/old", std::nullopt, Method::put, outcomes_.named("old"), 0});
  }
  handle_.sign_in->generation.store(1);
  queue_request(handle_, Method::put, "/v1/me/blocks/a", std::nullopt, [this](RequestOutcome outcome) {
    put("from-a");  // made while a's outcome is delivered: sent after a has ended
    outcomes_.sender.send({"a", std::move(outcome)});
  });
  const auto got = outcomes_.take(3);
  EXPECT_EQ(names(got), (std::vector<std::string>{"old", "a", "from-a"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].outcome.error().code, "signed_out");
  EXPECT_EQ(sent_blocks(), (std::vector<std::string>{"/v1/me/blocks/a", "/v1/me/blocks/from-a"}));
}

TEST_F(SaveQueueTest, SingleRequestsDoNotWaitForQueuedWrites) {
  command_ok(R"({"cmd":"script","method":"PUT","path":"/v1/me/blocks/slow","delay_ms":1500})");
  put("slow");
  ASSERT_TRUE(wait_recorded("/v1/me/blocks/slow"));
  spawn_blocks_call(handle_, outcomes_.named("blocks"));
  spawn_single_request(handle_, QueuedSave{"/v1/me", std::nullopt, Method::get, outcomes_.named("me"), 0});
  // Only the last place is checked, since the two reads run independently and may finish in either
  // order.
  const auto got = outcomes_.take(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].name, "slow");  // the two reads came back while the write was held
  for (const auto& g : got) EXPECT_TRUE(g.outcome) << g.name;
  // The path is matched as a prefix, so the held PUT to /v1/me/blocks/slow is entry 0 and the GET
  // is entry 1.
  const nlohmann::json blocks = recorded("/v1/me/blocks");
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[1].value("method", ""), "GET");
  EXPECT_EQ(blocks[1].value("target", ""), "/v1/me/blocks");
}

TEST_F(SaveQueueTest, AClosedWorkerNeverCallsACompletion) {
  api_thread::close(*handle_.worker);
  auto called = std::make_shared<std::atomic<int>>(0);
  auto alive = std::make_shared<int>(0);
  // The body does not use `alive`, but an explicit capture is copied with the closure, so its use
  // count tells how many copies of the completion exist. One copy still kept by the queue or by
  // the spawned call would make it 3 instead of 2.
  const auto completion = [called, alive](RequestOutcome) { ++*called; };
  queue_request(handle_, Method::put, "/v1/me/blocks/a", std::nullopt, completion);
  spawn_blocks_call(handle_, completion);
  // Both were released unrun at once: only the local copy holds the marker now.
  EXPECT_EQ(alive.use_count(), 2);  // `alive` and `completion`
  EXPECT_EQ(called->load(), 0);
  EXPECT_EQ(recorded().size(), 0u);
}

}  // namespace
}  // namespace vt::api
