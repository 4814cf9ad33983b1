/*
 * Checks the exact text of reply objects for successes, the engine's own errors and API errors.
 */
#include "engine/commands/command_result.h"

#include <gtest/gtest.h>

#include "engine/api/api.h"

namespace vt::commands {
namespace {

TEST(CommandResult, ReplyObjectsAreWrittenWithSortedKeysAndOnlyThePartsPresent) {
  struct Case {
    std::uint64_t id;
    CommandResult result;
    const char* text;
  };
  // The null row shows that a null success keeps its "ok" key, and the b-before-a row that sorting
  // reaches inside the value. The last two rows each set just one of status and retry_after, so
  // the other key must be absent.
  const Case cases[] = {
      {7, nlohmann::json::object(), R"({"id":7,"ok":{}})"},
      {0, nullptr, R"({"id":0,"ok":null})"},
      {9007199254740991, nlohmann::json{{"b", 1}, {"a", 2}}, R"({"id":9007199254740991,"ok":{"a":2,"b":1}})"},
      {8, error_body("leaving", "正在離開練團室,等一下"),
       R"({"error":{"code":"leaving","message":"正在離開練團室,等一下"},"id":8})"},
      {3, api_failure({.status = 404, .code = "not_found", .message = "找不到"}),
       R"({"error":{"code":"not_found","message":"找不到","status":404},"id":3})"},
      {4, api_failure({.code = "rate_limited", .message = "太快了", .retry_after = 30}),
       R"({"error":{"code":"rate_limited","message":"太快了","retry_after":30},"id":4})"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_object(c.id, c.result).dump(), c.text);
}

}  // namespace
}  // namespace vt::commands
