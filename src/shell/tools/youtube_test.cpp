#include "shell/tools/youtube.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/commands/media_commands.h"
#include "engine/session/engine_core.h"
#include "shell/tools/youtube_test_fixture.h"

namespace vt::youtube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_::text;
using testing_::YoutubeTest;

TEST(YoutubeTools, TheBuiltInTableNamesBothReleasesInOrder) {
  const auto tools = builtin_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].file_name, "yt-dlp.exe");
  EXPECT_EQ(tools[0].release_url, "https://github.com/yt-dlp/yt-dlp/releases/download/2026.10.21/yt-dlp.exe");
  EXPECT_EQ(tools[0].size, 17880111u);
  EXPECT_EQ(tools[1].file_name, "qjs.exe");
  EXPECT_EQ(tools[1].release_url, "https://github.com/quickjs-ng/quickjs/releases/download/v0.17.0/qjs-windows-x86_64.exe");
  EXPECT_EQ(tools[1].size, 2151363u);
  // A table is trusted only with a well-formed digest for every tool.
  std::vector<Tool> t = tools;
  t[0].sha256 = t[1].sha256 = std::string(64, 'a');
  EXPECT_TRUE(available(t));
  t[1].sha256 = std::string(64, 'A');
  EXPECT_FALSE(available(t));
  t[1].sha256 = std::string(63, 'a');
  EXPECT_FALSE(available(t));
  t[1].sha256.clear();
  EXPECT_FALSE(available(t));
}

TEST(YoutubeTools, ProgressIsCompactWithSortedKeys) {
  EXPECT_EQ(progress_json(5, "tool", 20031474), R"({"done":5,"stage":"tool","total":20031474})");
  EXPECT_EQ(progress_json(18446744073709551615ull, "video", 0), R"({"done":18446744073709551615,"stage":"video","total":0})");
}

TEST_F(YoutubeTest, StatusCountsWhatIsMissingInWholeMegabytesRoundedUp) {
  // The table's own sizes, with files in the folder that match or not.
  Context c = context();
  const std::string a = "tool a", b = "tool b";
  c.settings.tools = {{"yt-dlp.exe", "https://x/a", testing_::sha256_hex(a), 17880111},
                      {"qjs.exe", "https://x/b", testing_::sha256_hex(b), 2151363}};
  const auto folder = tools_folder(data_.path);
  EXPECT_EQ(status(c).json, R"({"mb":20,"ready":false})");  // no folder at all
  std::filesystem::create_directories(folder);
  vt::testing::write_file(folder / "qjs.exe", b);
  EXPECT_EQ(status(c).json, R"({"mb":18,"ready":false})");
  vt::testing::write_file(folder / "yt-dlp.exe", "tool A");  // one byte changed: still missing
  EXPECT_EQ(status(c).json, R"({"mb":18,"ready":false})");
  vt::testing::write_file(folder / "yt-dlp.exe", a);
  vt::testing::write_file(folder / "qjs.exe", "");
  EXPECT_EQ(status(c).json, R"({"mb":3,"ready":false})");
  vt::testing::write_file(folder / "qjs.exe", b);
  const auto both = status(c);
  EXPECT_TRUE(both.ok);
  EXPECT_EQ(both.json, R"({"mb":0,"ready":true})");
  // A size of exactly 1 MiB is 1, one byte more is 2.
  std::filesystem::remove(folder / "qjs.exe");
  c.settings.tools[1].size = 1u << 20;
  EXPECT_EQ(status(c).json, R"({"mb":1,"ready":false})");
  c.settings.tools[1].size = (1u << 20) + 1;
  EXPECT_EQ(status(c).json, R"({"mb":2,"ready":false})");
}

