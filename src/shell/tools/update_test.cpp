#include "shell/tools/update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/shell_test_fixture.h"
#include "shell/tools/update_test_fixture.h"
#include "testing/env_var.h"
#include "testing/minisign_oracle.h"
#include "testing/packages.h"

namespace vt::update {
namespace {

using nlohmann::json;
using update::testing::UpdateHost;

// Only a build configured for tests takes the host and key from the environment.
TEST(UpdateSource, TheEnvironmentCountsOnlyInTestBuilds) {
  {
    vt::testing::EnvVar host("VANTRELO_UPDATE_HOST", "http://127.0.0.1:9");
    vt::testing::EnvVar key("VANTRELO_UPDATE_PUBKEY", "b3RoZXIga2V5");
    // Both variables are set at this point, yet with `false` neither may show through.
    const Source release = source("https://updates.example", "a2V5", false);
    EXPECT_EQ(release.host, "https://updates.example");
    EXPECT_EQ(release.public_key, "a2V5");
    const Source test = source("https://updates.example", "a2V5", true);
    EXPECT_EQ(test.host, "http://127.0.0.1:9");
    EXPECT_EQ(test.public_key, "b3RoZXIga2V5");
  }
  // The empty host and the null key both have to fall back to the built-in values.
  vt::testing::EnvVar host("VANTRELO_UPDATE_HOST", "");
  vt::testing::EnvVar key("VANTRELO_UPDATE_PUBKEY", nullptr);
  const Source unset = source("https://updates.example", "a2V5", true);
  EXPECT_EQ(unset.host, "https://updates.example");
  EXPECT_EQ(unset.public_key, "a2V5");
}

TEST(UpdateVersion, OrdersAsSemanticVersions) {
  // Each is older than the next (the order of the semantic-versioning rules' own example).
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",    "1.0.0",            "1.0.1",      "1.1.0",
                             "2.0.0",         "3.16.0",        "3.16.1",           "3.17.0",     "10.0.0"};
  // Runs all 225 ordered pairs of the 15 versions, so each pair is tried both ways round and each
  // version against itself.
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      const auto a = parse_version(ascending[i]), b = parse_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // Asks for exactly -1, 0 or 1, which is stricter than the signs the header promises.
      const int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(compare(*a, *b), want) << ascending[i] << " vs " << ascending[j];
    }
  // A leading "v" and a build part must not affect the order.
  EXPECT_EQ(compare(*parse_version("v3.17.0"), *parse_version("3.17.0")), 0);
  EXPECT_EQ(compare(*parse_version("3.17.0+build.5"), *parse_version("3.17.0")), 0);
  // Covers the different ways to fail: wrong number of parts ("3.16"), leading zeros ("03.16.0",
  // "3.16.0-01"), empty identifiers ("3.16.0+", "3.16.0-beta..1") and a number one past the 64-bit
  // range. "-3.16.0" fails because its dash starts a pre-release and leaves no core.
  for (const char* bad : {"", "3.16", "3.16.0.1", "03.16.0", "3.16.0-", "3.16.0-01", "3.16.0+", "a.b.c", "-3.16.0",
                          "3.16.x", "3.16.0-beta..1", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateManifest, OffersOnlyANewerVersionWithThisSystemsPackage) {
  const auto manifest = [](std::string version, json platforms) {
    return json{{"version", version}, {"notes", "修正"}, {"pub_date", "2026-12-01T00:00:00Z"}, {"platforms", platforms}}
        .dump();
  };
  // The platform is an argument of read_manifest(), so these fixed keys give the same results on
  // whatever system runs the test.
  const json ours = {{"linux-x86_64", {{"url", "https://u.example/p.tar.gz"}, {"signature", "c2ln"}}}};
  const json theirs = {{"windows-x86_64", {{"url", "https://u.example/p.msi"}, {"signature", "c2ln"}}}};
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> offered;  // none: no update
    std::string error;                   // set: refused with this text
  };
  // The two "without our package" cases differ in version alone: the older one is no update, the
  // newer one an error. This pins the order in which read_manifest() checks. "v4" fails after its
  // "v" is dropped, since one number is not three, but the error quotes the text as the manifest
  // had it.
  const Case cases[] = {
      {"newer", manifest("3.17.0", ours), "3.17.0", ""},
      {"equal", manifest("3.16.0", ours), std::nullopt, ""},
      {"older", manifest("3.15.9", ours), std::nullopt, ""},
      {"a pre-release of the running one", manifest("3.16.0-rc.1", ours), std::nullopt, ""},
      {"older without our package", manifest("3.15.0", theirs), std::nullopt, ""},
      {"newer without our package", manifest("3.17.0", theirs), std::nullopt, "更新清單裡沒有 linux-x86_64 的套件"},
      {"no url", manifest("3.17.0", {{"linux-x86_64", {{"signature", "c2ln"}}}}), std::nullopt,
       "更新清單裡 linux-x86_64 的套件少了 url 或 signature"},
      {"no platforms", json{{"version", "3.17.0"}}.dump(), std::nullopt, "更新清單沒有 platforms"},
      {"no version", json{{"platforms", ours}}.dump(), std::nullopt, "更新清單沒有版本"},
      {"a version number", json{{"version", 4}, {"platforms", ours}}.dump(), std::nullopt, "更新清單沒有版本"},
      {"an unreadable version", manifest("v4", ours), std::nullopt, "更新清單的版本 \"v4\" 看不懂"},
      {"not JSON", "<html>", std::nullopt, "更新清單不是 JSON 物件"},
  };
  for (const Case& c : cases) {
    const auto r = read_manifest(c.text, "linux-x86_64", "3.16.0");
    if (!c.error.empty()) {
      // A manifest accepted by mistake shows up as "accepted" in the failure output, and error()
      // is not called on a result that holds a value.
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // Has to be an ASSERT: the lines below dereference `offered` whenever a release came back.
    ASSERT_EQ(r->has_value(), c.offered.has_value()) << c.name;
    if (*r) {
      EXPECT_EQ((*r)->version, *c.offered);
      EXPECT_EQ((*r)->url, "https://u.example/p.tar.gz");
      EXPECT_EQ((*r)->signature, "c2ln");
      EXPECT_EQ((*r)->notes, "修正");
      EXPECT_EQ((*r)->pub_date, "2026-12-01T00:00:00Z");
    }
  }
}

struct UpdateCommandTest : ::testing::Test {
  UpdateHost host;
  Pending pending;
  fetch::Fetcher fetcher;

  // A fatal failure in SetUp keeps the test body from running, so no test goes on against a host
  // that did not start.
  void SetUp() override { ASSERT_TRUE(host.ok()) << "the update host stand-in did not start"; }
};

TEST_F(UpdateCommandTest, CheckThenDownloadGiveTheNewVersionAndItsCheckedPackage) {
  const std::string package = host.release("3.17.0", "package 3.17.0");
  // value_or() turns a failed check into the text "failed", which equals neither a version nor an
  // empty optional, so an error cannot pass for an answer.
  EXPECT_EQ(check(pending, host.settings, fetcher).value_or("failed"), "3.17.0");
  ASSERT_TRUE(pending.found);
  EXPECT_EQ(pending.found->version, "3.17.0");
  EXPECT_EQ(download(pending, host.settings, fetcher).value_or("failed"), "3.17.0");
  // The release has moved on from `found` into the downloaded pair.
  EXPECT_FALSE(pending.found);
  ASSERT_TRUE(pending.downloaded);
  EXPECT_EQ(pending.downloaded->package, package);
  EXPECT_EQ(pending.downloaded->release.version, "3.17.0");
  // The manifest appears once: download() used the release that check() had kept and did not ask
  // for it again.
  EXPECT_EQ(host.requests(), (std::vector<std::string>{std::string(kManifestPath), "/pkg/vantrelo-3.17.0.tar.gz"}));
}

TEST_F(UpdateCommandTest, ADownloadWithoutACheckChecksByItself) {
  host.release("3.17.0", "p");
  EXPECT_EQ(download(pending, host.settings, fetcher).value_or("failed"), "3.17.0");
  // The release that download() found by itself stays out of the slot.
  EXPECT_FALSE(pending.found);
  EXPECT_EQ(host.requests(), (std::vector<std::string>{std::string(kManifestPath), "/pkg/vantrelo-3.17.0.tar.gz"}));
}

TEST_F(UpdateCommandTest, AVersionThatIsNotNewerIsNoUpdate) {
  // An equal version, an older one and a pre-release, which orders before its own release.
  for (const char* version : {"3.16.0", "3.15.2", "3.16.0-rc.2"}) {
    host.release(version, "signed but old");
    EXPECT_EQ(check(pending, host.settings, fetcher).value_or("failed"), std::nullopt) << version;
    EXPECT_FALSE(pending.found);
    EXPECT_EQ(download(pending, host.settings, fetcher).value_or("failed"), std::nullopt) << version;
    // These releases are properly signed, so it is the version alone that keeps them from being
    // downloaded.
    EXPECT_FALSE(pending.downloaded);
  }
  // Nothing but the manifest was fetched.
  for (const auto& path : host.requests()) EXPECT_EQ(path, kManifestPath);
}

// Each case publishes 3.17.0 anew in a different broken form. download() has to refuse it with the
// right text and leave both slots empty. Where the flag is set, the minisign program has to refuse
// the served file too, so the project's own verifier is compared with an independent one.
TEST_F(UpdateCommandTest, ATamperedOrForeignPackageIsRefused) {
  vt::testing::MinisignOracle stranger;
  ASSERT_TRUE(stranger.ok());
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string error;
    bool minisign_agrees;  // minisign -V refuses the served file with the manifest's signature too
  };
  const Case cases[] = {
      {"a byte changed after signing", [&] { host.tamper(host.release("3.17.0", "genuine package")); },
       "新版下載失敗:簽章不符:檔案不是這把金鑰簽的,或是被改過", true},
      {"signed with another key", [&] { host.release("3.17.0", "p", &stranger); }, "", true},
      {"a signature that is no signature", [&] { host.release("3.17.0", "p", nullptr, "bm90IGEgc2lnbmF0dXJl"); },
       "新版下載失敗:簽章的格式不對:要 untrusted comment、簽章、trusted comment、總簽章四行", false},
  };
  for (const Case& c : cases) {
    c.publish();
    const auto r = download(pending, host.settings, fetcher);
    ASSERT_FALSE(r) << c.name;
    // An empty expected text stands for the foreign key: that message goes on with details after
    // its fixed start, so just the start is compared.
    if (!c.error.empty())
      EXPECT_EQ(r.error(), c.error) << c.name;
    else
      EXPECT_TRUE(r.error().starts_with("新版下載失敗:簽章的金鑰 ")) << c.name << ": " << r.error();
    EXPECT_FALSE(pending.found) << c.name;
    EXPECT_FALSE(pending.downloaded) << c.name;
    if (c.minisign_agrees) {
      EXPECT_FALSE(host.minisign_accepts_served()) << c.name;
    }
  }
  // The same served file, signed properly, passes both.
  host.release("3.17.0", "genuine package");
  // The counterpart to the refusals above: without a properly signed file that passes, a host
  // whose packages all failed would satisfy the cases too.
  EXPECT_TRUE(host.minisign_accepts_served());
  EXPECT_TRUE(download(pending, host.settings, fetcher));
}

TEST_F(UpdateCommandTest, FailedDownloadsGiveTheirTextAndKeepNothing) {
  // Ends the "never sent" case after a second, and is also the number its message has to show.
  host.settings.package.total = std::chrono::seconds(1);
  struct Case {
    const char* name;
    std::string prefix;  // how the stand-in serves the package
    bool remove_package;
    std::string error_start;
  };
  const Case cases[] = {
      {"missing", "", true, "新版下載失敗:伺服器回了 HTTP 404"},
      {"dropped half-way", "/drop", false, "新版下載失敗:下載中斷:"},
      {"never sent", "/stall", false, "新版下載失敗:1 秒內沒有下載完"},
  };
  for (const Case& c : cases) {
    host.release("3.17.0", std::string(4096, 'p'), nullptr, "", c.prefix);
    // Removed after publishing, so the manifest still offers the release: the check succeeds and
    // the package request is the one that gets the 404.
    if (c.remove_package) host.remove_package("3.17.0");
    const auto r = download(pending, host.settings, fetcher);
    ASSERT_FALSE(r) << c.name;
    // Just the start is compared, because the text after "下載中斷:" is the transport's own
    // description.
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_FALSE(pending.found) << c.name;
    EXPECT_FALSE(pending.downloaded) << c.name;
  }
}

TEST_F(UpdateCommandTest, ChecksThatCannotRunSayWhy) {
  // Nothing has been published yet, so the manifest itself is missing.
  EXPECT_EQ(check(pending, host.settings, fetcher).error(), "查不到新版:更新清單下載不了(伺服器回了 HTTP 404)");
  Settings no_host = host.settings;
  no_host.host.clear();
  EXPECT_EQ(check(pending, no_host, fetcher).error(), "這個版本沒有設定更新來源");
  // The same text as from check(): download() passes on a failed check without adding its own
  // prefix.
  EXPECT_EQ(download(pending, no_host, fetcher).error(), "這個版本沒有設定更新來源");
  Settings bad_key = host.settings;
  bad_key.public_key = "bm8ga2V5";
  // The host still has no manifest here, so getting the key's error and not a 404 shows that the
  // key is read before anything is fetched.
  EXPECT_EQ(check(pending, bad_key, fetcher).error(),
            "更新用的公鑰不對:公鑰的格式不對:要一行 untrusted comment 加一行金鑰");
  Settings not_http = host.settings;
  not_http.host = "ftp://127.0.0.1";
  // The address is refused before a connection is tried; what follows the colon comes from the
  // network layer.
  EXPECT_TRUE(check(pending, not_http, fetcher).error().starts_with("查不到新版:更新清單下載不了(網址不能用:"));
  // Now the download succeeds and the parser is what fails.
  host.write("app/update/windows.json", "{not json");
  EXPECT_EQ(check(pending, host.settings, fetcher).error(), "查不到新版:更新清單不是 JSON 物件");
}

TEST_F(UpdateCommandTest, SlotsMoveAsTheStepsSay) {
  // A check without an update empties `found` but keeps an earlier download.
  host.release("3.17.0", "first");
  ASSERT_TRUE(download(pending, host.settings, fetcher));
  host.release("3.16.0", "old");
  // The check itself succeeds here; its answer is that there is no update.
  ASSERT_TRUE(check(pending, host.settings, fetcher));
  EXPECT_FALSE(pending.found);
  ASSERT_TRUE(pending.downloaded);
  EXPECT_EQ(pending.downloaded->package, "first");
  // A second download replaces the pair.
  host.release("3.18.0", "second");
  EXPECT_EQ(download(pending, host.settings, fetcher).value_or("failed"), "3.18.0");
  EXPECT_EQ(pending.downloaded->package, "second");
  // After a failed download `found` is empty: the next one checks again.
  ASSERT_TRUE(check(pending, host.settings, fetcher));
  host.remove_package("3.18.0");
  EXPECT_FALSE(download(pending, host.settings, fetcher));
  EXPECT_FALSE(pending.found);
  // A failed download does not touch the pair an earlier one left.
  EXPECT_EQ(pending.downloaded->package, "second");
}

TEST_F(UpdateCommandTest, StoppingEndsADownloadAtOnce) {
  host.release("3.17.0", "p", nullptr, "", "/stall");
  // Long enough that an end within the 5 seconds tested below has to come from stop() and not from
  // the time limit.
  host.settings.package.total = std::chrono::seconds(60);
  std::optional<std::expected<std::optional<std::string>, std::string>> result;
  std::thread t([&] { result = download(pending, host.settings, fetcher); });
  // The download is under way once the stand-in has seen the package asked for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The first request is for the manifest and the second for the package. The deadline keeps the
  // test from hanging here if the second does not arrive.
  while (host.requests().size() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto stopped_at = std::chrono::steady_clock::now();
  // Called from the test's thread while the other one is blocked inside get().
  fetcher.stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  // `result` is written on the other thread and read after the join, so it needs no lock.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "新版下載失敗:程式正在結束");
  // Stopping is permanent: a later command on the same fetcher is refused as well.
  EXPECT_EQ(check(pending, host.settings, fetcher).error(), "查不到新版:更新清單下載不了(程式正在結束)");
}

// The install step with the system's installer replaced by a recorder.
struct InstallRecord {
  std::vector<std::string> steps;
  // Default-constructed, this means success; a test that wants a failing installer assigns an
  // error.
  std::expected<void, std::string> install_result;
  // The callables hold a pointer to this record, so it must outlive the steps it makes. The
  // install step stores the package text too, which shows what reached the installer.
  InstallSteps make() {
    return {.stop_engine = [this] { steps.push_back("stop"); },
            .install =
                [this](const Downloaded& d) {
                  steps.push_back("install " + d.package);
                  return install_result;
                },
            .start_engine = [this] { steps.push_back("start"); },
            .restart = [this] { steps.push_back("restart"); }};
  }
};

TEST_F(UpdateCommandTest, InstallStopsTheEngineInstallsAndRestarts) {
  InstallRecord record;
  // With nothing downloaded, install() returns before it calls a step.
  EXPECT_EQ(install(pending, host.settings, record.make()).error(), "還沒下載新版");
  EXPECT_TRUE(record.steps.empty());  // the engine keeps running

  host.release("3.17.0", "pkg");
  ASSERT_TRUE(download(pending, host.settings, fetcher));
  EXPECT_TRUE(install(pending, host.settings, record.make()));
  // There is no "start" after a success: the application is about to end and the new version
  // brings its own engine.
  EXPECT_EQ(record.steps, (std::vector<std::string>{"stop", "install pkg", "restart"}));
  // The pair was taken out when the install began.
  EXPECT_FALSE(pending.downloaded);
}

TEST_F(UpdateCommandTest, AFailedInstallStartsTheEngineAgain) {
  host.release("3.17.0", "pkg");
  InstallRecord record;
  record.install_result = std::unexpected(std::string("磁碟滿了"));
  ASSERT_TRUE(download(pending, host.settings, fetcher));
  // The download emptied `found`; this check fills it again so that the test can show install()
  // leaves it alone.
  ASSERT_TRUE(check(pending, host.settings, fetcher));
  EXPECT_EQ(install(pending, host.settings, record.make()).error(), "新版裝不上:磁碟滿了");
  // "start" takes the place of "restart": the application stays and gets its engine back.
  EXPECT_EQ(record.steps, (std::vector<std::string>{"stop", "install pkg", "start"}));
  EXPECT_FALSE(pending.downloaded);
  EXPECT_TRUE(pending.found);  // untouched

  // The signature is checked once more: a package changed in memory never reaches the installer.
  record.steps.clear();
  // The failed attempt used up the first package, so a fresh one is needed before it can be
  // altered.
  ASSERT_TRUE(download(pending, host.settings, fetcher));
  pending.downloaded->package += "!";
  EXPECT_EQ(install(pending, host.settings, record.make()).error(),
            "新版裝不上:簽章不符:檔案不是這把金鑰簽的,或是被改過");
  // No "install" between the two: the signature check failed first, and the engine was still
  // started again.
  EXPECT_EQ(record.steps, (std::vector<std::string>{"stop", "start"}));
}

}  // namespace
}  // namespace vt::update

