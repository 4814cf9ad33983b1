#pragma once
// A room session under test against the relay and API stand-ins: an engine core with an API
// handle (development account), the output callback pumped by hand so the room socket is read,
// and the control thread's turns run on the test's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/api_thread.h"
#include "engine/audio/audio_host.h"
#include "engine/rt/client.h"
#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "engine/session/session.h"
#include "testing/child_process.h"

namespace vt::session::testing {

using namespace std::chrono_literals;

// The relay stand-in's period of the room state in tests. The welcome the relay sends with
// its acknowledgement of a registration is read by the output callback before the control
// thread has the link's key, and dropped: the room then shows with the next periodic state,
// which the tests need not wait 5 s for.
inline constexpr const char* kStateEveryMs = "250";

// The two stand-ins, the API one issuing tickets that the relay admits.
struct Standins {
  child_process::Child relay;
  child_process::Child api;
  udp::Address relay_address;
  std::string url;

  void start() {
    relay = child_process::Child::start(
        child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "relay_standin.py", {"--idle", "60", "--state-every-ms", kStateEveryMs}));
    ASSERT_TRUE(relay.ok()) << relay.error();
    const auto port = child_process::int_field(relay.ready_line(), "port");
    const auto secret = child_process::string_field(relay.ready_line(), "secret");
    ASSERT_TRUE(port && secret);
    relay_address = *udp::Address::parse("127.0.0.1", std::uint16_t(*port));
    api = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py",
                                                                     {"--relay", relay_address.text(), "--secret", *secret,
                                                                      "--idle", "60"}));
    ASSERT_TRUE(api.ok()) << api.error();
    url = child_process::string_field(api.ready_line(), "url").value_or("");
    ASSERT_FALSE(url.empty());
  }
  std::string relay_do(std::string_view line) { return relay.request(line, 10s).value_or(""); }
  std::string api_do(std::string_view line, std::chrono::milliseconds limit = 10s) { return api.request(line, limit).value_or(""); }
};

