/*
 * Runs the real thread `events` against a real engine core and checks what reaches the shell's
 * callback. The sink made by `recording` appends each text to a shared Record on the events
 * thread, while the test thread waits on the Record's condition variable and then inspects a copy.
 * The fixture covers the periodic pushes of an engine that is already subscribed; the plain tests
 * cover the life of a subscription and the exact text of an event. Several of them unsubscribe
 * before they look, because that call returns once the queue is delivered and the thread has
 * ended.
 */
#include "engine/host/event_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/util/app.h"
#include "engine/session/engine_core.h"
#include "platform/path_text.h"
#include "platform/threads.h"

namespace vt::event_thread {
namespace {

using events::deliver;
using events::emit;
using events::emit_fatal;
using events::emit_text;
using events::fatal_payload;
using events::unsubscribe;

using namespace std::chrono_literals;
using nlohmann::json;

// The limit for waits on things that should happen. A passing run leaves each wait as soon as its
// condition holds, so the size costs time only when a test fails.
constexpr auto kBound = 30s;

// What a sink received, and whether the sink has been released.
struct Record {
  // Guards the fields below, which the sink writes on the events thread and the tests read on
  // theirs.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;
  // Written once, together with the first text. A test that has seen a text under the lock can
  // therefore read it without locking again.
  std::string thread_name;
  bool released = false;

  // Waits (bounded) until `done` holds over the texts; false on the bound.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& done) {
    // `done` runs with the lock held, so it has to work on the texts it is given; calling copy()
    // from it would lock the same mutex twice.
    std::unique_lock l(lock);
    return changed.wait_for(l, kBound, [&] { return done(texts); });
  }
  bool wait_released() {
    std::unique_lock l(lock);
    return changed.wait_for(l, kBound, [&] { return released; });
  }
  // Parsing a copy keeps the lock short, so the sink can go on appending meanwhile.
  std::vector<std::string> copy() {
    std::lock_guard l(lock);
    return texts;
  }
};

// `at` throws when the key is missing, so a text that is not a proper event fails the test instead
// of passing as an empty type.
std::string type_of(const std::string& text) { return json::parse(text).at("type"); }
json data_of(const std::string& text) { return json::parse(text).at("data"); }

std::size_t count(const std::vector<std::string>& texts, std::string_view type) {
  return std::count_if(texts.begin(), texts.end(), [&](const auto& t) { return type_of(t) == type; });
}

// A sink that records into `record`, marks it released when it goes away, and runs `before`
// (if any) ahead of recording each text.
MessageCallback recording(std::shared_ptr<Record> record, std::function<void()> before = {}) {
  struct Release {
    std::shared_ptr<Record> record;
    ~Release() {
      std::lock_guard l(record->lock);
      record->released = true;
      record->changed.notify_all();
    }
  };
  auto release = std::make_unique<Release>(Release{record});
  // Owning a unique_ptr makes this closure move-only, which MessageCallback accepts and
  // std::function would not.
  return [record, before = std::move(before), release = std::move(release)](std::string_view text) {
    // Runs before the lock is taken, so `before` may block or lock the record itself. If it
    // throws, the text is not recorded.
    if (before) before();
    std::lock_guard l(record->lock);
    if (record->texts.empty()) record->thread_name = threads::name();
    record->texts.emplace_back(text);
    record->changed.notify_all();
  };
}

// A "meters" event of an engine with nothing measured but the device latencies.
std::string quiet_meters(std::string_view latencies) {
  // The keys stand in sorted order, as the JSON library writes them, because the tests compare the
  // whole text. `latencies` is pasted in as raw JSON, for example "[2.0,null]"; a new meter key
  // has to be added here too.
  return std::string(R"({"data":{"device_latency_ms":)") + std::string(latencies) +
         R"(,"input_levels":[],"live_level":null,"metronome_beat_one_ago_ms":null,"monitor_level":null,)"
         R"("report":{"control_overflow":0,"foreign":0,"late":0,"lost":0,"received":0,"rejected":0,"rtt_ms":null,"sent":0,)"
         R"("streams":[]},)"
         R"("stream_levels":[]},"type":"meters"})";
}

// The predicate keeps `type` as a view, so the caller's text must outlive the wait; the callers
// here pass literals.
auto at_least(std::string_view type, std::size_t n) {
  return [type, n](const std::vector<std::string>& t) { return count(t, type) >= n; };
}

// An engine with a running subscription. SetUp returns only after three texts, so a test starts
// with one "state", one "meters" and one "moves" already recorded, and its counts build on those.
struct Subscribed : ::testing::Test {
  // The fixture's strong reference is what lets the thread upgrade its weak one at each push.
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<Record> record = std::make_shared<Record>();

