/*
 * Exercises what surrounds an API request on the caller's side: building the auth header,
 * preparing the client, refusing locally and recording what an error means. Handles come from
 * test_handle, and tests then change the cells shared by its copies, such as the worker's closed
 * flag or the sign-in generation, to set up a state. Errors are mostly compared whole, so a
 * different status, code or sentence fails a case.
 */
#include "engine/api/api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/api/api_queue.h"
#include "engine/api/api_standin_test_fixture.h"

namespace vt::api {
namespace {

using api_standin::ScriptedTokens;
using api_standin::test_handle;
using api_thread::ApiHandle;

constexpr char kBase[] = "http://127.0.0.1:9";

// No HTTP status, because these failures arise before a response exists.
ApiError local(std::string message) { return ApiError{std::nullopt, "local", std::move(message), {}, {}}; }

TEST(AuthHeader, DevelopmentAccount) {
  struct Case {
    std::string account;
    std::expected<Header, ApiError> out;
  };
  // Two different refusals: the non-ASCII account gets a message that repeats it, while a newline
  // or DEL gets the plain header message. A tab is a control character as well, yet it passes
  // unchanged.
  const Case cases[] = {
      {"band 7", Header{"x-dev-account", "band 7"}},  // letters, digits, an inner space: exactly as given
      {"tab\there", Header{"x-dev-account", "tab\there"}},
      {"caf\xC3\xA9", std::unexpected(local("開發用帳號只能用英數字(VANTRELO_DEV_ACCOUNT):caf\xC3\xA9"))},
      {"line\nbreak", std::unexpected(local("x-dev-account 標頭放不進去"))},
      {"del\x7F", std::unexpected(local("x-dev-account 標頭放不進去"))},
  };
  for (const Case& c : cases) EXPECT_EQ(auth_header(test_handle(kBase, c.account)), c.out) << c.account;
}

TEST(AuthHeader, TokenSource) {
  struct Case {
    std::deque<std::string> tokens;
    std::expected<Header, ApiError> out;
  };
  const Case cases[] = {
      {{"abc.def"}, Header{"authorization", "Bearer abc.def"}},
      {{""}, Header{"authorization", "Bearer "}},  // an empty token keeps the space
      {{"bad\rtoken"}, std::unexpected(local("authorization 標頭放不進去"))},
      {{}, std::unexpected(ApiError{std::nullopt, "unauthenticated", "請先登入", {}, {}})},  // its own error
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<ScriptedTokens>(c.tokens);
    // An empty script has no tokens[0] to print, hence the "none" label.
    EXPECT_EQ(auth_header(test_handle(kBase, source)), c.out) << (c.tokens.empty() ? "none" : c.tokens[0]);
  }
  // The source's error passes through whatever it is.
  auto waiting = std::make_shared<ScriptedTokens>(std::deque<std::string>{"t"});
  // A token is scripted too, so this also shows that token_error wins over an available token.
  waiting->token_error = ApiError{std::nullopt, "waiting_storage", "正在讀取登入資料…", {}, {}};
  EXPECT_EQ(auth_header(test_handle(kBase, waiting)), std::unexpected(*waiting->token_error));
}

TEST(AuthHeader, AClosedWorkerRefusesBeforeTheAccountOrTokenIsConsulted) {
  const ApiError closing{std::nullopt, "unreachable", "引擎正在結束", {}, {}};
  ApiHandle dev = test_handle(kBase, std::string("caf\xC3\xA9"));  // would be "local" otherwise
  // The closed flag is set before close returns, so the next check needs no waiting.
  api_thread::close(*dev.worker);
  EXPECT_EQ(auth_header(dev), std::unexpected(closing));

  auto source = std::make_shared<ScriptedTokens>(std::deque<std::string>{"t"});
  ApiHandle signed_in = test_handle(kBase, source);
  api_thread::close(*signed_in.worker);
  EXPECT_EQ(auth_header(signed_in), std::unexpected(closing));
  // The error alone would not show the order of the checks; the call count proves the source was
  // never asked.
  EXPECT_EQ(source->token_calls.load(), 0);
}

TEST(ClientForCall, StripsTheBaseAndCarriesTheHeader) {
  ApiHandle handle = test_handle(kBase);
  // The base passed here differs from the handle's own, and it is the one the client must carry,
  // without either trailing slash.
  auto client = client_for_call(handle, "https://api.example//", current_client(handle));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base, "https://api.example");
  EXPECT_EQ(client->http, current_client(handle));
  EXPECT_EQ(client->auth, (Header{"x-dev-account", "tester"}));
}

TEST(NewHandle, BaseClonesAndSignIn) {
  EXPECT_EQ(test_handle("http://127.0.0.1:9//").base_url, "http://127.0.0.1:9");
  EXPECT_EQ(test_handle("///").base_url, "");
  // Only the end is trimmed; the inner slash stays.
  EXPECT_EQ(without_trailing_slashes("a/b/"), "a/b");

  // A clone shares every cell: a flag set through it is seen through the original.
  ApiHandle handle = test_handle(kBase);
  ApiHandle clone = handle;
  clone.shared->outdated.store(true);
  EXPECT_TRUE(handle.shared->outdated.load());
  EXPECT_EQ(clone.worker, handle.worker);
  EXPECT_EQ(clone.shared->saves, handle.shared->saves);
  ASSERT_NE(handle.shared->saves, nullptr);
  // All bits set stands for "no generation banned". Zero would not do, since generations start at
  // 0 and a fresh sign-in would match it.
  EXPECT_EQ(handle.shared->banned_generation.load(), ~0ull);

  // With a token source the handle shares the service's generation; a sign-out moves it on.
  auto source = std::make_shared<ScriptedTokens>(std::deque<std::string>{"t"});
  ApiHandle signed_in = test_handle(kBase, source);
  // Compares pointers: handle and source hold the same cell, which is why the sign-out below shows
  // up in the handle as a step from 0 to 1.
  EXPECT_EQ(signed_in.sign_in, source->generation());
  source->sign_out();
  EXPECT_EQ(signed_in.sign_in->generation.load(), 1u);
  EXPECT_EQ(source->id_token(), std::unexpected(ApiError{std::nullopt, "unauthenticated", "請先登入", {}, {}}));
}

TEST(CheckAccount, TheLockIsHeldOnlyWhileTheGenerationIsCurrent) {
  api_thread::SignInGeneration sign_in;
  auto held = check_account(sign_in, 0);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->owns_lock());
  // Without this the next check would lock a std::mutex this thread already holds, which is
  // undefined behaviour.
  held = std::unexpected(ApiError{});  // releases it
  sign_in.generation.store(1);
  EXPECT_EQ(check_account(sign_in, 0).error(), (ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}));
  EXPECT_TRUE(sign_in.lock.try_lock());  // released by the failed check
  // try_lock took the mutex, and it must be free again before sign_in is destroyed.
  sign_in.lock.unlock();
}

