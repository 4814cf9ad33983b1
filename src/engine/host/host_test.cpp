#include "engine/host/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/session/engine_core.h"
#include "engine/host/host_test_fixture.h"
#include "engine/record/record_take.h"
#include "engine/session/session.h"
#include "platform/threads.h"
#include "testing/eventually.h"

namespace vt::host {
namespace {

using namespace std::chrono_literals;
using host::testing::EngineFixture;
using host::testing::read_file;

// An unset or invalid value falls back to the default, and the outcome is then trimmed; a value
// that is set but blank counts as none and does not fall back.
TEST(HostSettings, TrimmedSettingTable) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> fallback;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"unset takes the default", std::nullopt, "https://x", "https://x"},
      {"unset without default", std::nullopt, std::nullopt, std::nullopt},
      {"trimmed", "  abc \t\n", "d", "abc"},
      {"ideographic space trimmed", "\u3000abc\u3000", std::nullopt, "abc"},
      {"blank is none, not the default", "   ", "d", std::nullopt},
      {"invalid UTF-8 takes the default", std::string("a\xff"), "d", "d"},
      {"blank default is none", std::nullopt, " ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(trimmed_setting(c.value, c.fallback), c.want) << c.name;
}

TEST(HostSettings, SmallRules) {
  EXPECT_EQ(strip_slashes("http://a///"), "http://a");
  EXPECT_EQ(strip_slashes("///"), "");
  // The match is exact: case and a trailing blank count.
  EXPECT_TRUE(is_null_backend(std::string("null")));
  for (const char* other : {"Null", "NULL", "null ", ""}) EXPECT_FALSE(is_null_backend(std::string(other))) << other;
  EXPECT_FALSE(is_null_backend(std::nullopt));

  const net::Headers plain = default_headers(ClientInfo{"3.16.0", "windows"});
  EXPECT_EQ(plain, (net::Headers{{"x-app-version", "3.16.0"}, {"x-app-platform", "windows"}, {"x-app-features", "latest-ticket"}}));
  // A value with a character a header cannot carry drops its header whole instead of being
  // cleaned: the newline costs x-app-version here, and below 0x7f costs x-app-platform while the
  // tab is kept.
  const net::Headers bad = default_headers(ClientInfo{"3.16\n0", "windows"});
  EXPECT_EQ(bad, (net::Headers{{"x-app-platform", "windows"}, {"x-app-features", "latest-ticket"}}));
  EXPECT_EQ(default_headers(ClientInfo{"v\tx", "w\x7f"}), (net::Headers{{"x-app-version", "v\tx"}, {"x-app-features", "latest-ticket"}}));
  EXPECT_EQ(default_headers(std::nullopt), (net::Headers{{"x-app-features", "latest-ticket"}}));
}

using HostCreation = EngineFixture;

TEST_F(HostCreation, RefusesWithoutADataFolderOrAnApiServer) {
  ConfigJson c = config();
  c.data_dir.reset();
  auto r = create(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "外殼沒給設定檔資料夾(config_json.data_dir)");

  // A blank variable means no server (not the built-in default).
  ::setenv("VANTRELO_API_URL", "  ", 1);
  r = create(config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "沒有設定 API Server(VANTRELO_API_URL),無法開房或進房。");

  // An override of only blanks and slashes removes a server the environment gave.
  ::setenv("VANTRELO_API_URL", "http://127.0.0.1:9", 1);
  // Trimming turns " // " into "//" and removing the slashes leaves nothing, so the override
  // counts as set but empty and the environment's address is not used instead.
  c = config();
  c.api_url = " // ";
  r = create(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "沒有設定 API Server(VANTRELO_API_URL),無法開房或進房。");

  // Plain http only toward this machine.
  ::setenv("VANTRELO_API_URL", "http://api.example.com", 1);
  r = create(config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "API Server 位址 http://api.example.com 不能用:只能用 https(http 只限本機)");
}

// The engine sends the process's standard error to its log file, so what any code prints there
// after create is found behind the banner.
TEST_F(HostCreation, LogFileBannerThenStandardError) {
  start_api();
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  std::fprintf(stderr, "a line on standard error\n");
  std::fflush(stderr);
  const std::string text = log();
  const std::string banner = "Vantrelo 引擎紀錄檔 " + (dir_ / "logs" / "Vantrelo.log").string() + "\n";
  EXPECT_EQ(text.rfind(banner, 0), 0u) << text;
  EXPECT_NE(text.find("Vantrelo 引擎(函式庫模式),設定檔資料夾 " + (dir_ / "data").string() + "\n"), std::string::npos);
  EXPECT_NE(text.find("a line on standard error\n"), std::string::npos);
  EXPECT_EQ(app::log_file_path(), dir_ / "logs" / "Vantrelo.log");

  // The order matters too: AThrowingHostLoopLeavesPageCommandsAnswered takes "audio" from the back
  // of this list. The reference dies with the handle, so it is not used after shutdown_engine.
  const auto& threads = (*r)->threads;
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[0].name, "control");
  EXPECT_EQ(threads[1].name, "commands");
  EXPECT_EQ(threads[2].name, "commands-net");
  EXPECT_EQ(threads[3].name, "audio");
  shutdown_engine(std::move(*r));
  EXPECT_NE(log().find("引擎結束\n"), std::string::npos);
}

