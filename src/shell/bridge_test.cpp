/*
 * Drives the bridge through its public functions with a fake window in place of the real one and a
 * bare command channel in place of the engine. Most tests send a JSON call through invoke and read
 * what the window was told to answer; the others call the relay, the navigation check or page_lost
 * directly. Log lines are collected in the fixture, so a test can check both what the page hears
 * and what the log keeps. Where time matters it is passed in as an argument, so no test sleeps
 * through a limit.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "engine/util/events.h"
#include "shell/shell_test_fixture.h"
#include "shell/tools/youtube_test_fixture.h"
#include "testing/temp_dir.h"

namespace vt::bridge {
namespace {

using nlohmann::json;
using shell::testing::Answer;
using shell::testing::FakeHost;

// Matches the scheme and host the fixture gives the App, so calls from it count as the page's own.
constexpr const char* kPage = "vantrelo://localhost/app/index.html";

// Each test gets a fresh App, window and temporary folder, since the framework builds the fixture
// anew for every test.
struct BridgeTest : ::testing::Test {
  FakeHost window;
  vt::testing::TempDir data{"bridge-data"};
  App app;
  std::vector<std::string> lines;
  // Empty until start_engine runs. A test that reads it through received must have started the
  // engine first.
  std::optional<channel::Receiver<commands::CommandRequest>> engine_inbox;

  BridgeTest() {
    app.window = &window;
    app.scheme = "vantrelo";
    app.host = "localhost";
    app.support_mail = "help@example.org";
    app.log = [this](std::string_view l) { lines.emplace_back(l); };
    // Keeps the YouTube commands inside the temporary folder.
    app.youtube.data_dir = data.path;
  }
  // The worker's callbacks refer to app and window. The destructor body runs before the members
  // are destroyed, so both still exist when the worker is closed.
  ~BridgeTest() override {
    if (app.youtube_worker) api_thread::close(*app.youtube_worker);
  }

  // An engine as the shell sees it: only its command channel (no core).
  void start_engine() {
    // The fixture keeps the receiving end, so whatever the shell sends can be read back as the
    // engine would get it.
    auto [sender, receiver] = channel::make_channel<commands::CommandRequest>();
    auto handle = std::make_unique<host::EngineHandle>();
    handle->command_sender = std::move(sender);
    app.slot.engine = std::move(handle);
    engine_inbox.emplace(std::move(receiver));
  }

  std::vector<commands::CommandRequest> received() {
    // The deadline is now, so this empties what is already queued and does not wait for more. Each
    // call returns only what came since the last.
    std::vector<commands::CommandRequest> out;
    while (auto r = engine_inbox->recv_until(std::chrono::steady_clock::now())) out.push_back(std::move(*r));
    return out;
  }

  // One counter for the whole test program: no two calls share an id, and an answer cannot be
  // taken for another call's.
  static std::uint64_t next_id() {
    static std::uint64_t next = 1;
    return next++;
  }

  Answer call(std::string_view command, json args, std::string page = kPage) {
    const std::uint64_t id = next_id();
    // The call is dumped to text and parsed again by invoke, so arguments go through the same
    // reading as those of a real page.
    invoke(app, {json{{"id", id}, {"command", command}, {"args", args}}.dump(), "main", std::move(page)});
    // Answered at once on this thread, or later from the command's own (the YouTube commands).
    const std::optional<Answer> answer = window.wait_answer(id);
    // Counted after the wait, so a second answer already given shows up as a failure. On a wrong
    // count a default Answer is returned and the test goes on.
    const std::size_t n = window.answers_for(id);
    EXPECT_EQ(n, 1u) << command << " answered " << n << " times";
    if (n != 1 || !answer) return {};
    return *answer;
  }

  // A command that answers from its own thread: its answer, once it has come.
  std::optional<Answer> call_async(std::string_view command, json args = json::object()) {
    const std::uint64_t id = next_id();
    invoke(app, {json{{"id", id}, {"command", command}, {"args", args}}.dump(), "main", kPage});
    return window.wait_answer(id);
  }
};

// The shell must not look into the command's text, so the text sent here is deliberately not JSON.
TEST_F(BridgeTest, VtCommandSendsTheTextUnreadUnderItsId) {
  start_engine();
  struct Case {
    json id;
    bool sent;
  };
  // The ids cover both ends of the unsigned range and the kinds that must be refused. json(0)
  // holds a signed number here, but it is read back from text as an unsigned one, so it passes.
  const Case cases[] = {{json(0), true},           {json(1), true},        {json(18446744073709551615ull), true},
                        {json(-1), false},         {json(1.5), false},     {json("1"), false},
                        {json(nullptr), false}};
  for (const Case& c : cases) {
    const Answer a = call("vt_command", {{"id", c.id}, {"json", "not json at all"}});
    EXPECT_EQ(a.ok, c.sent) << c.id;
    // Emptied for each case, so a refused id that was sent all the same would show up here.
    const auto got = received();
    if (c.sent) {
      EXPECT_EQ(a.json, "null");
      ASSERT_EQ(got.size(), 1u) << c.id;
      EXPECT_EQ(got[0].id, c.id.get<std::uint64_t>());
      EXPECT_EQ(got[0].json, "not json at all");
    } else {
      EXPECT_TRUE(got.empty()) << c.id;
    }
  }
  EXPECT_FALSE(call("vt_command", {{"id", 3}}).ok);  // no json
  EXPECT_FALSE(call("vt_command", {{"id", 3}, {"json", 5}}).ok);
  EXPECT_TRUE(received().empty());
}

// The call itself succeeds with null; the failure comes as a separate "vt" event carrying the
// request's id 7, just as a result from an engine would.
TEST_F(BridgeTest, VtCommandWithoutAnEngineAnswersTheRequestWithAnError) {
  const Answer a = call("vt_command", {{"id", 7}, {"json", R"({"cmd":"state.get"})"}});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  ASSERT_EQ(window.events.size(), 1u);
  EXPECT_EQ(window.events[0].name, "vt");
  // Parsed twice because the payload is a JSON string that holds the message text.
  const json message = json::parse(json::parse(window.events[0].payload).get<std::string>());
  EXPECT_EQ(message["type"], "result");
  EXPECT_EQ(message["data"]["id"], 7);
  EXPECT_EQ(message["data"]["error"]["code"], "no_engine");
}

TEST_F(BridgeTest, SnapshotAndStartErrorWithoutAnEngineAreNull) {
  EXPECT_EQ(call("vt_snapshot", json::object()).json, "null");
  EXPECT_EQ(call("vt_start_error", json::object()).json, "null");
  // The message ends in a closing bracket, which together with the quote after it would end a
  // plain raw string. That is why the expected text uses the x delimiter.
  keep_start_error(app, "外殼沒給設定檔資料夾(config_json.data_dir)", "/l/Vantrelo.log");
  EXPECT_EQ(call("vt_start_error", json::object()).json,
            R"x({"log":"/l/Vantrelo.log","message":"引擎起不來:外殼沒給設定檔資料夾(config_json.data_dir)"})x");
  EXPECT_EQ(lines.back(), "引擎起不來:外殼沒給設定檔資料夾(config_json.data_dir)");
}

// The times are seconds from a common start, and each gap is judged against the 60 s default. In
// {0, 61, 100} the last gap is 39 s, so the failure shows; in {0, 70, 140} both gaps are 70 s and
// it does not.
TEST_F(BridgeTest, AnEndedPageComesBackUnlessItEndsAgainWithinAMinute) {
  struct Case {
    const char* name;
    std::vector<int> ends_at_s;  // when the page's web process ended, in seconds from the first
    bool failure_shown;          // vt_start_error answers the failure after the last
    int reloads;                 // the page loaded again (the start-error screen is one)
    bool dialog;                 // the system's dialog instead, whose closing ends the application
  };
  const Case cases[] = {
      {"once", {0}, false, 1, false},
      {"again after 59 s", {0, 59}, true, 2, false},
      {"again after 61 s", {0, 61}, false, 2, false},
      {"the minute runs from the last end", {0, 61, 100}, true, 3, false},
      {"three a minute apart", {0, 70, 140}, false, 3, false},
      {"the start-error screen ends as soon", {0, 10, 20}, true, 2, true},
      {"and once more", {0, 10, 20, 30}, true, 2, true},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    // All cases share one App, so whatever page_lost remembers has to be cleared before each.
    app.page_lost_at.reset();
    app.page_error.reset();
    app.page_dialog_shown = false;
    window.reloads = 0;
    window.exited.reset();
    lines.clear();
    for (int at : c.ends_at_s)
      page_lost(app, {window_host::PageEnd::crashed, "WebKitGTK: web process crashed"}, "/l/Vantrelo.log",
                start + std::chrono::seconds(at));
    EXPECT_EQ(window.reloads, c.reloads) << c.name;
    // In page_lost only the dialog's button callback exits, so an exit code here shows that the
    // dialog came up and its button was taken.
    EXPECT_EQ(window.exited.has_value(), c.dialog) << c.name;
    if (c.dialog) {
      EXPECT_TRUE(lines.back().ends_with(",連啟動失敗的畫面也停了:不再載入")) << c.name;
    }
    // One log line per end, also for {0, 10, 20, 30}, where the fourth end is logged but opens no
    // second dialog.
    ASSERT_EQ(lines.size(), c.ends_at_s.size()) << c.name;
    EXPECT_EQ(lines[0], "畫面的網頁程序當掉了(WebKitGTK: web process crashed):重新載入畫面") << c.name;
    const Answer error = call("vt_start_error", json::object());
    if (c.failure_shown) {
      const std::string second = "畫面的網頁程序當掉了(WebKitGTK: web process crashed),一分鐘內第二次:改顯示啟動失敗的畫面";
      // The third end has a wording of its own, so the line about the second stays at one however
      // many ends follow.
      EXPECT_EQ(std::ranges::count(lines, second), 1) << c.name;
      EXPECT_EQ(error.json,
                R"x({"log":"/l/Vantrelo.log","message":"畫面一分鐘內停了兩次(網頁程序當掉了)。請結束 Vantrelo 再重新打開。"})x")
          << c.name;
    } else {
      EXPECT_TRUE(lines.back().ends_with(":重新載入畫面")) << c.name;
      EXPECT_EQ(error.json, "null") << c.name;
    }
  }
}

// The second end comes 1 s after the first and sets page_error, yet vt_start_error must still give
// the engine's failure: it is the cause the user needs to see.
TEST_F(BridgeTest, AnEngineThatDidNotStartIsTheStartErrorAfterAnEndedPageToo) {
  keep_start_error(app, "外殼沒給設定檔資料夾(config_json.data_dir)", "/l/Vantrelo.log");
  const auto now = std::chrono::steady_clock::now();
  page_lost(app, {window_host::PageEnd::out_of_memory, "a detail"}, "/l/Vantrelo.log", now);
  // The line break in the detail checks that the webview's words are made printable before they
  // reach the log.
  page_lost(app, {window_host::PageEnd::out_of_memory, "a detail\nwith a line break"}, "/l/Vantrelo.log",
            now + std::chrono::seconds(1));
  // The log keeps one line per end, whatever the webview's words hold.
  EXPECT_EQ(lines.back().find('\n'), std::string::npos) << lines.back();
  EXPECT_TRUE(lines.back().starts_with("畫面的網頁程序記憶體用完了(")) << lines.back();
  EXPECT_EQ(json::parse(call("vt_start_error", json::object()).json)["message"],
            "引擎起不來:外殼沒給設定檔資料夾(config_json.data_dir)");
}

// The second call stands for a page that was loaded again: it is answered, but neither logged nor
// passed on.
TEST_F(BridgeTest, VtBootedLogsOnce) {
  int started = 0;
  app.page_started = [&started] { started += 1; };
  EXPECT_EQ(call("vt_booted", json::object()).json, "null");
  EXPECT_EQ(call("vt_booted", json::object()).json, "null");
  EXPECT_EQ(started, 1) << "the page's start is told once";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("頁面開好了(")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" 秒)")) << lines[0];
  EXPECT_TRUE(app.boot.page_started.load());
}

// Three failures give three log lines but a single report to the engine, the one for the first
// step.
TEST_F(BridgeTest, VtBootFailedLogsCutsAndReportsOnce) {
  start_engine();
  EXPECT_TRUE(call("vt_boot_failed", {{"step", "font"}}).ok);
  EXPECT_EQ(lines.back(), "頁面開機失敗(font):");
  // The 600 characters are cut to 500 in the log.
  EXPECT_TRUE(call("vt_boot_failed", {{"step", "x"}, {"error", std::string(600, 'e')}}).ok);
  EXPECT_EQ(lines.back(), "頁面開機失敗(x):" + std::string(500, 'e'));
  EXPECT_TRUE(call("vt_boot_failed", {{"step", "y"}, {"error", nullptr}}).ok);
  EXPECT_EQ(lines.back(), "頁面開機失敗(y):");
  // Read only after all three calls, so the later two would be in the queue if they had been
  // reported.
  const auto got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, boot::kReportId);
  EXPECT_EQ(got[0].json, R"({"args":{"step":"font","webkit":"webkitgtk"},"cmd":"boot.failed"})");
}

// The first call has a good step and a bad error, so it shows that nothing is stored before both
// arguments are checked.
TEST_F(BridgeTest, VtBootFailedWithBadArgumentsChangesNothing) {
  EXPECT_FALSE(call("vt_boot_failed", {{"step", "x"}, {"error", 5}}).ok);
  EXPECT_FALSE(call("vt_boot_failed", {{"error", "e"}}).ok);
  EXPECT_FALSE(app.boot.page_failed.load());
  EXPECT_FALSE(app.boot.failure_reported.load());
  EXPECT_TRUE(lines.empty());
}

TEST_F(BridgeTest, AppQuitStopsTheEngineAndExits) {
  start_engine();
  EXPECT_EQ(call("app_quit", json::object()).json, "null");
  // An empty optional does not equal 0, so this also proves that exit was called.
  EXPECT_EQ(window.exited, 0);
  EXPECT_FALSE(app.slot.engine);
  stop_engine(app);  // a second road out finds the slot empty
}

// No plug-in is found for the fake window and the tool table is empty, so app_info answers false
// for both. The comparison is exact text, which also fixes the order of the keys.
TEST_F(BridgeTest, SmallCommands) {
  EXPECT_EQ(call("app_info", json::object()).json,
            R"({"daw_plugin":false,"platform":"windows","updater":true,"version":"3.16.0","youtube":false})");
  EXPECT_EQ(call("airdrop_mode", json::object()).json, "null");
  EXPECT_EQ(call("app_pick_folder", json::object()).json, "null");  // cancelled
  // With no pick set the fake dialog counts as cancelled, as in the call before; from here on it
  // returns this path.
  window.pick = "/music/song.wav";
  EXPECT_EQ(call("app_pick_audio_file", json::object()).json, "\"/music/song.wav\"");
  EXPECT_EQ(call("app_reveal_path", {{"path", "/x"}}).json, "null");
  window.reveal_fails = "沒有這個檔案";
  const Answer a = call("app_reveal_path", {{"path", "/missing"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"打不開資料夾:沒有這個檔案\"");
  // This command is not one of the shell's own, so the call also checks that the permission check
  // grants it.
  EXPECT_TRUE(call("plugin:clipboard-manager|write_text", {{"text", "ABC234"}}).ok);
  EXPECT_EQ(window.clipboard, std::vector<std::string>{"ABC234"});
}

// The same calls are made before and after the tool's file exists, to show that the state is read
// from the folder each time.
TEST_F(BridgeTest, TheYoutubeCommandsAnswerLaterAndAppInfoFollowsTheTable) {
  const std::string tool = "a tool";
  // The size 5u << 20 is 5242880 bytes, which youtube_status reports as 5 MB still to fetch. The
  // digest is that of the text written to the file below.
  app.youtube.tools = {{"yt-dlp.exe", "https://example.com/yt-dlp.exe", youtube::testing_::sha256_hex(tool), 5u << 20}};
  EXPECT_EQ(call("app_info", json::object()).json,
            R"({"daw_plugin":false,"platform":"windows","updater":true,"version":"3.16.0","youtube":true})");
  EXPECT_EQ(call("youtube_status", json::object()).json, R"({"mb":5,"ready":false})");
  std::filesystem::create_directories(data.path / "youtube");
  vt::testing::write_file(data.path / "youtube" / "yt-dlp.exe", tool);
  // The file now matches the table's digest, so nothing is left to fetch and the tool counts as
  // ready.
  EXPECT_EQ(call("youtube_status", json::object()).json, R"({"mb":0,"ready":true})");
  EXPECT_EQ(call("youtube_install", json::object()).json, "null");
  const Answer refused = call("youtube_fetch", {{"url", "https://vimeo.com/1"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, json("這不是 YouTube 影片的網址").dump());
  // Both calls fail on the argument itself, before the worker is involved.
  EXPECT_FALSE(call("youtube_fetch", json::object()).ok);  // no address at all
  EXPECT_FALSE(call("youtube_fetch", {{"url", 5}}).ok);
}

// Empty arguments are enough: a rejection is an answer too, and only the number of answers counts
// here. The loop follows own_commands, so a new command is covered as soon as it is listed.
TEST_F(BridgeTest, EveryCommandAnswersExactlyOnce) {
  const std::set<std::string_view> later = {"app_install_daw_plugin", "app_update_check", "app_update_download",
                                            "app_update_install"};
  std::vector<std::uint64_t> waiting;
  for (std::string_view command : own_commands()) {
    if (!later.contains(command)) {
      call(command, json::object());
      continue;
    }
    const std::uint64_t id = next_id();
    // Sent without call, which would wait for each answer in turn. The answers are counted only
    // after stop_tasks has joined the task threads.
    invoke(app, {json{{"id", id}, {"command", command}, {"args", json::object()}}.dump(), "main", kPage});
    waiting.push_back(id);
  }
  // Names outside the shell's own list must be answered once as well, whether they are granted or
  // not.
  call("plugin:event|listen", json::object());
  call("no_such_command", json::object());
  (void)stop_tasks(app);  // every task has ended: no answer can come later
  for (const std::uint64_t id : waiting) EXPECT_EQ(window.answers_for(id), 1u) << id;
}

// The first two names are not granted. The third is one of the shell's own commands, refused only
// because the page's address is foreign.
TEST_F(BridgeTest, TheCheckRefusesWhatTheGrantLacksAndForeignPages) {
  EXPECT_FALSE(call("plugin:dialog|message", json::object()).ok);
  EXPECT_FALSE(call("plugin:opener|open_url", {{"url", "https://example.com"}}).ok);
  EXPECT_FALSE(call("app_info", json::object(), "https://example.com/").ok);
  EXPECT_TRUE(window.opened.empty());
}

TEST_F(BridgeTest, TheRelayOpensOnlyRealOpenUrlMessagesAndAlwaysRelays) {
  struct Case {
    std::string text;
    std::vector<std::string> opened;
  };
  // The cases pair each message with what may open. Plain http passes for the loopback address but
  // not for example.com, and the broken text at the end must be relayed although it cannot be
  // parsed.
  const Case cases[] = {
      {R"({"type":"chat","data":{"text":"say \"open_url\" here"}})", {}},
      {R"({"type":"open_url","data":{"url":5}})", {}},
      {R"({"type":"open_url","data":{}})", {}},
      {R"({"type":"open_url","data":{"url":"https://accounts.example.com/o?x=1"}})", {"https://accounts.example.com/o?x=1"}},
      {R"({"type":"open_url","data":{"url":"http://127.0.0.1:5000/cb"}})", {"http://127.0.0.1:5000/cb"}},
      {R"({"type":"open_url","data":{"url":"file:///etc/passwd"}})", {}},
      {R"({"type":"open_url","data":{"url":"http://example.com/"}})", {}},
      {R"({"type":"open_url" broken)", {}},
  };
  for (const Case& c : cases) {
    window.opened.clear();
    window.events.clear();
    relay_engine_message(app, c.text);
    EXPECT_EQ(window.opened, c.opened) << c.text;
    // One event in each case, with its text unchanged: opening or refusing an address does not
    // take the message away from the page.
    ASSERT_EQ(window.events.size(), 1u);
    EXPECT_EQ(window.events[0].name, "vt");
    EXPECT_EQ(json::parse(window.events[0].payload).get<std::string>(), c.text);
  }
}

// An event as the engine's thread `events` writes it.
std::string engine_event(std::string_view type, const json& data) {
  std::string text;
  events::MessageCallback sink = [&](std::string_view t) { text = t; };
  // Uses the engine's own writer, so the test fails if that stops putting the type last, which the
  // relay relies on to spot meters events.
  events::deliver(sink, type, data);
  return text;
}

TEST_F(BridgeTest, TheRelayDropsOnlyAMetersEventTheSameAsTheLastOneRelayedLately) {
  // The two differ only in the number sent, which is enough to make the texts unequal.
  const json quiet = {{"input_levels", json::array()}, {"report", {{"sent", 0}}}};
  const json sending = {{"input_levels", json::array()}, {"report", {{"sent", 12}}}};
  using std::chrono::milliseconds;
  struct Step {
    std::string text;
    milliseconds at;  // since the first step
    bool relayed;
  };
  // The steps build on each other through the last relayed meters text and its time. The quiet one
  // of 500 ms is dropped at 600 ms; at 700 ms the sending one replaces it, so quiet goes out again
  // at 800 ms though it is only 300 ms old.
  const Step steps[] = {
      {engine_event("meters", quiet), milliseconds(0), true},
      {engine_event("meters", quiet), milliseconds(100), false},
      {engine_event("state", {{"room", nullptr}}), milliseconds(150), true},
      {engine_event("state", {{"room", nullptr}}), milliseconds(160), true},  // the engine pushes state only when it changed
      {engine_event("meters", quiet), milliseconds(200), false},              // other events in between change nothing
      {engine_event("meters", quiet), milliseconds(499), false},
      {engine_event("meters", quiet), milliseconds(500), true},  // a level that holds is told again before it looks stale
      {engine_event("meters", quiet), milliseconds(600), false},
      {engine_event("meters", sending), milliseconds(700), true},
      {engine_event("meters", quiet), milliseconds(800), true},
      {engine_event("emote", {{"id", 3}}), milliseconds(900), true},
      {engine_event("emote", {{"id", 3}}), milliseconds(901), true},  // each emote is one of its own
      {R"({"type":"meters","data":{}})", milliseconds(1000), true},  // not the engine's writing: relayed as it is
      {R"({"type":"meters","data":{}})", milliseconds(1001), true},
  };
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    window.events.clear();
    // The time is handed in, so the steps up to 1001 ms run without waiting.
    relay_engine_message(app, steps[i].text, start + steps[i].at);
    ASSERT_EQ(window.events.size(), steps[i].relayed ? 1u : 0u) << "step " << i << ": " << steps[i].text;
    if (steps[i].relayed) {
      EXPECT_EQ(json::parse(window.events[0].payload).get<std::string>(), steps[i].text);
    }
  }
}

// An opener that fails costs one log line, and the page still gets the message.
TEST_F(BridgeTest, AFailingOpenerIsLoggedAndTheMessageStillRelayed) {
  window.open_fails = "沒有瀏覽器";
  relay_engine_message(app, R"({"type":"open_url","data":{"url":"https://example.com/"}})");
  EXPECT_EQ(lines, std::vector<std::string>{"https://example.com/ 開不起來:沒有瀏覽器"});
  EXPECT_EQ(window.events.size(), 1u);
}

TEST_F(BridgeTest, NavigationsFollowTheRules) {
  EXPECT_TRUE(filter_navigation(app, kPage));
  EXPECT_TRUE(filter_navigation(app, "about:blank"));
  // The address matches the fixture's support_mail, which is what lets a mailto link out. False
  // here means that the webview stays, not that the link was refused.
  EXPECT_FALSE(filter_navigation(app, "mailto:help@example.org?subject=x"));
  EXPECT_FALSE(filter_navigation(app, "https://example.com/"));
  EXPECT_EQ(window.opened, (std::vector<std::string>{"mailto:help@example.org?subject=x", "https://example.com/"}));
  EXPECT_FALSE(filter_navigation(app, "file:///etc/passwd"));
  EXPECT_FALSE(filter_navigation(app, "javascript:alert(1)"));
  EXPECT_EQ(window.opened.size(), 2u);
  // Addresses that were handed to the opener without trouble leave no line, so only the file and
  // javascript ones are counted.
  EXPECT_EQ(lines.size(), 2u);  // the two refusals
}

}  // namespace
}  // namespace vt::bridge
