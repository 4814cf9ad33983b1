#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shell/tools/youtube.h"
#include "shell/tools/youtube_test_fixture.h"

namespace vt::youtube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_::text;

TEST(YoutubeAddress, TheVideoIdOfEveryAcceptedForm) {
  struct Case {
    const char* address;
    const char* id;  // null: refused
  };
  const Case cases[] = {
      {"https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ?t=42", "dQw4w9WgXcQ"},
      {"youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"  http://youtu.be/dQw4w9WgXcQ\n", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?list=PL1&v=dQw4w9WgXcQ&t=3", "dQw4w9WgXcQ"},
      {"https://youtube.com/watch?v=dQw4w9WgXcQ#t=1", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://WWW.YouTube.COM/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/shorts/abcdefghij_", "abcdefghij_"},
      {"https://m.youtube.com/shorts/abcdefghij_/", "abcdefghij_"},
      {"https://music.youtube.com/live/a-b-c-d-e-f", "a-b-c-d-e-f"},
      {"youtube.com/live/a-b-c-d-e-f?feature=share", "a-b-c-d-e-f"},
      {"https://www.youtube.com/watch?vi=dQw4w9WgXcQ", nullptr},
      {"https://www.youtube.com/watch/?v=dQw4w9WgXcQ", nullptr},
      {"https://www.youtube.com/embed/dQw4w9WgXcQ", nullptr},
      {"https://youtu.be/dQw4w9WgXc", nullptr},
      {"https://youtu.be/dQw4w9WgXcQQ", nullptr},
      {"https://youtu.be/dQw4w9.gXcQ", nullptr},
      {"HTTPS://youtu.be/dQw4w9WgXcQ", nullptr},
      {"https://youtu.be/dQw4w9WgXcQ and more", nullptr},
      {"https://youtu.be:443/dQw4w9WgXcQ", nullptr},
      {"https://me@youtu.be/dQw4w9WgXcQ", nullptr},
      {"https://www.youtube.com.example/watch?v=dQw4w9WgXcQ", nullptr},
      {"https://xyoutube.com/watch?v=dQw4w9WgXcQ", nullptr},
      {"https://www.youtube.com/watch?V=dQw4w9WgXcQ", nullptr},
      {"https:///dQw4w9WgXcQ", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto id = video_id(c.address);
    if (c.id)
      EXPECT_EQ(id, std::optional<std::string>(c.id)) << c.address;
    else
      EXPECT_EQ(id, std::nullopt) << c.address;
  }
  // The address is built from the id alone, so the list, time and share parts of the accepted
  // forms are gone from it.
  EXPECT_EQ(watch_address("dQw4w9WgXcQ"), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
}

// The second case holds words of two groups, with the network word first in the text, and pins
// that the earlier group still wins.
TEST(YoutubeAddress, ErrorTextsMapToTheirMessageGroupByGroup) {
  struct Case {
    const char* error;
    const char* message;
  };
  const Case cases[] = {
      {"ERROR: [youtube] x: Video unavailable", "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"},
      {"ERROR: Connection reset; Private video", "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"},
      {"Sign in to confirm your age", "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"},
      {"The uploader has not made this video available in your country: not available in your country",
       "這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"},
      {"urlopen error [Errno -2] getaddrinfo failed", "連不上 YouTube,檢查網路再試一次"},
      {"Read timed out.", "連不上 YouTube,檢查網路再試一次"},
      {"Failed to resolve 'www.youtube.com'", "連不上 YouTube,檢查網路再試一次"},
      {"[Errno 101] Network is unreachable", "連不上 YouTube,檢查網路再試一次"},
      {"ERROR: Requested format is not available", "這支影片沒有可以用的聲音"},
      {"private video", "抓不到這支影片,可能要更新 Vantrelo"},  // case counts
      {"connection", "抓不到這支影片,可能要更新 Vantrelo"},
      {"", "抓不到這支影片,可能要更新 Vantrelo"},
  };
  for (const Case& c : cases) EXPECT_EQ(explain_failure(c.error), c.message) << c.error;
}

class YoutubeFetch : public testing_::YoutubeTest {
 protected:
  void SetUp() override {
    YoutubeTest::SetUp();
    // A fatal assertion inside a helper leaves only that helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(start_release_host());
    install_directly();
  }
  void TearDown() override {
    YoutubeTest::TearDown();
    // Removes the temporary folder and, once no run is left, clears the stop flag, so the next
    // test starts with neither.
    shutdown();
  }
  // Needs a run that has made its folder, since an empty temp_dir() is dereferenced here. The name
  // follows the "%(id)s.%(ext)s" template with the m4a format.
  std::filesystem::path audio(const std::string& id) const { return *temp_dir() / "video" / (id + ".m4a"); }
};

// Both variables are set in the test's own process because the child's environment is derived from
// it: the first has to vanish and the second has to be replaced.
TEST_F(YoutubeFetch, RunsYtDlpWithTheFixedArgumentsAndAnEnvironmentWithoutOurs) {
  ::setenv("VANTRELO_DEV_ACCOUNT", "secret-account", 1);
  ::setenv("PYTHONIOENCODING", "latin-1", 1);
  // The untagged line has to be passed over, the title holds a tab of its own, and the second
  // count carries a plus sign.
  script({{"audio", true},
          {"stdout",
           {"[youtube] something else", "VTINFO{tab}212.0{tab}夜曲 {tab} live", "VTPROG{tab}1024{tab}4096",
            "VTPROG{tab}+4096{tab}4096", "VTFILE{tab}{file}"}}});
  const auto r = fetch(context(), " https://youtu.be/dQw4w9WgXcQ?si=x ");
  // A flag still taken at this point would get the caller's next command refused as busy.
  EXPECT_FALSE(BUSY.load()) << "answered before the flag was free";
  ::unsetenv("VANTRELO_DEV_ACCOUNT");
  ::unsetenv("PYTHONIOENCODING");
  ASSERT_TRUE(r.ok) << r.json;

  const auto folder = temp_dir();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->filename().string().starts_with(fmt::format("vantrelo-youtube-{}-", ::getpid()))) << *folder;
  // The mask leaves only the nine permission bits, which have to be exactly 0700.
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  const std::string file = audio("dQw4w9WgXcQ").string();
  EXPECT_EQ(r.json, json({{"path", file}, {"title", "夜曲 \t live"}}).dump());
  EXPECT_TRUE(std::filesystem::exists(file));

  const auto tools = tools_folder(data_.path);
  const json seen = recorded();
  // Written out in full, with 900 as a plain number, so a changed limit or option shows up here
  // and is not followed silently.
  const std::vector<std::string> want = {"--ignore-config",
                                         "--no-playlist",
                                         "--encoding",
                                         "utf-8",
                                         "--js-runtimes",
                                         "quickjs:" + (tools / "qjs.exe").string(),
                                         "-f",
                                         "bestaudio[ext=m4a]",
                                         "--match-filter",
                                         "duration<=900",
                                         "-o",
                                         (*folder / "video" / "%(id)s.%(ext)s").string(),
                                         "--no-simulate",
                                         "--print",
                                         "video:VTINFO\t%(duration)s\t%(title)s",
                                         "--print",
                                         "after_move:VTFILE\t%(filepath)s",
                                         "--progress",
                                         "--newline",
                                         "--progress-template",
                                         "download:VTPROG\t%(progress.downloaded_bytes)s\t%(progress.total_bytes)s",
                                         "https://www.youtube.com/watch?v=dQw4w9WgXcQ"};
  EXPECT_EQ(seen["argv"].get<std::vector<std::string>>(), want);
  // Counts each tab as one character: 6 + 6 + 1 + 12 + 1 + 9 = 35. A backslash and a "t" written
  // out in both lists would compare equal above but give 37 here.
  EXPECT_EQ(want[14].size(), 35u);
  EXPECT_EQ(want[16].size(), 30u);
  EXPECT_EQ(want[20].size(), 70u);
  const auto env = seen["env"];
  EXPECT_EQ(env.value("PYTHONIOENCODING", ""), "utf-8");
  // Checks every name the child saw, so a variable from the surrounding shell counts as well as
  // the one set above.
  for (const auto& [name, value] : env.items()) EXPECT_FALSE(name.starts_with("VANTRELO_")) << name;
  EXPECT_EQ(env.value("PATH", ""), std::string(std::getenv("PATH")));  // the rest is ours

  // The count sent as "+4096" arrives as a plain number.
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"done":1024,"stage":"video","total":4096})",
                                                R"({"done":4096,"stage":"video","total":4096})"}));
  EXPECT_TRUE(log().empty());
}