// An API handle on the stand-in with the development account `auth` names, or through a
// sign-in service.
inline std::shared_ptr<api_thread::ApiHandle> api_handle(const std::string& url, api_thread::AuthSource auth) {
  auto client = net::build_api_client(host::default_headers(std::nullopt), std::nullopt);
  EXPECT_TRUE(client);
  auto handle = api::new_handle(url, std::move(auth), std::move(*client));
  EXPECT_TRUE(handle);
  return std::make_shared<api_thread::ApiHandle>(std::move(*handle));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core->session.log = log_sink();
    core->host_part.engine_stats = stats;
    auto code = packet::parse_room_code("ABC234");
    ASSERT_TRUE(code);
    room_code = *code;
    auto link = first_link("tester", room_code);
    ASSERT_TRUE(link);
    core->link_cell.store(std::move(*link));
  }

  void TearDown() override {
    if (core->host_part.api_handle) api_thread::close(*core->host_part.api_handle->worker);
  }

  // A sink into `lines`. It holds the lines itself: close only cancels the API worker's tasks,
  // and one still unwinding may log after the fixture is gone.
  std::function<void(std::string_view)> log_sink() {
    return [log = log_](std::string_view line) {
      std::lock_guard hold(log->lock);
      log->lines.emplace_back(line);
    };
  }

  // Both stand-ins, a room ABC234 in the API and this engine's API handle.
  void start_standins() {
    standins.start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string room = standins.api_do(R"({"cmd":"add_room","code":"ABC234"})");
    ASSERT_NE(room.find("\"ok\":true"), std::string::npos) << room;
    room_id = child_process::int_field(room, "id").value_or(0);
    core->host_part.api_handle = api_handle(standins.url, "tester");
  }

  // Both stand-ins and the output callback, with the turns' own switch channel left empty:
  // switches then run on the thread that asks for them (the handler's).
  void start_with_direct_switches() {
    start_standins();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    build_output();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto [sender, turns] = channel::make_channel<SwitchRequest>();
    unused_switches.emplace(std::move(sender));
    receiver.emplace(std::move(turns));
  }

  // Shown in the room, switched to a link toward the relay, the output callback reading it.
  void join() {
    core->session.in_room = true;
    core->host_part.room_presence = true;
    core->mix.room_audio = true;
    ASSERT_TRUE(switch_room(*core, room_code, standins.relay_address, "tester", std::nullopt, false));
    {
      std::lock_guard hold(core->session.switch_lock);
      receiver.swap(core->session.switch_receiver);
    }
    ASSERT_TRUE(receiver);
    build_output();
  }

  // The output callback's states on the test clock (two channels out, no input), its control
  // ring given to the session.
  void build_output() {
    audio_host::OpenParams p;
    p.cells = engine_core::callback_cells(core);
    p.stats = stats;
    p.clock = {.manual = &now_us};
    p.input_channels = 0;
    p.output_channels = 2;
    p.buffer_frames = 256;
    auto s = audio_host::build_states(p);
    ASSERT_TRUE(s) << s.error();
    states = std::move(*s);
    core->host.control_ring.set(states.control);
  }

  // One output buffer, then one turn of the control loop.
  void step() {
    std::vector<float> out(2 * 256);
    client::on_output(*states.output, out, std::nullopt);
    now_us += 5333;
    turn(*core, loop, *receiver, 2ms);
    std::this_thread::sleep_for(1ms);
  }

  // One turn of the control loop alone: the output callback leaves the socket unread.
  void turn_only() { turn(*core, loop, *receiver, 2ms); }

  template <class F>
  bool until(F done, std::chrono::milliseconds limit = 8s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      step();
    }
    return true;
  }

  // Registered, then the room view: the relay sends the state right behind its acceptance, so
  // the view follows within a turn of it (with the loopback's delivery well inside the bound).
  void until_room_view() {
    ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
    ASSERT_TRUE(until([&] {
      std::lock_guard hold(link()->view_lock);
      return link()->room_view.has_value();
    }, kWelcomeBound)) << all_lines();
  }
  static constexpr auto kWelcomeBound = 2s;

  std::shared_ptr<RelayLink> link() { return core->link_cell.get(); }
  bool registered() { return link::send_key_id(link()->crypto).has_value(); }

  bool logged(std::string_view part) {
    std::lock_guard hold(lines_lock);
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string all_lines() {
    std::lock_guard hold(lines_lock);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }

  // The key id under which the relay holds this engine's room link; none while it holds none.
  [[nodiscard]] std::optional<long long> relay_key_id() {
    const std::string status = standins.relay_do(R"({"cmd":"status"})");
    const auto members = status.find("\"members\":[{");
    if (members == std::string::npos) return std::nullopt;
    return child_process::int_field(std::string_view(status).substr(members), "key_id");
  }

  // The relay's member id of this engine.
  [[nodiscard]] std::optional<long long> member_id() {
    const std::string status = standins.relay_do(R"({"cmd":"status"})");
    const auto members = status.find("\"members\":[{");
    if (members == std::string::npos) return std::nullopt;
    return child_process::int_field(std::string_view(status).substr(members), "id");
  }

  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  std::shared_ptr<stats::EngineStats> stats = std::make_shared<stats::EngineStats>();
  Standins standins;
  packet::RoomCode room_code{};
  std::int64_t room_id = 0;
  std::optional<channel::Receiver<SwitchRequest>> receiver;
  std::optional<channel::Sender<SwitchRequest>> unused_switches;
  LoopState loop;
  audio_host::RealtimeStates states;
  std::atomic<std::uint64_t> now_us{1'000'000};

 private:
  struct Log {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();

 protected:
  std::mutex& lines_lock = log_->lock;
  std::vector<std::string>& lines = log_->lines;
};

}  // namespace vt::session::testing
