#pragma once
// The account worker thread "account".
// Stand-in: the thread waits for the engine to stop; the account work gives it its loop
// (fetching the account, saving looks and names).
//
// Which thread may call what: spawn_account_thread on the engine-creating thread.
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::profile {

[[nodiscard]] std::expected<std::thread, std::string> spawn_account_thread(std::shared_ptr<engine_core::EngineCore> core);

}  // namespace vt::profile