TEST_F(YoutubeFetch, TaggedLinesAreReadAsTheirFieldsSay) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // Empty when no file line is expected to be read; the loop then looks for the skipped-video
    // text.
    std::string title;  // of the answer
    std::vector<std::string> events;
  };
  // In the first case only the first of four progress lines has both a numeric count and a third
  // field, so there is one event. Where no title was read, the expected title is the id, which is
  // the stem of the file name. In the last case the file line comes after the bad line and is
  // never read.
  const Case cases[] = {
      {"a total that is no number gives 0; a done that is none gives no event",
       {"VTPROG{tab}10{tab}NA", "VTPROG{tab}NA{tab}10", "VTPROG{tab}-1{tab}10", "VTPROG{tab}5", "VTFILE{tab}{file}"},
       "dQw4w9WgXcQ",
       {R"({"done":10,"stage":"video","total":0})"}},
      {"a title line without a title leaves the id",
       {"VTINFO{tab}12", "VTFILE{tab}{file}{tab}ignored"}, "dQw4w9WgXcQ", {}},
      {"the last title and file win, trailing white space and CR go",
       {"VTINFO{tab}1{tab}first", "VTINFO{tab}1{tab}second \u3000\r", "VTFILE{tab}/nowhere/x.m4a", "VTFILE{tab}{file}"},
       "second", {}},
      {"a line that is not UTF-8 ends the reading",
       {"VTINFO{tab}1{tab}kept", "VTINFO{tab}1{tab}bad {ff}", "VTINFO{tab}1{tab}after", "VTFILE{tab}/other.m4a"},
       "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one fixture, so the events of the case before have to go; the list is
      // guarded by lock_.
      std::lock_guard hold(lock_);
      events_.clear();
    }
    script({{"stdout", c.lines}, {"audio", true}});
    const auto r = fetch(context(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
    if (c.title.empty()) {
      // No file line was read, so the run counts as a skipped video.
      EXPECT_EQ(r.json, text("這支影片超過 15 分鐘(或是直播),不能當伴奏"));
      continue;
    }
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, json({{"path", audio("dQw4w9WgXcQ").string()}, {"title", c.title}}).dump());
    EXPECT_EQ(events(), c.events);
  }
}

