#include "engine/session/profile.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/json.h"
#include "engine/account/signin.h"
#include "engine/account/signin_test_fixture.h"
#include "engine/api/api_account.h"
#include "engine/api/api_text.h"
#include "engine/commands/command_dispatch.h"
#include "engine/commands/room_commands.h"
#include "engine/util/app.h"
#include "engine/util/app_test_fixture.h"
#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui_sources.h"
#include "testing/env_var.h"
#include "testing/eventually.h"

namespace vt::profile {
namespace {

using namespace std::chrono_literals;

// A malformed literal fails the test with its text, and the command gets a default value rather
// than the helper reading an empty result.
json::Value args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value{};
}

// Pads to 32 lowercase hex digits: 7 gives 31 zeros and a 7, and 200 ends in c8. Ids made from
// rising numbers therefore also sort in that order as text.
std::string hex_id(int i) { return fmt::format("{:032x}", i); }

// A core with the development account "tester" on the REST and relay stand-ins, a data folder,
// and the account's waits scaled down a thousand times and recorded.
class ProfileTest : public session::testing::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_with_direct_switches();
    // A fatal assertion in a called function leaves only that function, so without this check the
    // lines below could use a core that was not set up.
    ASSERT_FALSE(HasFatalFailure());
    // The record is shared with the hook: a detached retry thread may still call it after the
    // test has ended.
    core->host_part.account_profile->sleep = [waits = waits_](std::chrono::milliseconds delay,
                                                              const std::function<bool()>& stop) {
      {
        // The lock covers only the recording; holding it through the sleep would block
        // recorded_waits() while a worker waits.
        std::lock_guard hold(waits->lock);
        // The cast drops fractions, so a poll shorter than a second is recorded as 0 s and can be
        // told from a back-off wait, which is at least 1 s.
        waits->seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay));
      }
      // Integer division: 30 s sleeps 30 ms, and a wait below one second does not sleep at all.
      std::this_thread::sleep_for(delay / 1000);
      // False once a stop is asked for; it is checked after the sleep, so a stop does not cut a
      // wait short.
      return !stop();
    };
    account_id = nlohmann::json::parse(standins.api_do(R"({"cmd":"account","name":"tester"})"))["me"]["account_id"];
    settings(app::default_settings());
  }

  void TearDown() override {
    // Raised before the base teardown so that a retry thread still running ends at its next check
    // of the flag.
    core->host_part.stopping.store(true);
    SessionTest::TearDown();
    signin::reset_service_for_testing();
  }

  // Normal mode: the process's sign-in service made anew over `store`, and this core's API
  // handle authenticating through it.
  std::shared_ptr<signin::SignInService> normal_mode(const std::shared_ptr<signin::testing::StoreLog>& store) {
    signin_base.emplace("VANTRELO_SIGNIN_BASE", "http://127.0.0.1:9");  // never asked: no refresh is due
    signin::reset_service_for_testing();
    auto made = signin::install(signin::Keys{"k", "c", "s"}, std::make_unique<signin::testing::LoggedStore>(store));
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    // The old handle's worker is closed before the handle is replaced; the new one takes its
    // tokens from the service just installed.
    api_thread::close(*core->host_part.api_handle->worker);
    core->host_part.api_handle = session::testing::api_handle(standins.url, std::shared_ptr<api::TokenSource>(*made));
    return *made;
  }

  // Writes the whole file, so entries left by an earlier round disappear. The assertion leaves
  // only this helper, not the calling test.
  void settings(app::Settings s) {
    s.name = "tester";
    ASSERT_TRUE(app::save_settings(s, dir.file()));
  }
  app::Settings saved_settings() { return app::load_settings(dir.file()).value_or(app::Settings{}); }

  // The exact path comparison keeps a query for /v1/me from also counting /v1/me/blocks and
  // /v1/me/skin. A reply that is not JSON gives an empty list instead of an exception, so a
  // polling caller simply tries again.
  nlohmann::json recorded(std::string_view method, std::string_view path) {
    const nlohmann::json cmd = {{"cmd", "requests"}, {"method", method}, {"path", path}};
    const auto reply = nlohmann::json::parse(standins.api_do(cmd.dump()), nullptr, false);
    nlohmann::json out = nlohmann::json::array();
    if (reply.is_discarded()) return out;
    for (const auto& r : reply["requests"])
      if (r["path"] == path) out.push_back(r);  // the stand-in matches paths as prefixes
    return out;
  }
  // Waits (bounded) until `n` requests of `method` `path` have been answered.
  bool answered(std::string_view method, std::string_view path, std::size_t n) {
    return vt::testing::eventually([&] {
      std::size_t done = 0;
      for (const auto& r : recorded(method, path)) done += r["status"].is_null() ? 0 : 1;
      return done >= n;
    });
  }

  // Returns a copy taken under the lock, because completions on other threads may change the
  // record during the assertions.
  account_state::ProfileRecord record() {
    std::lock_guard hold(core->host_part.account_profile->lock);
    return core->host_part.account_profile->record;
  }
  std::vector<std::chrono::seconds> recorded_waits() {
    std::lock_guard hold(waits_->lock);
    return waits_->seen;
  }
  // Goes through the dispatcher by name, as a command from the page would; the default text parses
  // to JSON null, meaning no arguments.
  commands::CommandResult run(std::string_view name, std::string_view text = "null") {
    return commands::dispatch(*core, name, args(text));
  }

  app::testing::SettingsDir dir{"profile"};
  std::string account_id;
  // Written by the sleep hook from whichever thread is waiting and read by the test, so `seen` is
  // touched only under `lock`.
  struct Waits {
    std::mutex lock;
    std::vector<std::chrono::seconds> seen;
  };
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
  // Set only by normal_mode(); the fixture holds it so that it outlives that helper and lasts for
  // the rest of the test.
  std::optional<vt::testing::EnvVar> signin_base;
};

