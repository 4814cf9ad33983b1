/*
 * Sets up libcurl, builds the client records that transfers use, edits header lists and judges
 * which addresses may be used. build_api_client goes through build_client, which goes through
 * init_transport, so no client record is handed out while curl's global setup has failed.
 * usable_base puts an empty check and a message prefix around usable_url, which asks loopback_host
 * whether plain http is allowed.
 */
#include "engine/api/net.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <memory>

namespace vt::net {

// Initialising a function-local static makes threads that race here wait for one setup call. A
// failure is kept too: it is reported again, not retried.
std::expected<void, std::string> init_transport() {
  // Once per process, before any request; curl's own global state is never torn down.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  return {};
}

std::expected<HttpClient, std::string> build_client(std::chrono::seconds timeout, Headers default_headers,
                                                    std::optional<std::string> local_address) {
  if (auto r = init_transport(); !r) return std::unexpected(std::move(r.error()));
  HttpClient client;
  client.default_headers = std::move(default_headers);
  // Both limits start equal, so a long poll gets no extra time unless the caller raises
  // long_timeout afterwards.
  client.timeout = client.long_timeout = timeout;
  // Connecting may not outlast the whole request: a timeout of 3 s gives 3 s here, 35 s gives 10
  // s.
  client.connect_timeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(10));
  client.local_address = std::move(local_address);
  return client;
}

std::expected<HttpClient, std::string> build_api_client(Headers default_headers,
                                                        std::optional<std::string> local_address) {
  auto client = build_client(std::chrono::seconds(10), std::move(default_headers), std::move(local_address));
  if (client) client->long_timeout = std::chrono::seconds(35);
  return client;
}

namespace {
bool same_name(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal reads as many characters from b as a has.
  // Taking unsigned char keeps negative values away from std::tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}
}  // namespace

void set_header(Headers& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // Starts after the entry just updated so that it survives. Setting "a" to 9 in A:1, b:2, a:3
  // leaves A:9, b:2, with the first spelling kept.
  headers.erase(std::remove_if(std::next(first), headers.end(), [&](const auto& h) { return same_name(h.first, name); }),
                headers.end());
}

bool loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "localhost") return true;
  if (h.find('%') != std::string::npos) return false;  // a zone suffix is not a plain address
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6().is_loopback();
}

std::expected<void, std::string> usable_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string("位址看不懂"));
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string out;
    // curl allocates the text, so it is copied before being freed; a part that is absent comes
    // back as an empty string.
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if (scheme == "https") return {};
  if (scheme == "http" && loopback_host(host)) return {};
  return std::unexpected(fmt::format("{}://{} 不能用:只能用 https(http 只限本機)", scheme, host));
}

std::expected<void, std::string> usable_base(std::string_view base) {
  if (base.empty()) return std::unexpected(std::string("API Server 位址是空的"));
  if (auto r = usable_url(base); !r) return std::unexpected(fmt::format("API Server 位址 {}", r.error()));
  return {};
}

}  // namespace vt::net