TEST_F(YoutubeFetch, FailuresGiveTheirTextsAndTakeTheWorkFolder) {
  // yt-dlp fails: the log line, with the error text on one line, and the mapped message.
  script({{"stderr", "WARNING: x\r\nERROR: Private video. Connection\n"}, {"exit", 1}, {"audio", true}});
  auto r = fetch(context(), "https://youtu.be/dQw4w9WgXcQ");
  EXPECT_EQ(r.json, text("這支影片不能看(可能是私人、已刪除,或有年齡、地區限制)"));
  ASSERT_EQ(log().size(), 1u);
  // The line break inside the text is shown as \x0d\x0a, while the one at the end was trimmed
  // before. "Connection" stands in the same text, yet the answer above is that of the private
  // video.
  EXPECT_EQ(log()[0], "yt-dlp 失敗(exit code: 1):WARNING: x\\x0d\\x0aERROR: Private video. Connection");
  ASSERT_TRUE(temp_dir());
  // Only the work folder is gone; the outer one is still there, as the line before shows.
  EXPECT_FALSE(std::filesystem::exists(*temp_dir() / "video"));

  // The video was skipped by the length filter: exit 0 without a file line.
  script({{"stdout", {"VTINFO{tab}1200{tab}long"}}, {"exit", 0}, {"audio", true}});
  r = fetch(context(), "https://youtu.be/dQw4w9WgXcQ");
  // The fake does not filter by length itself. What gives this answer is exit code 0 without a
  // VTFILE line; the title line alone is not enough.
  EXPECT_EQ(r.json, text("這支影片超過 15 分鐘(或是直播),不能當伴奏"));
  EXPECT_FALSE(std::filesystem::exists(*temp_dir() / "video"));

  // Error output that is not UTF-8 counts as none.
  script({{"stderr", "Private video {ff}"}, {"exit", 2}});
  // The words "Private video" would match the first group, but the {ff} makes the whole text
  // invalid and it is cleared, so the general message is left.
  EXPECT_EQ(fetch(context(), "https://youtu.be/dQw4w9WgXcQ").json, text("抓不到這支影片,可能要更新 Vantrelo"));

  // A yt-dlp that runs past its limit is ended, with what it started.
  script({{"sleep", 30}, {"audio", true}});
  Context c = context();
  // Short enough for a quick test, and not a whole minute, so the message below also checks the
  // rounding up to 1.
  c.settings.ytdlp_limit = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  r = fetch(c, "https://youtu.be/dQw4w9WgXcQ");
  // Half of the fake's 30 seconds of sleep, so a pass means that it was ended and did not finish
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(r.json, text("抓這支影片超過 1 分鐘還沒好,停下來了,再試一次"));
  EXPECT_FALSE(std::filesystem::exists(*temp_dir() / "video"));
  // The last entry is the one to read, because the failures above have logged into the same list.
  EXPECT_TRUE(log().back().starts_with("yt-dlp 失敗(time limit: 1500 ms)")) << log().back();

  // An address that is none is refused before anything runs.
  EXPECT_EQ(fetch(context(), "https://vimeo.com/1").json, text("這不是 YouTube 影片的網址"));
}