TEST_F(HostCreation, ThePreviousLogIsKeptOnceBesideTheNewOne) {
  start_api();
  // A log folder that no earlier engine used: given the folder of an engine before it in the same
  // process, a new engine goes on writing into the existing file, as the next test shows.
  const std::filesystem::path logs = dir_ / "kept-logs";
  std::filesystem::create_directories(logs);
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // create moves them.
  std::ofstream(logs / "Vantrelo.log") << "the last run\n";
  std::ofstream(logs / "Vantrelo.log.1") << "the run before\n";
  ConfigJson c = config();
  c.log_dir = logs;
  auto r = create(c);
  ASSERT_TRUE(r) << r.error().full();
  std::ifstream kept(logs / "Vantrelo.log.1");
  const std::string old((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(old, "the last run\n");
  EXPECT_FALSE(std::filesystem::exists(logs / "Vantrelo.log.2"));
  std::ifstream now(logs / "Vantrelo.log");
  const std::string fresh((std::istreambuf_iterator<char>(now)), {});
  EXPECT_TRUE(fresh.starts_with("Vantrelo 引擎紀錄檔 ")) << fresh;
  shutdown_engine(std::move(*r));
}

TEST_F(HostCreation, SecondEngineRefusedUntilTheFirstIsTornDown) {
  start_api();
  auto first = create(config());
  ASSERT_TRUE(first) << first.error().full();
  ConfigJson other = config();
  other.log_dir = dir_ / "other-logs";
  other.data_dir = dir_ / "other-data";
  auto second = create(other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "這個程序已經有一個引擎在跑了(先 vt_engine_free 舊的)");
  // The refused creation touched neither the log nor the data folder.
  EXPECT_EQ(app::log_file_path(), dir_ / "logs" / "Vantrelo.log");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other-logs"));
  EXPECT_EQ(app::settings_path(), dir_ / "data" / "settings.json");

  shutdown_engine(std::move(*first));
  auto third = create(config());
  ASSERT_TRUE(third) << third.error().full();
  // The same log folder keeps the file and what it holds.
  EXPECT_NE(log().find("引擎結束\n"), std::string::npos);
  shutdown_engine(std::move(*third));
}

// The process's threads now: id and name.
std::map<std::string, std::string> threads_now() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name = read_file(e.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.emplace(e.path().filename().string(), std::move(name));
  }
  return out;
}

TEST_F(HostCreation, AFailedCreationJoinsWhatItStartedAndAllowsAnother) {
  // Threads that earlier tests in this process left (a system library's among them) are not
  // this test's business.
  const auto before = threads_now();
  start_api();
  for (const char* thread : {"control", "commands", "commands-net", "audio"}) {
    // Each thread's start is made to fail in turn. The create after it must succeed, which shows
    // that the failed one released the one-engine claim and that the armed failure served only
    // once.
    threads::fail_next_spawn_for_testing(thread);
    auto r = create(config());
    ASSERT_FALSE(r) << thread;
    EXPECT_FALSE(r.error().text.empty()) << thread;
    auto again = create(config());
    ASSERT_TRUE(again) << thread << ": " << again.error().full();
    shutdown_engine(std::move(*again));
  }
  // Nothing of the failed engines runs on: every thread begun since is gone, but the process's
  // API runtime (made once, at its first call) and its blocking pool (the account worker's
  // fetch used it), whose idle threads end by themselves.
  std::string left;
  for (const auto& [id, name] : threads_now())
    if (!before.contains(id) && name != "api" && name != "api-blocking") left += " " + name;
  EXPECT_EQ(left, "");
}

TEST_F(HostCreation, SavedSettingsBecomeTheClient) {
  start_api();
  ::setenv("VANTRELO_LISTEN_URL", "  https://live.example//  ", 1);
  ::setenv("VANTRELO_LIVE_DIR", "   ", 1);
  std::filesystem::create_directories(dir_ / "data");
  {
    std::ofstream f(dir_ / "data" / "settings.json");
    // Three values need care: a name that begins with a dash must stay a name, "ASIO" is refused,
    // and 250 is above the range of reverb.
    f << R"({"name": "-dash", "audio_system": "ASIO", "look": "h=spiky,hc=green", "character": "bassist",
             "space": {"auto_pan": false, "reverb": 250}})";
  }
  // Cut to 32 bits like the nonce, so it wraps about every 72 minutes. The check below therefore
  // compares unsigned distances from the first reading: with before at 0xFFFFFFF0 and a nonce of
  // 0x10, the distance is 0x20, although the nonce is the smaller number.
  const auto unix_us = [] {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const std::uint32_t before = unix_us();
  auto r = create(config());
  const std::uint32_t after = unix_us();
  ASSERT_TRUE(r) << r.error().full();
  engine_core::EngineCore& core = *(*r)->core;
  // Chat nonces count on from the wall clock's microseconds at creation (low 32 bits).
  EXPECT_LE(static_cast<std::uint32_t>(core.chat_nonce.load() - before), static_cast<std::uint32_t>(after - before))
      << "nonce " << core.chat_nonce.load() << ", created between " << before << " and " << after;
  {
    const auto link = core.link_cell.get();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->name, "-dash");
    EXPECT_TRUE(link->socket.valid());
    const auto local = link->socket.local_address();
    ASSERT_TRUE(local);
    EXPECT_TRUE(local->is_ipv4());
  }
  EXPECT_EQ(core.host_part.account_look.get(), "h=spiky,hc=green");
  EXPECT_EQ(core.host_part.account_character.get(), "bassist");
  // reverb 250 is held to 100, which is 0x64 in the second byte; with auto_pan false the low byte
  // stays 0, which gives 0x6400.
  EXPECT_EQ(core.mix.space.load(), 0x6400u);
  EXPECT_TRUE(core.host_part.null_audio.get());
  EXPECT_EQ(core.host_part.listen_base.get(), "https://live.example");
  EXPECT_FALSE(core.live_push.live_dir);
  EXPECT_EQ(core.host_part.api_base.get(), core.host_part.api_handle->base_url);
  EXPECT_EQ(core.host_part.api_handle->base_url.back() == '/', false);
  // The refused audio system is dropped with one line; the engine starts all the same.
  const std::string text = log();
  EXPECT_NE(text.find("audio_system"), std::string::npos) << text;
  EXPECT_NE(text.find("ASIO"), std::string::npos) << text;
  shutdown_engine(std::move(*r));
}

