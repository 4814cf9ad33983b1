// The three kinds of settings writer of the account at once, on one settings file: the command
// thread ("look.set": the look and what is owed to the account), the account worker (an
// account applied: look and character) and an API completion (a confirmed save: owed entries
// removed). Each owns keys the others never write; a read-change-write cycle that lost
// another's change would leave a stale value or bring a removed entry back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/session/profile.h"
#include "engine/api/api.h"
#include "engine/api/api_account.h"
#include "engine/commands/command_dispatch.h"
#include "engine/util/app.h"
#include "engine/session/engine_core.h"

namespace vt {
namespace {

constexpr int kCycles = 150;

// A core whose API worker is closed: queued saves and fetches are dropped unsent.
std::shared_ptr<engine_core::EngineCore> offline_core(const std::string& account_id) {
  auto core = std::make_shared<engine_core::EngineCore>();
  core->session.log = [](std::string_view line) { ADD_FAILURE() << line; };
  auto client = net::build_api_client({}, std::nullopt);
  EXPECT_TRUE(client);
  auto handle = api::new_handle("http://127.0.0.1:9", std::string("tester"), std::move(*client));
  EXPECT_TRUE(handle);
  core->host_part.api_handle = std::make_shared<api_thread::ApiHandle>(std::move(*handle));
  api_thread::close(*core->host_part.api_handle->worker);
  {
    std::lock_guard hold(core->host_part.api_handle->shared->account_lock);
    core->host_part.api_handle->shared->account = api::AccountInfo{.account_id = account_id, .display_name = "tester"};
  }
  std::lock_guard hold(core->host_part.account_profile->lock);
  core->host_part.account_profile->record.saved = account_state::SavedProfile{0, {}, std::nullopt};
  return core;
}

json::Value look_args(const std::string& look) {
  auto v = json::parse(nlohmann::json{{"look", look}}.dump());
  EXPECT_TRUE(v);
  return std::move(*v);
}

TEST(AccountSettingsStress, CommandsWorkerAndCompletionLoseNoKey) {
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  const auto dir = base / ("vt-account-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  app::Settings start = app::default_settings();
  start.name = "stress";
  for (int i = 0; i < kCycles; ++i) start.pending_looks["confirmed-" + std::to_string(i)] = "h=" + std::to_string(i);
  ASSERT_TRUE(app::save_settings(start, dir / "settings.json"));
  app::set_data_dir(dir);

  const auto commands_core = offline_core("commands-account");
  const auto worker_core = offline_core("worker-account");

  std::thread commands([&] {
    for (int i = 1; i <= kCycles; ++i)
      EXPECT_TRUE(commands::dispatch(*commands_core, "look.set", look_args("h=c" + std::to_string(i))));
  });
  std::thread worker([&] {
    for (int i = 1; i <= kCycles; ++i) {
      const api::AccountInfo account{.account_id = "worker-account", .display_name = "tester",
                                     .skin = {"hair.w"}, .character = "character.w-" + std::to_string(i)};
      profile::apply_account(worker_core, 0, account);
    }
  });
  std::thread completion([&] {
    for (int i = 0; i < kCycles; ++i) {
      auto done = profile::save_done(commands_core->host_part, commands_core->session, "h=" + std::to_string(i), "confirmed-" + std::to_string(i), std::nullopt);
      done(nlohmann::json::object());
    }
  });
  commands.join();
  worker.join();
  completion.join();

  const auto last = app::load_settings();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "stress");
  // Only the worker writes the character; only the commands owe looks to their account; only
  // the completion removes the confirmed entries.
  EXPECT_EQ(last->character, "w-" + std::to_string(kCycles));
  EXPECT_EQ(last->pending_looks, (std::map<std::string, std::string>{{"commands-account", "h=c" + std::to_string(kCycles)}}));
  EXPECT_TRUE(last->look == "h=w" || last->look == "h=c" + std::to_string(kCycles)) << last->look.value_or("none");

  app::set_data_dir(std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace vt
