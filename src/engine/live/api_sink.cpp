/*
 * Puts live segments into storage one at a time: a name becomes a key, the key finds or requests a
 * ticket, and ticket and bytes become a form that the API worker posts. put() blocks its caller
 * until the status is in, while obtain() adds the waits and repeated requests that some ticket
 * refusals allow. prefetch() fills the same cache beforehand, so a later put() can skip the ticket
 * request. The run's stop flag cuts the ticket waits short and ends that loop.
 */
#include "engine/live/api_sink.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/api/api_live.h"
#include "engine/api/https.h"

namespace vt::api_sink {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each obtain() call counts these afresh: two waits of 500 ms for this refusal, five of 2 s for
// the next, then the refusal is returned.
constexpr int kOutOfRangeRetries = 2;
constexpr int kNotMixerRetries = 5;

api_gen::LiveUploadRequest request_for(const ticket::SegmentKey& key) {
  api_gen::LiveUploadRequest r;
  // Tests for presence, not value: media segment 0 must send seq 0 and not ask for the init
  // segment.
  if (key.seq) {
    r.seq = *key.seq;
  } else {
    r.init = true;
  }
  return r;
}

}  // namespace

std::size_t piece_bytes(std::size_t body_bytes, std::chrono::milliseconds pacing) {
  // Pacing below 100 ms divides to 0 and is raised to one piece, which also keeps the next line
  // from dividing by zero; 250 ms gives 2.
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(pacing.count() / kPieceGap.count(), 1));
  return std::max<std::size_t>((body_bytes + count - 1) / count, 1);
}

api_thread::Task<std::expected<std::uint16_t, std::string>> upload_request(net::HttpClient client, std::string url,
                                                                           std::string boundary, std::string body,
                                                                           std::size_t piece) {
  net::Request request{.method = "POST",
                       .url = std::move(url),
                       .headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
                       .body = std::move(body),
                       .long_poll = false,
                       .pace_bytes = piece};
  auto reply = co_await https::send(std::move(client), std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error().description));
  co_return reply->status;
}

ApiSink::ApiSink(api_thread::ApiHandle api, std::shared_ptr<api_thread::ApiThread> worker, net::HttpClient client,
                 std::shared_ptr<segmenter::Run> run, std::int64_t room_id)
    : api_(std::move(api)), worker_(std::move(worker)), client_(std::move(client)), run_(std::move(run)), room_id_(room_id) {}

std::expected<api_gen::LiveUpload, std::string> ApiSink::obtain(std::string_view stream, std::string_view name,
                                                                const ticket::SegmentKey& key) {
  int out_of_range = 0, not_mixer = 0;
  bool other_object = false;
  const std::string prefix = fmt::format("live/{}/", stream);
  while (true) {
    if (run_->stop.load()) return std::unexpected(std::string("不推了"));
    auto got = api::request_live_upload(api_, *worker_, room_id_, request_for(key));
    if (!got) {
      const api::ApiError& e = got.error();
      if (e.code == "segment_out_of_range" && out_of_range < kOutOfRangeRetries) {
        ++out_of_range;
        (void)uploader::wait_unless_stopped(run_->stop, 500ms);  // the stop is seen at the loop's top
        continue;
      }
      if (e.code == "not_mixer" && not_mixer < kNotMixerRetries) {
        ++not_mixer;
        (void)uploader::wait_unless_stopped(run_->stop, 2s);
        continue;
      }
      return std::unexpected(fmt::format("拿不到 {} 的上傳憑證:{} {}", name, e.code, e.message));
    }
    // The prefix ends in a slash, so a ticket for live/X2/ does not pass for stream X.
    if (!got->key_prefix.starts_with(prefix))
      return std::unexpected(
          fmt::format("拿到的憑證是別場直播的({}),{} 已經不是現在的直播,丟掉這個檔", got->key_prefix, stream));
    // Copied first, since storing moves the ticket away and both the return and the error text
    // still need it.
    api_gen::LiveUpload kept = *got;
    if (ticket::store_ticket(cache_, stream, key, std::move(*got), Clock::now())) return kept;
    // The first ticket for another object earns one more request after 2 s; the second ends the
    // call.
    if (other_object)
      return std::unexpected(fmt::format("上傳憑證({})寫不到 {}:已經換了紀元,丟掉這個檔", kept.key_prefix, name));
    other_object = true;
    (void)uploader::wait_unless_stopped(run_->stop, 2s);
  }
}

std::expected<void, std::string> ApiSink::put(std::string_view stream, std::string_view name,
                                              std::span<const std::uint8_t> bytes, std::chrono::milliseconds pacing) {
  const auto key = ticket::parse_segment_key(name);
  if (!key) return std::unexpected(fmt::format("{} 不是直播片段的檔名", name));
  bool renewed = false;
  while (true) {
    std::optional<api_gen::LiveUpload> ticket = ticket::lookup_ticket(cache_, stream, *key, Clock::now());
    if (!ticket) {
      auto got = obtain(stream, name, *key);
      if (!got) return std::unexpected(std::move(got.error()));
      ticket = std::move(*got);
    }
    const auto object = ticket::object_key(ticket->key_prefix, stream, name);
    if (!object) return std::unexpected(fmt::format("上傳憑證({})寫不到 {}", ticket->key_prefix, name));
    const auto boundary = ticket::boundary();
    if (!boundary) {
      // Without an unguessable boundary nothing can be sent safely: this push's uploads end.
      run_->stop.store(true);
      return std::unexpected(std::string("讀不到系統亂數"));
    }
    auto body = ticket::form_body(*ticket, *boundary, *object, name, bytes);
    if (!body) return std::unexpected(std::move(body.error()));
    const std::size_t piece = piece_bytes(body->size(), pacing);
    // The closure owns what it uses because it runs on the worker; mutable lets it move those
    // values on into the coroutine.
    auto status = api_thread::call_and_wait<std::expected<std::uint16_t, std::string>>(
        *worker_, [client = client_, url = ticket->url, b = *boundary, text = std::move(*body), piece]() mutable {
          return upload_request(std::move(client), std::move(url), std::move(b), std::move(text), piece);
        });
    // An empty outer result means the worker gave no answer and is reported like a stop; the inner
    // error is the transport's.
    if (!status) return std::unexpected(std::string("不推了"));
    if (!*status) return std::unexpected(std::move(status->error()));
    const std::uint16_t code = **status;
    if (code >= 200 && code <= 299) return {};
    // These two codes are taken as the ticket's fault, once per put(). Erasing it matters, as the
    // next lookup could otherwise return the same one. A 500 returns at once and leaves the ticket
    // cached for the caller's retry.
    if ((code == 400 || code == 403) && !renewed) {
      renewed = true;
      cache_.erase(*key);
      continue;
    }
    return std::unexpected(fmt::format("GCS 回 HTTP {}", code));
  }
}

// Makes a single request without waits or retries and reports no failure; put() runs the full
// obtain() if nothing was cached.
void ApiSink::prefetch(std::string_view stream, std::string_view name) {
  const auto key = ticket::parse_segment_key(name);
  if (!key || run_->stop.load() || ticket::lookup_ticket(cache_, stream, *key, Clock::now())) return;
  auto got = api::request_live_upload(api_, *worker_, room_id_, request_for(*key));
  if (!got || !got->key_prefix.starts_with(fmt::format("live/{}/", stream))) return;  // the next put asks itself
  (void)ticket::store_ticket(cache_, stream, *key, std::move(*got), Clock::now());  // another object: dropped
}

}  // namespace vt::api_sink