// The nonce counts on from the microsecond of creation, not from a millisecond: the clock
// reading it keeps (found from its low 32 bits between the readings before and after) is not
// a whole millisecond every time over a few creations.
TEST_F(HostCreation, ChatNoncesStartFromTheMicrosecondOfCreation) {
  start_api();
  const auto unix_us = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  std::vector<std::uint64_t> readings;
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t before = unix_us();
    auto r = create(config());
    const std::uint64_t after = unix_us();
    ASSERT_TRUE(r) << r.error().full();
    const std::uint32_t nonce = (*r)->core->chat_nonce.load();
    // Rebuilds the full clock reading from its low 32 bits. With before at 5000000000, whose low
    // bits are 705032704, a nonce of 705032954 lies 250 further on, so the reading is 5000000250.
    // A nonce taken earlier than before would wrap to a huge distance and land past after.
    const std::uint64_t reading = before + static_cast<std::uint32_t>(nonce - static_cast<std::uint32_t>(before));
    EXPECT_LE(reading, after) << "nonce " << nonce << ", created between " << before << " and " << after;
    readings.push_back(reading);
    shutdown_engine(std::move(*r));
  }
  // A true microsecond reading is a whole millisecond about once in a thousand times, so three in
  // a row are next to impossible. A millisecond clock scaled up would give a remainder of 0 each
  // time.
  EXPECT_TRUE(std::ranges::any_of(readings, [](std::uint64_t us) { return us % 1000 != 0; }))
      << readings[0] << " " << readings[1] << " " << readings[2];
}

