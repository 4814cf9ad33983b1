#pragma once
// Entry and seat tickets: the blocking requests any engine thread makes, and the ticket as
// the room session uses it, decoded from the ticket reply.
//
// Which thread may call what: the requests from any ordinary engine thread (never "api": they
// wait for it); decoding is pure apart from reading the monotonic clock and runs on the
// calling thread after the worker answered.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rest/api_gen.h"
#include "core/control/control.h"
#include "core/wire/packet.h"
#include "engine/api/api.h"
#include "engine/util/channel.h"
#include "platform/net/udp.h"

namespace vt::api {

struct EntryTicket {
  udp::Address relay;
  std::array<std::uint8_t, 32> connection_key{};
  std::vector<std::uint8_t> ticket;  // at least 27 bytes, sent whole in the registration
  std::optional<std::int64_t> room_id;
  std::uint64_t expires_ms = 0;  // Unix ms, from ticket bytes 19..26 little-endian
  bool host = false;
  std::optional<std::uint64_t> server_time_ms;  // the server's clock from the Date header
  std::chrono::steady_clock::time_point received_at;
};

// An entry ticket for the room with `code`, through the game-master path when `gm` is set.
// Blocks until the worker answers. A sign-out meanwhile gives "signed_out" whatever arrived; a
// closed worker "unreachable" "引擎正在結束"; the call's own error comes back unchanged. With a
// deadline, a wait that outlasts it gives "unreachable" api::kWaitTooLong.
[[nodiscard]] std::expected<EntryTicket, ApiError> request_ticket(const api_thread::ApiHandle& handle, const packet::RoomCode& code,
                                                    bool gm, std::optional<channel::Deadline> deadline = std::nullopt);

// A seat ticket in the room with `room_id`, for `seat` or, without one, the seat the server
// keeps. Blocks like request_ticket.
[[nodiscard]] std::expected<EntryTicket, ApiError> request_seat_ticket(const api_thread::ApiHandle& handle, std::int64_t room_id,
                                                         std::optional<control::SeatKind> seat, std::optional<channel::Deadline> deadline = std::nullopt);

// The server's clock in Unix ms from the first Date header; none when it is missing, holds a
// byte other than tab or visible ASCII, does not parse, has an offset of a day or more, or
// lies before the epoch.
[[nodiscard]] std::optional<std::uint64_t> server_time_ms(const api_gen::Headers& headers);

// Decodes the reply: the ticket and the connection key as padded standard base64 (the key
// exactly 32 bytes), the relay as "a.b.c.d:port" or "[v6]:port", the ticket at least 27
// bytes. The first failing step gives "unreachable" with its message and no status.
[[nodiscard]] std::expected<EntryTicket, ApiError> decode_ticket_reply(api_gen::Reply<api_gen::Ticket> reply);

// An IP socket address in text form: "a.b.c.d:port" or "[v6]:port"; host names are not
// addresses.
[[nodiscard]] std::optional<udp::Address> socket_address(std::string_view text);

// The ticket's deadline on the monotonic clock: the validity left after the server's clock
// (or `local_ms_at_receipt`, the wall clock when decoding began, when the reply had none),
// never below zero, counted from `received_at`.
std::chrono::steady_clock::time_point ticket_deadline(const EntryTicket& ticket, std::uint64_t local_ms_at_receipt);

}  // namespace vt::api
