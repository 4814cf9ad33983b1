// An engine in production mode whose built-in API and collection addresses are loopback
// stand-ins: its usage events reach the collector with the query pairs and a sorted body, and
// teardown waits at most a second for "lobby_leave"; signed in on a private JACK server, it
// reports its device openings and an echo pause. The analytics state is created once per
// process, so each test here runs in a process of its own (as ctest runs them).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/session/engine_core.h"
#include "engine/host/host_test_fixture.h"
#include "engine/record/record_take.h"
#include "testing/eventually.h"
#include "testing/env_var.h"
#include "testing/jack_server.h"

namespace vt::host::testing {
namespace {

constexpr const char* kMeasurementId = "G-TEST12345A";
constexpr const char* kSecret = "sec/ret+_1";
constexpr const char* kQuery = "measurement_id=G-TEST12345A&api_secret=sec%2Fret%2B_1";

// The sign-in service's keys (those the sign-in stand-in expects) without a keyring, and the
// analytics keys left to the built-in values.
struct ProductionEnv {
  vt::testing::EnvVar key{"VANTRELO_FIREBASE_API_KEY", "standin-key/+"};
  vt::testing::EnvVar id{"VANTRELO_GOOGLE_CLIENT_ID", "standin-client.apps"};
  vt::testing::EnvVar secret{"VANTRELO_GOOGLE_CLIENT_SECRET", "standin secret/+"};
  vt::testing::EnvVar bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vt-no-bus"};
  vt::testing::EnvVar measurement{"VANTRELO_GA_MEASUREMENT_ID", nullptr};
  vt::testing::EnvVar api_secret{"VANTRELO_GA_API_SECRET", nullptr};
};

class HostAnalytics : public EngineFixture {
 protected:
  // Production mode against the API stand-in, which also plays the collector (204 to every
  // post); the sign-in service gets keys but no keyring.
  void start_production() {
    start_api();
    ASSERT_FALSE(HasFatalFailure());
    url_ = std::getenv("VANTRELO_API_URL");
    ::unsetenv("VANTRELO_DEV_ACCOUNT");
    host::set_built_ins({url_, url_ + "/", kMeasurementId, kSecret});
    collect(R"({"cmd":"script","prefix":"/mp/collect","status":204,"count":0})");
  }

  // A production engine on the stand-ins; its "app_open" post.
  nlohmann::json open_production() {
    start_production();
    if (HasFatalFailure()) return nullptr;
    auto r = create(config());
    EXPECT_TRUE(r) << r.error().full();
    if (!r) return nullptr;
    handle_ = std::move(*r);
    auto open = wait_post("app_open");
    EXPECT_FALSE(open.is_null());
    return open;
  }

  void collect(std::string_view line) {
    const std::string answer = api_.request(line, 5s).value_or("");
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << line << " -> " << answer;
  }