TEST(AccountRules, CharacterItemsAndRetries) {
  // Both sides of the length limit are covered: 32 letters pass, 33 do not. A hyphen is accepted
  // inside the name but not at either end.
  const std::pair<std::optional<std::string>, std::optional<std::string>> characters[] = {
      {"character.knight-2", "knight-2"}, {"character.", std::nullopt},  {"character.Knight", std::nullopt},
      {"character.-a", std::nullopt},     {"character.a-", std::nullopt}, {"knight", std::nullopt},
      {"character." + std::string(32, 'a'), std::string(32, 'a')},
      {"character." + std::string(33, 'a'), std::nullopt},            {std::nullopt, std::nullopt}};
  for (const auto& [item, expected] : characters) EXPECT_EQ(character_from_account(item), expected) << item.value_or("null");

  struct Retry {
    api::ApiError error;
    bool retried;
  };
  // Status and code both count. Without a status, "signed_out" is final while "local" is retried;
  // with one, 429, 500 and 503 are retried and 401, 403 and 404 are not.
  const Retry retries[] = {{{std::nullopt, "unreachable", "", {}, {}}, true},  {{503, "unreachable", "", {}, {}}, true},
                           {{std::nullopt, "signed_out", "", {}, {}}, false},  {{std::nullopt, "local", "", {}, {}}, true},
                           {{500, "internal", "", {}, {}}, true},              {{429, "rate_limited", "", {}, {}}, true},
                           {{404, "not_found", "", {}, {}}, false},            {{401, "unauthenticated", "", {}, {}}, false},
                           {{403, "banned", "", {}, {}}, false}};
  for (const auto& r : retries) EXPECT_EQ(retried(r.error), r.retried) << api::text_form(r.error);

  std::vector<long> series;
  // Each wait is stored before stepping, so the series starts at 1; after 16 the doubled value
  // would be 32, and it is held at 30 from there on.
  for (std::chrono::seconds w{1}; series.size() < 8; w = next_fetch_wait(w)) series.push_back(w.count());
  EXPECT_EQ(series, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));

  // The old h=1 goes because the account's items replace the worn parts, while i=bass is carried
  // over because instruments are not taken from the account.
  EXPECT_EQ(look_from_account({"hairColor.b"}, "h=1,i=bass"), "hc=b,i=bass");
  // Of two items for the same part the first one counts here, and the unknown item is skipped
  // without spoiling the rest.
  EXPECT_EQ(look_from_account({"hair.a", "hair.b", "bogus.x"}, std::nullopt), "h=a");
  // With no usable item there is no look at all; the previous h=1 is not used as a fallback.
  EXPECT_EQ(look_from_account({"bogus.x"}, "h=1"), std::nullopt);

  // A bare string, a numeric id and an object without the key are each dropped, and the valid
  // entries around them are kept in order.
  EXPECT_EQ(blocked_ids(nlohmann::json::parse(
                R"({"accounts":[{"account_id":"a"},"b",{"account_id":5},{"id":"c"},{"account_id":"d"}]})")),
            (std::vector<std::string>{"a", "d"}));
  // A reply of the wrong shape gives an empty list and must not throw.
  for (const char* reply : {R"({})", R"({"accounts":{"account_id":"a"}})", R"([{"account_id":"a"}])", "null"})
    EXPECT_TRUE(blocked_ids(nlohmann::json::parse(reply)).empty()) << reply;
}

