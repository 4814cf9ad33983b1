/*
 * Escapes text for URLs and completes a request's headers just before sending. The authentication
 * hook ends with the empty-body rule, which can also be applied alone.
 */
#include "engine/api/core_api.h"

namespace vt::core_api {

std::string encode_path_segment(std::string_view text) {
  // '%' is in the set, so text that is already encoded is encoded again: "%20" becomes "%2520".
  static constexpr std::string_view kEncoded = " \"#%/<>?`{}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, byte 0xC3 would be negative and index outside kHex; unsigned it gives
    // "%C3".
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || kEncoded.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || c == '*' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

void add_auth_header(const api::ApiClient& client, net::Request& request, std::string_view) {
  if (client.auth) net::set_header(request.headers, client.auth->first, client.auth->second);
  // Method and body must be final by now, because the rule reads both.
  zero_length_for_empty_body(request);
}

void zero_length_for_empty_body(net::Request& request) {
  // With a body, any content-length already set is left alone.
  if (!request.body.empty()) return;
  if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")
    net::set_header(request.headers, "content-length", "0");
}

}  // namespace vt::core_api
