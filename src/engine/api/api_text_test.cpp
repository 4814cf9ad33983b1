/*
 * Runs error_text over one table of errors and expected sentences. The rows cover the listed
 * codes, the wait time of a rate limit, and the fallbacks for codes without a sentence of their
 * own, including both sides of the 500 boundary.
 */
#include "engine/api/api_text.h"

#include <gtest/gtest.h>

#include <string_view>

#include "engine/api/api_error.h"

namespace vt::api {
namespace {

struct TextCase {
  // Printed when a row fails, as several rows share a code or a sentence.
  std::string_view name;
  ApiError error;
  std::string_view want;
};

TEST(ErrorText, Table) {
  // Spelled out again instead of shared with the implementation, so an accidental change of the
  // text there fails here.
  constexpr std::string_view kUnreachable = "連不上帳號伺服器。請確認網路有通,等一下再試。";
  // The wait is kept within 1 to 3600 seconds: absent and 0 both read as 1, and the largest 64-bit
  // value reads as 3600. Status 499 still shows the server's message, while 500 and 502 hide it
  // behind the unreachable sentence. "Kicked" misses the table because of its capital and falls
  // through to its message. The banned, outdated and signed-out errors have no table entry either,
  // so their own messages are what appears.
  const TextCase cases[] = {
      {"kicked", {403, "kicked", "server words", {}, {}}, "你被請出這個練團室了(一分鐘內進不去)。"},
      {"kicked without status", {std::nullopt, "kicked", "", {}, {}}, "你被請出這個練團室了(一分鐘內進不去)。"},
      {"blocked", {403, "blocked", "x", {}, {}}, "房主不讓你進這間練團室。"},
      {"no_room", {404, "no_room", "x", {}, {}}, "邀請碼不對,跟團員再確認一次。"},
      {"cancelled", {std::nullopt, "cancelled", "", {}, {}}, "取消了。"},
      {"room_closed", {410, "room_closed", "x", {}, {}}, "這間練團室已經關了。"},
      {"room_failed", {409, "room_failed", "x", {}, {}}, "練團室沒有準備好,請再開一次。"},
      {"room_starting", {409, "room_starting", "x", {}, {}}, "練團室還在準備,等一下再試。"},
      {"no_studio_free", {503, "no_studio_free", "x", {}, {}}, "練團室都有人用了,等一下再試。"},
      {"unauthenticated", {401, "unauthenticated", "請先登入", {}, {}}, "登入已失效,請重新登入"},
      {"unreachable with its status message", {503, "unreachable", "API Server 回了 503", {}, {}}, kUnreachable},
      {"unreachable transport", transport_error({TransportKind::connect, "refused"}), kUnreachable},
      {"rate limited 30", {429, "rate_limited", "x", 30, {}}, "太頻繁了,等 30 秒再試。"},
      {"rate limited absent", {429, "rate_limited", "x", std::nullopt, {}}, "太頻繁了,等 1 秒再試。"},
      {"rate limited 0", {429, "rate_limited", "x", 0, {}}, "太頻繁了,等 1 秒再試。"},
      {"rate limited absurd is clamped", {429, "rate_limited", "x", 18446744073709551615ull, {}},
       "太頻繁了,等 3600 秒再試。"},
      {"banned local", banned_error(), "這個帳號已被停權"},
      {"outdated local", app_outdated_error(), "這個 App 太舊了,要更新才能繼續用"},
      {"signed out", signed_out_error(), "已經登出了"},
      {"unlisted 502 with message", {502, "gateway", "上游壞了", {}, {}}, kUnreachable},
      {"unlisted 500 without message", {500, "oops", "", {}, {}}, kUnreachable},
      {"unlisted 499 message", {499, "odd", "伺服器說的話", {}, {}}, "伺服器說的話"},
      {"unlisted 404 empty message", {404, "not_found", "", {}, {}}, "出了點問題(not_found),請再試一次"},
      {"unlisted no status empty message", {std::nullopt, "local", "", {}, {}}, "出了點問題(local),請再試一次"},
      {"code compared exactly", {400, "Kicked", "伺服器的字", {}, {}}, "伺服器的字"},
      {"empty code and message", {std::nullopt, "", "", {}, {}}, "出了點問題(),請再試一次"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.error), c.want) << c.name;
}

}  // namespace
}  // namespace vt::api
