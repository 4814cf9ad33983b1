/*
 * Drives the sink against two child processes: one issues tickets, the other records the forms
 * posted to it. Most checks compare both sides, the ticket requests made and the uploads received,
 * to show when a ticket is reused, renewed or refused. The fixture gives each test its own worker,
 * run and sink, and tests script failing answers before the put() that should meet them. One test
 * runs the upload thread's loop over the sink to cover retries, and the last checks the piece
 * arithmetic without any process.
 */
#include "engine/live/api_sink.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <thread>

#include "core/hls/fmp4.h"
#include "engine/api/api_runtime.h"
#include "engine/api/api_standin_test_fixture.h"

namespace vt::api_sink {
namespace {

using namespace std::chrono_literals;

// The API stand-in issuing tickets for the stream X in epoch 7, toward the storage stand-in.
class ApiSinkTest : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    storage_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "storage_standin.py"));
    ASSERT_TRUE(storage_.ok()) << storage_.error();
    storage_url_ = child_process::string_field(storage_.ready_line(), "url").value_or("");
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
    ASSERT_GT(room_, 0);
    // Epoch 7 is why the segment names below start with s/7-.
    command_ok(nlohmann::json{{"cmd", "set_room"}, {"id", room_}, {"live", {{"stream_id", "X"}, {"epoch", 7}}}}.dump());
    command_ok(nlohmann::json{{"cmd", "set"}, {"upload_url", storage_url_ + "/bucket"}}.dump());
    auto worker = api_thread::spawn();
    ASSERT_TRUE(worker);
    worker_ = *worker;
    fresh_sink();
  }
  // A sink with an empty ticket cache.
  void fresh_sink() {
    auto client = net::build_client(30s, {}, std::nullopt);
    ASSERT_TRUE(client);
    // emplace destroys the earlier sink and its cached tickets; the worker, the run and the room
    // carry over.
    sink_.emplace(api_standin::test_handle(url_), worker_, std::move(*client), run_, room_);
  }
  // A setup that stopped early may leave no worker to close.
  void TearDown() override {
    if (worker_) api_thread::close(*worker_);
  }

  // No reply reads as an empty object, and unparsable text as a discarded value, not an exception.
  nlohmann::json storage(std::string_view line) {
    return nlohmann::json::parse(storage_.request(line, 10s).value_or("{}"), nullptr, false);
  }
  // Covers the whole test so far, refused uploads included, so later checks compare running
  // totals; ticket_bodies() grows the same way.
  nlohmann::json uploads() { return storage(R"({"cmd":"uploads"})")["uploads"]; }
  void script_storage(int status, int count = 1) {
    EXPECT_EQ(storage(nlohmann::json{{"cmd", "script"}, {"status", status}, {"count", count}}.dump()).value("ok", false), true);
  }
  // The bodies of the ticket requests, in order.
  std::vector<std::string> ticket_bodies() {
    std::vector<std::string> out;
    for (const auto& r : recorded("/v1/rooms/" + std::to_string(room_) + "/live/uploads")) out.push_back(r.value("body", ""));
    return out;
  }
  void script_ticket(nlohmann::json body) {
    command_ok(nlohmann::json{{"cmd", "script"}, {"method", "POST"},
                              {"path", "/v1/rooms/" + std::to_string(room_) + "/live/uploads"},
                              {"status", 200}, {"body", std::move(body)}}.dump());
  }

  child_process::Child storage_;
  std::string storage_url_;
  std::int64_t room_ = -1;
  // Shared with each sink the fixture builds, so a test can stop the push by setting its flag.
  std::shared_ptr<segmenter::Run> run_ = std::make_shared<segmenter::Run>();
  std::shared_ptr<api_thread::ApiThread> worker_;
  std::optional<ApiSink> sink_;
};

// The text's own length is room enough, as four base64 characters decode to at most three bytes;
// the buffer is then cut to the real count.
std::string decode64(const std::string& text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                              &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(n);
  return out;
}

