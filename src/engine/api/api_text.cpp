/*
 * Maps an ApiError to its display sentence by trying a fixed table first, then broader fallbacks;
 * the first match returns.
 */
#include "engine/api/api_text.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/api/api_error.h"

namespace vt::api {
namespace {

constexpr std::string_view kUnreachable = "連不上帳號伺服器。請確認網路有通,等一下再試。";

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTexts = {{
    {"kicked", "你被請出這個練團室了(一分鐘內進不去)。"},
    {"blocked", "房主不讓你進這間練團室。"},
    {"no_room", "邀請碼不對,跟團員再確認一次。"},
    {"cancelled", "取消了。"},
    {"room_closed", "這間練團室已經關了。"},
    {"room_failed", "練團室沒有準備好,請再開一次。"},
    {"room_starting", "練團室還在準備,等一下再試。"},
    {"no_studio_free", "練團室都有人用了,等一下再試。"},
    {"unauthenticated", "登入已失效,請重新登入"},
    {"unreachable", kUnreachable},
}};

}  // namespace

std::string error_text(const ApiError& error) {
  // Runs before the status test, so no_studio_free keeps its own sentence even with a 503.
  for (const auto& [code, text] : kTexts) {
    if (error.code == code) return std::string(text);
  }
  // Kept out of the table because its sentence contains a computed number.
  if (error.code == "rate_limited") return fmt::format("太頻繁了,等 {} 秒再試。", retry_wait_seconds(error));
  // Errors made locally may carry no status, so presence is checked first.
  if (error.status && *error.status >= 500) return std::string(kUnreachable);
  if (!error.message.empty()) return error.message;
  return fmt::format("出了點問題({}),請再試一次", error.code);
}

}  // namespace vt::api
