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

#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/session/session_chat.h"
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
      child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py", {"--idle", "60"}));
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
  threads->control.thread.join();
  threads->net_probe.thread.join();
  api_thread::close(*core->host_part.api_handle->worker);

  EXPECT_GT(queued.load(), 0u);
  EXPECT_GT(switches.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  const std::string log = api_do(R"({"cmd":"requests"})");
  EXPECT_GT(count_of(log, fmt::format(R"("path":"/v1/rooms/{}/chat")", *room_id)), 0u);
  EXPECT_GT(count_of(log, R"("target":"/v1/events?wait=25&where=room)"), 0u);
}

// Readers of one link's chat beside writers merging, replacing and dropping lines: what a
// reader holds never changes under it, and each line it sees was written whole. Under
// ThreadSanitizer a change made in place under a reader shows as a race.
TEST(ChatStress, ReadersHoldTheirLinesUnchangedWhileWritersMerge) {
  std::atomic<std::uint8_t> chime{0};
  ChatLink link(chime);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> merges{0}, reads{0}, torn{0}, changed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint64_t round = 0; !done; ++round) {
        ChatPart part{std::nullopt, {}, 7};
        const std::uint64_t base = (round * 7 + std::uint64_t(w) * 50) % 200;
        for (std::uint64_t seq = base; seq < base + 10; ++seq) {
          const std::string mark = fmt::format("{} {} {}", w, round, seq);
          part.lines.push_back(ChatEntry{"acc-" + mark, "name " + mark, "text " + mark, "", seq, 0});
        }
        apply_chat_part(&link, true, 7, "me", std::move(part), std::chrono::steady_clock::now(), {});
        ++merges;
        if (round % 50 == 0) std::this_thread::yield();
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        ChatReading reading(link);
        const KeptLines::Map first = reading.lines();
        for (const auto& [seq, line] : first) {
          const std::string mark = line.account_id.substr(4);
          if (line.seq != seq || line.name != "name " + mark || line.text != "text " + mark ||
              !mark.ends_with(" " + std::to_string(seq)))
            ++torn;
        }
        if (first.size() > kChatLinesKept) ++torn;
        std::this_thread::yield();
        if (reading.lines() != first) ++changed;
        ++reads;
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s || merges.load() < 200 || reads.load() < 200)
    std::this_thread::sleep_for(10ms);
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(changed.load(), 0u);
  ChatReading last(link);
  EXPECT_EQ(last.lines().size(), kChatLinesKept);
  EXPECT_EQ(last.lines().rbegin()->first, 208u);
}

}  // namespace
}  // namespace vt::session
