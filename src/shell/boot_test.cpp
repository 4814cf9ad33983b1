/*
 * Runs the start-up code against scripted hooks. Script keeps a clock that moves only when the
 * sleep hook or a test advances it, so thirty seconds of watching take no real time, and it
 * records the lines, reports and dialogs to compare. The report race uses real threads, the
 * version and text tests use fixed inputs, the folder tests set environment variables, and the ask
 * tests run the posted task on a thread, hold it back or refuse it.
 */
#include "shell/boot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testing/env_var.h"

namespace vt::boot {
namespace {

using namespace std::chrono_literals;

// A watchdog run against a scripted clock and window.
struct Script {
  Clock::time_point t0 = Clock::time_point{} + 1000h;
  Clock::time_point t = t0;
  std::function<bool(Clock::duration since_start)> visible = [](auto) { return true; };
  std::function<void(Clock::duration since_start)> on_sleep = [](auto) {};
  std::vector<std::string> lines;
  std::vector<std::string> reports;
  std::vector<std::string> dialogs;
  std::optional<Clock::duration> dialog_at;
  int checks = 0;
  // An upper bound for a run that never credits time: 100000 checks half a second apart are 50000
  // s, after which stopping ends it.
  int stop_after_checks = 100000;

  // The hooks capture this, so the Script must stay in place and outlive each run that uses them.
  WatchdogHooks hooks() {
    return {
        .now = [this] { return t; },
        .sleep =
            [this](Clock::duration d) {
              // The clock moves before on_sleep runs, so a callback sees the instant the sleep
              // ended and may push the clock further.
              t += d;
              on_sleep(t - t0);
            },
        .visible = [this](Clock::duration limit) -> std::optional<bool> {
          // Counted here because stopping compares against it; a test that replaces this hook has
          // to count for itself.
          ++checks;
          EXPECT_EQ(limit, kAnswerWait);
          return visible(t - t0);
        },
        .log = [this](std::string_view l) { lines.emplace_back(l); },
        .report_failure = [this](std::string_view step) { reports.emplace_back(step); },
        .show_dialog =
            [this](std::string text) {
              dialogs.push_back(std::move(text));
              dialog_at = t - t0;
            },
        .log_file = [] { return std::filesystem::path("/logs/Vantrelo.log"); },
        .stopping = [this] { return checks >= stop_after_checks; },
    };
  }
};

constexpr const char* kVersion = "2.50.6";

TEST(Watchdog, APageThatStartsEndsItWithoutAWord) {
  Boot boot;
  boot.webview_version = kVersion;
  Script s;
  // The flag is set as the sleep ending at 3 s returns, and the loop's first test sees it before
  // another check, so the clock stands at exactly 3 s.
  s.on_sleep = [&](Clock::duration d) {
    if (d >= 3s) boot.page_started.store(true);
  };
  run_watchdog(boot, s.hooks());
  EXPECT_TRUE(s.lines.empty());
  EXPECT_TRUE(s.reports.empty());
  EXPECT_TRUE(s.dialogs.empty());
  EXPECT_EQ(s.t - s.t0, 3s);
}

TEST(Watchdog, ThirtyVisibleSecondsLeadToOneReportAndTheDialog) {
  Boot boot;
  boot.webview_version = kVersion;
  Script s;
  // Checks fall at 0, 0.5 and so on up to 30 s. The first credits nothing and the other 60 credit
  // 0.5 s each, so the limit is met at 30 s.
  run_watchdog(boot, s.hooks());
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], "頁面在視窗看得到的 30 秒內沒開起來(系統:Linux,WebKitGTK 2.50.6)");
  EXPECT_EQ(s.reports, std::vector<std::string>{"shell_watchdog"});
  ASSERT_EQ(s.dialogs.size(), 1u);
  EXPECT_EQ(s.dialogs[0],
            "畫面 30 秒都沒有開起來。\n\n系統:Linux,WebKitGTK 2.50.6\n\n紀錄檔:/logs/Vantrelo.log(出問題時請把這個檔傳給我們)");
  EXPECT_EQ(*s.dialog_at, 30s);
}

