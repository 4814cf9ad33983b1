#include "engine/account/analytics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace vt::analytics {
namespace {

TEST(Analytics, EndpointUrl) {
  EXPECT_EQ(endpoint_url("https://a.example/", false, "G-ABC", "s3cr_t-x"),
            "https://a.example/mp/collect?measurement_id=G-ABC&api_secret=s3cr_t-x");
  EXPECT_EQ(endpoint_url("https://a.example//", true, "G-ABC", "a b&c"),
            "https://a.example/debug/mp/collect?measurement_id=G-ABC&api_secret=a+b%26c");
}

class ClientId : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vt-analytics-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& content) {
    std::filesystem::create_directories(dir_);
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

bool lower_hex_32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ClientId, AStoredIdIsUsedTrimmed) {
  write("0123456789ABCDEF0123456789abcdef\n");
  EXPECT_EQ(client_id(dir_, log_), "0123456789ABCDEF0123456789abcdef");
  EXPECT_EQ(stored(), "0123456789ABCDEF0123456789abcdef\n");  // left as it was
}

TEST_F(ClientId, AnythingElseIsReplacedByANewId) {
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
  std::filesystem::remove(dir_ / "a" / "b" / "analytics-id");
  EXPECT_NE(client_id(dir_ / "a" / "b", log_), first);
}

TEST_F(ClientId, AnUnwritableFolderLogsAndStillGivesAnId) {
  write("x");  // a file where the folder should be
  const auto id = client_id(dir_ / "analytics-id" / "sub", log_);
  ASSERT_TRUE(id);
  EXPECT_TRUE(lower_hex_32(*id));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("App 編號存不了(" + (dir_ / "analytics-id" / "sub" / "analytics-id").string() + "):", 0), 0u)
      << lines_[0];
}

TEST(Analytics, LobbyVisitIsTakenOnce) {
  const auto t0 = std::chrono::steady_clock::now();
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