TEST(NoteErrorFlags, ExactCodesUnderTheCurrentSignInOnly) {
  struct Case {
    std::string code;
    std::uint64_t generation;  // the caller's; the current one is 5
    bool outdated;
    std::uint64_t banned;
  };
  // A ban stores the caller's generation, so 5 against 5 gives 5 and a stale 4 leaves the initial
  // value. Codes match exactly: a capital or a trailing space counts as another code.
  const Case cases[] = {
      {"banned", 5, false, 5},
      {"banned", 4, false, ~0ull},  // the user signed out meanwhile: nothing stored
      {"Banned", 5, false, ~0ull},
      {"banned ", 5, false, ~0ull},
      {"app_outdated", 4, true, ~0ull},  // whatever the generation
      {"App_outdated", 5, false, ~0ull},
      {"rate_limited", 5, false, ~0ull},
  };
  for (const Case& c : cases) {
    // A new handle for each case, since a flag once set would carry over into the next.
    ApiHandle handle = test_handle(kBase);
    handle.sign_in->generation.store(5);
    note_error_flags(handle, c.generation, ApiError{409, c.code, "x", {}, {}});
    EXPECT_EQ(handle.shared->outdated.load(), c.outdated) << c.code;
    EXPECT_EQ(handle.shared->banned_generation.load(), c.banned) << c.code;
  }
  // A success changes nothing.
  ApiHandle handle = test_handle(kBase);
  // The same function also accepts a call's whole result, here one without an error.
  note_error_flags(handle, 0, std::expected<int, ApiError>(1));
  EXPECT_FALSE(handle.shared->outdated.load());
}

TEST(LocalRefusal, OutdatedFirstThenTheBannedGeneration) {
  ApiHandle handle = test_handle(kBase);
  EXPECT_FALSE(local_refusal(handle));
  // The current generation is still 0, so a ban on 3 does not apply until the store below makes
  // them equal.
  handle.shared->banned_generation.store(3);  // an earlier sign-in's suspension
  EXPECT_FALSE(local_refusal(handle));
  handle.sign_in->generation.store(3);
  EXPECT_EQ(local_refusal(handle), (ApiError{403, "banned", "這個帳號已被停權", {}, {}}));
  // The ban still matches here, so both refusals apply and 426 must win over 403.
  handle.shared->outdated.store(true);
  EXPECT_EQ(local_refusal(handle), (ApiError{426, "app_outdated", "這個 App 太舊了,要更新才能繼續用", {}, {}}));
}

}  // namespace
}  // namespace vt::api
