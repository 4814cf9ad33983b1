/*
 * Turns a typed code, a room id with a seat, or an open form into a RoomEntry, and moves the
 * session onto it. Getting the ticket and entering are separate steps: request_entry,
 * join_with_ticket and open_room hand back an entry, and enter_room takes one, checks the sign-in
 * and then keeps or replaces the relay link. open_room shares its cancel flag, its under-way flag
 * and the room being opened with the rest of the engine through core.room_commands. Locks are
 * taken just long enough to copy or set a value, except the sign-in lock in enter_room.
 */
#include "engine/commands/room_entry.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "core/json/text.h"
#include "engine/api/api_error.h"
#include "engine/api/api_room.h"
#include "engine/api/api_rooms.h"
#include "engine/api/api_seat.h"
#include "engine/api/api_text.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/ui/ui.h"

namespace vt::room_entry {
namespace {

using namespace std::chrono_literals;
using engine_core::EngineCore;

// Both limits are microseconds of the engine clock, while kIdleStep is real sleeping time.
constexpr std::uint64_t kWaitLimitUs = 180'000'000;
constexpr std::uint64_t kPollEveryUs = 2'000'000;
constexpr auto kIdleStep = 100ms;
// Counted by text::scalar_count on the trimmed code, not in bytes.
constexpr std::size_t kInviteMax = 32;

// An error made on this side, so it has no HTTP status and no room id. With an empty message,
// api::error_text still finds the page text from the code.
api::ApiError bare_error(std::string code, std::string message) {
  return api::ApiError{std::nullopt, std::move(code), std::move(message), std::nullopt, std::nullopt};
}

std::string code_text(const packet::RoomCode& code) {
  std::string out;
  packet::push_room_code(code, out);
  return out;
}

// Called after a success, so the page stops showing a failure that no longer holds.
void clear_last_error(EngineCore& core) {
  std::lock_guard hold(core.session.api_error_lock);
  core.session.last_api_error.reset();
}

// The relay text is taken first because the ticket is moved into the entry on the next line.
RoomEntry entry_of(const packet::RoomCode& code, api::EntryTicket ticket) {
  std::string server = ticket.relay.text();
  return RoomEntry{code_text(code), std::move(server), std::move(ticket)};
}

// The room code carried in a seat ticket's bytes 27..32.
std::optional<packet::RoomCode> ticket_room(const std::vector<std::uint8_t>& ticket) {
  // The last byte needed has index 32, so 33 bytes is the shortest ticket that can name a room.
  if (ticket.size() < 33) return std::nullopt;
  const std::string bytes(ticket.begin() + 27, ticket.begin() + 33);
  auto code = packet::parse_room_code(bytes);
  if (!code) return std::nullopt;
  return *code;
}

// Still in this room: registered or registering, not ended, not left. A link that left or was
// removed keeps its code and relay, but only a new registration brings it back.
bool still_in_room(session::RelayLink& link) {
  // These checks come first: a link that ended or left is out of the room whatever its key or join
  // attempt says.
  if (session::room_ended(link) || link.left.load()) return false;
  // A send key id means registered, the same test change_seat uses. Without one, a join attempt in
  // progress still counts.
  if (link::send_key_id(link.crypto)) return true;
  std::lock_guard hold(link.join_lock);
  return link.join.has_value();
}

// The result is dropped because the caller already has its outcome to report, and a failed close
// must not replace it. The call gets a deadline of its own, so giving up can take one more API
// wait.
void close_quietly(EngineCore& core, const api_thread::ApiHandle& api, std::int64_t room_id) {
  (void)api::request_close_room(api, room_id, api_deadline(core));
}

// A cancel asked for since the opening began, consumed.
bool take_cancel(EngineCore& core) { return core.room_commands.cancel_open.exchange(false); }

// The seat held on the link; a value outside the three counts as player.
control::SeatKind held_seat(const session::RelayLink& link) {
  const std::uint8_t seat = link.seat.load();
  return seat <= 2 ? static_cast<control::SeatKind>(seat) : control::SeatKind::player;
}

// Callers return this text directly, without note_api_error, so a cancel leaves the last API error
// as it was.
std::string cancelled_text() { return api::error_text(bare_error("cancelled", "")); }

}  // namespace

// Counted from the moment of the call, so a command that makes several API calls gets the full
// wait for each of them.
channel::Deadline api_deadline(const EngineCore& core) { return std::chrono::steady_clock::now() + core.room_commands.api_wait; }

// The parser's own error is dropped. A malformed code is reported as a 404 no_room without asking
// the API.
std::expected<packet::RoomCode, events::CommandError> resolve_join_code(std::string_view typed) {
  auto code = packet::parse_room_code(text::trim(typed));
  if (code) return *code;
  api::ApiError no_room = bare_error("no_room", "");
  no_room.status = 404;
  return std::unexpected(events::CommandError{.code = "failed", .message = api::error_text(no_room)});
}

std::string note_api_error(EngineCore& core, api::ApiError error) {
  // The text is made before the error is moved into the slot below.
  std::string text = api::error_text(error);
  if (error.code == "signed_out") return text;
  std::lock_guard hold(core.session.api_error_lock);
  core.session.last_api_error = std::move(error);
  return text;
}

std::expected<RoomEntry, std::string> request_entry(EngineCore& core, const packet::RoomCode& code, bool gm) {
  // The local copy keeps the handle in use for the whole blocking call. An empty handle means the
  // engine is shutting down.
  const auto api = core.host_part.api_handle;
  if (!api) return std::unexpected(note_api_error(core, api::unreachable_error("引擎正在結束")));
  auto ticket = api::request_ticket(*api, code, gm, api_deadline(core));
  if (!ticket) return std::unexpected(note_api_error(core, std::move(ticket.error())));
  clear_last_error(core);
  return entry_of(code, std::move(*ticket));
}

std::expected<RoomEntry, std::string> join_with_ticket(EngineCore& core, std::int64_t room_id, control::SeatKind seat) {
  const auto api = core.host_part.api_handle;
  if (!api) return std::unexpected(note_api_error(core, api::unreachable_error("引擎正在結束")));
  auto ticket = api::request_seat_ticket(*api, room_id, seat, api_deadline(core));
  if (!ticket) return std::unexpected(note_api_error(core, std::move(ticket.error())));
  const auto code = ticket_room(ticket->ticket);
  // A granted ticket that names no room is still a failure, so the last error is cleared only
  // after this check.
  if (!code) return std::unexpected(note_api_error(core, api::unreachable_error("入場票上讀不到房間")));
  clear_last_error(core);
  return entry_of(*code, std::move(*ticket));
}

std::expected<void, api::ApiError> wait_room_open(EngineCore& core, const api_thread::ApiHandle& api,
                                                  std::int64_t room_id, bool close_on_give_up) {
  const std::uint64_t start = core.host_part.clock.now_us();
  // Starting at the current time makes the first lookup happen at once.
  std::uint64_t next_lookup = start;
  const auto elapsed = [&] {
    const std::uint64_t now = core.host_part.clock.now_us();
    // A clock reading before start counts as zero; the unsigned subtraction would otherwise wrap
    // to a huge value and end the wait.
    return now > start ? now - start : 0;
  };
  bool give_up = take_cancel(core);
  while (!give_up) {
    // A stop and the time limit leave by the same exit as a cancel, so all three reach the close
    // below. The error code is then picked by elapsed time, and a stop before 180 s reads as
    // "cancelled".
    if (core.host_part.stopping.load() || elapsed() >= kWaitLimitUs) break;
    if (core.host_part.clock.now_us() < next_lookup) {
      // Sleeping in short steps lets a cancel or stop be seen within about 100 ms instead of after
      // the whole 2 s gap. The continue goes back to the stop and limit checks.
      std::this_thread::sleep_for(kIdleStep);
      give_up = take_cancel(core);
      continue;
    }
    auto room = api::fetch_room(api, room_id, api_deadline(core));
    if (!room) return std::unexpected(std::move(room.error()));
    if (room->state == "open") return {};
    if (room->state != "starting") return std::unexpected(bare_error("room_failed", ""));
    // The gap is measured from the reply, not from the request: a lookup answered 3.4 s into the
    // wait is followed by one at 5.4 s.
    next_lookup = core.host_part.clock.now_us() + kPollEveryUs;
  }
  if (close_on_give_up) close_quietly(core, api, room_id);
  return std::unexpected(bare_error(elapsed() < kWaitLimitUs ? "cancelled" : "room_failed", ""));
}

std::string note_wait_error(EngineCore& core, api::ApiError error) {
  // An engine stop during the wait carries this code too, so it is not remembered either.
  if (error.code == "cancelled") return api::error_text(error);
  return note_api_error(core, std::move(error));
}

std::expected<RoomEntry, std::string> open_room(EngineCore& core, const commands::OpenForm& form) {
  // Checked before any shared flag changes, so a refused form leaves core.room_commands untouched.
  if (form.capacity < 2 || form.capacity > 5 || form.minutes < 60 || form.minutes > 240)
    return std::unexpected(std::string("人數要 2–5、時間要 1–4 小時"));
  // Drops a cancel left over from before this opening. It has to come before the API call, since a
  // cancel from here on must survive until the checks below.
  core.room_commands.cancel_open.store(false);
  {
    std::lock_guard hold(core.room_commands.opening_lock);
    core.room_commands.open_under_way = true;
  }
  // Clears the under-way flag on every return path below, failures included.
  struct Done {
    EngineCore& core;
    ~Done() {
      std::lock_guard hold(core.room_commands.opening_lock);
      core.room_commands.open_under_way = false;
    }
  } done{core};

  const auto api = core.host_part.api_handle;
  if (!api) return std::unexpected(note_api_error(core, api::unreachable_error("引擎正在結束")));
  api_gen::OpenRoomRequest body{.capacity = form.capacity, .minutes = form.minutes, .name = form.name,
                                .public_ = form.public_.value_or(false), .region = form.region,
                                .theme_id = form.theme_id};
  auto reply = api::request_open_room(*api, std::move(body), api_deadline(core));
  auto room = reply ? api::room_from_reply(std::move(*reply))
                    : std::expected<api::RoomInfo, api::ApiError>(std::unexpected(std::move(reply.error())));
  // Only a room this call opened is closed on a cancel; one taken over was the user's already.
  bool opened_here = true;
  if (!room) {
    // This error is recoverable only when it names the room. Without a room id it fails like the
    // others.
    if (room.error().code != "room_already_open" || !room.error().room_id)
      return std::unexpected(note_api_error(core, std::move(room.error())));
    // The id is read out of the old error before the assignment overwrites it.
    room = api::fetch_room(*api, *room.error().room_id, api_deadline(core));
    if (!room) return std::unexpected(note_api_error(core, std::move(room.error())));
    opened_here = false;
  }
  const auto code = packet::parse_room_code(room->code);
  if (!code) return std::unexpected(code.error());
  // A cancel that came while the open call ran counts as much as one during the wait.
  if (take_cancel(core)) {
    if (opened_here) close_quietly(core, *api, room->id);
    return std::unexpected(cancelled_text());
  }
  // Only a room still starting is waited for; other states go straight to the ticket request.
  if (room->state == "starting") {
    {
      // Held just to publish the room and its start time. The wait can last minutes, and other
      // users of opening_lock must not be blocked for that long.
      std::lock_guard hold(core.room_commands.opening_lock);
      core.room_commands.opening = engine_core::OpeningRoom{room->code, core.host_part.clock.now_us()};
    }
    auto waited = wait_room_open(core, *api, room->id, opened_here);
    {
      // Reset before the outcome is looked at, so success and failure both clear it.
      std::lock_guard hold(core.room_commands.opening_lock);
      core.room_commands.opening.reset();
    }
    if (!waited) return std::unexpected(note_wait_error(core, std::move(waited.error())));
  }
  // Catches a cancel that came during the last lookup: wait_room_open returns as soon as it sees
  // "open", without checking the flag again.
  if (take_cancel(core)) {
    if (opened_here) close_quietly(core, *api, room->id);
    return std::unexpected(cancelled_text());
  }
  return request_entry(core, *code, false);
}

// The ticket is left out on purpose of the reply, which carries only what the page shows.
nlohmann::json entry_reply_value(const RoomEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  ui::put_str_field(out, "code", entry.code);
  ui::put_str_field(out, "server", entry.server);
  return out;
}

commands::CommandResult enter_room(EngineCore& core, std::uint64_t generation, RoomEntry entry, bool muted) {
  const auto api = core.host_part.api_handle;
  if (!api) return commands::error_body("unreachable", "引擎正在結束");
  // Keep this as a named local: it holds the sign-in lock until the function returns, so the
  // account cannot change between this check and the switch.
  auto held = api::check_account(*api->sign_in, generation);
  if (!held) return commands::api_failure(held.error());
  const auto code = resolve_join_code(entry.code);
  if (!code) return std::unexpected(code.error());
  const auto relay = api::socket_address(entry.server);
  if (!relay) return commands::error_body("failed", "轉發伺服器位址不對:" + entry.server);
  const auto link = core.link_cell.get();
  // The relay has to match as well as the code: the same room at another address needs a new
  // registration.
  if (link && link->code == *code && link->relay && *link->relay == *relay && still_in_room(*link)) {
    // While the user is present in the room, their own mute setting stands. Otherwise a
    // game-master room mutes the link even when `muted` is false.
    if (!core.host_part.room_presence.load()) link->muted.store(muted || session::is_gm_room(core.session, *code));
    return entry_reply_value(entry);
  }
  nlohmann::json reply = entry_reply_value(entry);
  // The display name carries over from the old link and is empty when there was none.
  auto switched = session::switch_room(core, *code, *relay, link ? link->name : std::string(), std::move(entry.ticket),
                                       muted);
  if (!switched) return commands::error_body("failed", std::move(switched.error()));
  return reply;
}

commands::CommandResult change_seat(EngineCore& core, commands::SeatForm form) {
  std::optional<std::string> invite;
  if (form.code) {
    const std::string_view trimmed = text::trim(*form.code);
    if (text::scalar_count(trimmed) > kInviteMax) return commands::error_body("wrong_code", "邀請碼不對");
    // A code of nothing but white space is treated as no code at all, not as a wrong one.
    if (!trimmed.empty()) invite = std::string(trimmed);
  }
  const auto link = core.link_cell.get();
  if (!core.host_part.room_presence.load() || !link || !link::send_key_id(link->crypto))
    return commands::error_body("failed", "還沒進到練團室");
  std::optional<std::int64_t> room_id;
  {
    // Copied out so that room_id_lock is not held across the API call.
    std::lock_guard hold(link->room_id_lock);
    room_id = link->room_id;
  }
  if (!room_id) return commands::error_body("failed", "還沒拿到房間編號,等一下再試");
  {
    // Makes sure there is a claim for this room before the request. A missing claim, or one for
    // another room, is replaced by one with the seat held now and the room's own code as invite,
    // so a failed request still leaves a true record.
    std::lock_guard hold(core.session.seat_lock);
    auto& claim = core.session.seat_room;
    if (!claim || claim->code != link->code)
      claim = session::SeatTicketRoom{.room_id = *room_id, .code = link->code,
                                      .seat = held_seat(*link),
                                      .invite = link->code, .changed = false};
  }
  const auto api = core.host_part.api_handle;
  if (!api) return commands::error_body("unreachable", "引擎正在結束");
  auto changed = api::request_seat_change(*api, *room_id, api_gen::SeatChangeRequest{invite, form.seat}, api_deadline(core));
  if (!changed) return commands::api_failure(changed.error());
  {
    // The lock was free during the API call, so the claim may have gone or moved to another room.
    // The result is written only if code and room id still match.
    std::lock_guard hold(core.session.seat_lock);
    auto& claim = core.session.seat_room;
    if (claim && claim->code == link->code && claim->room_id == *room_id) {
      claim->seat = form.seat;
      claim->changed = true;
      // A code that does not parse is ignored, and the earlier invite stays.
      if (changed->code)
        if (const auto code = packet::parse_room_code(*changed->code)) claim->invite = *code;
    }
  }
  nlohmann::json reply = nlohmann::json::object();
  ui::put_seat_field(reply, form.seat);
  return reply;
}

}  // namespace vt::room_entry