  void SetUp() override {
    ASSERT_TRUE(subscribe(core, recording(record)));
    ASSERT_TRUE(record->wait([](const auto& t) { return t.size() >= 3; }));
  }
  void TearDown() override { unsubscribe(core->event_hub); }

  // Waits for `n` more meters than seen so far.
  void wait_pushes(std::size_t n) {
    // Meters go out on every push, so they serve as a clock: once `n` more have arrived, a changed
    // "state" or "moves" has had its chance to appear, and its absence means something.
    const std::size_t seen = count(record->copy(), "meters");
    ASSERT_TRUE(record->wait(at_least("meters", seen + n)));
  }
};

TEST_F(Subscribed, FirstPushCarriesStateMetersAndEmptyMoves) {
  const auto t = record->copy();
  EXPECT_EQ(record->thread_name, "events");
  ASSERT_EQ(type_of(t[0]), "state");
  // The state is too large to compare whole, so its two ends are checked as text: "data" comes
  // before "type", with no spaces.
  EXPECT_TRUE(t[0].starts_with(R"({"data":{)")) << t[0];
  EXPECT_TRUE(t[0].ends_with(R"(},"type":"state"})")) << t[0];
  const json state = data_of(t[0]);
  EXPECT_EQ(state.at("input"), nullptr);
  EXPECT_EQ(state.at("stereo"), false);
  EXPECT_FALSE(state.contains("device_latency_ms"));  // a meter key
  EXPECT_EQ(t[1], quiet_meters("[null,null]"));
  EXPECT_EQ(t[2], R"({"data":{},"type":"moves"})");
}

TEST_F(Subscribed, UnchangedStateGivesOnlyMetersAtTheCadence) {
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(record->wait(at_least("meters", 6)));
  // Six meters, the first of them sent before `start`, take about 0.5 s, which allows 0.5 * 10 + 3
  // = 8. The extra 3 leaves room for meters from before `start` and for one that lands while the
  // copy is made.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto t = record->copy();
  EXPECT_EQ(count(t, "state"), 1u);
  EXPECT_EQ(count(t, "moves"), 1u);
  // One push every 100 ms: the bound only tells a cadence from a busy loop.
  EXPECT_LE(double(count(t, "meters")), seconds * 10 + 3);
}

TEST_F(Subscribed, StateOnlyWhenItChangesAndNotForMeters) {
  // Only bit 2 is set. The state counts channels from 1, so the expected "input" is 3.
  core->input.input_mask = 0b100;
  ASSERT_TRUE(record->wait(at_least("state", 2)));
  const auto t = record->copy();
  // Searching from the back finds the latest state, whatever meters came after it.
  const auto last_state = *std::find_if(t.rbegin(), t.rend(), [](const auto& x) { return type_of(x) == "state"; });
  EXPECT_EQ(data_of(last_state).at("input"), 3);

  wait_pushes(3);
  EXPECT_EQ(count(record->copy(), "state"), 2u);

  // 2000 microseconds appear as 2.0 milliseconds in the meters. The latency is a meter key, so the
  // count of states has to stay at 2.
  core->devices.capture_latency_us = 2000;
  ASSERT_TRUE(record->wait([](const auto& texts) {
    return std::any_of(texts.begin(), texts.end(), [](const auto& x) {
      return x == quiet_meters("[2.0,null]");
    });
  }));
  wait_pushes(2);
  EXPECT_EQ(count(record->copy(), "state"), 2u);
}

TEST_F(Subscribed, MovesOnlyPositionedMembersLaterWinsOnlyWhenChanged) {
  auto link = std::make_shared<session::RelayLink>();
  const auto member = [](std::uint16_t id, std::optional<control::Spot> at) {
    session::MemberView m;
    m.id = id;
    m.at = at;
    return m;
  };
  // No lock is needed yet: the link is still private to the test until it is stored in the core.
  link->room_view.emplace();
  // Member 5 has no position and is left out. Member 3 is listed twice and the later entry wins,
  // so the expected text holds just x 6, y 7, "left".
  link->room_view->members = {
      member(5, std::nullopt),  // no position
      member(3, control::Spot{4, 5, control::Facing::down}),
      member(3, control::Spot{6, 7, control::Facing::left}),
  };
  // Kept because the store below moves the shared pointer away; the core's cell then keeps the
  // link alive for this raw one.
  session::RelayLink* raw = link.get();
  core->link_cell.store(std::move(link));
  // The empty "moves" of the first push is the first of the two.
  ASSERT_TRUE(record->wait(at_least("moves", 2)));
  auto t = record->copy();
  auto last_moves = [](const std::vector<std::string>& texts) {
    return *std::find_if(texts.rbegin(), texts.rend(), [](const auto& x) { return type_of(x) == "moves"; });
  };
  EXPECT_EQ(last_moves(t), R"({"data":{"3":{"d":"left","x":6,"y":7}},"type":"moves"})");

  wait_pushes(3);
  EXPECT_EQ(count(record->copy(), "moves"), 2u);

  {
    // The link is now shared with the events thread, which reads the members for its pushes, so
    // the change is made under the view's lock.
    std::lock_guard l(raw->view_lock);
    // x = 0 is a real coordinate and must show up as 0, not be taken for a missing position.
    raw->room_view->members.push_back(member(5, control::Spot{0, 9, control::Facing::right}));
  }
  ASSERT_TRUE(record->wait(at_least("moves", 3)));
  wait_pushes(2);
  t = record->copy();
  EXPECT_EQ(count(t, "moves"), 3u);
  EXPECT_EQ(last_moves(t), R"({"data":{"3":{"d":"left","x":6,"y":7},"5":{"d":"right","x":0,"y":9}},"type":"moves"})");
}

TEST_F(Subscribed, SecondSubscriptionIsRefusedAndTheFirstGoesOn) {
  auto second = std::make_shared<Record>();
  auto refused = subscribe(core, recording(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "已經有人訂閱事件了");
  EXPECT_TRUE(second->wait_released());
  EXPECT_TRUE(second->copy().empty());

  // The refused call must not have replaced the sender in the hub: this event still has to reach
  // the first sink.
  emit(core->event_hub, "result", {{"id", 9}, {"ok", true}});
  EXPECT_TRUE(record->wait([](const auto& t) {
    return std::find(t.begin(), t.end(), R"({"data":{"id":9,"ok":true},"type":"result"})") != t.end();
  }));
  wait_pushes(1);
}

TEST(Events, EmittedBeforeUnsubscribeAllArriveInOrderOthersAreLost) {
  auto core = std::make_shared<engine_core::EngineCore>();
  auto record = std::make_shared<Record>();
  // Dropped rather than kept for a later subscriber, so the expected ids start at 1.
  emit(core->event_hub, "result", {{"id", 0}});  // nobody listens yet
  ASSERT_TRUE(subscribe(core, recording(record)));
  constexpr int kEvents = 50;
  for (int id = 1; id <= kEvents; ++id) emit(core->event_hub, "result", {{"id", id}});
  // Returns once the queued texts are delivered, so the record is complete and no further wait is
  // needed.
  unsubscribe(core->event_hub);
  EXPECT_TRUE(record->wait_released());  // the thread has ended
  emit(core->event_hub, "result", {{"id", 99}});

  std::vector<int> ids;
  // Periodic pushes land between the results, so the results are picked out before their order is
  // compared.
  for (const auto& t : record->copy()) {
    if (type_of(t) == "result") ids.push_back(data_of(t).at("id"));
  }
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[i] = i + 1;
  EXPECT_EQ(ids, want);

  // Drained and ended: subscribing again works.
  auto again = std::make_shared<Record>();
  ASSERT_TRUE(subscribe(core, recording(again)));
  EXPECT_TRUE(again->wait(at_least("meters", 1)));
  unsubscribe(core->event_hub);
  // The second subscription starts with nothing queued; results from the first one are not
  // replayed.
  EXPECT_EQ(count(again->copy(), "result"), 0u);
}

TEST(Events, AFloodOfEmitsDelaysAPushButNeverSkipsIt) {
  auto core = std::make_shared<engine_core::EngineCore>();
  auto record = std::make_shared<Record>();
  // A two-way hand-over: `entered` tells the test that the thread is inside the sink, `open` lets
  // the thread go on.
  struct Gate {
    std::promise<void> entered, open;
    // Has to stay below `open`, since members are initialised in declaration order and this one
    // takes its future from that promise.
    std::shared_future<void> opened = open.get_future().share();
    bool first = true;  // the events thread's only
  };
  auto gate = std::make_shared<Gate>();
  auto entered = gate->entered.get_future();
  // The first call (the first "state") holds the thread until the texts are queued and the
  // next push is overdue.
  auto hold_first = [gate] {
    // Later calls pass straight through; setting `entered` a second time would throw.
    if (!std::exchange(gate->first, false)) return;
    gate->entered.set_value();
    // The bound frees the thread even when a failed assertion ends the test before the gate is
    // opened.
    gate->opened.wait_for(kBound);
  };
  ASSERT_TRUE(subscribe(core, recording(record, hold_first)));
  ASSERT_EQ(entered.wait_for(kBound), std::future_status::ready);
  constexpr int kEvents = 300;
  for (int id = 0; id < kEvents; ++id) emit(core->event_hub, "result", {{"id", id}});
  // Longer than the 100 ms period, so the next push falls due while the 300 results are still
  // waiting.
  std::this_thread::sleep_for(150ms);
  gate->open.set_value();

  // Three texts of the first push, 300 results and the overdue meters make 304: indexes 0 to 2, 3
  // to 302, and 303.
  ASSERT_TRUE(record->wait([](const auto& t) { return t.size() >= 3 + kEvents + 1; }));
  unsubscribe(core->event_hub);
  const auto t = record->copy();
  EXPECT_EQ(type_of(t[0]), "state");
  EXPECT_EQ(type_of(t[1]), "meters");
  EXPECT_EQ(type_of(t[2]), "moves");
  for (int id = 0; id < kEvents; ++id) {
    ASSERT_EQ(type_of(t[3 + id]), "result") << id;
    EXPECT_EQ(data_of(t[3 + id]).at("id"), id);
  }
  EXPECT_EQ(type_of(t[3 + kEvents]), "meters");
}

TEST(Events, FatalCarriesTheMessageAndTheLogPathOrNull) {
  auto core = std::make_shared<engine_core::EngineCore>();
  auto record = std::make_shared<Record>();
  ASSERT_TRUE(subscribe(core, recording(record)));
  emit(core->event_hub, "fatal", fatal_payload("音訊裝置打不開", std::nullopt));
  emit(core->event_hub, "fatal", fatal_payload("壞", path_text::to_path("/tmp/\xff.log")));
  // The callback just names a path and opens nothing. emit_fatal takes the path recorded here,
  // while the two events above were given theirs directly.
  ASSERT_TRUE(app::replace_log_file([](const auto&) -> std::expected<std::optional<std::filesystem::path>, std::string> {
    return path_text::to_path("/tmp/記錄/Vantrelo.log");
  }));
  emit_fatal(core->event_hub, "音訊裝置打不開");
  ASSERT_TRUE(record->wait(at_least("fatal", 3)));
  unsubscribe(core->event_hub);

  std::vector<std::string> fatal;
  for (const auto& t : record->copy()) {
    if (type_of(t) == "fatal") fatal.push_back(t);
  }
  ASSERT_EQ(fatal.size(), 3u);
  EXPECT_EQ(fatal[0], R"({"data":{"log":null,"message":"音訊裝置打不開"},"type":"fatal"})");
  // An undecodable byte of the path is shown as U+FFFD rather than failing the event.
  EXPECT_EQ(fatal[1], "{\"data\":{\"log\":\"/tmp/\xEF\xBF\xBD.log\",\"message\":\"壞\"},\"type\":\"fatal\"}");
  EXPECT_EQ(fatal[2], R"({"data":{"log":"/tmp/記錄/Vantrelo.log","message":"音訊裝置打不開"},"type":"fatal"})");
}

TEST(Events, AFailedThreadStartLeavesNoSubscriptionBehind) {
  auto core = std::make_shared<engine_core::EngineCore>();
  auto record = std::make_shared<Record>();
  // Set before subscribe, because that is the call that starts the thread.
  threads::fail_next_spawn_for_testing("events");
  auto refused = subscribe(core, recording(record));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_TRUE(record->wait_released());
  // Nothing is left in the slot: a new subscription works and receives what is emitted.
  auto again = std::make_shared<Record>();
  // A sender left behind by the failed start would make this call fail as a second subscription.
  ASSERT_TRUE(subscribe(core, recording(again)));
  emit(core->event_hub, "result", {{"id", 1}, {"ok", true}});
  EXPECT_TRUE(again->wait([](const auto& t) {
    return std::find(t.begin(), t.end(), R"({"data":{"id":1,"ok":true},"type":"result"})") != t.end();
  }));
  unsubscribe(core->event_hub);
}

TEST(Events, DeliverWritesCompactSortedText) {
  auto record = std::make_shared<Record>();
  MessageCallback sink = recording(record);
  // The keys are given out of order at both levels to show the sorting; the quotes and the newline
  // must come out escaped, the non-ASCII character as it is.
  deliver(sink, "emote", {{"kind", "clap"}, {"id", 7}, {"nested", {{"b", 1}, {"a", "\"樂\"\n"}}}});
  deliver(sink, "emote", nullptr);
  const auto t = record->copy();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0], R"({"data":{"id":7,"kind":"clap","nested":{"a":"\"樂\"\n","b":1}},"type":"emote"})");
  EXPECT_EQ(t[1], R"({"data":null,"type":"emote"})");
}

