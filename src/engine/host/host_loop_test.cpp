// The host loop over a scripted device system: opening once signed in, the first settings
// file, the microphone mark, waiting after a failed open until a device is plugged in or
// chosen, the statistics step, and stopping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "engine/api/api.h"
#include "engine/audio/audio_devices.h"
#include "engine/audio/audio_null.h"
#include "engine/audio/audio_test_fixture.h"
#include "engine/session/engine_core.h"
#include "testing/eventually.h"
#include "engine/host/host.h"
#include "engine/rt/stats.h"
#include "engine/audio/supervisor_test_fixture.h"

namespace vt::host {
namespace {

using namespace std::chrono_literals;
using audio_device::HostRole;
using fake_audio::Inventory;

class HostLoop : public ::testing::Test {
 protected:
  HostLoop() {
    core_->host_part.engine_stats = std::make_shared<stats::EngineStats>();
    core_->host_part.api_handle = std::make_shared<api_thread::ApiHandle>();
    core_->host_part.api_handle->auth = std::string("tester");
    core_->host_part.api_handle->shared = std::make_shared<api::Shared>();
    core_->host_part.account_look.set(std::string("h=spiky"));
    core_->host_part.account_character.set(std::string("bassist"));
  }
  ~HostLoop() override { stop(); }

  void sign_in() {
    std::lock_guard hold(core_->host_part.api_handle->shared->account_lock);
    core_->host_part.api_handle->shared->account = api::AccountInfo{"tester", "Tester", {}, std::nullopt, false, {}};
  }

  void start() {
    LoopHooks hooks;
    hooks.make_backend = [env = rig_.env](bool null) -> std::unique_ptr<audio::AudioBackend> {
      if (null) return std::make_unique<audio::NullBackend>();
      return std::make_unique<audio::DeviceBackend>(env);
    };
    hooks.library_mode = true;
    hooks.log = [this](std::string_view line) {
      std::lock_guard hold(lock_);
      lines_.emplace_back(line);
    };
    thread_ = std::thread([this, hooks = std::move(hooks)]() mutable { host_loop(client_, core_, std::move(hooks)); });
  }

  // How long the loop took to end once told to stop.
  std::chrono::milliseconds stop() {
    core_->host_part.stopping.store(true);
    const auto begin = std::chrono::steady_clock::now();
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }

  std::size_t count(std::string_view prefix) {
    std::lock_guard hold(lock_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Waits (bounded) until `n` lines begin with `prefix`.
  bool wait_lines(std::string_view prefix, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(prefix) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string all_lines() {
    std::lock_guard hold(lock_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

  // A line of the device layer's own.
  bool device_said(const std::string& line) {
    const auto lines = rig_.lines.seen();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  void plug(std::vector<fake_audio::FakeDevice> devices) {
    rig_.system->set_inventory(HostRole::Wasapi, Inventory{std::move(devices)});
  }

  audio::testing::Rig rig_;
  app::testing::SettingsDir settings_;
  std::shared_ptr<engine_core::EngineCore> core_ = std::make_shared<engine_core::EngineCore>();
  cli::Client client_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(HostLoop, BeforeSignInNothingOpensButTheSecondsStillReset) {
  plug({fake_audio::duplex("Box", 2, 2)});
  core_->host_part.engine_stats->output_peak.store(500000);
  start();
  // The loop's second resets the peak though nothing opens.
  EXPECT_TRUE(vt::testing::eventually([&] { return core_->host_part.engine_stats->output_peak.load() == 0u; }));
  // It ends at a pass of its own, held by nothing it waits on (a bound for a busy machine: a
  // pass is 100 ms, an open or a sign-in it waited on would take seconds or never end).
  EXPECT_LT(stop(), 2s);
  EXPECT_EQ(all_lines(), "");
  EXPECT_FALSE(settings_.read());
  EXPECT_TRUE(rig_.system->streams().empty());
}

TEST_F(HostLoop, FirstSignInWritesTheSettingsOpensAndLogsTheTable) {
  plug({fake_audio::duplex("Box", 2, 2)});
  sign_in();
  start();
  ASSERT_TRUE(wait_lines("裝置 ")) << all_lines();
  ASSERT_TRUE(wait_lines("聽 0 位 | 送 ")) << all_lines();
  stop();
  EXPECT_EQ(count("第一次登入:建好設定檔"), 1u);
  const auto file = settings_.read();
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"look\": \"h=spiky\""), std::string::npos) << *file;
  EXPECT_NE(file->find("\"character\": \"bassist\""), std::string::npos) << *file;
  // The new file says the microphone was never opened: the output is opened alone.
  EXPECT_TRUE(device_said("還沒開過麥克風:只開輸出"));
  EXPECT_TRUE(rig_.system->streams().empty());  // stopping closed them
}

TEST_F(HostLoop, ASavedUnopenedMicrophoneOpensTheOutputOnly) {
  plug({fake_audio::duplex("Box", 2, 2)});
  settings_.write(R"({"name": "x", "mic_opened": false})");
  sign_in();
  start();
  ASSERT_TRUE(wait_lines("裝置 ")) << all_lines();
  stop();
  EXPECT_TRUE(device_said("還沒開過麥克風:只開輸出"));
  EXPECT_EQ(count("第一次登入"), 0u);
  EXPECT_EQ(settings_.read(), R"({"name": "x", "mic_opened": false})");
}

TEST_F(HostLoop, AfterAFailedOpenOnlyANewInputDeviceBringsAnotherAttempt) {
  plug({});
  settings_.write(R"({"name": "x", "mic_opened": true})");
  sign_in();
  start();
  ASSERT_TRUE(wait_lines("音訊開不起來:")) << all_lines();
  EXPECT_FALSE(core_->host.device_error.get().empty());
  std::this_thread::sleep_for(1500ms);  // an unchanged list brings no new attempt
  EXPECT_EQ(count("音訊開不起來:"), 1u) << all_lines();
  plug({fake_audio::duplex("Box", 2, 2)});
  ASSERT_TRUE(wait_lines("裝置 ")) << all_lines();
  stop();
  EXPECT_EQ(count("接上了「Box」,再開一次音訊"), 1u) << all_lines();
}

TEST_F(HostLoop, ADeviceChoiceWhileWaitingIsTakenAtTheNextWakeUp) {
  plug({fake_audio::capture("Other", 2)});  // nothing to play on: every open fails
  settings_.write(R"({"name": "x", "mic_opened": true})");
  client_.audio.input = 2;
  sign_in();
  start();
  ASSERT_TRUE(wait_lines("音訊開不起來:")) << all_lines();
  plug({fake_audio::capture("Other", 2), fake_audio::render("Speakers", 2)});  // no new input
  core_->host.device_choice.set(audio_host::DeviceChoice{"Other", std::nullopt, audio::AudioSystem::Automatic});
  ASSERT_TRUE(wait_lines("裝置 ")) << all_lines();
  stop();
  EXPECT_EQ(count("接上了"), 0u);
  const auto info = core_->host.audio_device.get();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->input_device, "Other");
}

}  // namespace
}  // namespace vt::host
