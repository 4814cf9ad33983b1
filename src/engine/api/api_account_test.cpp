#include "engine/api/api_account.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/api/api_tasks.h"

namespace vt::api {
namespace {

using api_thread::ApiHandle;

TEST(AccountFromMe, Table) {
  struct Case {
    std::string body;
    AccountInfo want;
  };
  // `gm` missing, null and false all give false; only true gives true. The third row's badge has
  // no place in the record, so it must decode without leaving a trace.
  const Case cases[] = {
      {R"({"account_id":"a","display_name":"小明","skin":[]})", {"a", "小明", {}, std::nullopt, false, {}}},
      {R"({"account_id":"a","display_name":"n","skin":["h=1","i=bass"],"gm":null,"character":null,"flags":["x","y"]})",
       {"a", "n", {"h=1", "i=bass"}, std::nullopt, false, {"x", "y"}}},
      {R"({"account_id":"a","display_name":"n","skin":[],"gm":true,"character":"drummer","badge":{"item":"b","lit":true,"number":3}})",
       {"a", "n", {}, "drummer", true, {}}},
      {R"({"account_id":"a","display_name":"n","skin":[],"gm":false})", {"a", "n", {}, std::nullopt, false, {}}},
  };
  for (const Case& c : cases) {
    const auto me = api_gen::decode_me(c.body);
    ASSERT_TRUE(me) << c.body;
    EXPECT_EQ(account_from_me(*me), c.want) << c.body;
  }
}

TEST(StoreAccount, OnlyUnderTheSignInTheCallWasMadeUnder) {
  const ApiHandle handle = api_standin::test_handle("http://127.0.0.1:9");
  EXPECT_EQ(current_account(handle), std::nullopt);
  const AccountInfo first{"a1", "One", {"h=1"}, std::nullopt, false, {}};
  const AccountInfo second{"a2", "Two", {}, "bassist", true, {"f"}};
  // A new handle is expected to stand at generation 0, the value passed here.
  EXPECT_EQ(store_account(handle, 0, first), first);
  EXPECT_EQ(current_account(handle), first);
  EXPECT_EQ(store_account(handle, 0, second), second);  // replaced whole
  EXPECT_EQ(current_account(handle), second);

  handle.sign_in->generation.store(1);  // signed out since the call began
  // The call still carries 0 while the handle is at 1, so the store is refused before the slot is
  // touched.
  EXPECT_EQ(store_account(handle, 0, first), std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}));
  EXPECT_EQ(current_account(handle), second);  // untouched
}

class GetMe : public api_standin::StandinTest {
 protected:
  static std::expected<api_gen::Reply<api_gen::Me>, ApiError> fetch(const ApiHandle& handle) {
    return blocking_call(handle, [](ApiHandle h, std::uint64_t generation) { return get_me(std::move(h), generation); });
  }
};

TEST_F(GetMe, TheAccountAsTheServerKeepsIt) {
  command_ok(R"({"cmd":"account","name":"tester","display_name":"阿明","skin":["h=2"],"gm":true,"flags":["beta"]})");
  const ApiHandle handle = api_standin::test_handle(url_);
  // Read before the fetch, as store_account requires: a sign-out during the call then makes the
  // store fail instead of filing the old account under the next sign-in.
  const std::uint64_t generation = handle.sign_in->generation.load();
  const auto me = fetch(handle);
  ASSERT_TRUE(me) << text_form(me.error());
  const auto stored = store_account(handle, generation, account_from_me(me->value));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->display_name, "阿明");
  EXPECT_EQ(stored->skin, std::vector<std::string>{"h=2"});
  EXPECT_TRUE(stored->gm);
  EXPECT_EQ(stored->flags, std::vector<std::string>{"beta"});
  const nlohmann::json sent = recorded();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value("method", ""), "GET");
  EXPECT_EQ(sent[0].value("target", ""), "/v1/me");
  EXPECT_TRUE(api_standin::header_values(sent[0], "content-length").empty());
}

TEST_F(GetMe, A401IsAnsweredByTheRepeatWithTheNewToken) {
  // The server lets "stale" expire, so the first attempt gets a 401 and the repeat carries
  // "fresh". The display name shows which token was answered, the counter that one refresh was
  // enough.
  auto source = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"stale", "fresh"});
  command_ok(R"({"cmd":"token","token":"fresh","account":"fresh-user"})");
  command_ok(R"({"cmd":"expire_token","token":"stale"})");
  const ApiHandle handle = api_standin::test_handle(url_, source);
  const auto me = fetch(handle);
  ASSERT_TRUE(me) << text_form(me.error());
  EXPECT_EQ(me->value.display_name, "fresh-user");
  EXPECT_EQ(source->refreshes.load(), 1);
}

TEST_F(GetMe, AnUndecodableAccountIsUnreachable) {
  // An empty `skin` decodes, as the table above shows, but a missing one does not. The reply's 200
  // does not help: the error carries no status.
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/me","status":200,"body":{"account_id":"a","display_name":"n"}})");
  const auto me = fetch(api_standin::test_handle(url_));
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error(),
            (ApiError{std::nullopt, "unreachable", "API Server 的回應看不懂:missing field `skin` at line 1 column 38", {}, {}}));
}

}  // namespace
}  // namespace vt::api