TEST(Events, DeliverWritesWhatTheWholeEventObjectDumps) {
  // The first payload has a "data" key of its own, which must not be confused with the event's
  // outer one.
  const std::pair<std::string, nlohmann::json> cases[] = {
      {"state", nlohmann::json::parse(R"({"z":[1,2.5,null],"a":{"y":"\"樂\"\n","b":false},"data":-3})")},
      {"meters", nlohmann::json::object()},
      {"moves", nlohmann::json::array()},
      {"bad \xff type", std::string("bad \xfe\x80 payload")},  // invalid UTF-8 both sides: U+FFFD
      {"", 1.0e300},
  };
  auto record = std::make_shared<Record>();
  MessageCallback sink = recording(record);
  for (const auto& [type, payload] : cases) deliver(sink, type, payload);
  const auto t = record->copy();
  ASSERT_EQ(t.size(), std::size(cases));
  // Builds the same event as one JSON object and dumps it. The text from `deliver` must match it
  // byte for byte, however `deliver` puts it together.
  for (std::size_t i = 0; i < t.size(); ++i) {
    nlohmann::json event = nlohmann::json::object();
    event["type"] = cases[i].first;
    event["data"] = cases[i].second;
    EXPECT_EQ(t[i], event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) << i;
  }
  // Makes sure the case with broken bytes really went through the replacement.
  EXPECT_NE(t[3].find("\xEF\xBF\xBD"), std::string::npos) << t[3];
}