TEST(Watchdog, AMinimisedWindowPausesTheCountUntilItIsRestored) {
  Boot boot;
  boot.webview_version = kVersion;
  Script s;
  // The check at 120 s is the first visible one but follows a hidden one, so it earns nothing; the
  // credit runs from 120 s to 150 s.
  s.visible = [](Clock::duration d) { return d >= 120s; };
  run_watchdog(boot, s.hooks());
  ASSERT_GE(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[0], "視窗看不到,開機看門狗暫停(已算 0.0 秒)");
  EXPECT_EQ(s.lines[1], "視窗看得到了,開機看門狗接著算(已算 0.0 秒)");
  ASSERT_TRUE(s.dialog_at);
  EXPECT_EQ(*s.dialog_at, 150s);  // 30 s of visible time after the restore, not 30 s after launch
}

TEST(Watchdog, AnIntervalSpanningASleepCreditsAtMostOneSecond) {
  Boot boot;
  boot.webview_version = kVersion;
  Script s;
  bool slept = false;
  s.on_sleep = [&](Clock::duration d) {
    if (!slept && d >= 5s) {
      slept = true;
      // Moves the clock inside a sleep, as a suspended machine would. The credit is 4.5 s before
      // it and 5.5 s after it, which leaves 24.5 s of ordinary checks.
      s.t += 1h;
    }
  };
  run_watchdog(boot, s.hooks());
  ASSERT_TRUE(s.dialog_at);
  // 5 s, then the hour counts 1 s instead of 0.5 s: the limit comes 0.5 s early, an hour late.
  EXPECT_EQ(*s.dialog_at, 1h + 29500ms);
}

TEST(Watchdog, AWindowThreadThatNeverAnswersCountsAsNotVisible) {
  Boot boot;
  boot.webview_version = kVersion;
  Script s;
  // Nothing else would end this run soon, since unanswered checks earn no credit.
  s.stop_after_checks = 500;  // 250 s of unanswered checks
  WatchdogHooks hooks = s.hooks();
  hooks.visible = [&](Clock::duration) -> std::optional<bool> {
    ++s.checks;
    return std::nullopt;
  };
  run_watchdog(boot, hooks);
  EXPECT_TRUE(s.dialogs.empty());
  EXPECT_TRUE(s.reports.empty());
  EXPECT_EQ(s.lines, std::vector<std::string>{"視窗看不到,開機看門狗暫停(已算 0.0 秒)"});
}

TEST(Watchdog, APageReportArrivingAtTheLimitStopsTheDialog) {
  Boot boot;
  boot.webview_version = kVersion;
  Script s;
  WatchdogHooks hooks = s.hooks();
  // Copied first because the new hook calls the old one; without the copy it would call itself.
  auto visible = hooks.visible;
  // Sets the flag at 30 s, in the very check that completes the credit. The loop then breaks on
  // the limit, so only the look at the flags after the loop can hold back the report and the
  // dialog.
  hooks.visible = [&](Clock::duration limit) {
    // The page fails between the last check and the verdict.
    if (s.t - s.t0 >= 30s) boot.page_failed.store(true);
    return visible(limit);
  };
  run_watchdog(boot, hooks);
  EXPECT_TRUE(s.dialogs.empty());
  EXPECT_TRUE(s.reports.empty());
}

TEST(Report, ExactlyOneReportWhenTheWatchdogRacesThePage) {
  // A race may not show in one round, so it is run 200 times, each with a fresh Boot whose
  // reported flag starts clear.
  for (int round = 0; round < 200; ++round) {
    Boot boot;
    std::atomic<int> sent{0};
    std::string text;
    std::mutex lock;
    const auto send = [&](std::uint64_t id, std::string json) {
      EXPECT_EQ(id, kReportId);
      std::lock_guard hold(lock);
      text = std::move(json);
      ++sent;
    };
    std::atomic<bool> go{false};
    std::thread watchdog([&] {
      // Both threads spin until go is set, so that they reach report_failure close together.
      while (!go.load()) {}
      report_failure(boot, "shell_watchdog", send);
    });
    std::thread page([&] {
      while (!go.load()) {}
      report_failure(boot, "page_error", send);
    });
    go.store(true);
    watchdog.join();
    page.join();
    ASSERT_EQ(sent.load(), 1) << "round " << round;
    // Either thread may win, but the text has to be one whole command.
    EXPECT_TRUE(text == failure_command("shell_watchdog", "webkitgtk") || text == failure_command("page_error", "webkitgtk"));
  }
}