namespace vt::update {
namespace {

// The three page commands in the shell, with the system's installer on a folder of the test's.
struct UpdateThroughThePageTest : ::testing::Test {
  UpdateHost host;
  shell::testing::FakeHost window;
  bridge::App app;
  vt::testing::TempDir installed{"update-installed"};
  // Initialised from `installed`, so it has to be declared after it.
  std::filesystem::path folder = installed.path / "Vantrelo";
  // Grows by one with each start, so its size tells how many engines have been started. Holding
  // the receivers also lets a test read what the page sent to an engine.
  std::vector<channel::Receiver<commands::CommandRequest>> engines;  // the inbox of every engine made

  void SetUp() override {
    ASSERT_TRUE(host.ok());
    app.window = &window;
    app.scheme = "vantrelo";
    app.host = "localhost";
    app.log = [](std::string_view) {};
    app.updater = host.settings;
    app.installation = {folder, folder / "vantrelo"};
    vt::testing::write_program(folder / "vantrelo", "3.16.0");
    vt::testing::write_file(folder / update_install::kMarker, "");
    // The shell calls this after a failed install; going through the fixture makes the new engine
    // show up in `engines`.
    app.start_engine = [this] { start_engine(); };
    start_engine();
  }
  // Runs while the window and the folder still exist; the members are destroyed after it, and
  // tasks still at work would be using them.
  void TearDown() override { (void)bridge::stop_tasks(app); }