// The form storage must receive for a segment of the stream X with the stand-in's ticket.
std::string expected_form(const std::string& boundary, const std::string& name, const std::string& object,
                          const std::string& room, const std::string& bytes) {
  const auto field = [&](const std::string& n, const std::string& v) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  };
  // The comparison is byte for byte, so this also fixes the part order: the ticket's fields, then
  // key, then the file last.
  return field("policy", "standin") + field("x-goog-algorithm", "GOOG4-RSA-SHA256") + field("x-standin-room", room) +
         field("key", object) + "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: audio/mp4\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
}

// Borrows the string's memory. A temporary, as in as_bytes("seg"), lasts until the full put()
// expression ends, so it covers the call.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(ApiSinkTest, EachSegmentGetsItsTicketAndAnExactForm) {
  const std::string init = "init-bytes", media(5000, 'm');
  ASSERT_TRUE(sink_->put("X", "s/7-init.mp4", as_bytes(init), 0ms));
  ASSERT_TRUE(sink_->put("X", "s/7-12.m4s", as_bytes(media), 0ms));
  EXPECT_EQ(ticket_bodies(), (std::vector<std::string>{R"({"init":true})", R"({"seq":12})"}));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 2u);
  const std::pair<std::string, std::string> objects[] = {{"s/7-init.mp4", init}, {"s/7-12.m4s", media}};
  std::set<std::string> boundaries;
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string type = got[i].value("content_type", "");
    ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=vantrelo-")) << type;
    const std::string boundary = type.substr(type.find('=') + 1);
    // The prefix vantrelo- is 9 characters long, and 24 more follow it.
    EXPECT_EQ(boundary.size(), 9u + 24u);
    boundaries.insert(boundary);
    const auto& [name, bytes] = objects[i];
    EXPECT_EQ(decode64(got[i].value("body_b64", "")),
              expected_form(boundary, name, "live/X/" + name, std::to_string(room_), bytes));
    EXPECT_EQ(got[i].value("status", 0), 204) << got[i].dump();
    EXPECT_EQ(got[i]["pieces"].size(), 1u);  // not paced
  }
  EXPECT_EQ(boundaries.size(), 2u);  // a new boundary per body
}

TEST_F(ApiSinkTest, ALoneSegmentIsPacedIntoAbout30PiecesOverAbout3Seconds) {
  const std::string media(30000, 'm');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sink_->put("X", "s/7-0.m4s", as_bytes(media), 3000ms));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  const auto& pieces = got[0]["pieces"];
  // The form is slightly over 30000 bytes, so a thirtieth of it, rounded up, makes 30 pieces. A
  // few less are accepted, since neighbouring pieces can arrive as one.
  EXPECT_GE(pieces.size(), 27u);
  EXPECT_LE(pieces.size(), 30u);
  // Thirty pieces have 29 gaps of 100 ms, so the last is due at about 2.9 s.
  const double span = pieces.back()[0].get<double>();
  EXPECT_GT(span, 2.5);
  EXPECT_LT(span, 3.5);
  EXPECT_GT(took, 2500ms);
  // The pieces must add up to the body's length, with nothing dropped or sent twice.
  std::size_t total = 0;
  for (const auto& p : pieces) total += p[1].get<std::size_t>();
  EXPECT_EQ(total, got[0].value("length", std::size_t(0)));
}

// Pieces are due on a schedule from the first: a second in which the API thread cannot run
// (a busy machine, a long job) delays the pieces due in it, not every piece after it.
TEST_F(ApiSinkTest, AStalledApiThreadDoesNotStretchThePacing) {
  const std::string media(30000, 'm');
  // Set before put(), which blocks this thread. The handler's own copy of the pointer keeps the
  // timer alive until it fires; the handler then holds up the API thread from about 0.5 s to 1.5
  // s.
  auto stall = std::make_shared<boost::asio::steady_timer>(api_thread::io(), 500ms);
  stall->async_wait([stall](boost::system::error_code) { std::this_thread::sleep_for(1s); });
  ASSERT_TRUE(sink_->put("X", "s/7-1.m4s", as_bytes(media), 3000ms));
  const auto got = uploads();
  ASSERT_EQ(got.size(), 1u);
  // The pieces due during the stall go out together, so the server may count them as one.
  const auto& pieces = got[0]["pieces"];
  // The last piece keeps its due time of about 2.9 s, as the stall ends well before it.
  const double span = pieces.back()[0].get<double>();
  EXPECT_GT(span, 2.5);
  EXPECT_LT(span, 3.5);  // paced from the last piece each time, it would take 3.9 s
  std::size_t total = 0;
  for (const auto& p : pieces) total += p[1].get<std::size_t>();
  EXPECT_EQ(total, got[0].value("length", std::size_t(0)));
}

