/*
 * Decides whether an address opens in the window, goes to the system or is refused. parse extracts
 * a lower-case scheme with a host or mail recipient, and leaves the scheme empty when it finds no
 * valid one. decide asks is_own first, then goes by scheme and refuses whatever no rule names;
 * may_open reuses that decision.
 */
#include "shell/navigation.h"

#include <algorithm>
#include <cctype>

#include "engine/api/net.h"

namespace vt::navigation {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool scheme_char(unsigned char c, bool first) {
  if (std::isalpha(c)) return true;
  return !first && (std::isdigit(c) || c == '+' || c == '-' || c == '.');
}

// The recipients before any "?", lower case, as written (an encoded one is not the support
// address); empty when the query names more recipients (to=, cc=, bcc=).
std::string mail_address(std::string_view rest) {
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    // The added "&" lets a first key match like a later one, without "photo=" counting as "to=".
    const std::string query = "&" + lower(rest.substr(q + 1));
    for (const char* key : {"&to=", "&cc=", "&bcc="})
      if (query.find(key) != std::string::npos) return {};
  }
  return lower(rest.substr(0, q));
}

}  // namespace

Url parse(std::string_view url) {
  Url u;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return u;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(static_cast<unsigned char>(url[i]), i == 0)) return u;
  u.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (u.scheme == "mailto") {
    u.mail_to = mail_address(rest);
    return u;
  }
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const std::size_t end = authority.find(']');
    // The brackets stay, since cutting at the first colon would break the address: "[::1]:80"
    // gives "[::1]".
    u.host = lower(authority.substr(0, end == std::string_view::npos ? authority.size() : end + 1));
  } else {
    u.host = lower(authority.substr(0, authority.find(':')));
  }
  return u;
}

bool is_own(std::string_view url, const Own& own) {
  const Url u = parse(url);
  return !u.scheme.empty() && u.scheme == lower(own.scheme) && u.host == lower(own.host);
}

Decision decide(std::string_view url, const Own& own) {
  // Comes before the scheme rules, which would send an own https origin to the system browser.
  if (is_own(url, own)) return Decision::navigate;
  const Url u = parse(url);
  if (u.scheme == "http" || u.scheme == "https") {
    if (u.host.empty()) return Decision::refuse;
    if (u.scheme == "https" || net::loopback_host(u.host)) return Decision::open_external;
    return Decision::refuse;
  }
  // The emptiness test is needed because mail_address returns an empty string for extra
  // recipients, which would equal an unset support address.
  if (u.scheme == "mailto")
    return !own.support_mail.empty() && u.mail_to == lower(own.support_mail) ? Decision::open_external
                                                                              : Decision::refuse;
  if (u.scheme == "about" || u.scheme == "data") return Decision::navigate;
  return Decision::refuse;
}

bool may_open(std::string_view url, const Own& own) {
  return decide(url, own) == Decision::open_external;
}

}  // namespace vt::navigation