TEST_F(YoutubeTest, InstallFetchesBothToolsWithProgressAndThenNothingIsMissing) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  // A part file a crash left behind is overwritten.
  std::filesystem::create_directories(tools_folder(data_.path));
  vt::testing::write_file(tools_folder(data_.path) / "qjs.exe.part", std::string(500000, 'x'));
  const Context c = context();
  EXPECT_EQ(status(c).json, R"({"mb":1,"ready":false})");
  const auto r = install(c);
  EXPECT_FALSE(BUSY.load()) << "answered before the flag was free: the page's next step would be refused";
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(tool_files(), (std::vector<std::string>{"qjs.exe", "yt-dlp.exe"}));
  EXPECT_EQ(vt::testing::read_file(tools_folder(data_.path) / "qjs.exe"), qjs_);
  EXPECT_EQ(status(c).json, R"({"mb":0,"ready":true})");

  // Every event is a tool event with the whole total; done rises through yt-dlp to its size,
  // then on through qjs, which comes in several pieces.
  const std::uint64_t total = ytdlp_.size() + qjs_.size();
  const auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  std::uint64_t last = 0;
  bool passed_first = false;
  for (const std::string& e : seen) {
    const json j = json::parse(e);
    EXPECT_EQ(j["stage"], "tool");
    EXPECT_EQ(j["total"], total);
    EXPECT_GT(j["done"].get<std::uint64_t>(), last) << e;
    last = j["done"].get<std::uint64_t>();
    if (last == ytdlp_.size()) passed_first = true;
  }
  EXPECT_TRUE(passed_first);
  EXPECT_EQ(last, total);

  // In place: a second install asks for nothing and says nothing.
  const std::string before = requests();
  const std::size_t events_before = events().size();
  EXPECT_EQ(install(c).json, "null");
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(events().size(), events_before);
}

TEST_F(YoutubeTest, OnlyTheMissingToolIsFetchedAndCountedFromZero) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  install_directly();
  vt::testing::write_file(tools_folder(data_.path) / "qjs.exe", "an older qjs");
  // Its release moved: the download follows the redirect.
  host(R"({"cmd":"route","path":"/qjs/qjs-windows-x86_64.exe","mode":"redirect","to":"/qjs/real.exe"})");
  vt::testing::write_file(release_.path / "qjs" / "real.exe", qjs_);
  const auto r = install(context());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(vt::testing::read_file(tools_folder(data_.path) / "qjs.exe"), qjs_);
  const json first = json::parse(events().front());
  EXPECT_EQ(first["total"], qjs_.size());
  EXPECT_LE(first["done"].get<std::uint64_t>(), qjs_.size());
  EXPECT_EQ(json::parse(events().back())["done"], qjs_.size());
  EXPECT_EQ(requests().find("/yt/"), std::string::npos) << requests();
}

TEST_F(YoutubeTest, FailedDownloadsLeaveNoFileAndKeepAGoodToolInPlace) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  struct Case {
    const char* name;
    std::string route;   // of qjs's release path
    std::string served;  // what the host has there
    std::string starts;  // the answer's text begins with
  };
  const Case cases[] = {
      {"404", R"({"cmd":"route","path":"/qjs/qjs-windows-x86_64.exe","mode":"404"})", qjs_,
       "小工具下載失敗,檢查網路再試一次(伺服器回 HTTP 404)"},
      {"dropped", R"({"cmd":"route","path":"/qjs/qjs-windows-x86_64.exe","mode":"drop"})", qjs_,
       "小工具下載到一半斷了,再試一次("},
      {"wrong bytes", R"({"cmd":"route","path":"/qjs/qjs-windows-x86_64.exe","mode":"file"})", qjs_ + "!",
       "下載的小工具不對(SHA-256 不符),沒有執行"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    install_directly();
    const std::string good_ytdlp = *vt::testing::read_file(tools_folder(data_.path) / "yt-dlp.exe");
    std::filesystem::remove(tools_folder(data_.path) / "qjs.exe");
    // An older yt-dlp than the table's: it is fetched first and stays, the failing qjs does not.
    vt::testing::write_file(tools_folder(data_.path) / "yt-dlp.exe", "old");
    host(k.route);
    vt::testing::write_file(release_.path / "qjs" / "qjs-windows-x86_64.exe", k.served);
    const auto r = install(context());
    EXPECT_FALSE(r.ok);
    const std::string message = json::parse(r.json).get<std::string>();
    EXPECT_TRUE(message.starts_with(k.starts)) << message;
    if (std::string(k.name) != "wrong bytes") {
      EXPECT_TRUE(message.ends_with(")")) << message;
    }
    EXPECT_EQ(tool_files(), (std::vector<std::string>{"yt-dlp.exe"})) << "no part file, no qjs";
    EXPECT_EQ(vt::testing::read_file(tools_folder(data_.path) / "yt-dlp.exe"), good_ytdlp);
    EXPECT_FALSE(BUSY.load());
  }
  // A wrong download never replaces a good tool of that name.
  host(R"({"cmd":"route","path":"/yt/yt-dlp.exe","mode":"file"})");
  install_directly();
  vt::testing::write_file(tools_folder(data_.path) / "qjs.exe", "old qjs");
  Context c = context();
  c.settings.tools[1].sha256 = testing_::sha256_hex("something else");
  EXPECT_EQ(install(c).json, text("下載的小工具不對(SHA-256 不符),沒有執行"));
  EXPECT_EQ(vt::testing::read_file(tools_folder(data_.path) / "qjs.exe"), "old qjs");
}