// A settings file that cannot be read is said in the log; the engine starts on the defaults
// and leaves the file as it was.
TEST_F(HostCreation, AnUnreadableSettingsFileIsLogged) {
  start_api();
  std::filesystem::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "settings.json") << "{not json";
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  const std::string text = log();
  EXPECT_NE(text.find("設定檔 " + (dir_ / "data" / "settings.json").string() + " 讀不懂,先用預設值\n"), std::string::npos)
      << text;
  EXPECT_EQ(read_file(dir_ / "data" / "settings.json"), "{not json");
  shutdown_engine(std::move(*r));
}

TEST_F(HostCreation, EventsReachTheSinkAsCompactJsonWithDataFirst) {
  start_api();
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  const auto has = [](const std::vector<std::string>& texts, const std::string& type) {
    for (const auto& t : texts)
      if (t.find("\"type\":\"" + type + "\"") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(sink_.wait_for([&](const auto& t) { return has(t, "state") && has(t, "meters") && has(t, "moves"); }));
  // A page command is answered once, with its id.
  (*r)->command_sender->send({7, R"({"cmd":"state.get"})"});
  ASSERT_TRUE(sink_.wait_for([&](const auto& t) { return has(t, "result"); }));
  shutdown_engine(std::move(*r));
  // Counted after shutdown, so an answer sent twice, even late, would show up as a second result.
  std::size_t results = 0;
  for (const std::string& text : sink_.texts()) {
    // No blank or line break anywhere, inside strings as well; this holds only while no text in
    // these events contains one.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("{\"data\":", 0), 0u) << text;
    const auto value = nlohmann::json::parse(text);
    if (value["type"] == "result") {
      ++results;
      EXPECT_EQ(value["data"]["id"], 7);
      EXPECT_TRUE(value["data"]["ok"].is_object()) << text;
    }
  }
  EXPECT_EQ(results, 1u);
}

// An exception escaping the host loop ends the thread "audio" alone: page commands are still
// answered, and teardown's join finds the exception and writes it to the engine log.
TEST_F(HostCreation, AThrowingHostLoopLeavesPageCommandsAnswered) {
  start_api();
  // The hooks must be in place before create starts the audio thread. Only make_backend differs,
  // and the first open calls it, so the exception leaves from within open_step.
  engine_loop_hooks() = [] {
    LoopHooks hooks = default_hooks();
    hooks.make_backend = [](bool) -> std::unique_ptr<audio::AudioBackend> { throw std::runtime_error("the device layer broke"); };
    return hooks;
  };
  // Puts the process-wide factory back even when an ASSERT returns early. Declared before r, so it
  // runs after r is destroyed.
  struct Restore {
    ~Restore() { engine_loop_hooks() = default_hooks; }
  } restore;
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ((*r)->threads.back().name, "audio");
  const std::shared_ptr<threads::ResultSlot> slot = (*r)->threads.back().result;
  ASSERT_TRUE(slot);
  // The loop opens audio once the account is known, and that throws.
  ASSERT_TRUE(::vt::testing::eventually([&] { return threads::failure_of(*slot).has_value(); }));
  EXPECT_EQ(threads::failure_of(*slot)->type, "std::runtime_error");
  (*r)->command_sender->send({9, R"({"cmd":"state.get"})"});
  ASSERT_TRUE(sink_.wait_for([](const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      const auto v = nlohmann::json::parse(t, nullptr, false);
      // The answer is found by its id, since other events arrive in between; the text is parsed
      // without exceptions and anything but an object is passed over.
      if (v.is_object() && v.value("type", "") == "result" && v["data"].value("id", 0) == 9) return v["data"]["ok"].is_object();
    }
    return false;
  }, 10s));
  shutdown_engine(std::move(*r));
  EXPECT_NE(log().find("執行緒 audio 因為例外停了:std::runtime_error:the device layer broke"), std::string::npos) << log();
}

// Engine creation finishes a take that the last run left unfinished, before anything records.
TEST_F(HostCreation, ATakeLeftUnfinishedIsRepairedWhenTheEngineStarts) {
  start_api();
  const auto take = dir_ / "takes" / "2026-03-07 19.05.09";
  std::filesystem::create_directories(take);
  std::filesystem::create_directories(dir_ / "data");
  const auto header = record::wav_header(2, 0);  // as the kill left it: nothing declared
  {
    std::ofstream wav(take / "混音.wav", std::ios::binary);
    wav.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    // 2 channels × 3 bytes × 48000 frames = 288000 bytes.
    wav << std::string(6 * 48000, '\x01');  // one second of stereo
  }
  // The note names the unfinished take by its folder, which is how the new engine finds it; an
  // empty note means there is nothing to repair.
  std::ofstream(dir_ / "data" / std::string(record::kTakeNote)) << take.string();
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  const std::string wav = read_file(take / "混音.wav");
  ASSERT_EQ(wav.size(), 44u + 6 * 48000);
  // Bytes 40 to 43 hold the data size, lowest byte first: 288000 is 0x046500, so 0x00, 0x65, 0x04.
  // Before the repair it was 0. The fourth byte is not needed for this size.
  EXPECT_EQ(std::uint8_t(wav[40]) | std::uint8_t(wav[41]) << 8 | std::uint8_t(wav[42]) << 16, 6 * 48000);
  EXPECT_EQ(read_file(dir_ / "data" / std::string(record::kTakeNote)), "");  // it names no take now
  shutdown_engine(std::move(*r));
  EXPECT_NE(log().find("上次沒收好的錄音補好了:" + take.string() + "(1 個檔、1 秒)"), std::string::npos) << log();
}

// ---- teardown against the API stand-in ---------------------------------------------------

class HostTeardown : public EngineFixture {
 protected:
  // An engine shown in a room the stand-in knows.
  std::int64_t engine_in_room() {
    start_api();
    auto room = api_.request(R"({"cmd":"add_room","code":"ABC234"})", 5s);
    EXPECT_TRUE(room);
    const auto id = child_process::int_field(room.value_or(""), "id");
    EXPECT_TRUE(id);
    auto r = create(config());
    EXPECT_TRUE(r) << r.error().full();
    handle_ = std::move(*r);
    engine_core::EngineCore& core = *handle_->core;
    {
      auto link = core.link_cell.get();
      std::lock_guard hold(link->room_id_lock);
      link->room_id = *id;
    }
    core.host_part.room_presence.store(true);
    return *id;
  }

  // Leaves handle_ empty. A test that looks at the core afterwards must take its own shared_ptr
  // first.
  std::chrono::milliseconds timed_teardown() {
    const auto begin = std::chrono::steady_clock::now();
    shutdown_engine(std::move(handle_));
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  }

  std::string leave_requests() {
    return api_.request(R"({"cmd":"requests","method":"POST","path":"/v1/rooms/"})", 5s).value_or("");
  }
};

TEST_F(HostTeardown, APromptLeave) {
  const std::int64_t id = engine_in_room();
  const auto took = timed_teardown();
  const std::string text = log();
  EXPECT_NE(text.find("關 App:離開練團室\n"), std::string::npos) << text;
  EXPECT_LT(text.find("關 App:離開練團室\n"), text.find("引擎結束\n"));
  EXPECT_LT(took, 1500ms);
  const std::string requests = leave_requests();
  EXPECT_EQ(child_process::string_field(requests, "target"), "/v1/rooms/" + std::to_string(id) + "/leave") << requests;
  EXPECT_NE(requests.find(R"(["x-dev-account","tester"])"), std::string::npos) << requests;
  EXPECT_NE(requests.find(R"(["api-version","1.0.0"])"), std::string::npos) << requests;
  EXPECT_NE(requests.find(R"(["x-app-features","latest-ticket"])"), std::string::npos) << requests;
}

TEST_F(HostTeardown, ASlowLeaveIsGivenUpAfterOneSecond) {
  const std::int64_t id = engine_in_room();
  // Only the leave is held: the engine may ask for other room calls meanwhile.
  ASSERT_TRUE(api_.request(R"({"cmd":"script","method":"POST","path":"/v1/rooms/)" + std::to_string(id) +
                               R"(/leave","delay_ms":10000})",
                           5s));
  const auto took = timed_teardown();
  const std::string text = log();
  EXPECT_NE(text.find("關 App:1s 內 API Server 沒回離開練團室,不再等\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("關 App:離開練團室\n"), std::string::npos);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 8000ms);  // the unanswered call is aborted, not waited for (a loaded machine may be slow)
}

TEST_F(HostTeardown, AFailedLeaveShowsTheErrorAndLeavesTheRelayLocally) {
  const std::int64_t id = engine_in_room();
  ASSERT_TRUE(api_.request(R"({"cmd":"set_room","id":)" + std::to_string(id) + R"(,"state":"closed"})", 5s));
  engine_core::EngineCore& core = *handle_->core;
  // timed_teardown frees the handle; this share keeps alive the core that the reference above
  // points to.
  auto core_ref = handle_->core;
  timed_teardown();
  const std::string text = log();
  EXPECT_NE(text.find("關 App:離開練團室失敗,不再等:410 room_closed:這間練團室已經關了\n"), std::string::npos) << text;
  const auto link = core.link_cell.get();
  // The server refused the leave, yet the send key and the join are gone: leaving locally does not
  // depend on the server's answer.
  EXPECT_FALSE(link::send_key_id(link->crypto));
  std::lock_guard hold(link->join_lock);
  EXPECT_FALSE(link->join);
}

TEST_F(HostTeardown, NotInARoomNoCallAndOnlyTheEndLine) {
  engine_in_room();
  // The id stays set; the presence mark alone decides that no leave is sent.
  handle_->core->host_part.room_presence.store(false);
  timed_teardown();
  const std::string text = log();
  EXPECT_EQ(text.find("關 App"), std::string::npos) << text;
  EXPECT_NE(text.find("引擎結束\n"), std::string::npos);
  EXPECT_EQ(child_process::string_field(leave_requests(), "target"), std::nullopt);
}

TEST_F(HostTeardown, InARoomWithoutAnIdLeavesLocally) {
  engine_in_room();
  auto core = handle_->core;
  {
    auto link = core->link_cell.get();
    std::lock_guard hold(link->room_id_lock);
    // The opposite case: present in a room, but no id to name in a request. Teardown then skips
    // the call and its log line and still drops the send key.
    link->room_id.reset();
  }
  timed_teardown();
  EXPECT_EQ(log().find("關 App"), std::string::npos);
  EXPECT_FALSE(link::send_key_id(core->link_cell.get()->crypto));
  EXPECT_EQ(child_process::string_field(leave_requests(), "target"), std::nullopt);
}

TEST(HostTeardownEmpty, AnEmptyHandleDoesNothingAndWritesNothing) {
  const auto file = std::filesystem::temp_directory_path() / ("vt-empty-teardown-" + std::to_string(::getpid()));
  std::fflush(stderr);
  // Standard error is pointed at a file and its old target saved for later. The flushes before
  // each switch keep buffered text on the side it was written for.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  shutdown_engine(nullptr);
  shutdown_engine(std::make_unique<EngineHandle>());  // a handle without an engine
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(read_file(file), "");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace vt::host
