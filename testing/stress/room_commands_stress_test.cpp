// The room commands from two threads at once, as the two command threads run them: one joins,
// opens and leaves rooms through the API and relay stand-ins while the other reports presence,
// moves, emotes, blocks, cancels openings and reads the snapshot, with the control thread
// taking its turns meanwhile. Run under ThreadSanitizer it checks the locking of the entry
// records, the opening slot, the flags and the link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/commands/command_test_fixture.h"
#include "engine/commands/room_commands.h"
#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui.h"

namespace vt::commands {
namespace {

using namespace std::chrono_literals;

using commands::testing::args;

TEST(RoomCommandsStress, TwoCommandThreadsWhileRoomsAreJoinedAndLeft) {
  session::testing::Standins standins;
  standins.start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_NE(standins.api_do(R"({"cmd":"add_room","code":"ABC234"})").find("\"ok\":true"), std::string::npos);

  auto core = std::make_shared<engine_core::EngineCore>();
  core->session.log = [](std::string_view) {};
  core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
  auto code = packet::parse_room_code("ABC234");
  ASSERT_TRUE(code);
  auto first = session::first_link("stress", *code);
  ASSERT_TRUE(first);
  core->link_cell.store(std::move(*first));
  core->host_part.api_handle = session::testing::api_handle(standins.url, "stress");
  auto threads = session::start_control_threads(core);
  ASSERT_TRUE(threads) << threads.error().text;

  std::atomic<bool> done{false};
  std::atomic<int> joined{0};
  std::thread net([&] {
    for (int i = 0; i < 12; ++i) {
      const bool by_code = i % 3 != 2;
      const auto result = by_code ? room_join(*core, args(R"({"code":"ABC234","muted":true})"))
                                  : room_open(*core, args(R"({"capacity":3,"minutes":60})"));
      if (result) joined.fetch_add(1);
      (void)room_seat(*core, args(R"({"seat":"audience"})"));
      (void)room_leave(*core);
    }
    done = true;
  });
  std::thread page([&] {
    for (int i = 0; !done.load(); ++i) {
      (void)presence_set(*core, args(i % 2 ? R"({"in_room":true})" : R"({"in_room":false,"joined":false})"));
      (void)room_move(core->host_part, core->link_cell, core->session, args(R"({"x":3,"y":4,"d":"left"})"));
      (void)room_moves(core->session, core->link_cell);
      (void)room_emote(core->host_part, core->link_cell, core->session, args(R"({"kind":"clap"})"));
      (void)room_solo(core->host_part, core->link_cell, args(R"({"action":"join"})"));
      (void)room_view(core->link_cell, core->session, args(R"({"audience":false})"));
      (void)room_reveal(core->link_cell);
      (void)room_cancel_open(core->room_commands);
      (void)block_set(core->host_part, core->link_cell, core->mix, core->session, args(R"({"account_id":"0123456789abcdef0123456789abcdef","blocked":true})"));
      (void)ui::snapshot(*core, "stress");
      std::this_thread::sleep_for(2ms);
    }
  });
  net.join();
  page.join();
  EXPECT_GT(joined.load(), 0);
  EXPECT_FALSE(core->room_commands.joining.load());
  EXPECT_FALSE(core->session.leave_in_progress.load());

  core->host_part.stopping = true;
  threads->control.thread.join();
  threads->net_probe.thread.join();
  api_thread::close(*core->host_part.api_handle->worker);
}

}  // namespace
}  // namespace vt::commands
