// The page side of the command channel, run by node in a context made to look like a page:
// its address, whether it is the top frame, and a message channel that records what is posted.
// The Windows webview runs document-start scripts in every frame of every page, so the
// scripts' own checks are all that keeps the channel and the boot information to the shell's
// page.
#include "platform/window/page_script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "testing/child_process.h"
#include "testing/eventually.h"

namespace vt::page_script {
namespace {

constexpr const char* kNode = "/usr/bin/node";

// Each line in is {"run": code}: the code runs in the page's context, the pending promise
// jobs after it, and the line out is {"value", "posted"} (what the code gave, as JSON, and the
// messages posted since the last line). track(promise) gives an object that shows how the
// promise settled.
constexpr const char* kPage = R"JS(
const vm = require('vm');
const readline = require('readline');
const [protocol, host, top] = process.argv.slice(1);
let posted = [];
const page = vm.createContext({ setTimeout });
vm.runInContext('this.window = this;', page);
page.location = { protocol, host };
page.top = top === 'top' ? page : {};
page.tube = { postMessage(text) { posted.push(String(text)); } };
page.track = (p) => { const r = { state: 'pending' }; p.then((v) => { r.state = 'resolved'; r.value = v; }, (e) => { r.state = 'rejected'; r.value = e; }); return r; };
console.log('ready');
readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  let out;
  try {
    const value = vm.runInContext(JSON.parse(line).run, page);
    await new Promise((resolve) => setImmediate(resolve));
    out = { value: value === undefined ? null : JSON.parse(JSON.stringify(value)), posted };
  } catch (e) {
    out = { error: String(e && e.message || e), posted };
  }
  posted = [];
  console.log(JSON.stringify(out));
});
)JS";

constexpr std::string_view kScheme = "https";
constexpr std::string_view kHost = "vantrelo.localhost";

class Page {
 public:
  Page(const std::string& protocol, const std::string& host, bool top)
      : child_(child_process::Child::start({kNode, "-e", kPage, "--", protocol, host, top ? "top" : "frame"})) {}

  bool ok() const { return child_.ok() && child_.ready_line() == "ready"; }

  nlohmann::json run(const std::string& code) {
    const auto line = child_.request(nlohmann::json{{"run", code}}.dump(), testing::kBound);
    if (!line) return {{"error", "node gave no answer"}};
    return nlohmann::json::parse(*line, nullptr, false);
  }

 private:
  child_process::Child child_;
};

// The boot information the shell puts in its page, through the same guard.
std::string boot_script() { return own_page_only(kScheme, kHost, "window.__VANTRELO_BOOT__ = {\"log\": \"x\"};"); }

TEST(PageScript, OnlyTheShellsOwnTopFrameGetsTheChannelAndTheBootInformation) {
  struct Case {
    const char* what;
    std::string protocol, host;
    bool top;
    bool gets_it;
  };
  const Case cases[] = {
      {"the shell's page", "https:", "vantrelo.localhost", true, true},
      {"a frame inside the shell's page", "https:", "vantrelo.localhost", false, false},
      {"another site", "https:", "example.com", true, false},
      {"the same host over http", "http:", "vantrelo.localhost", true, false},
      {"a host that only begins with the shell's", "https:", "vantrelo.localhost.example.com", true, false},
      {"the same host on another port", "https:", "vantrelo.localhost:8443", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Page page(c.protocol, c.host, c.top);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.run(shell_interface(kScheme, kHost, "window.tube") + boot_script())["value"], nullptr);
    const auto seen = page.run("[typeof window.__VANTRELO_SHELL__, typeof window.__VANTRELO_BOOT__]")["value"];
    if (c.gets_it)
      EXPECT_EQ(seen, nlohmann::json::array({"object", "object"}));
    else
      EXPECT_EQ(seen, nlohmann::json::array({"undefined", "undefined"}));
  }
}

