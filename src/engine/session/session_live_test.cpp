// The live push as the session drives it against the relay, API and storage stand-ins: started
// when the relay's room snapshot names the stream and gives this client a mix position, its
// segments stored and reported as "segment_done", the relay's live mix taken in, and stopped
// when the snapshot no longer names the stream.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/session/session_test_fixture.h"
#include "engine/ui/ui_sources.h"
#include "testing/thread_names.h"

namespace vt::session::testing {
namespace {

class LivePush : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    core->live_push.log = [this](std::string_view line) {
      std::lock_guard hold(lines_lock);
      lines.emplace_back(line);
    };
    start_standins();
    ASSERT_FALSE(HasFatalFailure());
    storage = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "storage_standin.py"), 15s);
    ASSERT_TRUE(storage.ok()) << storage.error();
    const std::string url = child_process::string_field(storage.ready_line(), "url").value_or("");
    ASSERT_NE(standins.api_do(nlohmann::json{{"cmd", "set"}, {"upload_url", url + "/bucket"}}.dump()).find("\"ok\":true"),
              std::string::npos);
    ASSERT_NE(standins.api_do(nlohmann::json{{"cmd", "set_room"}, {"code", "ABC234"}, {"live", {{"stream_id", "X"}, {"epoch", 5}}}}.dump())
                  .find("\"ok\":true"),
              std::string::npos);
  }
  void TearDown() override {
    push::set_live(core->live_push, std::nullopt);
    EXPECT_TRUE(thread_names::gone({"push", "push-upload"}));  // they write into this fixture
    SessionTest::TearDown();
  }

  nlohmann::json uploads() {
    return nlohmann::json::parse(storage.request(R"({"cmd":"uploads"})", 10s).value_or("{}"), nullptr, false)["uploads"];
  }
  bool stored(const std::string& name) {
    for (const auto& u : uploads())
      if (u.value("filename", "") == name && u.value("status", 0) == 204) return true;
    return false;
  }

  child_process::Child storage;
};

TEST_F(LivePush, TheSnapshotStartsThePushAndStoredSegmentsAreReported) {
  join();
  {
    std::lock_guard hold(link()->room_id_lock);  // as a join with the room's ticket sets it
    link()->room_id = room_id;
  }
  ASSERT_TRUE(until([&] { return registered(); })) << all_lines();
  const auto member = member_id();
  ASSERT_TRUE(member);
  // A live record alone starts nothing: the relay must also give this client a mix position.
  ASSERT_NE(standins.relay_do(R"({"cmd":"set_room","room":"ABC234","live":{"stream":"X","audience":0}})").find("\"ok\":true"), std::string::npos);
  for (int i = 0; i < 50; ++i) step();
  EXPECT_FALSE(push::running_stream(core->live_push));
  ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"mix":{{"epoch":5,"seq":2}}}})", *member))
                .find("\"ok\":true"),
            std::string::npos);
  ASSERT_TRUE(until([&] { return push::running_stream(core->live_push) == "X"; })) << all_lines();
  EXPECT_TRUE(logged("開始推流 X(紀元 5、從第 2 段)"));
  // The output callback feeds the push; the first media segment is stored and reported.
  ASSERT_TRUE(until([&] { return stored("s/5-2.m4s"); }, 40s)) << all_lines() << uploads().dump();
  EXPECT_TRUE(stored("s/5-init.mp4"));
  const std::string done = standins.relay_do(
      fmt::format(R"({{"cmd":"wait","member":{},"type":"segment_done","timeout_ms":100}})", *member));
  bool reported = done.find("\"ok\":true") != std::string::npos;
  for (int i = 0; i < 200 && !reported; ++i) {
    step();
    reported = standins.relay_do(fmt::format(R"({{"cmd":"received","member":{},"type":"segment_done"}})", *member))
                   .find(R"("epoch":5,"seq":2)") != std::string::npos;
  }
  EXPECT_TRUE(reported) << all_lines();

  // The relay's live mix reaches the push and the snapshot.
  ASSERT_NE(standins.relay_do(R"({"cmd":"push","room":"ABC234","what":"live_mix"})").find("\"ok\":true"), std::string::npos);
  ASSERT_TRUE(until([&] { return push::live_mix_view(core->live_push).has_value(); })) << all_lines();
  EXPECT_TRUE(ui::sources::live_mix(*core));

  // Without the mix position the push stops.
  ASSERT_NE(standins.relay_do(fmt::format(R"({{"cmd":"set_member","room":"ABC234","member":{},"mix":null}})", *member))
                .find("\"ok\":true"),
            std::string::npos);
  ASSERT_TRUE(until([&] { return !push::running_stream(core->live_push); })) << all_lines();
  EXPECT_TRUE(logged("停止推流 X(紀元 5)"));
}

}  // namespace
}  // namespace vt::session::testing
