// Engines created, run for two seconds with audio open on the device-less backend, events
// flowing and page commands arriving from several threads, then torn down; repeated. Under
// ThreadSanitizer this checks the engine's threads share nothing unsynchronised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/api/api.h"
#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "testing/child_process.h"

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(EngineStress, CreateRunTearDownRepeated) {
  auto api = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py"));
  ASSERT_TRUE(api.ok()) << api.error();
  const auto url = child_process::string_field(api.ready_line(), "url");
  ASSERT_TRUE(url);
  ::setenv("VANTRELO_API_URL", url->c_str(), 1);
  ::setenv("VANTRELO_DEV_ACCOUNT", "stress", 1);
  const auto dir = std::filesystem::temp_directory_path() / ("vt-engine-stress-" + std::to_string(::getpid()));

  for (int round = 0; round < 3; ++round) {
    std::mutex lock;
    std::size_t messages = 0;
    host::ConfigJson config;
    config.audio_backend = "null";
    config.data_dir = dir;  // no log folder: the test's own output stays where it is
    auto handle = host::engine_new(config, "com.tolvane.vantrelo.stress", [&](std::string_view) {
      std::lock_guard hold(lock);
      ++messages;
    });
    ASSERT_TRUE(handle) << handle.error().full();
    engine_core::EngineCore& core = *(*handle)->core;
    {
      // Signed in: the host loop opens audio and the supervisor steps it.
      std::lock_guard hold(core.host_part.api_handle->shared->account_lock);
      core.host_part.api_handle->shared->account = api::AccountInfo{"stress", "stress", {}, std::nullopt, false, {}};
    }
    std::atomic<std::uint64_t> next_id{1};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&, sender = *(*handle)->command_sender]() mutable {
        for (int i = 0; i < 20; ++i) {
          sender.send({next_id.fetch_add(1), R"({"cmd":"state.get"})"});
          core.input.input_mask.store(static_cast<std::uint64_t>(i % 3));
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    std::this_thread::sleep_for(2s);
    for (auto& s : senders) s.join();
    host::shutdown_engine(std::move(*handle));
    std::lock_guard hold(lock);
    EXPECT_GT(messages, 60u);  // 60 replies, and the pushes besides
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt
