// The transfers' socket watch against a plain HTTP server inside the test (a thread on a
// loopback listener), so that it runs wherever the tests do, without the Python stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "engine/api/https.h"
#include "platform/net/tcp.h"

namespace vt::https {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves one connection at a time: each request gets `reply_bytes` bytes of 'r' back (after its
// body has been read whole), and the connection stays open for the next request unless
// `close_after` requests have been served on it, when it is closed without a reply.
class LocalServer {
 public:
  LocalServer(std::size_t reply_bytes, std::optional<int> close_after = std::nullopt)
      : reply_bytes_(reply_bytes), close_after_(close_after) {
    auto l = tcp::Listener::loopback();
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  void serve() {
    while (!stop_) {
      auto c = listener_.accept();
      if (!c) return;
      if (!*c) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      ++connections_;
      if (!(*c)->block_with_timeout(200ms)) return;
      serve_connection(**c);
    }
  }

  void serve_connection(tcp::Connection& c) {
    std::string in;
    char buffer[16384];
    int served = 0;
    const auto quiet_until = [&] { return Clock::now() + 60s; };
    auto give_up = quiet_until();
    while (!stop_ && Clock::now() < give_up) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (const auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + length) {
          if (close_after_ && served == *close_after_) return;  // dropped without a reply
          body_bytes_ += length;
          in.erase(0, end + 4 + length);
          ++requests_;
          ++served;
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_bytes_) + "\r\n\r\n";
          if (!c.send_all(head + std::string(reply_bytes_, 'r'))) return;
          give_up = quiet_until();
          continue;
        }
      }
      auto n = c.receive(buffer);
      if (n && *n == 0) return;  // the client closed it
      if (n) in.append(buffer, *n);  // a receive that timed out just checks stop_ again
    }
  }

  std::size_t reply_bytes_;
  std::optional<int> close_after_;
  tcp::Listener listener_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::atomic<int> requests_ = 0;
  std::atomic<std::size_t> body_bytes_ = 0;
  std::thread thread_;
};

class HttpsLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = api_thread::spawn();
    ASSERT_TRUE(w) << w.error();
    worker_ = *w;
    // Generous: what these transfers take depends on the machine (Wine's sockets, a busy one).
    client_.timeout = client_.long_timeout = 120s;
    client_.max_body_bytes = 8u << 20;
  }

  Result run(net::Request request) {
    auto r = api_thread::call_and_wait<Result>(
        *worker_, [this, request = std::move(request)]() mutable { return send(client_, request); },
        Clock::now() + 150s);
    EXPECT_TRUE(r);
    if (!r) return std::unexpected(net::TransportError{net::TransportError::Kind::failed, "no reply"});
    return std::move(*r);
  }

  net::HttpClient client_;
  std::shared_ptr<api_thread::ApiThread> worker_;
};

// Large bodies both ways take many waits for writing and reading on the one socket.
TEST_F(HttpsLocal, LargeBodiesGoBothWays) {
  LocalServer server(3u << 20);
  const std::string body(2u << 20, 'b');
  auto reply = run({"POST", server.url() + "/up", {}, body});
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::string(3u << 20, 'r'));
  EXPECT_EQ(server.body_bytes(), body.size());
}

// Consecutive requests reuse the connection: its socket is watched again after each transfer.
TEST_F(HttpsLocal, ConsecutiveRequestsShareOneConnection) {
  LocalServer server(100);
  for (int i = 0; i < 5; ++i) {
    auto reply = run({"GET", server.url() + "/n/" + std::to_string(i), {}, ""});
    ASSERT_TRUE(reply) << i << ": " << reply.error().description;
    EXPECT_EQ(reply->body, std::string(100, 'r'));
  }
  EXPECT_EQ(server.requests(), 5);
  EXPECT_EQ(server.connections(), 1);
}

// A connection the server drops after one reply: the next request fails or is sent again on a
// new connection, and never hangs.
TEST_F(HttpsLocal, ADroppedConnectionNeverHangsTheNextRequest) {
  LocalServer server(10, 1);
  auto first = run({"GET", server.url() + "/a", {}, ""});
  ASSERT_TRUE(first) << first.error().description;
  const auto begin = Clock::now();
  auto second = run({"GET", server.url() + "/b", {}, ""});
  EXPECT_LT(Clock::now() - begin, 5s);
  if (second) EXPECT_EQ(second->body, std::string(10, 'r'));
  else EXPECT_EQ(second.error().kind, net::TransportError::Kind::failed) << second.error().description;
}

// Nobody listening: the connection's failure comes back as such.
TEST_F(HttpsLocal, NobodyListeningIsAConnectError) {
  std::string url;
  {
    LocalServer gone(0);
    url = gone.url();
  }
  auto reply = run({"GET", url + "/x", {}, ""});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, net::TransportError::Kind::connect) << reply.error().description;
}

}  // namespace
}  // namespace vt::https
