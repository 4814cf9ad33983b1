#pragma once
// The API's HTTPS client record, its builder, and the plain request and reply of one transfer.
// The transfer itself is a task on the API runtime (engine/api/https.h).
//
// Which thread may call what: any ordinary thread; a built client is immutable and may be
// used by many transfers at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Time limits and the local address hold for every request made with the client; the default
// headers go with every request that does not set a header of the same name itself.
// Certificates are always checked.
struct HttpClient {
  Headers default_headers;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};       // ordinary calls
  std::chrono::milliseconds long_timeout{std::chrono::seconds(35)};  // the events long-poll
  std::optional<std::string> local_address;                          // an IP address to bind to
  // A reply past either cap fails its request (long polls included): no server can make the
  // engine hold an unbounded reply.
  std::size_t max_body_bytes = 4u << 20;
  std::size_t max_header_bytes = 64u << 10;  // every header line of the reply together
  // Downloads from release hosts: redirects followed (at most 10, https only, http only when the
  // first address is a loopback one), and a transfer that moves no byte for `stall` fails
  // (0: no such check).
  bool follow_redirects = false;
  std::chrono::seconds stall{0};
};

// The API's client: ordinary calls limited to 10 s, long polls to 35 s.
[[nodiscard]] std::expected<HttpClient, std::string> build_api_client(Headers default_headers,
                                                        std::optional<std::string> local_address);

// A client with one time limit and no default headers (the analytics sender's).
[[nodiscard]] std::expected<HttpClient, std::string> build_client(std::chrono::seconds timeout, Headers default_headers,
                                                    std::optional<std::string> local_address);

// Sets up the HTTPS library once per process (its TLS layer included); later calls give the
// first outcome.
[[nodiscard]] std::expected<void, std::string> init_transport();

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  Headers headers;  // beside the client's default headers
  std::string body;
  bool long_poll = false;  // the client's long time limit instead of the ordinary one
  // Above 0, the body leaves in pieces of this many bytes with 100 ms between consecutive
  // pieces (its length is still announced up front); 0 sends it at once.
  std::size_t pace_bytes = 0;
  // When set, the reply's body goes here piece by piece as it arrives (with the final reply's
  // status) instead of into Response::body, on the thread "api"; false ends the transfer as
  // failed. max_body_bytes still caps the whole.
  std::function<bool(std::uint16_t status, std::string_view bytes)> on_body;
};

// Sets header `name` (compared without regard to ASCII case) to `value`: the first of that
// name is replaced and any further ones removed; appended when there is none.
void set_header(Headers& headers, std::string_view name, std::string value);

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // names in lower case, in the order received
  std::string body;
};

struct TransportError {
  enum class Kind {
    refused,   // not sent: a URL the transport will not use
    connect,   // no connection (refused, unresolved, local address unusable)
    timed_out, // a time limit of the client passed
    tls,       // handshake or certificate
    failed,    // anything else on the way (connection dropped, bad reply)
  };
  Kind kind;
  std::string description;  // never carries the URL's query or any header value
};

// True for 127.0.0.0/8, ::1 and "localhost" (any case), with or without IPv6 brackets.
bool loopback_host(std::string_view host);

// Checks a URL before anything is sent: https, or http only toward a loopback host. The
// refusal names the scheme and host, never the rest of the URL.
[[nodiscard]] std::expected<void, std::string> usable_url(std::string_view url);

// Checks an API base address at creation: not empty and a usable URL.
[[nodiscard]] std::expected<void, std::string> usable_base(std::string_view base);

}  // namespace vt::net
