/*
 * Turns segment names into keys, keeps upload tickets by key, and builds the form that sends a
 * segment to storage. A name goes through parse_segment_key() to get the key for lookup_ticket();
 * on a miss, a new ticket goes in through store_ticket(), which uses object_key() to check that it
 * permits that very object. form_body() then joins the ticket's fields, the object key and the
 * segment under a boundary from boundary(). The cache is the caller's and is passed in; nothing is
 * kept here between calls.
 */
#include "engine/live/ticket.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/json/text.h"
#include "platform/random.h"

namespace vt::ticket {
namespace {

std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Takes digits only, so no sign or space gets through; empty text and values above 4294967295 give
// none. Leading zeros are accepted: "012" is 12.
std::optional<std::uint32_t> decimal(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The closing slash matters: without it, stream "X" would also match keys of a stream "XY".
std::string prefix_of(std::string_view stream) { return fmt::format("live/{}/", stream); }

// The limit is exclusive: at exactly 30 s a ticket is stale.
bool fresh(const CachedTicket& e, Instant now) { return e.stored > now || now - e.stored < kTicketLife; }

// The one spelling a key stands for. "+7-012.m4s" parses to {7, 12}, which is written here as
// "s/7-12.m4s".
std::string canonical_name(const SegmentKey& k) {
  if (!k.seq) return fmt::format("s/{}-init.mp4", k.epoch);
  return fmt::format("s/{}-{}.m4s", k.epoch, *k.seq);
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

std::optional<SegmentKey> parse_segment_key(std::string_view name) {
  const std::string_view file = last_component(name);
  const auto dash = file.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // Splits at the first dash: "7-12.m4s" gives "7" and "12.m4s", and cutting the four characters
  // of ".m4s" leaves "12". Only the epoch may have a plus, and only one.
  std::string_view epoch_text = file.substr(0, dash);
  if (epoch_text.starts_with('+')) epoch_text.remove_prefix(1);
  const auto epoch = decimal(epoch_text);
  if (!epoch) return std::nullopt;
  const std::string_view rest = file.substr(dash + 1);
  if (rest == "init.mp4") return SegmentKey{*epoch, std::nullopt};
  if (!rest.ends_with(".m4s")) return std::nullopt;
  const auto seq = decimal(rest.substr(0, rest.size() - 4));
  if (!seq) return std::nullopt;
  return SegmentKey{*epoch, *seq};
}

std::optional<std::string> object_key(std::string_view key_prefix, std::string_view stream, std::string_view name) {
  std::string key = fmt::format("live/{}/s/{}", stream, last_component(name));
  // Despite its name, `key_prefix` has to be the whole key; a ticket for just the beginning of it
  // is refused.
  if (key != key_prefix) return std::nullopt;
  return key;
}

std::optional<api_gen::LiveUpload> lookup_ticket(const TicketCache& cache, std::string_view stream, const SegmentKey& key,
                                                 Instant now) {
  const auto it = cache.find(key);
  // SegmentKey does not name the stream, so the ticket's own key has to show which stream it
  // belongs to. A stale entry is passed over here and removed by a later store.
  if (it == cache.end() || !fresh(it->second, now) || !it->second.ticket.key_prefix.starts_with(prefix_of(stream)))
    return std::nullopt;
  return it->second.ticket;
}

bool store_ticket(TicketCache& cache, std::string_view stream, const SegmentKey& key, api_gen::LiveUpload ticket,
                  Instant now) {
  // Checked before anything is erased, so a refused ticket leaves the cache as it was.
  if (!object_key(ticket.key_prefix, stream, canonical_name(key))) return false;
  std::erase_if(cache, [&](const auto& item) {
    const auto& [k, e] = item;
    // Sequence numbers are compared only when both keys have one. Storing {8, 20} drops {8, 19}
    // and keeps {8, 21} and the init entry; storing an init key drops none for its number.
    const bool keep = k.epoch == key.epoch && fresh(e, now) && (!k.seq || !key.seq || *k.seq >= *key.seq);
    return !keep;
  });
  cache.insert_or_assign(key, CachedTicket{std::move(ticket), now});
  return true;
}

std::optional<std::string> boundary() {
  std::array<std::uint8_t, 12> bytes{};
  if (!random::fill(bytes)) return std::nullopt;
  std::string out = "vantrelo-";
  // Two digits a byte, with a leading zero where needed, keep the length at 9 + 24 = 33.
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<std::string, std::string> form_body(const api_gen::LiveUpload& ticket, std::string_view boundary,
                                                  std::string_view key, std::string_view name,
                                                  std::span<const std::uint8_t> bytes) {
  std::string body;
  // Room for the segment plus 2048 bytes of fields and headers; a longer form still works, at the
  // cost of a reallocation.
  body.reserve(bytes.size() + 2048);
  const auto part = [&](std::string_view field, std::string_view value) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, field);
    body += value;
    body += "\r\n";
  };
  for (const auto& [field, value] : ticket.fields) {  // a std::map: ascending byte order
    // The name stands between quotes in the header, so a quote would end it early; in a value a
    // quote is ordinary text.
    if (has_any(field, "\r\n\"") || has_any(value, "\r\n"))
      return std::unexpected(fmt::format("上傳憑證的欄位不對:{}", text::printable(field)));
    part(field, value);
  }
  part("key", key);
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\nContent-Type: audio/mp4\r\n\r\n",
                      boundary, name);
  // Appended by length, so zero bytes in the segment do not cut it short.
  body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The line break in front belongs to the closing delimiter, not to the file's content.
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

}  // namespace vt::ticket