  // The posts the collector answered, oldest first.
  nlohmann::json posts() {
    const auto reply = nlohmann::json::parse(
        api_.request(R"({"cmd":"requests","path":"/mp/collect"})", 5s).value_or("{}"), nullptr, false);
    nlohmann::json out = nlohmann::json::array();
    if (reply.is_discarded()) return out;
    for (const auto& r : reply["requests"])
      if (!r["status"].is_null()) out.push_back(r);
    return out;
  }
  // The answered posts of event `name`, oldest first.
  nlohmann::json posts_of(const std::string& name) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : posts()) {
      const auto body = nlohmann::json::parse(p.value("body", ""), nullptr, false);
      if (!body.is_discarded() && body["events"][0]["name"] == name) out.push_back(p);
    }
    return out;
  }
  // The `n`th answered post of event `name` (from 1); null until there is one.
  nlohmann::json wait_post(const std::string& name, std::chrono::milliseconds limit = 10s, std::size_t n = 1) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto found = posts_of(name);
      if (found.size() >= n) return found[n - 1];
      if (std::chrono::steady_clock::now() >= end) return nullptr;
      std::this_thread::sleep_for(20ms);
    }
  }

  void command(int id, const nlohmann::json& cmd) { handle_->command_sender->send({std::uint64_t(id), cmd.dump()}); }
  // Waits (bounded) for the reply to command `id`; true when it succeeded.
  bool succeeded(int id) {
    bool ok = false;
    const bool replied = sink_.wait_for([&](const std::vector<std::string>& texts) {
      for (const auto& t : texts) {
        const auto v = nlohmann::json::parse(t, nullptr, false);
        if (v.is_object() && v.value("type", "") == "result" && v["data"].value("id", 0) == id) {
          ok = !v["data"].contains("error");
          return true;
        }
      }
      return false;
    }, 10s);
    return replied && ok;
  }

  // A production engine on the JACK server (the device back end, not the null one) that the
  // scripted browser signs in through the sign-in stand-in; its first "audio_open" post.
  // Until the sign-in the device stays closed: the engine waits for a signed-in account.
  nlohmann::json open_signed_in_on_jack() {
    start_signin();
    if (HasFatalFailure()) return nullptr;
    start_production();
    if (HasFatalFailure()) return nullptr;
    ConfigJson c = config();
    c.audio_backend.reset();
    auto r = create(std::move(c));
    EXPECT_TRUE(r) << r.error().full();
    if (!r) return nullptr;
    handle_ = std::move(*r);
    EXPECT_FALSE(wait_post("app_open").is_null());
    std::this_thread::sleep_for(500ms);  // five turns of the host loop
    EXPECT_FALSE(handle_->core->host.audio_device.get()) << "opened before anybody signed in";
    EXPECT_TRUE(posts_of("audio_open").empty());
    const SignedIn done = sign_in(1);
    EXPECT_EQ(done.page.value("status", 0), 302) << done.page;
    return wait_post("audio_open", 20s);
  }

  // The post's query and its body, which must come compact with every key in ascending order;
  // its params.
  nlohmann::json checked_params(const nlohmann::json& post, const std::string& client_id) {
    EXPECT_EQ(post.value("method", ""), "POST");
    EXPECT_EQ(post.value("target", ""), "/mp/collect?" + std::string(kQuery));
    const std::string body = post.value("body", "");
    const auto value = nlohmann::json::parse(body, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << body;
    EXPECT_EQ(value.dump(), body) << "not compact and sorted";
    EXPECT_EQ(value["client_id"], client_id);
    EXPECT_EQ(value["events"].size(), 1u);
    return value["events"][0]["params"];
  }

  std::string url_;
};

// The defaults every event's params start from.
nlohmann::json defaults(const std::string& client_id, const nlohmann::json& session) {
  return {{"app_client_id", client_id},
          {"app_version", "3.16.0"},
          {"engagement_time_msec", 1},
          {"platform", "linux"},
          {"session_id", session}};
}

