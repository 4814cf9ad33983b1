/*
 * Starts the thread "account", which checks the engine's stopping flag about every 100 ms and
 * shares ownership of the core while it runs.
 */
#include "engine/account/profile.h"

#include <chrono>

#include "engine/host/engine_core.h"
#include "platform/threads.h"

namespace vt::profile {

std::expected<std::thread, std::string> spawn_account_thread(std::shared_ptr<engine_core::EngineCore> core) {
  return threads::spawn("account", [core = std::move(core)] {
    while (!core->host_part.stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
}

}  // namespace vt::profile