// The shell's own page with the interface defined, its messages posted to window.tube.
class OwnPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page.run(shell_interface(kScheme, kHost, "window.tube"))["value"], nullptr);
  }
  Page page{"https:", "vantrelo.localhost", true};
};

TEST_F(OwnPage, ACallIsPostedAndItsAnswerSettlesItOnce) {

  auto sent = page.run("window.first = track(window.__VANTRELO_SHELL__.invoke('vt_command', {id: 4, json: '{}'}));"
                       "window.second = track(window.__VANTRELO_SHELL__.invoke('app_quit')); null");
  ASSERT_EQ(sent["posted"].size(), 2u) << sent;
  const auto first = nlohmann::json::parse(sent["posted"][0].get<std::string>());
  const auto second = nlohmann::json::parse(sent["posted"][1].get<std::string>());
  EXPECT_EQ(first["command"], "vt_command");
  EXPECT_EQ(first["args"], (nlohmann::json{{"id", 4}, {"json", "{}"}}));
  EXPECT_EQ(second["args"], nlohmann::json::object());  // no arguments: an empty object
  ASSERT_TRUE(first["id"].is_number_unsigned() && second["id"].is_number_unsigned());
  EXPECT_NE(first["id"], second["id"]);

  const auto id1 = first["id"].get<std::uint64_t>(), id2 = second["id"].get<std::uint64_t>();
  page.run(answer(id1, true, R"({"ok":[1,"二"]})"));
  page.run(answer(id2, false, R"("引擎沒開")"));
  page.run(answer(id1, false, R"("too late")"));  // a second answer for the same call changes nothing
  page.run(answer(id1 + id2, true, "null"));       // nor does one for a call never made
  EXPECT_EQ(page.run("first")["value"], (nlohmann::json{{"state", "resolved"}, {"value", {{"ok", {1, "二"}}}}}));
  EXPECT_EQ(page.run("second")["value"], (nlohmann::json{{"state", "rejected"}, {"value", "引擎沒開"}}));
}

TEST_F(OwnPage, EventsReachTheirListenersAndANameCannotRunCode) {
  page.run("window.heard = []; window.ran = false;"
           "window.__VANTRELO_SHELL__.listen('vt', (p) => heard.push(['vt', p]));"
           "window.__VANTRELO_SHELL__.listen('x,window.ran=true,', (p) => heard.push(['odd', p])); null");

  page.run(event("vt", R"("{\"type\":\"state\"}")"));
  page.run(event("other", "1"));  // nobody listens
  page.run(event("x\",window.ran=true,\"", "2"));
  page.run(event("x\\\",window.ran=true,\\\"", "3"));
  page.run(event("x\n,window.ran=true,", "4"));
  EXPECT_EQ(page.run("heard")["value"],
            nlohmann::json::parse(R"([["vt","{\"type\":\"state\"}"],["odd",2],["odd",3],["odd",4]])"));
  EXPECT_EQ(page.run("ran")["value"], false);
}

TEST_F(OwnPage, ThePageCannotReplaceTheChannel) {
  page.run("try { window.__VANTRELO_SHELL__ = {}; } catch (e) {}"
           "try { window.__VANTRELO_SHELL_ANSWER__ = null; } catch (e) {}"
           "try { window.__VANTRELO_SHELL__.invoke = null; } catch (e) {} null");
  EXPECT_EQ(page.run("[typeof __VANTRELO_SHELL__.invoke, typeof __VANTRELO_SHELL_ANSWER__]")["value"],
            nlohmann::json::array({"function", "function"}));
}

TEST(PageScript, WithoutAMessageChannelNothingIsDefined) {
  Page page("https:", "vantrelo.localhost", true);
  ASSERT_TRUE(page.ok());
  page.run(shell_interface(kScheme, kHost, "window.chrome && window.chrome.webview"));
  EXPECT_EQ(page.run("typeof window.__VANTRELO_SHELL__")["value"], "undefined");
}

}  // namespace
}  // namespace vt::page_script
