// Page commands from several threads at once while "commands-net" joins and leaves rooms and
// api.call requests run on the API side: every request is answered exactly once, and under
// ThreadSanitizer the command threads share nothing unsynchronised with the rest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "engine/api/api.h"
#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "engine/session/session_test_fixture.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

// Four threads each send the whole command list six times under ids drawn from one counter, and
// the engine's event callback tallies the replies by id for the checks at the end.
TEST(CommandsStress, SendersOnManyThreadsGetOneReplyEach) {
  session::testing::Standins standins;
  ASSERT_NO_FATAL_FAILURE(standins.start());
  const std::optional<std::string> url = standins.url;
  const std::string room = standins.api_do(R"({"cmd":"add_room"})");
  ASSERT_FALSE(room.empty());
  const std::string code = nlohmann::json::parse(room)["room"]["code"];
  testing::TempDir dir("commands-stress");  // outlives the engine below

  // Declared before the engine handle, since the callback holds references to these three and they
  // must outlive it on an early return too.
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::uint64_t, int> answered;
  host::ConfigJson config;
  config.audio_backend = "null";
  config.data_dir = dir.path;
  config.api_url = *url;
  config.dev_account_id = "stress";
  auto handle = host::engine_new(config, "com.tolvane.vantrelo.stress", [&](std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so is skipped.
    const auto event = nlohmann::json::parse(text, nullptr, false);
    if (!event.is_object() || event.value("type", "") != "result") return;
    std::lock_guard hold(lock);
    // A first reply creates the entry at 0 and raises it to 1; a duplicate makes it 2, which the
    // last loop reports.
    ++answered[event["data"]["id"].get<std::uint64_t>()];
    changed.notify_all();
  });
  ASSERT_TRUE(handle) << handle.error().full();

  const std::vector<std::string> commands{
      R"({"cmd":"room.join","args":{"code":")" + code + R"("}})",
      R"({"cmd":"presence.set","args":{"in_room":true,"joined":true}})",
      R"({"cmd":"state.get","args":{"reader":"page"}})",
      R"({"cmd":"mixer.volume","args":{"source":1,"db":-6}})",
      R"({"cmd":"mixer.space","args":{"reverb":30}})",
      R"({"cmd":"api.call","args":{"method":"GET","path":"/v1/me"}})",
      R"({"cmd":"settings.get"})",
      R"({"cmd":"room.leave"})",
      R"({"cmd":"chime"})",
      R"({"cmd":"input.mute","args":{"on":true}})",
      R"({"cmd":"presence.set","args":{"in_room":false,"joined":false}})",
      R"({"cmd":"room.leave"})",
  };
  std::atomic<std::uint64_t> next_id{1};
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t, sender = *(*handle)->command_sender]() mutable {
      // Thread t starts t places into the list and wraps round, so different commands overlap:
      // with t = 3, i = 11 picks entry 14 % 12 = 2.
      for (int r = 0; r < kRounds; ++r)
        for (std::size_t i = 0; i < commands.size(); ++i)
          sender.send({next_id.fetch_add(1), commands[(i + std::size_t(t)) % commands.size()]});
    });
  }
  for (auto& s : senders) s.join();
  // Read after the joins, when no more ids are taken: 4 * 6 * 12 = 288 sends leave the counter at
  // 289.
  const std::uint64_t total = next_id.load() - 1;
  {
    std::unique_lock hold(lock);
    // The map's size counts distinct ids, so duplicates cannot end the wait early. A timeout is
    // not checked here; the size comparison below fails instead.
    changed.wait_for(hold, 120s, [&] { return answered.size() >= total; });
  }
  // The lock is released by now, as a callback during shutdown would need it.
  host::shutdown_engine(std::move(*handle));
  std::lock_guard hold(lock);
  EXPECT_EQ(answered.size(), total);
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
}

}  // namespace
}  // namespace vt
