#include "engine/api/api_live.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/api/api_standin_test_fixture.h"

namespace vt::api {
namespace {

using namespace std::chrono_literals;

class LiveUpload : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    // A reply without an id gives -1, which the next check turns into a failed setup.
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
    ASSERT_GT(room_, 0);
    auto worker = api_thread::spawn();
    ASSERT_TRUE(worker);
    push_ = *worker;
  }
  std::string path() const { return "/v1/rooms/" + std::to_string(room_) + "/live/uploads"; }
  std::int64_t room_ = -1;
  std::shared_ptr<api_thread::ApiThread> push_;  // the live push's own worker
};

TEST_F(LiveUpload, CredentialsForTheInitAndForAMediaSegment) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // sent is the exact body text, so an unset optional has to be left out rather than sent as null.
  struct Case {
    api_gen::LiveUploadRequest body;
    std::string sent;
    std::string key;
  };
  const Case cases[] = {
      {{true, std::nullopt}, R"({"init":true})", "1-init.mp4"},
      {{std::nullopt, 17}, R"({"seq":17})", "1-17.m4s"},
  };
  for (const Case& c : cases) {
    // Empties the server's record, so that the count below covers this row's request alone.
    command(R"({"cmd":"clear"})");
    const auto upload = request_live_upload(handle, *push_, room_, c.body);
    ASSERT_TRUE(upload) << text_form(upload.error());
    // The ticket permits exactly this object; the form's "key" field is the client's own.
    EXPECT_EQ(upload->key_prefix, "live/room" + std::to_string(room_) + "/s/" + c.key);
    EXPECT_FALSE(upload->fields.contains("key"));
    const nlohmann::json sent = recorded();
    // Exactly one: a repeated request would fail here. It also guards the indexing below.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value("method", ""), "POST");
    EXPECT_EQ(sent[0].value("target", ""), path());
    EXPECT_EQ(sent[0].value("body", ""), c.sent);
    EXPECT_EQ(api_standin::header_value(sent[0], "content-type"), "application/json");
  }
}

TEST_F(LiveUpload, RepliesAndErrors) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  struct Case {
    std::string reply;
    ApiError want;
  };
  // Three kinds of failure: a documented success that lacks key_prefix loses its status, a reply
  // with an error body keeps its code and message, and plain text with 500 falls back to the
  // status text.
  const Case cases[] = {
      {R"("status":200,"body":{"expires_at":"2026-01-01T00:00:00Z","fields":{},"url":"u"})",
       ApiError{std::nullopt, "unreachable", "API Server 的回應看不懂:missing field `key_prefix` at line 1 column 60", {}, {}}},
      {R"("status":410,"body":{"error":"segment_out_of_range","message":"片段編號不對"})",
       ApiError{410, "segment_out_of_range", "片段編號不對", {}, {}}},
      {R"("status":500,"body_text":"oops")", ApiError{500, "unreachable", "API Server 回了 500", {}, {}}},
  };
  for (const Case& c : cases) {
    // Scripted anew for each row, just before the call that is to receive it.
    command_ok(R"({"cmd":"script","method":"POST","path":")" + path() + "\"," + c.reply + "}");
    const auto got = request_live_upload(handle, *push_, room_, {std::nullopt, 3});
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error(), c.want) << c.reply << ": " << text_form(got.error());
  }
  // An extra key is accepted.
  command_ok(R"({"cmd":"script","method":"POST","path":")" + path() +
             R"(","status":200,"body":{"expires_at":"2026-01-01T00:00:00Z","fields":{"a":"b"},"key_prefix":"p","url":"u","x":[1]}})");
  EXPECT_TRUE(request_live_upload(handle, *push_, room_, {std::nullopt, 4}));
}

TEST_F(LiveUpload, ClosingThePushsWorkerCancelsARequestInFlight) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  command_ok(R"({"cmd":"script","method":"POST","path":")" + path() + R"(","delay_ms":5000})");
  // Written by the pusher thread and read here only after join, which orders the two.
  std::expected<api_gen::LiveUpload, ApiError> upload;
  std::thread pusher([&] { upload = request_live_upload(handle, *push_, room_, {true, std::nullopt}); });
  // Waits until the server has seen the request; closing earlier could test a call that was never
  // sent.
  ASSERT_TRUE(wait_recorded(path()));
  // Started before close, so the time covers both the closing and the return of the blocked call.
  // The limit of 3 s lies below the 5000 ms delay, so waiting for the reply would fail.
  const auto begin = std::chrono::steady_clock::now();
  api_thread::close(*push_);
  pusher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);  // well before the held reply
  EXPECT_EQ(upload, std::unexpected(ApiError{std::nullopt, "unreachable", "引擎正在結束", {}, {}}));
  // The engine's own worker is untouched.
  EXPECT_FALSE(handle.worker->closed());
}

}  // namespace
}  // namespace vt::api
