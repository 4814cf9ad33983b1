#pragma once
// The live upload's ticket side: the key of a segment name, the object key a ticket permits,
// the upload thread's cache of tickets, and the multipart form posted to storage with a
// ticket (its fields, the object key, the segment).
//
// Which thread may call what: any ordinary thread; a TicketCache belongs to one upload thread
// and has no lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/rest/api_gen.h"

namespace vt::ticket {

using Instant = std::chrono::steady_clock::time_point;
inline constexpr auto kTicketLife = std::chrono::seconds(30);

// A segment's epoch and, for a media segment, its sequence number.
struct SegmentKey {
  std::uint32_t epoch = 0;
  std::optional<std::uint32_t> seq;  // none: the init segment
  bool operator==(const SegmentKey&) const = default;
};

struct KeyHash {
  std::size_t operator()(const SegmentKey& k) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t(k.epoch) << 33) | (k.seq ? (std::uint64_t(*k.seq) << 1) | 1 : 0));
  }
};

// The key of "…/E-init.mp4" or "…/E-S.m4s" (E may carry a leading "+"; both fit in 32
// bits); none for anything else.
[[nodiscard]] std::optional<SegmentKey> parse_segment_key(std::string_view name);

// "live/{stream}/s/{the name's last component}" when it equals `key_prefix` byte for byte.
[[nodiscard]] std::optional<std::string> object_key(std::string_view key_prefix, std::string_view stream,
                                                    std::string_view name);

struct CachedTicket {
  api_gen::LiveUpload ticket;
  Instant stored;
};
using TicketCache = std::unordered_map<SegmentKey, CachedTicket, KeyHash>;

// A copy of the ticket stored for exactly `key` when it is younger than 30 s (one stored
// "later" than now counts as fresh) and belongs to the stream.
[[nodiscard]] std::optional<api_gen::LiveUpload> lookup_ticket(const TicketCache& cache, std::string_view stream,
                                                               const SegmentKey& key, Instant now);

// Stores the ticket when it permits the key's canonical object; first removes every entry of
// another epoch, older than 30 s, or (for a media key) of a lower sequence number, init entries
// kept. False (the ticket dropped) when it permits another object.
bool store_ticket(TicketCache& cache, std::string_view stream, const SegmentKey& key, api_gen::LiveUpload ticket,
                  Instant now);

// "vantrelo-" and 24 lower-case hexadecimal digits from 12 bytes of the system's random
// generator; none when the generator fails.
[[nodiscard]] std::optional<std::string> boundary();

// The multipart form: the ticket's fields in ascending byte order of their names, the field
// "key" with the object key, the file part named "file" with the segment name as filename and
// type audio/mp4, the closing boundary. A field name holding CR, LF or a quote, or a value
// holding CR or LF, is refused ("上傳憑證的欄位不對:{}" with the name made printable): it
// could otherwise add parts of its own to the form.
[[nodiscard]] std::expected<std::string, std::string> form_body(const api_gen::LiveUpload& ticket,
                                                                std::string_view boundary, std::string_view key,
                                                                std::string_view name,
                                                                std::span<const std::uint8_t> bytes);

}  // namespace vt::ticket
