#include "engine/account/analytics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/util/channel.h"

namespace vt::analytics {
namespace {

TEST(Analytics, EndpointUrl) {
  EXPECT_EQ(endpoint_url("https://a.example/", false, "G-ABC", "s3cr_t-x"),
            "https://a.example/mp/collect?measurement_id=G-ABC&api_secret=s3cr_t-x");
  // Both trailing slashes go, and form encoding turns the blank into "+" and the "&" into "%26",
  // so the secret cannot split the query.
  EXPECT_EQ(endpoint_url("https://a.example//", true, "G-ABC", "a b&c"),
            "https://a.example/debug/mp/collect?measurement_id=G-ABC&api_secret=a+b%26c");
}

class ClientId : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("vt-analytics-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) {
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // client_id reads it. Opening it also truncates what an earlier round left.
    std::ofstream(dir_ / "analytics-id", std::ios::binary) << content;
  }
  std::string stored() {
    std::ifstream in(dir_ / "analytics-id", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path dir_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> log_ = [this](std::string_view l) { lines_.emplace_back(l); };
};

// Stricter than the check on a stored id, which takes upper case too: a freshly drawn id is
// written in lower case.
bool lower_hex_32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ClientId, AStoredIdIsUsedTrimmed) {
  write("0123456789ABCDEF0123456789abcdef\n");
  // Mixed case comes back unchanged; only the line feed is trimmed, and the file is not rewritten.
  EXPECT_EQ(client_id(dir_, log_), "0123456789ABCDEF0123456789abcdef");
  EXPECT_EQ(stored(), "0123456789ABCDEF0123456789abcdef\n");  // left as it was
}

TEST_F(ClientId, AnythingElseIsReplacedByANewId) {
  // In turn: 31 digits, 32 characters ending in a "g", an empty file, and blanks that trim to
  // nothing.
  for (const std::string bad : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg", "", "  "}) {
    write(bad);
    const auto id = client_id(dir_, log_);
    ASSERT_TRUE(id);
    EXPECT_TRUE(lower_hex_32(*id)) << *id;
    EXPECT_EQ(stored(), *id) << "was " << bad;
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ClientId, AMissingFolderIsCreatedAndTwoDrawsDiffer) {
  const auto first = client_id(dir_ / "a" / "b", log_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(lower_hex_32(*first));
  // Without the file the next call has to draw again instead of reading the first id back.
  std::filesystem::remove(dir_ / "a" / "b" / "analytics-id");
  EXPECT_NE(client_id(dir_ / "a" / "b", log_), first);
}

TEST_F(ClientId, AnUnwritableFolderLogsAndStillGivesAnId) {
  // A regular file in the middle of the path makes create_directories fail even for a privileged
  // user, which a folder without write permission might not.
  write("x");  // a file where the folder should be
  const auto id = client_id(dir_ / "analytics-id" / "sub", log_);
  ASSERT_TRUE(id);
  EXPECT_TRUE(lower_hex_32(*id));
  ASSERT_EQ(lines_.size(), 1u);
  // Only the start of the line is compared, since the rest is the system's own error text.
  EXPECT_EQ(lines_[0].rfind("App 編號存不了(" + (dir_ / "analytics-id" / "sub" / "analytics-id").string() + "):", 0), 0u)
      << lines_[0];
}

TEST(Analytics, LobbyVisitIsTakenOnce) {
  const auto t0 = std::chrono::steady_clock::now();
  // Nothing is timed yet, so there is nothing to take; the same call further down shows that
  // taking a visit clears it.
  EXPECT_FALSE(take_lobby_seconds(t0));
  lobby_enter(t0);
  const auto visit = take_lobby_seconds(t0 + std::chrono::milliseconds(2600));
  ASSERT_TRUE(visit);
  EXPECT_EQ((*visit)["seconds"], 3);
  EXPECT_EQ((*visit)["engagement_time_msec"], 2600);
  EXPECT_FALSE(take_lobby_seconds(t0));
  lobby_enter(t0);
  EXPECT_EQ((*take_lobby_seconds(t0))["engagement_time_msec"], 1);  // never 0
}

}  // namespace
}  // namespace vt::analytics

namespace vt::analytics {
namespace {

TEST(Analytics, ThePayloadStartsFromTheDefaultsAndIsSorted) {
  Analytics a;
  a.client_id = "c1";
  a.session_id = "1700000000";
  // Compared as dumped text, so a change in key order fails as well as a change in a value.
  EXPECT_EQ(build_payload(a, "lobby_enter", nlohmann::json::object()).dump(),
            R"({"client_id":"c1","events":[{"name":"lobby_enter","params":{"app_client_id":"c1",)"
            R"("engagement_time_msec":1,"session_id":"1700000000"}}]})");
  a.app = AppInfo{"3.16.0", "windows"};
  // session_id and engagement_time_msec replace their defaults, b is added, and platform and
  // app_version appear because `app` is now set.
  EXPECT_EQ(build_payload(a, "x", {{"session_id", "mine"}, {"engagement_time_msec", 7}, {"b", true}}).dump(),
            R"({"client_id":"c1","events":[{"name":"x","params":{"app_client_id":"c1","app_version":"3.16.0",)"
            R"("b":true,"engagement_time_msec":7,"platform":"windows","session_id":"mine"}}]})");
}

TEST(Analytics, LobbySecondsRoundHalfUp) {
  struct Case {
    int ms;
    int seconds;
    int engagement;
  };
  const auto t0 = std::chrono::steady_clock::now();
  // 1499 ms is 1.499 and rounds to 1, 1500 ms is 1.5 and rounds to 2. 0 ms is raised to 1 ms
  // first, which still rounds to 0 seconds.
  for (const Case c : {Case{1499, 1, 1499}, Case{1500, 2, 1500}, Case{0, 0, 1}}) {
    lobby_enter(t0);
    const auto visit = take_lobby_seconds(t0 + std::chrono::milliseconds(c.ms));
    ASSERT_TRUE(visit);
    EXPECT_EQ((*visit)["seconds"], c.seconds) << c.ms;
    EXPECT_EQ((*visit)["engagement_time_msec"], c.engagement) << c.ms;
  }
}

class Collector : public api_standin::StandinTest {};

TEST_F(Collector, AnEventReachesTheCollectorWithItsQueryAndBody) {
  command_ok(R"({"cmd":"script","prefix":"/mp/collect","status":204,"count":0})");
  auto a = std::make_shared<Analytics>();
  // The extra slash must not show up in the recorded target, and the "/" and "+" of the secret
  // must arrive percent-encoded.
  a->endpoint = endpoint_url(url_ + "/", false, "G-TEST12345", "sec/ret+1");
  a->client_id = "0123456789abcdef0123456789abcdef";
  a->session_id = "42";
  a->app = AppInfo{"3.16.0", "linux"};
  auto client = net::build_client(std::chrono::seconds(10), {}, std::nullopt);
  ASSERT_TRUE(client);
  a->client = *client;
  auto worker = api_thread::spawn();
  ASSERT_TRUE(worker);
  a->worker = *worker;
  std::vector<std::string> lines;
  // The callback runs from the posting coroutine while the test body waits on its own thread, so
  // the lines need a lock.
  std::mutex lines_lock;
  a->log = [&](std::string_view l) {
    std::lock_guard h(lines_lock);
    lines.emplace_back(l);
  };
  auto [done, wait] = channel::make_channel<bool>();
  post_to(a, "audio_open", {{"backend", "null"}, {"input", "on"}}, [done = std::move(done)]() mutable { done.send(true); });
  // The wait is bounded, so a callback that never runs fails the test instead of hanging it.
  ASSERT_TRUE(wait.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  const auto posts = recorded("/mp/collect");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["target"], "/mp/collect?measurement_id=G-TEST12345&api_secret=sec%2Fret%2B1");
  EXPECT_EQ(posts[0]["method"], "POST");
  EXPECT_EQ(posts[0]["body"],
            R"({"client_id":"0123456789abcdef0123456789abcdef","events":[{"name":"audio_open","params":)"
            R"({"app_client_id":"0123456789abcdef0123456789abcdef","app_version":"3.16.0","backend":"null",)"
            R"("engagement_time_msec":1,"input":"on","platform":"linux","session_id":"42"}}]})");
  // A refusal is logged with the event's name and the status, never the address.
  command_ok(R"({"cmd":"script_clear"})");
  command_ok(R"({"cmd":"script","prefix":"/mp/collect","status":400,"count":0})");
  // A channel of its own, as the first sending end was moved into the first post's callback.
  auto [done2, wait2] = channel::make_channel<bool>();
  post_to(a, "sign_out", nlohmann::json::object(), [done2 = std::move(done2)]() mutable { done2.send(true); });
  ASSERT_TRUE(wait2.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  std::lock_guard h(lines_lock);
  // The log line is written before the callback runs, so it is in by now. Being the only line, it
  // also shows that the 204 of the first post logged nothing.
  EXPECT_EQ(lines, std::vector<std::string>{"GA 沒收 sign_out:400"});
  api_thread::close(*a->worker);
}

}  // namespace
}  // namespace vt::analytics