TEST_F(YoutubeTest, AFolderThatCannotBeMadeIsSaid) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  vt::testing::write_file(data_.path / "youtube", "a file where the folder goes");
  const auto r = install(context());
  EXPECT_TRUE(json::parse(r.json).get<std::string>().starts_with("小工具的資料夾建不起來:")) << r.json;
  EXPECT_EQ(status(context()).json, R"({"mb":1,"ready":false})");  // the stand-in's small tools
}

// A host that takes connections and never answers; its port is its ready line.
child_process::Child silent_host() {
  return child_process::Child::start(
      {VT_PYTHON, "-c",
       "import socket\ns=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(5)\n"
       "print(s.getsockname()[1], flush=True)\nc=[]\nwhile True: c.append(s.accept())\n"});
}

TEST_F(YoutubeTest, ADownloadThatStallsEndsAtItsLimit) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  auto silent = silent_host();
  ASSERT_TRUE(silent.ok()) << silent.error();
  Context c = context();
  c.settings.tools[0].release_url = "http://127.0.0.1:" + silent.ready_line() + "/yt-dlp.exe";
  c.settings.stall_limit = 1s;
  const auto start = std::chrono::steady_clock::now();
  const auto r = install(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(json::parse(r.json).get<std::string>().starts_with("小工具下載失敗,檢查網路再試一次(")) << r.json;
  EXPECT_TRUE(tool_files().empty());
}

TEST_F(YoutubeTest, ASecondInstallWhileOneRunsIsBusyAndTheFirstGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  // The first install hangs on a host that never answers until its stall limit.
  auto silent = silent_host();
  ASSERT_TRUE(silent.ok()) << silent.error();
  Context slow = context();
  slow.settings.tools[0].release_url = "http://127.0.0.1:" + silent.ready_line() + "/yt-dlp.exe";
  slow.settings.stall_limit = 2s;
  Pending first;
  youtube_install(*worker_, slow, first.answer());
  EXPECT_TRUE(BUSY.load());
  EXPECT_EQ(install(context()).json, text(kBusyText));
  EXPECT_EQ(fetch(context(), "https://youtu.be/dQw4w9WgXcQ").json, text(kBusyText));
  // A refused address is refused as such even now.
  EXPECT_EQ(fetch(context(), "https://example.com/x").json, text("這不是 YouTube 影片的網址"));
  EXPECT_TRUE(BUSY.load());
  EXPECT_TRUE(json::parse(first.wait().json).get<std::string>().starts_with("小工具下載失敗"));
  EXPECT_TRUE(vt::testing::eventually([] { return !BUSY.load(); }));
}

// The whole road: the tools installed from the release host, the fake yt-dlp run from there,
// and its file loaded as the page then asks ("pgm.load_file" with the answer's path and title).
TEST_F(YoutubeTest, AFetchedVideoBecomesTheYoutubeBackingTrack) {
  ASSERT_NO_FATAL_FAILURE(start_release_host());
  const Context c = context();
  ASSERT_EQ(install(c).json, "null");
  script({{"audio", true}, {"stdout", {"VTINFO{tab}1.0{tab}練習曲 A", "VTFILE{tab}{file}"}}});
  const auto fetched = fetch(c, "https://youtu.be/dQw4w9WgXcQ");
  ASSERT_TRUE(fetched.ok) << fetched.json;
  const json answer = json::parse(fetched.json);
  EXPECT_EQ(answer["title"], "練習曲 A");

  auto core = std::make_shared<engine_core::EngineCore>();
  core->session.log = [](std::string_view) {};
  const json load = {{"source", "youtube"}, {"path", answer["path"]}, {"name", answer["title"]}};
  auto args = vt::json::parse(load.dump());
  ASSERT_TRUE(args);
  const auto started = commands::pgm_load_file(core->pgm, core->session, std::move(*args));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(vt::testing::eventually(
      [&] {
        std::lock_guard hold(core->pgm.loads->lock);
        return !core->pgm.loads->loading;
      }));
  std::lock_guard hold(core->pgm.loads->lock);
  const auto& loads = *core->pgm.loads;
  EXPECT_FALSE(loads.load_error) << *loads.load_error;
  ASSERT_TRUE(loads.pending);
  EXPECT_EQ(loads.pending->name, "練習曲 A");
  EXPECT_EQ(loads.pending->source, control::PgmSource::youtube);
  EXPECT_EQ(loads.pending->frames(), 48000u);  // the fake's one second
  shutdown();
}

}  // namespace
}  // namespace vt::youtube