TEST_F(ApiSinkTest, ForbiddenOnceGetsASecondTicketTwiceFails) {
  const std::string media(100, 'm');
  script_storage(403);
  ASSERT_TRUE(sink_->put("X", "s/7-3.m4s", as_bytes(media), 0ms));
  // The same number twice: the refused ticket was erased and a new one requested.
  EXPECT_EQ(ticket_bodies(), (std::vector<std::string>{R"({"seq":3})", R"({"seq":3})"}));
  EXPECT_EQ(uploads().size(), 2u);
  // Two refusals in a row use up the one renewal, bringing two more ticket requests, four in
  // total.
  script_storage(403, 2);
  const auto failed = sink_->put("X", "s/7-4.m4s", as_bytes(media), 0ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "GCS 回 HTTP 403");
  EXPECT_EQ(ticket_bodies().size(), 4u);
}

// The sink with every upload at once: the pacing of a lone segment (3 s each) is the test
// above's, the retries are this one's.
struct Unpaced final : uploader::SegmentSink {
  explicit Unpaced(uploader::SegmentSink& s) : inner(s) {}
  std::expected<void, std::string> put(std::string_view stream, std::string_view name, std::span<const std::uint8_t> bytes,
                                       std::chrono::milliseconds) override {
    return inner.put(stream, name, bytes, 0ms);
  }
  // Passed through, so the next segment's ticket is still fetched ahead into the real sink's
  // cache.
  void prefetch(std::string_view stream, std::string_view name) override { inner.prefetch(stream, name); }
  uploader::SegmentSink& inner;
};

TEST_F(ApiSinkTest, AServerErrorIsRetriedWithTheCachedTicketAndTheGiveUpIsLogged) {
  std::vector<std::string> lines;
  const segmenter::LogSink log = [&](std::string_view line) { lines.emplace_back(line); };
  uploader::LastUploaded last;
  Unpaced unpaced(*sink_);
  // The upload thread's loop over one queued media segment, with `failures` answers of 500.
  const auto upload = [&](std::uint32_t seq, int failures) {
    auto [tx, rx] = channel::make_channel<segmenter::LiveSegment>();
    {
      segmenter::Queue queue{std::move(tx), run_, log};
      segmenter::queue_segment(queue, {.name = fmp4::segment_name(7, seq), .bytes = std::vector<std::uint8_t>(100, 1),
                                       .media = control::Segment{7, seq}});
    }  // closed: the loop ends after this segment
    // Scripted before the loop, which runs on this thread and uploads at once.
    script_storage(500, failures);
    uploader::upload_thread_loop(std::move(rx), "X", unpaced, last, *run_, log);
  };
  upload(0, 1);
  auto got = uploads();
  ASSERT_EQ(got.size(), 2u);
  // The times are in seconds: the second attempt comes at least the 250 ms back-off after the
  // first.
  EXPECT_GE(got[1].value("t", 0.0) - got[0].value("t", 0.0), 0.25);
  // The retry used the cached ticket; the one after it is the next segment's, fetched ahead.
  EXPECT_EQ(ticket_bodies(), (std::vector<std::string>{R"({"seq":0})", R"({"seq":1})"}));
  EXPECT_EQ(lines, std::vector<std::string>{"直播片段 s/7-0.m4s 傳不上去(GCS 回 HTTP 500),250 ms 後重傳"});
  ASSERT_TRUE(last.segment);
  EXPECT_EQ(*last.segment, (control::Segment{7, 0}));

  lines.clear();
  upload(1, 4);
  // Two earlier uploads plus four attempts: the first and its three retries.
  EXPECT_EQ(uploads().size(), 6u);
  EXPECT_EQ(ticket_bodies().size(), 2u);  // the fetched-ahead ticket served all four attempts
  EXPECT_EQ(lines, (std::vector<std::string>{"直播片段 s/7-1.m4s 傳不上去(GCS 回 HTTP 500),250 ms 後重傳",
                                             "直播片段 s/7-1.m4s 傳不上去(GCS 回 HTTP 500),500 ms 後重傳",
                                             "直播片段 s/7-1.m4s 傳不上去(GCS 回 HTTP 500),1000 ms 後重傳",
                                             "直播片段 s/7-1.m4s 重傳 3 次還是傳不上去,放棄:GCS 回 HTTP 500"}));
  EXPECT_EQ(*last.segment, (control::Segment{7, 0}));  // a given-up segment is never reported
}