TEST_F(YoutubeFetch, ToolsThatAreNotInPlaceAreNeverRun) {
  script({{"stdout", {"VTFILE{tab}{file}"}}, {"audio", true}});
  ASSERT_TRUE(fetch(context(), "https://youtu.be/dQw4w9WgXcQ").ok);
  const auto before = temp_dir();
  // The fake writes this record when it runs, so its absence further down proves that it was not
  // started.
  std::filesystem::remove(tools_folder(data_.path) / "fake-record.json");
  // The file exists, but its content no longer matches the digest in the table, which counts as
  // missing.
  vt::testing::write_file(tools_folder(data_.path) / "qjs.exe", "changed");
  EXPECT_EQ(fetch(context(), "https://youtu.be/dQw4w9WgXcQ").json, text("YouTube 小工具還沒裝好"));
  EXPECT_FALSE(std::filesystem::exists(tools_folder(data_.path) / "fake-record.json"));
  // The last audio file is still there.
  EXPECT_EQ(temp_dir(), before);
  EXPECT_TRUE(std::filesystem::exists(audio("dQw4w9WgXcQ")));
}

TEST_F(YoutubeFetch, ANewRunTakesTheLastFileAwayFirst) {
  script({{"stdout", {"VTFILE{tab}{file}"}}, {"audio", true}});
  ASSERT_TRUE(fetch(context(), "https://youtu.be/aaaaaaaaaaa").ok);
  // Kept as a path now, because audio() asks for the current folder and would point into the new
  // one after the next run.
  const auto first = audio("aaaaaaaaaaa");
  ASSERT_TRUE(std::filesystem::exists(first));
  ASSERT_TRUE(fetch(context(), "https://youtu.be/bbbbbbbbbbb").ok);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(audio("bbbbbbbbbbb")));
  // The exit step takes the folder with it.
  const auto folder = *temp_dir();
  // The folder was copied out beforehand, since shutdown also empties what temp_dir gives.
  shutdown();
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(temp_dir(), std::nullopt);
}

TEST_F(YoutubeFetch, TheFlagStaysTakenUntilYtDlpHasReallyEnded) {
  // Three seconds leave time to close the worker and try a second fetch while the fake is still
  // running.
  script({{"sleep", 3}, {"stdout", {"VTFILE{tab}{file}"}}, {"audio", true}});
  Pending p;
  youtube_fetch(*worker_, context(), "https://youtu.be/dQw4w9WgXcQ", p.answer());
  // The record appears once the fake has started, so the worker is closed during the run and not
  // before it.
  ASSERT_TRUE(vt::testing::eventually([&] { return std::filesystem::exists(tools_folder(data_.path) / "fake-record.json"); }));
  // The command is dropped (its worker closed): the page hears so at once ...
  api_thread::close(*worker_);
  EXPECT_EQ(p.wait(5s).json, text("已取消"));
  // ... but yt-dlp still writes into the temporary folder, so nothing else may start.
  EXPECT_TRUE(BUSY.load());
  // The first worker is closed, so the second attempt needs one of its own; its refusal then comes
  // from the flag and not from the worker.
  auto other = api_thread::spawn();
  ASSERT_TRUE(other);
  Pending second;
  youtube_fetch(**other, context(), "https://youtu.be/bbbbbbbbbbb", second.answer());
  EXPECT_EQ(second.wait().json, text(kBusyText));
  // Nothing cancels the fake here: the flag comes free when its sleep is over and the run returns.
  EXPECT_TRUE(vt::testing::eventually([] { return !BUSY.load(); }));
  worker_ = *other;
}

TEST_F(YoutubeFetch, TheExitStepEndsARunningYtDlpAndRemovesTheFolder) {
  // Far longer than the 10 seconds given to shutdown, so only a cancelled run can pass the time
  // check.
  script({{"sleep", 60}, {"audio", true}});
  Pending p;
  youtube_fetch(*worker_, context(), "https://youtu.be/dQw4w9WgXcQ", p.answer());
  ASSERT_TRUE(vt::testing::eventually([&] { return std::filesystem::exists(tools_folder(data_.path) / "fake-record.json"); }));
  // Already set at this point, because run_ytdlp makes the folder before it starts yt-dlp.
  const auto folder = temp_dir();
  ASSERT_TRUE(folder);
  const auto start = std::chrono::steady_clock::now();
  shutdown(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Shows that the wait ended because the run did, and not because its time was up; the folder is
  // therefore removed with no yt-dlp writing into it.
  EXPECT_FALSE(BUSY.load());
  EXPECT_FALSE(std::filesystem::exists(*folder));
  // The waiting command is still answered, with the text for a cancelled run and not one for a
  // failed download.
  EXPECT_EQ(p.wait().json, text("已取消"));
}

}  // namespace
}  // namespace vt::youtube