// The account is fetched once; the look owed to it wins over its own and is sent; the owed
// entry goes only when it still holds what was sent.
TEST_F(ProfileTest, TheOwedLookIsSentAndForgottenOnlyWhileUnchanged) {
  // On its own this account would give h=a,hc=b, so finding h=z,t=q below shows that the owed look
  // won.
  standins.api_do(R"({"cmd":"account","name":"tester","skin":["hair.a","hairColor.b","bogus.x"],)"
                  R"("character":"character.knight-2"})");
  for (const bool changed_meanwhile : {false, true}) {
    SCOPED_TRACE(changed_meanwhile ? "changed while the save was out" : "unchanged");
    // Forgets the requests of the previous round, so the counts of one below hold in both rounds.
    standins.api_do(R"({"cmd":"clear"})");
    app::Settings s;
    s.pending_looks[account_id] = "h=z,t=q";
    // Owed by another account; it must survive both rounds untouched.
    s.pending_looks["someone-else"] = "h=y";
    settings(s);
    // Drops the `saved` of the previous round, so the value checked below comes from this load.
    reset_account(*core);
    core->host_part.account_look.set("h=1,i=bass");
    // Keeps the save unanswered until the release, which leaves time to change the settings while
    // it is out.
    standins.api_do(R"({"cmd":"script","method":"PUT","path":"/v1/me/skin","hold":true})");

    // Returns although the PUT is held, because the save is only queued; the local results below
    // can be checked without waiting.
    account_loop(core);
    // h and t come from the owed look, and the instrument from the look set just before the load.
    EXPECT_EQ(core->host_part.account_look.get(), "h=z,t=q,i=bass");
    EXPECT_EQ(core->host_part.account_character.get(), "knight-2");
    // `saved` holds the items handed over for sending, before the account has answered, and leaves
    // out the instrument.
    EXPECT_EQ(record().saved, (account_state::SavedProfile{0, {"hair.z", "top.q"}, "knight-2"}));
    EXPECT_EQ(saved_settings().look, "h=z,t=q,i=bass");
    EXPECT_EQ(saved_settings().character, "knight-2");
    if (changed_meanwhile) {
      // The completion will find h=newer where h=z,t=q was sent, so it must leave this entry
      // alone.
      ASSERT_TRUE(app::update_settings(dir.file(), [&](app::Settings& f) {
        f.pending_looks[account_id] = "h=newer";
        return true;
      }));
    }
    ASSERT_TRUE(vt::testing::eventually([&] { return recorded("PUT", "/v1/me/skin").size() == 1; }));
    standins.api_do(R"({"cmd":"release"})");
    ASSERT_TRUE(answered("PUT", "/v1/me/skin", 1));
    const auto saves = recorded("PUT", "/v1/me/skin");
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(saves[0]["body"].get<std::string>()),
              nlohmann::json::parse(R"({"skin":["hair.z","top.q"]})"));
    EXPECT_EQ(recorded("GET", "/v1/me").size(), 1u);
    std::map<std::string, std::string> expected{{"someone-else", "h=y"}};
    if (changed_meanwhile) expected[account_id] = "h=newer";
    // The completion rewrites the file on its own thread after the reply, so the result is polled.
    EXPECT_TRUE(vt::testing::eventually([&] { return saved_settings().pending_looks == expected; }));
    EXPECT_EQ(account_error(*core), std::nullopt);
  }
}

// Normal mode: while the stored sign-in is still being read the worker only waits (no fetch,
// no error line, no back-off), even with a token already held; once the read is done it
// fetches the account once, with that token.
TEST_F(ProfileTest, NormalModeFetchesOnlyOnceTheStoredSignInIsRead) {
  auto store = std::make_shared<signin::testing::StoreLog>();
  store->hold_read = true;
  const auto service = normal_mode(store);
  ASSERT_TRUE(service);
  ASSERT_TRUE(service->storage_state->reading.load());
  // With a usable token already in hand, only the unfinished read can be what keeps the worker
  // from fetching.
  signin::store_tokens(*service, "id-while-reading", "refresh-while-reading", "3600");
  ASSERT_TRUE(signin::status(*service));
  standins.api_do(R"({"cmd":"account","token":"id-while-reading","skin":["hair.a"]})");

  std::atomic<bool> ended{false};
  // account_loop blocks until the read is done, so it needs its own thread while the test holds
  // the store.
  std::thread worker([&] {
    account_loop(core);
    ended = true;
  });
  // The worker polls the reading store (its first waits); meanwhile it neither ends nor fetches.
  const bool polled = vt::testing::eventually([&] { return recorded_waits().size() >= 3; });
  // Taken before the release and asserted only after the join: a fatal assertion in between would
  // leave the function with a joinable std::thread, which terminates the process.
  const bool ended_early = ended.load();
  const std::size_t polls = recorded_waits().size();
  const std::size_t early_fetches = recorded("GET", "/v1/me").size();
  store->release();
  const bool ended_in_time = vt::testing::eventually([&] { return ended.load(); });
  if (!ended_in_time) core->host_part.stopping.store(true);  // lets a waiting worker go
  worker.join();

  EXPECT_EQ(early_fetches, 0u);
  EXPECT_FALSE(ended_early);
  EXPECT_TRUE(polled);
  EXPECT_GE(polls, 3u);
  EXPECT_TRUE(ended_in_time);
  EXPECT_FALSE(logged("拿不到帳號"));
  // Polls of the store are shorter than a second and were recorded as 0; anything larger would be
  // a failed fetch backing off.
  for (const auto w : recorded_waits()) EXPECT_EQ(w, 0s) << "a back-off wait";
  const auto fetches = recorded("GET", "/v1/me");
  ASSERT_EQ(fetches.size(), 1u);
  bool bearer = false;
  // HTTP header names ignore case, so either spelling is accepted.
  for (const auto& h : fetches[0]["headers"])
    if (h[0] == "authorization" || h[0] == "Authorization") bearer = h[1] == "Bearer id-while-reading";
  EXPECT_TRUE(bearer) << fetches[0];
  EXPECT_EQ(core->host_part.account_look.get(), "h=a");
}

// Normal mode with nobody signed in once the read is done: the worker ends without a call.
TEST_F(ProfileTest, NormalModeWithoutASignInEndsWithoutACall) {
  auto store = std::make_shared<signin::testing::StoreLog>();
  ASSERT_TRUE(normal_mode(store));
  // A marker value: had an account been applied, this look would have been replaced.
  core->host_part.account_look.set("h=local");
  account_loop(core);
  EXPECT_TRUE(recorded("GET", "/v1/me").empty());
  EXPECT_FALSE(logged("拿不到帳號"));
  // The store was read once and nothing was written to it or removed from it.
  EXPECT_EQ(store->seen(), std::vector<std::string>{"read"});
  EXPECT_EQ(core->host_part.account_look.get(), "h=local");
  EXPECT_EQ(record().saved, std::nullopt);
}

TEST_F(ProfileTest, UnavailableFetchesAreRetriedOnTheSeriesAndRefusedOnesEndAtOnce) {
  standins.api_do(R"({"cmd":"account","name":"tester","skin":["hair.a"]})");
  // Six failures and then the normal reply: seven requests, with the waits 1, 2, 4, 8, 16 and 30
  // between them.
  standins.api_do(R"({"cmd":"script","method":"GET","path":"/v1/me","count":6,"status":503,)"
                  R"("body":{"error":"unavailable","message":"busy"}})");
  standins.api_do(R"({"cmd":"script","method":"GET","path":"/v1/me/blocks","count":2,"status":503,)"
                  R"("body":{"error":"unavailable","message":"busy"}})");
  // Adds the blocked account that the third blocked-list request will deliver, after two scripted
  // failures.
  standins.api_do(R"({"cmd":"account","name":"tester","blocks":[")" + hex_id(7) + R"("]})");
  account_loop(core);
  EXPECT_EQ(recorded("GET", "/v1/me").size(), 7u);
  EXPECT_EQ(core->host_part.account_look.get(), "h=a");
  // The blocked list's own retries follow on "blocks-retry".
  // The list lands just after the record says so.
  ASSERT_TRUE(vt::testing::eventually([&] { return session::is_blocked(core->session, hex_id(7)); }));
  EXPECT_TRUE(record().blocks_loaded);
  EXPECT_EQ(recorded("GET", "/v1/me/blocks").size(), 3u);
  using S = std::chrono::seconds;
  // The account's six waits come first because the blocked-list fetch starts only once the account
  // is applied; its own series begins again at 1.
  EXPECT_EQ(recorded_waits(), (std::vector<S>{S(1), S(2), S(4), S(8), S(16), S(30), S(1), S(2)}));
  std::size_t fetch_lines = 0;
  {
    // Other threads may still be adding log lines while these are counted.
    std::lock_guard hold(lines_lock);
    for (const std::string& l : lines) fetch_lines += l.starts_with("拿不到帳號:") ? 1 : 0;
  }
  // One line for each failed attempt; the seventh succeeded and logged none.
  EXPECT_EQ(fetch_lines, 6u);
  EXPECT_TRUE(logged("拿不到封鎖名單:"));

  // A refusal is not retried: one request, one line, nothing applied.
  standins.api_do(R"({"cmd":"clear"})");
  // Clears `saved`, so finding it empty after the refused fetch means that this load applied
  // nothing.
  reset_account(*core);
  standins.api_do(R"({"cmd":"script","method":"GET","path":"/v1/me","status":404,)"
                  R"("body":{"error":"not_found","message":"no"}})");
  core->host_part.account_look.set("h=local");
  account_loop(core);
  EXPECT_EQ(recorded("GET", "/v1/me").size(), 1u);
  // Still the eight waits from above: the refusal added none.
  EXPECT_EQ(recorded_waits().size(), 8u);
  EXPECT_EQ(core->host_part.account_look.get(), "h=local");
  EXPECT_EQ(record().saved, std::nullopt);
}

TEST_F(ProfileTest, BlockChangesBeforeTheListArrivesAreMergedInOrder) {
  // The list as it stood before the changes below: accounts 1 and 2, plus a bare string that must
  // be skipped.
  const std::string stale = nlohmann::json{{"accounts", {{{"account_id", hex_id(1)}}, {{"account_id", hex_id(2)}}, "x"}}}.dump();
  // The delay keeps the list out long enough for all six changes to be made before it arrives.
  standins.api_do(R"({"cmd":"script","method":"GET","path":"/v1/me/blocks","status":200,"delay_ms":1500,"body":)" +
                  stale + "}");
  account_loop(core);
  ASSERT_TRUE(vt::testing::eventually([&] { return !recorded("GET", "/v1/me/blocks").empty(); }));
  // Replayed in order over {1, 2}: 1 is removed, 3 ends blocked and 4 ends unblocked, which leaves
  // {2, 3}. Any other order could change how 3 and 4 end.
  const std::pair<int, bool> changes[] = {{3, true}, {1, false}, {3, false}, {3, true}, {4, true}, {4, false}};
  for (const auto& [who, blocked] : changes)
    ASSERT_TRUE(run("block.set", nlohmann::json{{"account_id", hex_id(who)}, {"blocked", blocked}}.dump()));
  // Repeated changes to one account are kept separately, so the three for account 3 count as
  // three.
  EXPECT_EQ(record().pending_blocks.size(), 6u);
  ASSERT_TRUE(vt::testing::eventually(
      [&] { return ui::sources::blocked_accounts(*core) == std::vector<std::string>{hex_id(2), hex_id(3)}; }))
      << fmt::format("{}", fmt::join(ui::sources::blocked_accounts(*core), ","));
  EXPECT_TRUE(record().blocks_loaded);
  EXPECT_TRUE(record().pending_blocks.empty());
  // Once the list is applied, changes go straight to it.
  ASSERT_TRUE(run("block.set", nlohmann::json{{"account_id", hex_id(5)}, {"blocked", true}}.dump()));
  EXPECT_TRUE(record().pending_blocks.empty());
  EXPECT_EQ(ui::sources::blocked_accounts(*core), (std::vector<std::string>{hex_id(2), hex_id(3), hex_id(5)}));
  ASSERT_TRUE(answered("PUT", "/v1/me/blocks/" + hex_id(5), 1));
  // Needs no wait of its own, since this DELETE was queued before the PUT just answered.
  EXPECT_EQ(recorded("DELETE", "/v1/me/blocks/" + hex_id(4)).size(), 1u);
}

TEST_F(ProfileTest, TheTwoHundredAndFirstBlockIsRefused) {
  nlohmann::json ids = nlohmann::json::array();
  // Ids 0 to 199 fill the list to exactly kBlockedMax, so id 200 would be one too many.
  for (int i = 0; i < 200; ++i) ids.push_back(hex_id(i));
  standins.api_do(nlohmann::json{{"cmd", "account"}, {"name", "tester"}, {"blocks", ids}}.dump());
  account_loop(core);
  ASSERT_TRUE(vt::testing::eventually([&] { return ui::sources::blocked_accounts(*core).size() == 200u; }));
  EXPECT_TRUE(record().blocks_loaded);
  const auto refused = run("block.set", nlohmann::json{{"account_id", hex_id(200)}, {"blocked", true}}.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "failed");
  EXPECT_EQ(refused.error().message, "封鎖名單最多 200 人,先解除一些");
  EXPECT_TRUE(run("block.set", nlohmann::json{{"account_id", hex_id(9)}, {"blocked", true}}.dump()));  // listed already
  ASSERT_TRUE(answered("PUT", "/v1/me/blocks/" + hex_id(9), 1));
  // The refused change was asked for first, so had it been queued its PUT would have gone out
  // before the one just answered.
  EXPECT_TRUE(recorded("PUT", "/v1/me/blocks/" + hex_id(200)).empty());
  EXPECT_FALSE(session::is_blocked(core->session, hex_id(200)));
}

