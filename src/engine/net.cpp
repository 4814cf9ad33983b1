/*
 * Fills in client records once libcurl is initialised; no connection is opened here. The API
 * variant builds on the general one and changes only the long-poll limit.
 */
#include "engine/net.h"

#include <curl/curl.h>

namespace vt::net {

std::expected<HttpClient, std::string> build_client(std::chrono::seconds timeout, Headers default_headers,
                                                    std::optional<std::string> local_address) {
  // Once per process, before any request; curl's own global state is never torn down.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  // The static keeps the first result, so a failed initialisation fails each later call too.
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  HttpClient client;
  client.default_headers = std::move(default_headers);
  client.timeout = client.long_timeout = timeout;
  // Connecting never gets more than the whole call: a timeout of 5 s gives 5, one of 60 s gives
  // 10.
  client.connect_timeout = std::min(timeout, std::chrono::seconds(10));
  client.local_address = std::move(local_address);
  return client;
}

std::expected<HttpClient, std::string> build_api_client(Headers default_headers,
                                                        std::optional<std::string> local_address) {
  auto client = build_client(std::chrono::seconds(10), std::move(default_headers), std::move(local_address));
  // A failed build has no client to change, and its error is returned as it is.
  if (client) client->long_timeout = std::chrono::seconds(35);
  return client;
}

}  // namespace vt::net