TEST(Events, ASinkThatThrowsEndsTheThreadQuietly) {
  auto core = std::make_shared<engine_core::EngineCore>();
  auto record = std::make_shared<Record>();
  auto throw_on_result = [record] {
    std::lock_guard l(record->lock);
    // Goes by the number of texts, not their type: the fourth call throws whether it brings the
    // result or a push that came first, so three texts stay recorded either way.
    if (record->texts.size() >= 3) throw std::runtime_error("sink failed");
  };
  ASSERT_TRUE(subscribe(core, recording(record, throw_on_result)));
  ASSERT_TRUE(record->wait([](const auto& t) { return t.size() >= 3; }));
  emit(core->event_hub, "result", {{"id", 1}});
  EXPECT_TRUE(record->wait_released());
  unsubscribe(core->event_hub);
  EXPECT_EQ(record->copy().size(), 3u);
}

TEST(Events, ReleasingTheCoreWithoutUnsubscribingEndsTheThread) {
  auto record = std::make_shared<Record>();
  {
    auto core = std::make_shared<engine_core::EngineCore>();
    ASSERT_TRUE(subscribe(core, recording(record)));
    ASSERT_TRUE(record->wait(at_least("meters", 1)));
    emit(core->event_hub, "result", {{"id", 1}});
  }
  EXPECT_TRUE(record->wait_released());
}

TEST(Events, ReleasingTheCoreEndsTheThreadAtItsNextPushWhileASenderLives) {
  // A sender copied out of the hub keeps the channel open; the thread must still end once
  // the core is gone.
  auto record = std::make_shared<Record>();
  // Declared outside the block so that the copied sender outlives the core.
  std::optional<channel::Sender<std::string>> kept;
  {
    auto core = std::make_shared<engine_core::EngineCore>();
    ASSERT_TRUE(subscribe(core, recording(record)));
    ASSERT_TRUE(record->wait(at_least("meters", 1)));
    // Declared after `core`, so it is destroyed first and the mutex is unlocked before the hub
    // that holds it goes away.
    std::lock_guard l(core->event_hub.subscriber_lock);
    kept = core->event_hub.subscriber;
  }
  EXPECT_TRUE(record->wait_released());
}

}  // namespace
}  // namespace vt::event_thread
