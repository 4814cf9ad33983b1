// An exception on each engine thread, planted where any thread can meet one: an allocation
// that fails. The global allocator is replaced by one that throws std::bad_alloc once, at the
// next allocation made on the thread with the armed name, and otherwise hands out malloc's
// memory. The worker threads end alone and the engine goes on; a thread the engine cannot
// serve without ends with its request answered and a lasting "fatal" event for the page.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/account/signin.h"
#include "engine/commands/commands.h"
#include "engine/host/host_test_fixture.h"
#include "engine/live/listen.h"
#include "engine/live/push.h"
#include "engine/session/session.h"
#include "platform/crash_hook.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "testing/thread_names.h"

namespace {

std::atomic<bool> armed{false};
char armed_name[16] = {};

// True once: on the first allocation of the armed thread after arm().
bool fail_here() {
  if (!armed.load(std::memory_order_acquire)) return false;
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::strncmp(name, armed_name, sizeof name) != 0) return false;
  bool was = true;
  return armed.compare_exchange_strong(was, false);
}

void* allocate(std::size_t n) {
  if (fail_here()) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* allocate_aligned(std::size_t n, std::align_val_t a) {
  if (fail_here()) throw std::bad_alloc();
  void* p = nullptr;
  if (::posix_memalign(&p, static_cast<std::size_t>(a), n ? n : 1) == 0) return p;
  throw std::bad_alloc();
}

// The thread named `name` fails its next allocation.
void arm(const char* name) {
  std::strncpy(armed_name, name, sizeof armed_name - 1);
  armed.store(true, std::memory_order_release);
}
bool fired() { return !armed.load(); }

// The reports of threads that an exception ended.
std::mutex reports_lock;
std::vector<std::string> reports;
void record_report(std::string_view description) {
  std::lock_guard hold(reports_lock);
  reports.emplace_back(description);
}
bool reported(const std::string& part) {
  std::lock_guard hold(reports_lock);
  for (const auto& r : reports)
    if (r.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  void* p = nullptr;
  return ::posix_memalign(&p, static_cast<std::size_t>(a), n ? n : 1) == 0 ? p : nullptr;
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace vt {
namespace {

using namespace std::chrono_literals;
using ::vt::testing::eventually;

const bool hook_installed = [] {
  crash_hook::install(record_report, {});
  return true;
}();

// ---- the engine's own threads -------------------------------------------------------------

class EngineThreadFaults : public host::testing::EngineFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hook_installed);
    EngineFixture::SetUp();
    start_api();
  }
  void TearDown() override {
    armed.store(false);
    EngineFixture::TearDown();
  }

  void start() {
    auto r = create(config());
    ASSERT_TRUE(r) << r.error().full();
    handle_ = std::move(*r);
  }

  // The recorded message of `type` for which `pred` holds.
  std::optional<nlohmann::json> wait_message(std::string_view type, const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds limit = ::vt::testing::kBound) {
    std::optional<nlohmann::json> found;
    (void)sink_.wait_for([&](const std::vector<std::string>& texts) {
      for (const auto& t : texts) {
        const auto v = nlohmann::json::parse(t, nullptr, false);
        if (v.is_object() && v.value("type", "") == type && pred(v["data"])) {
          found = v["data"];
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }
  std::optional<nlohmann::json> result(std::uint64_t id) {
    return wait_message("result", [id](const nlohmann::json& d) { return d.value("id", std::uint64_t{0}) == id; });
  }
  std::optional<nlohmann::json> fatal() {
    return wait_message("fatal", [](const nlohmann::json&) { return true; });
  }
  bool send(std::uint64_t id, std::string text) { return handle_->command_sender->send({id, std::move(text)}); }
};

// The account worker is a background thread: its end is logged at teardown, nothing else changes.
TEST_F(EngineThreadFaults, TheAccountWorkerEndsAloneAndTheEngineAnswersOn) {
  arm("account");
  start();
  ASSERT_TRUE(eventually(fired));
  ASSERT_TRUE(eventually([] { return reported("thread account ended by std::bad_alloc"); }));
  ASSERT_TRUE(send(3, R"({"cmd":"state.get","args":{"reader":"me"}})"));
  const auto answer = result(3);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["ok"].is_object()) << answer->dump();
  handle_.reset();
  EXPECT_NE(log().find("執行緒 account 因為例外停了:std::bad_alloc"), std::string::npos) << log();
}

// Without "commands" nobody can reach the engine: the request it was on is answered, the page
// is told for good, and the shell's later requests find the channel closed.
TEST_F(EngineThreadFaults, ADeadCommandThreadAnswersItsRequestAndTellsThePage) {
  start();
  ASSERT_TRUE(send(1, R"({"cmd":"state.get","args":{"reader":"me"}})"));
  ASSERT_TRUE(result(1));
  arm("commands");
  ASSERT_TRUE(send(2, R"({"cmd":"mixer.master","args":{"db":-6,"mute":false}})"));
  const auto answer = result(2);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["code"], "failed") << answer->dump();
  EXPECT_EQ((*answer)["error"]["message"], std::string(commands::kUnfinishedText));
  const auto told = fatal();
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["restart"], true) << told->dump();
  EXPECT_EQ((*told)["message"], "引擎的 commands 執行緒出錯停了(std::bad_alloc:std::bad_alloc),請結束 Vantrelo 再重新打開");
  EXPECT_EQ((*told)["log"], (dir_ / "logs" / "Vantrelo.log").string());
  ASSERT_TRUE(eventually([&] { return !send(3, R"({"cmd":"state.get"})"); }));
  EXPECT_TRUE(reported("thread commands ended by std::bad_alloc"));
}

// "commands-net" runs the room commands: the one it was on is answered, and so are the ones
// that come after it, instead of being dropped.
TEST_F(EngineThreadFaults, ADeadRoomCommandThreadAnswersItsCommandAndTheNextOnes) {
  start();
  arm("commands-net");
  ASSERT_TRUE(send(4, R"({"cmd":"room.leave"})"));
  const auto answer = result(4);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"]["message"], std::string(commands::kUnfinishedText)) << answer->dump();
  const auto told = fatal();
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["restart"], true);
  EXPECT_NE((*told)["message"].get<std::string>().find("commands-net"), std::string::npos) << told->dump();
  ASSERT_TRUE(eventually([] { return thread_names::count("commands-net") == 0; }));
  ASSERT_TRUE(send(5, R"({"cmd":"room.leave"})"));
  const auto next = result(5);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["error"]["message"], std::string(commands::kUnfinishedText)) << next->dump();
}

// Without "control" the room link is never driven again: the page is told for good, while
// the other commands are still answered.
TEST_F(EngineThreadFaults, ADeadControlThreadTellsThePage) {
  start();
  arm("control");
  const auto told = fatal();
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["restart"], true);
  EXPECT_NE((*told)["message"].get<std::string>().find("引擎的 control 執行緒出錯停了"), std::string::npos) << told->dump();
  ASSERT_TRUE(send(6, R"({"cmd":"state.get","args":{"reader":"me"}})"));
  const auto answer = result(6);
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["ok"].is_object());
  handle_.reset();
  EXPECT_NE(log().find("執行緒 control 因為例外停了:std::bad_alloc"), std::string::npos) << log();
}