// Failed saves reach the snapshot's account error (the block error first); later successes
// clear them.
TEST_F(ProfileTest, FailedSavesShowAsTheAccountError) {
  account_loop(core);
  // The list must be in before the block changes below, so that its arrival cannot mix with them.
  ASSERT_TRUE(vt::testing::eventually([&] { return record().blocks_loaded; }));
  standins.api_do(R"({"cmd":"script","method":"PUT","path":"/v1/me/skin","status":400,)"
                  R"("body":{"error":"invalid_skin","message":"no"}})");
  // The surrounding spaces are deliberate: the look is stored trimmed, as the owed entry below
  // shows.
  ASSERT_TRUE(run("look.set", R"({"look":" h=2,t=1 "})"));
  ASSERT_TRUE(answered("PUT", "/v1/me/skin", 1));
  // The same error built by hand, so the expected text follows api::error_text rather than a
  // copied string.
  const api::ApiError refused{400, "invalid_skin", "no", {}, {}};
  const std::string look_error = "外觀沒存到帳號:" + api::error_text(refused);
  ASSERT_TRUE(vt::testing::eventually([&] { return account_error(*core) == look_error; }));
  EXPECT_EQ(saved_settings().pending_looks.at(account_id), "h=2,t=1");  // still owed

  standins.api_do(R"({"cmd":"script","method":"PUT","prefix":"/v1/me/blocks/","status":500,)"
                  R"("body":{"error":"internal","message":"x"}})");
  ASSERT_TRUE(run("block.set", nlohmann::json{{"account_id", hex_id(3)}, {"blocked", true}}.dump()));
  const std::string block_error = "封鎖沒存到帳號,請再試一次:" + api::error_text(api::ApiError{500, "internal", "x", {}, {}});
  // The look error is still kept at this point; the block error only takes precedence over it.
  ASSERT_TRUE(vt::testing::eventually([&] { return account_error(*core) == block_error; }));
  EXPECT_TRUE(vt::testing::eventually([&] { return logged(block_error); }));  // logged after the error is set
  EXPECT_TRUE(session::is_blocked(core->session, hex_id(3)));  // not undone

  // Unblocking is sent as DELETE, which the PUT script does not match. Its success clears the
  // block error, and the look error beneath shows again.
  ASSERT_TRUE(run("block.set", nlohmann::json{{"account_id", hex_id(3)}, {"blocked", false}}.dump()));
  ASSERT_TRUE(vt::testing::eventually([&] { return account_error(*core) == look_error; }));
  // Replaces the owed h=2,t=1 by h=3; the successful save then clears the error and removes the
  // entry, which equals what was sent.
  ASSERT_TRUE(run("look.set", R"({"look":"h=3"})"));
  ASSERT_TRUE(vt::testing::eventually([&] { return account_error(*core) == std::nullopt; }));
  EXPECT_TRUE(vt::testing::eventually([&] { return saved_settings().pending_looks.empty(); }));
}

TEST_F(ProfileTest, SignOutInARoomEmptiesProfileAndBlocksAndLeavesTheLink) {
  // Gives the account a look and a blocked account, so there is something for the sign-out to
  // clear or to keep.
  standins.api_do(nlohmann::json{{"cmd", "account"}, {"name", "tester"}, {"skin", {"hair.a"}}, {"blocks", {hex_id(1)}}}.dump());
  account_loop(core);
  ASSERT_TRUE(vt::testing::eventually([&] { return session::is_blocked(core->session, hex_id(1)); }));
  ASSERT_TRUE(commands::room_join(*core, args(R"({"code":"ABC234"})")));
  ASSERT_TRUE(commands::presence_set(*core, args(R"({"in_room":true})")));
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  // Remembered because leaving by a link switch gives the new link a different id; a changed id
  // below shows that the link itself was replaced.
  const std::uint64_t in_room = link()->link_id;
  const auto look = core->host_part.account_look.get();

  ASSERT_TRUE(run("account.sign_out"));
  // Sign-out has done its work by the time the command returns, so these checks need no polling.
  EXPECT_EQ(record(), account_state::ProfileRecord{});
  EXPECT_TRUE(ui::sources::blocked_accounts(*core).empty());
  EXPECT_FALSE(core->host_part.room_presence.load());
  EXPECT_FALSE(core->session.in_room.load());
  EXPECT_NE(link()->link_id, in_room);
  EXPECT_FALSE(registered());
  // The look belongs to the local player and outlasts the account that supplied it.
  EXPECT_EQ(core->host_part.account_look.get(), look);
  EXPECT_EQ(look, "h=a");
  EXPECT_EQ(api::current_account(*core->host_part.api_handle), std::nullopt);
}

}  // namespace
}  // namespace vt::profile