TEST_F(HostAnalytics, TheEnginesEventsReachTheCollectorAndTeardownWaitsAtMostASecond) {
  const ProductionEnv env;
  vt::testing::EnvVar d("VANTRELO_GA_DEBUG", "true");  // only "1" is validation mode
  start_production();
  ASSERT_FALSE(HasFatalFailure());
  // An existing upper-case id is kept as it is.
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  std::filesystem::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "analytics-id") << id << "\n";

  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  handle_ = std::move(*r);

  const auto open = wait_post("app_open");
  ASSERT_FALSE(open.is_null());
  const nlohmann::json open_params = checked_params(open, id);
  const nlohmann::json session = open_params["session_id"];
  ASSERT_TRUE(session.is_string());
  EXPECT_EQ(session.get<std::string>().find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(open_params, defaults(id, session));

  nlohmann::json expected;
  const auto asked = std::chrono::steady_clock::now();  // the visit begins after this
  command(1, {{"cmd", "analytics.event"}, {"args", {{"name", "lobby_enter"}}}});
  command(2, {{"cmd", "analytics.event"}, {"args", {{"name", "lobby_enter"}}}});  // a visit is timed once
  command(3, {{"cmd", "analytics.event"}, {"args", {{"name", "room_join"}, {"params", {{"from", std::string(101, 'x')}}}}}});
  command(4, {{"cmd", "boot.failed"}, {"args", {{"step", "load"}, {"webkit", "2.44"}}}});
  const auto join = wait_post("room_join");
  ASSERT_FALSE(join.is_null());
  expected = defaults(id, session);
  expected["from"] = std::string(100, 'x');
  EXPECT_EQ(checked_params(join, id), expected);
  const auto boot = wait_post("boot_fail");
  ASSERT_FALSE(boot.is_null());
  expected = defaults(id, session);
  expected["step"] = "load";
  expected["webkit"] = "2.44";
  EXPECT_EQ(checked_params(boot, id), expected);
  const auto enter = wait_post("lobby_enter");
  const auto entered = std::chrono::steady_clock::now();  // ... and before this
  ASSERT_FALSE(enter.is_null());
  EXPECT_EQ(checked_params(enter, id), defaults(id, session));

  // The collector now holds every post for 3 s: teardown gives "lobby_leave" one second.
  collect(R"({"cmd":"script_clear"})");
  collect(R"({"cmd":"script","prefix":"/mp/collect","status":204,"count":0,"delay_ms":3000})");
  const auto before = std::chrono::steady_clock::now();
  handle_.reset();
  const auto after = std::chrono::steady_clock::now();
  const auto teardown = after - before;
  EXPECT_GE(teardown, 900ms);
  EXPECT_LT(teardown, 2500ms);
  const auto leave = wait_post("lobby_leave", 10s);
  ASSERT_FALSE(leave.is_null());
  const nlohmann::json leave_params = checked_params(leave, id);
  // The leave counts the visit: from its start to the teardown, each known within a span.
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(leave_params["engagement_time_msec"].get<long>(), ms(before - entered) - 1);
  EXPECT_LE(leave_params["engagement_time_msec"].get<long>(), ms(after - asked) + 1);
  EXPECT_EQ(leave_params["seconds"], (leave_params["engagement_time_msec"].get<long>() + 500) / 1000);
  expected = defaults(id, session);
  expected["seconds"] = leave_params["seconds"];
  expected["engagement_time_msec"] = leave_params["engagement_time_msec"];
  EXPECT_EQ(leave_params, expected);

  std::size_t enters = 0;
  for (const auto& p : posts()) enters += p.value("body", "").find("\"lobby_enter\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(enters, 1u);
  // The secret travels in the query only, never in the engine's log.
  EXPECT_EQ(log().find("sec/ret"), std::string::npos);
  EXPECT_EQ(log().find("sec%2Fret"), std::string::npos);
  EXPECT_EQ(log().find("GA "), std::string::npos) << log();
}

TEST_F(HostAnalytics, ANewClientIdIsThirtyTwoLowerCaseDigitsInTheDataFolder) {
  const ProductionEnv env;
  const auto open = open_production();
  ASSERT_FALSE(open.is_null());
  const std::string stored = read_file(dir_ / "data" / "analytics-id");
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;
  EXPECT_EQ(checked_params(open, stored)["app_client_id"], stored);
}

// A take running at teardown, while another thread still holds the engine's shared record:
// teardown ends it, its file is finished, and "record_stop" reaches the collector.
TEST_F(HostAnalytics, TeardownEndsARunningTakeAndReportsRecordStop) {
  const ProductionEnv env;
  const auto open = open_production();
  ASSERT_FALSE(open.is_null());
  const std::string id = read_file(dir_ / "data" / "analytics-id");
  const nlohmann::json session = checked_params(open, id)["session_id"];

  std::shared_ptr<engine_core::EngineCore> held = handle_->core;  // as a detached thread would
  {
    std::lock_guard hold(held->record.limits_lock);
    held->record.limits.min_free_bytes = 0;
  }
  const std::filesystem::path takes = dir_ / "takes";
  command(1, {{"cmd", "presence.set"}, {"args", {{"in_room", true}}}});
  command(2, {{"cmd", "record.start"},
              {"args", {{"folder", takes.string()}, {"tracks", {{"me", false}, {"pgm", false}, {"mix", true}}}}}});
  ASSERT_TRUE(vt::testing::eventually([&] { return record::view(held->record).has_value(); }));
  ASSERT_TRUE(vt::testing::eventually([&] { return record::view(held->record)->tracks == 1; }));
  handle_.reset();

  const auto summary = record::view(held->record);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->phase, record::Phase::saved);
  const std::filesystem::path file = std::filesystem::path(summary->folder) / "混音.wav";
  const std::string bytes = read_file(file);
  ASSERT_GE(bytes.size(), 44u);
  const auto u32 = [&](std::size_t at) {
    return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[at + 3])) << 24;
  };
  EXPECT_EQ(u32(40), bytes.size() - 44);  // finished: the header declares the whole file
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_NE(log().find(fmt::format("錄音結束(ok):{} 秒、1 個檔、掉了 {} 段、自己那軌補靜音或丟掉 0 次,{}\n", summary->seconds,
                                   summary->dropped, summary->folder)),
            std::string::npos)
      << log();
  const auto stopped = wait_post("record_stop");
  ASSERT_FALSE(stopped.is_null());
  nlohmann::json expected = defaults(id, session);
  expected["ok"] = "ok";
  expected["seconds"] = summary->seconds;
  expected["tracks"] = 1;
  EXPECT_EQ(checked_params(stopped, id), expected);
}