  // Puts in a handle that has just a command sender: no real engine runs, and commands sent to it
  // wait in the receiver kept here. After a failed install the shell calls this from its own task,
  // hence the slot's lock.
  void start_engine() {
    auto [sender, receiver] = channel::make_channel<commands::CommandRequest>();
    // `host::` means the namespace even though the fixture has a member called `host`: a name
    // before `::` is looked up among namespaces and types.
    auto handle = std::make_unique<host::EngineHandle>();
    handle->command_sender = std::move(sender);
    std::lock_guard hold(app.slot.lock);
    app.slot.engine = std::move(handle);
    engines.push_back(std::move(receiver));
  }

  std::uint64_t send(std::string_view command) {
    // Static, so ids go on counting from one test to the next and an answer can be matched to its
    // request.
    static std::uint64_t next = 1;
    const std::uint64_t id = next++;
    bridge::invoke(app, {json{{"id", id}, {"command", command}, {"args", json::object()}}.dump(), "main",
                         "vantrelo://localhost/app/index.html"});
    return id;
  }
  // Waits for the answer, so it does not suit an install that succeeds, which gives none.
  std::optional<shell::testing::Answer> command(std::string_view name) { return window.wait_answer(send(name)); }

  bool engine_running() {
    std::lock_guard hold(app.slot.lock);
    return app.slot.engine != nullptr;
  }
};

TEST_F(UpdateThroughThePageTest, CheckDownloadInstallAndRestartIntoTheNewVersion) {
  host.release("3.17.0", vt::testing::tar_package(installed.path, {{"vantrelo*", "3.17.0"}, {std::string(update_install::kMarker), ""}}));
  EXPECT_EQ(command("app_update_check")->json, "\"3.17.0\"");
  EXPECT_EQ(command("app_update_download")->json, "\"3.17.0\"");
  // Sent without waiting, as a successful install is not answered.
  const std::uint64_t id = send("app_update_install");
  // No answer: the application ends so that the installed version starts.
  const auto restart = bridge::stop_tasks(app);
  EXPECT_EQ(window.answers_for(id), 0u);
  EXPECT_EQ(restart, folder / "vantrelo");
  EXPECT_EQ(window.exited, std::optional<int>(0));
  EXPECT_FALSE(engine_running());
  EXPECT_EQ(vt::testing::read_file(folder / "vantrelo"), "3.17.0");
  // Just the engine from SetUp: a successful install must not start a second one.
  EXPECT_EQ(engines.size(), 1u);
}

TEST_F(UpdateThroughThePageTest, AFailedInstallLeavesTheOldVersionAndAnEngineToTalkTo) {
  // The host signs these bytes like any other package, so both signature checks pass and the
  // failure comes from unpacking.
  host.release("3.17.0", "not an archive at all");
  ASSERT_EQ(command("app_update_download")->json, "\"3.17.0\"");
  const auto a = command("app_update_install");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_TRUE(json::parse(a->json).get<std::string>().starts_with("新版裝不上:解不開套件:")) << a->json;
  // The program in the folder has to be the old one, untouched by the failed attempt.
  EXPECT_EQ(vt::testing::read_file(folder / "vantrelo"), "3.16.0");
  // A new engine runs, and the page's requests reach it.
  ASSERT_EQ(engines.size(), 2u);
  // install() starts the engine before it returns its error, so the new one is in place once the
  // answer has arrived.
  ASSERT_TRUE(engine_running());
  // Written out because send() passes empty arguments. The page's request id is 900, while the
  // command inside carries 77, and 77 is what has to reach the engine.
  bridge::invoke(app, {json{{"id", 900}, {"command", "vt_command"}, {"args", {{"id", 77}, {"json", "{}"}}}}.dump(), "main",
                       "vantrelo://localhost/app/index.html"});
  // Reads from the newest inbox, since the first engine's receiver is still in the list.
  const auto got = engines.back().recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 77u);
  EXPECT_FALSE(window.exited);
  // The package is gone: another install needs another download.
  EXPECT_EQ(command("app_update_install")->json, "\"還沒下載新版\"");
}

}  // namespace
}  // namespace vt::update
