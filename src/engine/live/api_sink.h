#pragma once
// The live push's cloud-storage sink: each segment gets an upload ticket from the API of its
// own (kept up to 30 s in the sink's cache, fetched ahead while nothing waits) and goes to
// storage as a multipart form POST, a lone media segment spread over about 3 s.
//
// Which thread may call what: put() and prefetch() on the push's upload thread only (the ticket
// cache has no lock); the requests run on the push's own API worker, which push control closes
// when the push stops.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/api/api_thread.h"
#include "engine/api/api_runtime.h"
#include "engine/api/net.h"
#include "engine/live/segmenter.h"
#include "engine/live/ticket.h"
#include "engine/live/uploader.h"

namespace vt::api_sink {

inline constexpr auto kPieceGap = std::chrono::milliseconds(100);

// The piece size that spreads `body_bytes` over `pacing` in pieces 100 ms apart (one piece
// for no pacing): the body divided by the pacing's whole tenths of a second, rounded up.
[[nodiscard]] std::size_t piece_bytes(std::size_t body_bytes, std::chrono::milliseconds pacing);

// POSTs the form to `url` and answers the status (the reply's body is not read) or the
// transport's error text.
api_thread::Task<std::expected<std::uint16_t, std::string>> upload_request(net::HttpClient client, std::string url,
                                                                           std::string boundary, std::string body,
                                                                           std::size_t piece);

class ApiSink final : public uploader::SegmentSink {
 public:
  ApiSink(api_thread::ApiHandle api, std::shared_ptr<api_thread::ApiThread> worker, net::HttpClient client,
          std::shared_ptr<segmenter::Run> run, std::int64_t room_id);

  // Failures: "{} 不是直播片段的檔名", "拿不到 {} 的上傳憑證:{} {}", "拿到的憑證是別場直播的({}),{}
  // 已經不是現在的直播,丟掉這個檔", "上傳憑證({})寫不到 {}:已經換了紀元,丟掉這個檔",
  // "上傳憑證({})寫不到 {}", "GCS 回 HTTP {}" (400 and 403 only after a second ticket), "不推了",
  // or the transport's text.
  [[nodiscard]] std::expected<void, std::string> put(std::string_view stream, std::string_view name,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::chrono::milliseconds pacing) override;
  void prefetch(std::string_view stream, std::string_view name) override;

  const ticket::TicketCache& cache() const { return cache_; }

 private:
  [[nodiscard]] std::expected<api_gen::LiveUpload, std::string> obtain(std::string_view stream, std::string_view name,
                                                                       const ticket::SegmentKey& key);

  api_thread::ApiHandle api_;
  std::shared_ptr<api_thread::ApiThread> worker_;
  net::HttpClient client_;
  std::shared_ptr<segmenter::Run> run_;
  std::int64_t room_id_;
  ticket::TicketCache cache_;
};

}  // namespace vt::api_sink