// Signed in on a private JACK server: "audio_open" names the driver in use; the first start
// opens the output alone ("not_yet": this data folder never opened a microphone), and the
// capture the page then asks for opens the input as well ("on").
TEST_F(HostAnalytics, ASignedInEngineReportsEveryAudioOpen) {
  const ProductionEnv env;
  test_processes::JackServer jack;
  ASSERT_TRUE(jack.ready());
  const auto first = open_signed_in_on_jack();
  ASSERT_FALSE(first.is_null());
  const std::string id = read_file(dir_ / "data" / "analytics-id");
  const nlohmann::json params = checked_params(first, id);
  nlohmann::json expected = defaults(id, params["session_id"]);
  expected["backend"] = "ASIO";  // a JACK server stands for an interface's own driver
  expected["input"] = "not_yet";
  EXPECT_EQ(params, expected);

  command(2, {{"cmd", "audio.capture"}, {"args", {{"on", true}}}});
  const auto second = wait_post("audio_open", 20s, 2);
  ASSERT_FALSE(second.is_null());
  expected["input"] = "on";
  EXPECT_EQ(checked_params(second, id), expected);
  EXPECT_EQ(posts_of("audio_open").size(), 2u);
}

// The engine's own output wired back into the input the player chose: the detection finds
// that every sent track is the headphone feed, pauses sending and reports "echo_pause".
TEST_F(HostAnalytics, AnInputHearingTheHeadphonesReportsEchoPause) {
  const ProductionEnv env;
  test_processes::JackServer jack;
  ASSERT_TRUE(jack.ready());
  ASSERT_FALSE(open_signed_in_on_jack().is_null());
  command(2, {{"cmd", "audio.capture"}, {"args", {{"on", true}}}});
  ASSERT_FALSE(wait_post("audio_open", 20s, 2).is_null());
  command(3, {{"cmd", "input.set"}, {"args", {{"channel", 1}}}});
  ASSERT_TRUE(succeeded(3));
  ASSERT_EQ(handle_->core->input.input_mask.load(), 1u);
  EXPECT_TRUE(posts_of("echo_pause").empty());

  bool wired = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s; !wired && std::chrono::steady_clock::now() < end;) {
    auto connect = child_process::Child::run({"/usr/bin/jack_connect", "vantrelo:out_1", "vantrelo:in_1"});
    const auto st = connect.stop(5s);
    wired = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
    if (!wired) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(wired);
  // Test tones give the output a level that rises and falls, which the input then follows.
  nlohmann::json paused;
  for (int i = 0; paused.is_null() && i < 150; ++i) {  // a minute at most
    command(10 + i, {{"cmd", "audio.test_tone"}});
    paused = wait_post("echo_pause", 400ms);
  }
  ASSERT_FALSE(paused.is_null()) << log();
  const std::string id = read_file(dir_ / "data" / "analytics-id");
  const nlohmann::json params = checked_params(paused, id);
  nlohmann::json expected = defaults(id, params["session_id"]);
  expected["interface"] = "yes";
  EXPECT_EQ(params, expected);
  EXPECT_EQ(handle_->core->input.echo_pause_mask.load(), 1u);
  EXPECT_EQ(handle_->core->input.input_mask.load(), 0u);
  EXPECT_EQ(posts_of("echo_pause").size(), 1u);
}

// With a development account (or another API server) analytics stays off: no file, no post.
TEST_F(HostAnalytics, ADevelopmentAccountSendsNothing) {
  start_api();
  ASSERT_FALSE(HasFatalFailure());
  const std::string url = std::getenv("VANTRELO_API_URL");
  host::set_built_ins({url, url, kMeasurementId, kSecret});
  collect(R"({"cmd":"script","prefix":"/mp/collect","status":204,"count":0})");
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  handle_ = std::move(*r);
  handle_->command_sender->send({1, R"({"cmd":"analytics.event","args":{"name":"sign_out"}})"});
  ASSERT_TRUE(sink_.wait_for([](const std::vector<std::string>& texts) {
    for (const auto& t : texts)
      if (t.find("\"result\"") != std::string::npos) return true;
    return false;
  }, 10s));
  handle_.reset();
  EXPECT_TRUE(posts().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "analytics-id"));
}

}  // namespace
}  // namespace vt::host::testing