TEST(Report, TheCommandIsCompactWithSortedKeys) {
  EXPECT_EQ(failure_command("shell_watchdog", "webview2"),
            R"({"args":{"step":"shell_watchdog","webkit":"webview2"},"cmd":"boot.failed"})");
  EXPECT_EQ(kReportId, (1ull << 53) - 1);
}

// Start-up tells of a browser too old for the page once, in the log and in the failure
// report, and says nothing of one that is new enough or unknown.
TEST(Report, AnOldBrowserIsLoggedAndReportedAtStart) {
  struct Case {
    std::optional<std::string> safari;
    std::vector<std::string> lines;
    std::vector<std::string> reports;
  } cases[] = {
      {"13.1", {"Safari 13.1 比 14.1 舊:頁面會顯示更新說明"}, {"safari_old"}},
      {"14.0.3", {"Safari 14.0.3 比 14.1 舊:頁面會顯示更新說明"}, {"safari_old"}},
      {"14.1", {}, {}},
      {std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    Boot boot;
    boot.safari = c.safari;
    std::vector<std::string> lines, reports, sent;
    tell_old_browser(boot, [&](std::string_view l) { lines.emplace_back(l); }, [&](std::string_view step) {
      reports.emplace_back(step);
      // Goes through the real report_failure, so sent shows that the step also gets past the
      // one-report flag.
      report_failure(boot, step, [&](std::uint64_t, std::string json) { sent.push_back(std::move(json)); });
    });
    EXPECT_EQ(lines, c.lines) << c.safari.value_or("(none)");
    EXPECT_EQ(reports, c.reports) << c.safari.value_or("(none)");
    EXPECT_EQ(sent.size(), c.reports.size());
    if (!sent.empty()) {
      EXPECT_EQ(sent[0], failure_command("safari_old", "webkitgtk"));
    }
  }
}

struct VersionCase {
  std::optional<std::string> safari;
  bool too_old;
};

class SafariVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SafariVersion, IsJudgedByItsNumbers) {
  Boot boot;
  boot.safari = GetParam().safari;
  EXPECT_EQ(browser_too_old(boot), GetParam().too_old) << boot.safari.value_or("(none)");
}

// 14.1.0 equals 14.1 by zero padding. 14.x, 14..1 and the piece too large for 32 bits cannot be
// read and so count as not too old. Blanks around the text and one leading plus are accepted.
INSTANTIATE_TEST_SUITE_P(Table, SafariVersion,
                         ::testing::Values(VersionCase{"14.0.3", true}, VersionCase{"14.1", false},
                                           VersionCase{"14.1.0", false}, VersionCase{"15", false},
                                           VersionCase{"14.x", false}, VersionCase{std::nullopt, false},
                                           VersionCase{" 14.0 ", true}, VersionCase{"+14.0", true},
                                           VersionCase{"14..1", false}, VersionCase{"13", true},
                                           VersionCase{"", false}, VersionCase{"14.0.99999999999", false}));

TEST(Boot, VersionLineNamesAnUnreadableVersion) {
  Boot boot;
  EXPECT_EQ(browser_version(boot), "系統:Linux,WebKitGTK 讀不到");
}

TEST(Boot, WithoutAWebViewRuntimeTheDialogSaysItIsNeeded) {
  Boot boot;
  boot.system = "Windows";
  boot.webview = "WebView2";
  EXPECT_EQ(browser_version(boot), "系統:Windows,WebView2 讀不到");
  // webview_version stays unset here, which selects the text for a missing runtime; the reason
  // passed in must not show up.
  EXPECT_EQ(webview_failed_text(boot, "the loader's reason", "/l/Vantrelo.log"),
            std::string(kNoRuntime) + "\n\n" + std::string(kInstallRuntime) +
                "\n\n系統:Windows,WebView2 讀不到\n\n紀錄檔:/l/Vantrelo.log(出問題時請把這個檔傳給我們)");
}

TEST(Boot, WithARuntimeTheDialogGivesTheReasonTheWebViewFailed) {
  Boot boot;
  boot.system = "Windows";
  boot.webview = "WebView2";
  boot.webview_version = "131.0.2903.70";
  EXPECT_EQ(webview_failed_text(boot, "拒絕存取。(0x80070005)", "/l/Vantrelo.log"),
            "Vantrelo 的畫面(WebView2 131.0.2903.70)建不起來:拒絕存取。(0x80070005)\n\n"
            "系統:Windows,WebView2 131.0.2903.70\n\n紀錄檔:/l/Vantrelo.log(出問題時請把這個檔傳給我們)");
}