TEST_F(ApiSinkTest, TicketsThatCannotBeUsedAreRefusedBeforeAnythingIsSent) {
  const std::string object = "live/X/s/7-5.m4s";
  struct Case {
    nlohmann::json ticket;
    // A fragment to look for in the message, not the whole of it.
    std::string error;
  };
  const Case cases[] = {
      // A field that would add parts of its own to the form.
      {{{"expires_at", "2030-01-01T00:00:00Z"}, {"fields", {{"policy\r\nContent-Type: x", "p"}}}, {"key_prefix", object},
        {"url", storage_url_ + "/b"}},
       "上傳憑證的欄位不對:"},
      {{{"expires_at", "2030-01-01T00:00:00Z"}, {"fields", {{"policy", "a\r\n--x"}}}, {"key_prefix", object},
        {"url", storage_url_ + "/b"}},
       "上傳憑證的欄位不對:"},
      // Plain HTTP outside loopback.
      {{{"expires_at", "2030-01-01T00:00:00Z"}, {"fields", nlohmann::json::object()}, {"key_prefix", object},
        {"url", "http://storage.example/b"}},
       "http://storage.example 不能用"},
      // Another stream's object.
      {{{"expires_at", "2030-01-01T00:00:00Z"}, {"fields", nlohmann::json::object()}, {"key_prefix", "live/Y/s/7-5.m4s"},
        {"url", storage_url_ + "/b"}},
       "拿到的憑證是別場直播的(live/Y/s/7-5.m4s),X 已經不是現在的直播,丟掉這個檔"},
  };
  for (const Case& c : cases) {
    script_ticket(c.ticket);
    const auto put = sink_->put("X", "s/7-5.m4s", as_bytes("seg"), 0ms);
    ASSERT_FALSE(put) << c.ticket.dump();
    EXPECT_NE(put.error().find(c.error), std::string::npos) << put.error();
    EXPECT_EQ(uploads().size(), 0u) << c.ticket.dump();
    // Each case puts the same name, so a ticket cached by one would answer the next, and its
    // scripted ticket would not be requested.
    fresh_sink();
  }
}

TEST_F(ApiSinkTest, PrefetchStoresTheNextTicketAndPutUsesIt) {
  // Returns only when the ticket request is done, so its body can be checked at once.
  sink_->prefetch("X", "s/7-9.m4s");
  EXPECT_EQ(ticket_bodies(), std::vector<std::string>{R"({"seq":9})"});
  ASSERT_TRUE(sink_->put("X", "s/7-9.m4s", as_bytes("seg"), 0ms));
  EXPECT_EQ(ticket_bodies().size(), 1u);
  sink_->prefetch("X", "not a segment");
  run_->stop.store(true);
  sink_->prefetch("X", "s/7-10.m4s");
  EXPECT_EQ(ticket_bodies().size(), 1u);
  // Nothing is cached for 10, so put() goes to obtain(), which sees the stop before it asks for a
  // ticket.
  const auto stopped = sink_->put("X", "s/7-10.m4s", as_bytes("seg"), 0ms);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "不推了");
}

TEST(ApiSinkPieces, PieceSizes) {
  EXPECT_EQ(piece_bytes(3000, 3000ms), 100u);
  EXPECT_EQ(piece_bytes(10, 3000ms), 1u);
  // 3000 ms gives 30 pieces: (3001 + 29) / 30 = 101, where rounding down to 100 would need a 31st
  // piece.
  EXPECT_EQ(piece_bytes(3001, 3000ms), 101u);
  EXPECT_EQ(piece_bytes(3000, 0ms), 3000u);
  // An empty body divides to 0 and is raised to 1, so the piece size is never zero.
  EXPECT_EQ(piece_bytes(0, 0ms), 1u);
}

}  // namespace
}  // namespace vt::api_sink
