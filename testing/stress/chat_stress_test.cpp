// The room chat under concurrent use against the API stand-in: the control thread's API tick
// posting lines and keeping the events long-poll running, command threads queueing and
// resending lines, room switches replacing the link under both, the snapshot reading the chat,
// and other members' lines releasing the held polls. Run under ThreadSanitizer it checks the
// locking of the chat record, the events state and the link cell.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/engine_core.h"
#include "engine/session/session.h"
#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui_sources.h"
#include "testing/stress/stress_room.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The current link made a room link the chat follows: its room id and a room view.
void follow_room(engine_core::EngineCore& core, std::int64_t room_id) {
  const auto link = core.link_cell.get();
  if (!link) return;
  {
    std::lock_guard hold(link->room_id_lock);
    link->room_id = room_id;
  }
  std::lock_guard hold(link->view_lock);
  if (!link->room_view) link->room_view.emplace();
}

TEST(ChatStress, LinesAndPollsWhileLinksSwitchAndTheSnapshotReads) {
  child_process::Child api = child_process::Child::start(
      child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py", {"--idle", "60"}), 15s);
  ASSERT_TRUE(api.ok()) << api.error();
  const std::string url = child_process::string_field(api.ready_line(), "url").value_or("");
  const auto api_do = [&](std::string_view line) { return api.request(line, 10s).value_or(""); };
  const auto room_id = child_process::int_field(api_do(R"({"cmd":"add_room","code":"ABC234"})"), "id");
  ASSERT_TRUE(room_id);

  StressRoom room;
  room.core->host_part.api_handle = testing::api_handle(url, "stress");
  enter_stress_room(room);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::shared_ptr<engine_core::EngineCore>& core = room.core;
  follow_room(*core, *room_id);
  auto threads = start_control_threads(core);
  ASSERT_TRUE(threads) << threads.error().text;

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> queued{0}, switches{0}, reads{0};
  std::vector<std::thread> workers;
  // Two command threads writing and resending lines.
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        if (say(core->host_part, core->session, core->link_cell, core->chat_nonce, fmt::format("line {} {}", t, i))) ++queued;
        (void)say_again(core->host_part, core->session, core->link_cell, std::uint32_t(i));
        std::this_thread::sleep_for(3ms);
      }
    });
  }
  // Room switches: a new link (with a fresh chat record) that the chat then follows.
  workers.emplace_back([&] {
    while (!done) {
      std::this_thread::sleep_for(150ms);
      if (room.switch_link()) ++switches;
      follow_room(*core, *room_id);
    }
  });
  // The snapshot's chat source.
  workers.emplace_back([&] {
    while (!done) {
      if (const auto link = core->link_cell.get()) {
        const ui::ChatView view = ui::sources::chat(*link, {"someone"}, nullptr, std::nullopt);
        reads += view.lines.size() + view.pending.size() > 0 ? 1 : 0;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Another member talking: every line releases the held room polls.
  workers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      (void)api_do(fmt::format(R"({{"cmd":"chat","room":{},"name":"drummer","text":"beat {}"}})", *room_id, i));
      std::this_thread::sleep_for(40ms);
    }
  });

  std::this_thread::sleep_for(3s);
  done = true;
  for (std::thread& t : workers) t.join();
  core->host_part.stopping = true;
  threads->control.join();
  threads->net_probe.join();
  api_thread::close(*core->host_part.api_handle->worker);

  EXPECT_GT(queued.load(), 0u);
  EXPECT_GT(switches.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  const std::string log = api_do(R"({"cmd":"requests"})");
  EXPECT_GT(count_of(log, fmt::format(R"("path":"/v1/rooms/{}/chat")", *room_id)), 0u);
  EXPECT_GT(count_of(log, R"("target":"/v1/events?wait=25&where=room)"), 0u);
}

}  // namespace
}  // namespace vt::session
