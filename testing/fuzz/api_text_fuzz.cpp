// The API server's reply parts on arbitrary bytes: the first byte picks the reader (value % 4).
//   0: headers, one "name: value" a line, then after an empty line a body: Retry-After, the
//      Date clock, the location headers and an undocumented status's error (status from byte 1);
//   1: the seat change record;
//   2: a chat line record;
//   3: an events long-poll body, its chat part read as the long-poll reads it (lines that do
//      not read are skipped and counted, and every fault points inside the body).
// The location values a reader keeps stay within their 60-byte budget; a Retry-After is read
// only from digits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/datetime.h"
#include "core/json/json.h"
#include "core/rest/api_gen.h"
#include "engine/api/api_error.h"

namespace {

using namespace vt;

api_gen::Headers headers_of(std::string_view& text) {
  api_gen::Headers out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.emplace_back(std::move(name), std::string(value));
  }
  return out;
}

void within_budget(const std::optional<std::string>& v) {
  if (v && (v->empty() || v->size() > 60)) std::abort();
}

void headers(std::uint8_t status_byte, std::string_view text) {
  const api_gen::Headers h = headers_of(text);
  if (const auto wait = api::retry_after_seconds(h)) {
    const auto value = api_gen::first_header(h, "retry-after");
    if (!value || value->find_first_of("0123456789") == std::string_view::npos) std::abort();
  }
  if (const auto date = api_gen::first_header(h, "date"))
    if (const auto at = datetime::parse_rfc2822(*date)) (void)datetime::unix_ms(*at);
  if (const auto geo = api::geo_from_headers(h)) {
    within_budget(geo->country);
    within_budget(geo->region);
    within_budget(geo->city);
  }
  within_budget(api::clean_geo_value(api_gen::first_header(h, "x-vantrelo-geo-city")));
  const api::ApiError e = api::error_from_response(static_cast<std::uint16_t>(400 + status_byte), h, text);
  if (e.status != 400 + status_byte || e.message.empty()) std::abort();  // every error has a text
  if (api::retry_wait_seconds(e) < 1 || api::retry_wait_seconds(e) > api::kMaxRetryWaitSeconds) std::abort();
}

void events_body(std::string_view body) {
  const auto value = json::parse(body);
  if (!value || value->kind != json::Kind::object) return;
  const std::size_t lines = 1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  for (const json::Member& m : value->members) {
    if (m.first != "chat" || m.second.kind == json::Kind::null) continue;
    std::vector<api_gen::DecodeError> skipped;
    const auto event = api_gen::read_chat_event(m.second, body, &skipped);
    if (!event) skipped.push_back(event.error());
    for (const api_gen::DecodeError& e : skipped)
      if (e.line > lines || e.text.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 4) {
    case 0: headers(data[1], body); break;
    case 1: (void)api_gen::decode_seat_changed(body); break;
    case 2: (void)api_gen::decode_chat_line(body); break;
    default: events_body(body); break;
  }
  return 0;
}