// ---- the workers that detach ---------------------------------------------------------------

// A store whose token costs an allocation to read, so that the read itself fails.
struct TokenStore : credentials::CredentialStore {
  std::expected<std::optional<std::string>, std::string> read() override {
    return std::optional<std::string>(std::string(64, 'r'));
  }
  std::expected<void, std::string> write(std::string_view) override { return {}; }
  std::expected<void, std::string> remove() override { return {}; }
};

TEST(WorkerThreadFaults, AStorageThreadThatEndsInItsReadLeavesNobodyWaiting) {
  ASSERT_TRUE(hook_installed);
  arm("storage");
  auto made = signin::start_service(signin::Keys{"k", "c", "s"}, signin::endpoints_for(std::string("http://127.0.0.1:9")),
                                    std::make_unique<TokenStore>(), nullptr, [](std::string_view) {});
  ASSERT_TRUE(made) << made.error();
  const auto service = std::move(*made);
  ASSERT_TRUE(eventually([] { return reported("thread storage ended by std::bad_alloc"); }));
  EXPECT_TRUE(eventually([&] { return !service->storage_state->reading.load(); }));
  EXPECT_FALSE(signin::status(*service));  // the token never came: nobody is signed in
}

TEST(WorkerThreadFaults, AListenerThatEndsIsStartedAgainOnTheNextPass) {
  ASSERT_TRUE(hook_installed);
  snapshot::SnapshotCell<live_feed::ListenState> cell;
  listen::Listener listener(cell);
  std::mutex lock;
  int started = 0;
  listener.log = [&](std::string_view line) {
    std::lock_guard hold(lock);
    if (line.starts_with("開始收聽直播")) ++started;
  };
  listener.playlist_base = "http://127.0.0.1:9";
  listener.segment_base = "http://127.0.0.1:9";
  arm("listen");
  listen::start_listen(listener, 1, "S", false);
  ASSERT_TRUE(eventually([] { return reported("thread listen ended by std::bad_alloc"); }));
  ASSERT_TRUE(eventually([&] { return listener.task->ended->load(); }));
  EXPECT_TRUE(eventually([&] {
    listen::start_listen(listener, 1, "S", false);  // the session's passes
    std::lock_guard hold(lock);
    return started == 2;
  }));
  listen::start_listen(listener, 1, std::nullopt, false);
  EXPECT_TRUE(thread_names::gone({"listen"}));
}

// Either thread of a push may end alone; the push is stopped as usual and the next one runs.
TEST(WorkerThreadFaults, APushWhoseThreadEndedStopsAndTheNextPushRuns) {
  ASSERT_TRUE(hook_installed);
  for (const char* name : {"push", "push-upload"}) {
    SCOPED_TRACE(name);
    snapshot::SnapshotCell<live_feed::PushState> cell;
    const ::vt::testing::TempDir dir{"vt-push-fault"};
    std::optional<push::PushState> state;
    state.emplace(cell);
    state->log = [](std::string_view) {};
    state->live_dir = dir.path;
    arm(name);
    push::set_live(*state, push::PushTarget{.room_id = std::nullopt, .stream = "F", .epoch = 1, .start_seq = 0, .api = nullptr});
    ASSERT_TRUE(eventually([&] { return reported(std::string("thread ") + name + " ended by std::bad_alloc"); }));
    // A new epoch is a new push: its init segment reaches the folder.
    push::set_live(*state, push::PushTarget{.room_id = std::nullopt, .stream = "F", .epoch = 2, .start_seq = 0, .api = nullptr});
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path / "live" / "F" / "s" / "2-init.mp4"); }));
    state.reset();
    EXPECT_TRUE(thread_names::gone({"push", "push-upload"}));
  }
}

}  // namespace
}  // namespace vt