TEST(Boot, PageErrorsAreCutByCharactersNotBytes) {
  EXPECT_EQ(first_chars(std::string(600, 'a'), 500), std::string(500, 'a'));
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "字";
  // Each 字 takes 3 bytes, so a cut at 500 bytes would leave 166 characters and a broken one.
  EXPECT_EQ(chinese.size(), 1500u);
  EXPECT_EQ(first_chars(chinese, 500), chinese);
  EXPECT_EQ(first_chars(chinese + "多", 500), chinese);
  EXPECT_EQ(first_chars("", 500), "");
  EXPECT_EQ(first_chars("ab", 500), "ab");
}

TEST(Boot, BootInformationIsCompactSortedJson) {
  Boot boot;
  EXPECT_EQ(boot_info_script(boot, "/l/Vantrelo.log"),
            R"(window.__VANTRELO_BOOT__ = {"log":"/l/Vantrelo.log","macos":null,"safari":null,"safari_too_old":false};)");
}

TEST(Folders, TheWindowsVariablesWinWhenSet) {
  testing::EnvVar local("LOCALAPPDATA", "/w/local");
  testing::EnvVar roaming("APPDATA", "/w/roaming");
  EXPECT_EQ(logs_dir(), std::filesystem::path("/w/local/Vantrelo/Logs"));
  EXPECT_EQ(data_dir(), std::filesystem::path("/w/roaming/Vantrelo"));
}

#ifdef _WIN32
TEST(Folders, WithoutTheVariablesTheFoldersAreRelative) {
  // A missing variable and an empty one must give the same folders.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    testing::EnvVar local("LOCALAPPDATA", value);
    testing::EnvVar roaming("APPDATA", value);
    EXPECT_EQ(logs_dir(), std::filesystem::path("Vantrelo") / "Logs");
    EXPECT_EQ(data_dir(), std::filesystem::path("Vantrelo"));
  }
}
#else
TEST(Folders, OtherwiseTheXdgFolders) {
  testing::EnvVar local("LOCALAPPDATA", nullptr);
  testing::EnvVar roaming("APPDATA", nullptr);
  testing::EnvVar state("XDG_STATE_HOME", "/x/state");
  testing::EnvVar data("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(logs_dir(), std::filesystem::path("/x/state/Vantrelo/Logs"));
  EXPECT_EQ(data_dir(), std::filesystem::path("/x/data/Vantrelo"));
  // With XDG_STATE_HOME gone the lookup moves on to HOME and appends .local/state.
  testing::EnvVar no_state("XDG_STATE_HOME", nullptr);
  testing::EnvVar home("HOME", "/h");
  EXPECT_EQ(logs_dir(), std::filesystem::path("/h/.local/state/Vantrelo/Logs"));
}
#endif

TEST(Ask, AnAnswerInTimeIsTaken) {
  std::vector<std::function<void()>> posted;
  std::thread window;
  const auto post = [&](std::function<void()> task) {
    // The task gets a thread of its own, which the test must join: destroying a joinable
    // std::thread terminates the process.
    window = std::thread(std::move(task));
    return true;
  };
  // An answer of false must come back as a present false, distinct from none.
  EXPECT_EQ(ask(post, [] { return false; }, 5s), std::optional<bool>(false));
  window.join();
}

TEST(Ask, ALateAnswerIsThrownAwayAndAFailedPostIsNoAnswer) {
  std::function<void()> held;
  const auto post = [&](std::function<void()> task) {
    // Kept instead of run, so the wait of 20 ms runs out. The task shares ownership of the answer,
    // which lets it be called after ask has returned.
    held = std::move(task);
    return true;
  };
  EXPECT_EQ(ask(post, [] { return true; }, 20ms), std::nullopt);
  held();  // the window thread answers after the wait ended: nothing breaks, nobody reads it
  // The post is refused, so ask returns at once without using up the 5 s.
  EXPECT_EQ(ask([](std::function<void()>) { return false; }, [] { return true; }, 5s), std::nullopt);
}

}  // namespace
}  // namespace vt::boot
