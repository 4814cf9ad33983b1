#pragma once
// The API's HTTPS client record and its builder.
// Stand-in: the record the API transport work completes (connection reuse, local address
// binding); here it carries the default headers, the time limits and the local address.
//
// Which thread may call what: any ordinary thread; a built client is immutable.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpClient {
  Headers default_headers;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds timeout{10};       // ordinary calls
  std::chrono::seconds long_timeout{35};  // the events long-poll
  std::optional<std::string> local_address;
};

// The API's client: ordinary calls limited to 10 s, long polls to 35 s. Certificates are
// always checked.
std::expected<HttpClient, std::string> build_api_client(Headers default_headers,
                                                        std::optional<std::string> local_address);

// A client with one time limit and no default headers (the analytics sender's).
std::expected<HttpClient, std::string> build_client(std::chrono::seconds timeout, Headers default_headers,
                                                    std::optional<std::string> local_address);

}  // namespace vt::net
