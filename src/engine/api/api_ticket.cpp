/*
 * Obtains an entry ticket from the API and turns the reply into an EntryTicket whose parts have
 * been decoded and checked. The blocking requests run a coroutine on the API worker through
 * guarded_call, then decode the reply on the calling thread. Decoding goes from base64 to the
 * relay address to the expiry inside the ticket bytes, and the first failing step ends it with an
 * "unreachable" error. The reply's date header and arrival time are kept beside the expiry, so
 * that ticket_deadline can later express it on the steady clock.
 */
#include "engine/api/api_ticket.h"

#include <sodium.h>

#include <charconv>

#include <fmt/format.h>

#include "core/json/datetime.h"
#include "engine/api/api_error.h"
#include "engine/api/api_tasks.h"

namespace vt::api {
namespace {

// Standard alphabet with padding; libsodium refuses a text it cannot consume whole (the end
// pointer is null), missing padding and stray bits in the last character.
std::optional<std::vector<std::uint8_t>> base64(const std::string& text) {
  // Four characters decode to at most three bytes; the extra 3 covers the division rounding down.
  // A text of 36 characters gets 30 bytes of room and yields at most 27, and resize then cuts to
  // the real length.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Digits only: from_chars into an unsigned takes no sign or space, and the end check refuses
// trailing text. "65535" passes, "65536" and "80x" do not, while "0" is accepted.
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<udp::Address> socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:443" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and the
    // port starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6
  } else {
    // Splitting at the last colon makes an unbracketed "::1:443" give the host "::1", which the
    // colon check below refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs brackets
  }
  const auto number = port_of(port);
  if (!number) return std::nullopt;
  return udp::Address::parse(host, *number);
}

std::optional<std::uint64_t> server_time_ms(const api_gen::Headers& headers) {
  const auto value = api_gen::first_header(headers, "date");
  if (!value) return std::nullopt;
  // A value with control characters other than tab, or bytes outside ASCII, counts as no server
  // time and never reaches the date parser.
  for (const char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  const auto at = datetime::parse_rfc2822(*value);
  if (!at) return std::nullopt;
  return datetime::unix_ms(*at);
}

std::expected<EntryTicket, ApiError> decode_ticket_reply(api_gen::Reply<api_gen::Ticket> reply) {
  EntryTicket out;
  // Taken before the decoding, because ticket_deadline counts the remaining time from this moment.
  out.received_at = std::chrono::steady_clock::now();
  out.server_time_ms = server_time_ms(reply.headers);
  auto ticket = base64(reply.value.ticket);
  if (!ticket) return std::unexpected(unreachable_error_str("入場票不是 base64"));
  const auto key = base64(reply.value.connection_key);
  if (!key || key->size() != out.connection_key.size()) {
    return std::unexpected(unreachable_error_str("連線金鑰不是 32 bytes"));
  }
  const auto relay = socket_address(reply.value.relay);
  if (!relay) return std::unexpected(unreachable_error(fmt::format("轉發伺服器位址看不懂:{}", reply.value.relay)));
  // The expiry occupies bytes 19 to 26, so 27 bytes is the least the loop below can read without
  // leaving the buffer.
  if (ticket->size() < 27) return std::unexpected(unreachable_error_str("入場票太短"));
  std::copy(key->begin(), key->end(), out.connection_key.begin());
  // Little-endian: the loop starts at byte 26 and ends at byte 19. Bytes 10 27 (hex) followed by
  // six zeros give 0x2710, that is 10000 ms.
  for (int i = 7; i >= 0; --i) out.expires_ms = out.expires_ms << 8 | (*ticket)[19 + static_cast<std::size_t>(i)];
  out.relay = *relay;
  out.ticket = std::move(*ticket);
  out.room_id = reply.value.room_id;
  out.host = reply.value.host;
  return out;
}

std::chrono::steady_clock::time_point ticket_deadline(const EntryTicket& ticket, std::uint64_t local_ms_at_receipt) {
  // Expiry minus the server's own time is a duration, so a wrong local wall clock matters only
  // when the reply had no usable date. Expiry 100000 with server time 70000 gives a deadline 30 s
  // after receipt.
  const std::uint64_t base = ticket.server_time_ms.value_or(local_ms_at_receipt);
  // The values are unsigned: without the comparison an already expired ticket would wrap to a huge
  // remainder instead of ending at its receipt time.
  const std::uint64_t left = ticket.expires_ms > base ? ticket.expires_ms - base : 0;
  // Far beyond any real ticket; keeps the addition inside the clock's range.
  constexpr std::uint64_t kLongest = 1ull << 40;
  return ticket.received_at + std::chrono::milliseconds(static_cast<std::int64_t>(std::min(left, kLongest)));
}

api_thread::Task<std::expected<api_gen::Reply<api_gen::Ticket>, ApiError>> issue_ticket(api_thread::ApiHandle handle,
                                                                                         std::uint64_t generation,
                                                                                         std::string code, bool gm) {
  // guarded_call may run the operation twice, after a 401 and a refresh, so the code is passed on
  // without being moved out of the capture.
  auto op = [code = std::move(code), gm](const ApiClient& client) {
    return gm ? api_calls::gm_issue_ticket(client, code) : api_calls::issue_ticket(client, code);
  };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

api_thread::Task<std::expected<api_gen::Reply<api_gen::Ticket>, ApiError>> issue_seat_ticket(
    api_thread::ApiHandle handle, std::uint64_t generation, std::int64_t room_id, std::optional<control::SeatKind> seat) {
  auto op = [room_id, seat](const ApiClient& client) {
    return api_calls::issue_seat_ticket(client, room_id, api_gen::SeatTicketRequest{seat});
  };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

std::expected<EntryTicket, ApiError> request_ticket(const api_thread::ApiHandle& handle, const packet::RoomCode& code,
                                                    bool gm, std::optional<channel::Deadline> deadline) {
  std::string text;
  packet::push_room_code(code, text);
  auto reply = blocking_call(handle, [text = std::move(text), gm](api_thread::ApiHandle h, std::uint64_t generation) {
    return issue_ticket(std::move(h), generation, text, gm);
  }, deadline);
  // A sign-out during the wait also arrives here, as blocking_call's error, even if a ticket was
  // issued meanwhile.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_ticket_reply(std::move(*reply));
}

std::expected<EntryTicket, ApiError> request_seat_ticket(const api_thread::ApiHandle& handle, std::int64_t room_id,
                                                         std::optional<control::SeatKind> seat, std::optional<channel::Deadline> deadline) {
  auto reply = blocking_call(handle, [room_id, seat](api_thread::ApiHandle h, std::uint64_t generation) {
    return issue_seat_ticket(std::move(h), generation, room_id, seat);
  }, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_ticket_reply(std::move(*reply));
}

}  // namespace vt::api
