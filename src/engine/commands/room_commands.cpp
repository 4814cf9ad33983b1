/*
 * Carries out the page's room and chat commands on the shared engine state. Handlers with
 * arguments parse them into a record first and return the parse error before touching anything.
 * Joining and opening raise the joining flag, note the sign-in generation, obtain an entry and
 * hand both to enter_room; while the flag is up, presence reports and a leave that finds no room
 * or no API handle keep their hands off the presence. set_presence is where those presence changes
 * meet: it updates the atomics, then relinks and announces as the change requires.
 */
#include "engine/commands/room_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json/text.h"
#include "engine/session/profile.h"
#include "engine/api/api_error.h"
#include "engine/api/api_queue.h"
#include "engine/api/api_rooms.h"
#include "engine/api/api_text.h"
#include "engine/commands/command_args.h"
#include "engine/session/engine_core.h"
#include "engine/commands/room_entry.h"
#include "engine/session/session.h"
#include "engine/ui/ui.h"

namespace vt::commands {
namespace {

using engine_core::EngineCore;

// Holds the joining flag for one join or open, failures included.
struct Joining {
  // The flag is a plain bool, not a count, so two of these must not overlap: the first to end
  // would clear it for both.
  explicit Joining(EngineCore& c) : core(c) { core.room_commands.joining.store(true); }
  ~Joining() { core.room_commands.joining.store(false); }
  // A copy would clear the flag in its own destructor while the original join was still running.
  Joining(const Joining&) = delete;
  Joining& operator=(const Joining&) = delete;
  EngineCore& core;
};

// Yields 0 when there is no API handle. Callers read it before requesting an entry, so enter_room
// gets the value from the start of the command, not one loaded after the wait.
std::uint64_t sign_in_generation(const EngineCore& core) {
  return core.host_part.api_handle ? core.host_part.api_handle->sign_in->generation.load() : 0;
}

// The API no longer answers: nothing the server would say about the leave can come.
bool api_down(const api::ApiError& error) {
  // A 503 counts as down, a 403 does not; an error without a status counts only when its code is
  // "unreachable".
  return error.code == "unreachable" || (error.status && *error.status >= 500);
}

}  // namespace

// ---- presence and leaving ---------------------------------------------------------------------

void set_presence(EngineCore& core, bool in_room, bool joined) {
  // Being in the room implies being joined: a report of in_room true with joined false is stored
  // as joined true.
  const bool now_joined = in_room || joined;
  // exchange stores the new value and returns the old one in a single step, so the comparisons
  // below work on the value this call really replaced.
  const bool was_joined = core.host_part.room_presence.exchange(now_joined);
  const bool was_in_room = core.session.in_room.exchange(in_room);
  core.session.joined.store(now_joined);
  core.mix.room_audio.store(now_joined);
  if (was_in_room && !in_room) (void)record::stop(core.record, record::kControlStopBound);  // shown by the snapshot
  if (was_joined && !now_joined) {
    // Giving up the room normally swaps in a new link; only if that fails is the room connection
    // dropped outright.
    if (auto relinked = session::relink(core); !relinked) {
      session::log_line(core, fmt::format("離開房間時開不了新的連線:{}", relinked.error()));
      session::disconnect_room(core);
    }
  }
  // At most one announcement goes out per call. Going from in_room and joined both true to in_room
  // false with joined still true reaches only the lower branch, so the entry outcome and the
  // refusal stay.
  if (was_joined != now_joined) {
    session::reset_entry(core);
    // Fetched after the relink above, so the refusal is cleared on the link that is current now.
    if (const auto link = core.link_cell.get()) {
      std::lock_guard hold(link->refused_lock);
      link->refused.reset();
    }
    session::announce_state(engine_core::state_parts(core));
  } else if (was_in_room != in_room) {
    session::announce_state(engine_core::state_parts(core));
  }
}

std::expected<void, api::ApiError> leave_room_call(const api_thread::ApiHandle& api, std::int64_t room_id,
                                                   channel::Deadline deadline) {
  return api::request_leave_room(api, room_id, deadline);
}

// ---- the handlers -----------------------------------------------------------------------------


CommandResult room_join(EngineCore& core, json::Value args) {
  auto form = read_args<JoinForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  const auto road = join_road(*form);
  if (!road) return std::unexpected(road.error());
  const bool muted = form->muted.value_or(false);
  // A seat ticket join is handled completely in this branch; everything below it is the join by
  // code.
  if (*road == JoinBy::id_and_seat) {
    Joining joining(core);
    const std::uint64_t generation = sign_in_generation(core);
    auto entry = room_entry::join_with_ticket(core, *form->id, *form->seat);
    if (!entry) return error_body("failed", std::move(entry.error()));
    // The code only fills in the seat record: if it does not parse, an empty RoomCode is stored
    // and the join continues.
    const auto code = packet::parse_room_code(entry->code);
    {
      // The GM and seat records are written here only after an entry was obtained, since the error
      // return above skips them. The two locks are taken one after the other, never nested.
      std::lock_guard hold(core.session.gm_lock);
      core.session.gm_room.reset();
    }
    {
      std::lock_guard hold(core.session.seat_lock);
      core.session.seat_room = session::SeatTicketRoom{.room_id = *form->id, .code = code.value_or(packet::RoomCode{}),
                                                       .seat = *form->seat, .invite = std::nullopt, .changed = false};
    }
    // The page's muted choice holds on this road too.
    return room_entry::enter_room(core, generation, std::move(*entry), muted);
  }
  // Resolved before Joining is constructed, so an unusable code returns without the flag ever
  // being raised.
  const auto code = room_entry::resolve_join_code(*form->code);
  if (!code) return std::unexpected(code.error());
  Joining joining(core);
  const std::uint64_t generation = sign_in_generation(core);
  const bool gm = form->gm.value_or(false);
  auto entry = room_entry::request_entry(core, *code, gm);
  if (!entry) return error_body("failed", std::move(entry.error()));
  {
    // Set or cleared on each successful code entry, so an ordinary join after a GM join does not
    // keep the earlier GM room.
    std::lock_guard hold(core.session.gm_lock);
    if (gm)
      core.session.gm_room = *code;
    else
      core.session.gm_room.reset();
  }
  {
    // Joining by code uses no seat ticket, so a record left by an earlier ticket join is dropped.
    std::lock_guard hold(core.session.seat_lock);
    core.session.seat_room.reset();
  }
  return room_entry::enter_room(core, generation, std::move(*entry), muted);
}

CommandResult room_seat(EngineCore& core, json::Value args) {
  auto form = read_args<SeatForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  return room_entry::change_seat(core, std::move(*form));
}

CommandResult room_open(EngineCore& core, json::Value args) {
  auto form = read_args<OpenForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  Joining joining(core);
  const std::uint64_t generation = sign_in_generation(core);
  auto entry = room_entry::open_room(core, *form);
  if (!entry) return error_body("failed", std::move(entry.error()));
  // The last argument is the muted choice: opening a room enters unmuted.
  return room_entry::enter_room(core, generation, std::move(*entry), false);
}

CommandResult room_cancel_open(room_state::RoomCommands& room_commands) {
  // The check and the store share one lock scope. With no open under way the request still
  // succeeds but raises no flag that a later open could find.
  std::lock_guard hold(room_commands.opening_lock);
  if (room_commands.open_under_way) room_commands.cancel_open.store(true);
  return nlohmann::json::object();
}

CommandResult room_leave(EngineCore& core) {
  const auto api = core.host_part.api_handle;
  const auto room = session::room_to_leave(core);
  // There is nothing to ask the server here, so only the local presence is dropped, and not even
  // that while a join or open is deciding it.
  if (!room || !api) {
    if (!core.room_commands.joining.load()) set_presence(core, false, false);
    return nlohmann::json::object();
  }
  // Noted before the blocking call, so that afterwards the answer can be matched to the link it
  // was about.
  const auto noted = core.link_cell.get();
  core.session.leave_in_progress.store(true);
  auto left = leave_room_call(*api, *room, room_entry::api_deadline(core));
  core.session.leave_in_progress.store(false);
  const auto current = core.link_cell.get();
  // If the link was replaced during the wait, the answer concerns an old connection; dropping the
  // presence now would throw the user out of the newer one.
  if (!current || !noted || current->link_id != noted->link_id) return nlohmann::json::object();
  if (!core.host_part.room_presence.load()) return nlohmann::json::object();
  // 404 and 410 count as having left: the server no longer has anything to leave.
  if (left || (left.error().status && (*left.error().status == 404 || *left.error().status == 410))) {
    // Marked on the noted link before set_presence, which may replace the current link.
    noted->left.store(true);
    set_presence(core, false, false);
    return nlohmann::json::object();
  }
  // Both branches below still answer with a failure. A 503 leaves locally all the same, while a
  // 403 keeps the user in the room.
  api::ApiError error = std::move(left.error());
  if (api_down(error)) {
    // The server cannot be told; the relay can: leave it here (the leave message goes out) and
    // say what the server did not hear.
    session::log_line(core, fmt::format("離開練團室時伺服器沒回應,先離開轉發伺服器:{}", api::text_form(error)));
    set_presence(core, false, false);
  } else {
    session::log_line(core, fmt::format("離開練團室失敗,留在房裡:{}", api::text_form(error)));
  }
  // Replaced only after the log lines above were written from the original error.
  error.message = fmt::format("伺服器異常:{}", api::error_text(error));
  return api_failure(error);
}

CommandResult room_move(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell,
                        session::SessionShared& session, json::Value args) {
  auto spot = read_args<Spot>(std::move(args));
  if (!spot) return std::unexpected(std::move(spot.error()));
  session::move_to(host_part, link_cell, session, session::Position{.d = static_cast<std::uint8_t>(spot->d), .x = spot->x, .y = spot->y});
  return nlohmann::json::object();
}

// Each roster word packs a spot: the low byte is the facing, the next byte x, the one after it y.
// For example 0x00050C02 gives x 12, y 5 and facing 2; a low byte of 9 is capped to 3. Without a
// link the map stays empty and is still encoded as a normal answer.
CommandResult room_moves(session::SessionShared& session, const room_link::LinkCell& link_cell) {
  std::map<std::uint16_t, ui::Spot> moves;
  if (const auto link = link_cell.get())
    for (const auto& [id, word] : session::roster_map(session, *link))
      moves[id] = ui::Spot{.x = static_cast<std::uint8_t>(word >> 8), .y = static_cast<std::uint8_t>(word >> 16),
                           .d = static_cast<control::Facing>(std::min<std::uint32_t>(word & 0xFF, 3))};
  auto value = ui::moves_to_value(moves);
  if (!value) return error_body("failed", std::move(value.error()));
  return std::move(*value);
}

CommandResult room_solo(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, json::Value args) {
  auto form = read_args<SoloForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  if (auto checked = check_solo(*form); !checked) return std::unexpected(checked.error());
  switch (session::solo(host_part, link_cell, form->action, form->of)) {
    case session::SoloOutcome::sent:
      return nlohmann::json::object();
    case session::SoloOutcome::unsupported:
      return error_body("unsupported", "這間練團室的轉發伺服器還不支援 Solo 棒次");
    // Falls out to the failure answer after the switch.
    case session::SoloOutcome::not_in_room:
      break;
  }
  return error_body("failed", "要在練團室裡才能排 Solo 棒次");
}

CommandResult room_view(const room_link::LinkCell& link_cell, session::SessionShared& session, json::Value args) {
  auto form = read_args<ViewForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  const auto link = link_cell.get();
  // Only switching to the audience view has conditions; switching back is accepted even without a
  // link.
  if (form->audience) {
    if (!link || !session::is_gm_room(session, link->code)) return error_body("not_gm", "只有 GM 能切到觀眾視角");
    bool live = false;
    {
      // The live state is copied out under the lock and judged after release; an absent room_view
      // counts as not live.
      std::lock_guard hold(link->view_lock);
      live = link->room_view && link->room_view->live;
    }
    if (!live) return error_body("not_live", "房間沒有開放收聽,沒有直播可聽");
  }
  if (link) link->audience_view.store(form->audience);
  return nlohmann::json::object();
}

CommandResult block_set(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, cells::RoomMix& mix,
                        session::SessionShared& session, json::Value args) {
  auto form = read_args<BlockChange>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  const std::string id(text::trim(form->account_id));
  if (id.empty()) return error_body("failed", "沒有帳號");
  // The limit applies only to an account not yet blocked, so unblocking, or blocking someone
  // already listed, still works when the list is full.
  if (form->blocked && !session::is_blocked(session, id)) {
    std::size_t count = 0;
    {
      std::lock_guard hold(session.blocked_lock);
      count = session.blocked_accounts.size();
    }
    if (count >= profile::kBlockedMax) return error_body("failed", fmt::format("封鎖名單最多 {} 人,先解除一些", profile::kBlockedMax));
  }
  profile::set_blocked(host_part, link_cell, mix, session, id, form->blocked);
  return nlohmann::json::object();
}

CommandResult room_emote(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell,
                         const session::SessionShared& session, json::Value args) {
  auto form = read_args<EmoteForm>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  if (auto checked = check_emote(*form); !checked) return std::unexpected(checked.error());
  if (!session::emote(host_part, link_cell, session, form->kind)) return error_body("failed", "要在練團室裡才能用表情");
  return nlohmann::json::object();
}

CommandResult room_reveal(const room_link::LinkCell& link_cell) {
  if (const auto link = link_cell.get()) {
    // Stored on the link before the message is sent. Without a link nothing is recorded, yet the
    // command still succeeds.
    link->reveal_wanted.store(true);
    session::send_control(*link, control::Control{control::Reveal{}});
  }
  return nlohmann::json::object();
}

CommandResult presence_set(EngineCore& core, json::Value args) {
  auto form = read_args<Presence>(std::move(args));
  if (!form) return std::unexpected(std::move(form.error()));
  // A join or open under way decides the presence itself; reports meanwhile are dropped.
  if (!core.room_commands.joining.load()) set_presence(core, form->in_room, form->joined);
  return nlohmann::json::object();
}
CommandResult chat_say(const host_part::HostPart& host_part, session::SessionShared& session,
                       const room_link::LinkCell& link_cell, std::atomic<std::uint32_t>& chat_nonce, json::Value args) {
  auto say = read_args<Say>(std::move(args));
  if (!say) return std::unexpected(std::move(say.error()));
  // The page and the service take at most this many characters: a longer line is refused
  // whole rather than sent cut.
  const std::string_view trimmed = text::trim(say->text);
  // Counts decoded characters, not bytes, so a three-byte "練" is one. The loop stops as soon as
  // the count is one past the limit, so a very long text is not walked to its end.
  std::size_t characters = 0;
  for (std::size_t at = 0; at < trimmed.size() && characters <= session::kChatTextChars; ++characters)
    (void)text::next_scalar(trimmed, at);
  if (characters > session::kChatTextChars)
    return error_body("failed", fmt::format("訊息太長了(最多 {} 個字)", session::kChatTextChars));
  // The text is passed on untrimmed; the trimmed view above served only the count.
  if (!session::say(host_part, session, link_cell, chat_nonce, say->text)) return error_body("failed", "空的訊息");
  return nlohmann::json::object();
}

CommandResult chat_retry(const host_part::HostPart& host_part, session::SessionShared& session,
                         const room_link::LinkCell& link_cell, json::Value args) {
  auto again = read_args<SayAgain>(std::move(args));
  if (!again) return std::unexpected(std::move(again.error()));
  // A line that is still waiting is refused just like an unknown nonce: only a failed one can be
  // sent again.
  if (!session::say_again(host_part, session, link_cell, again->nonce)) return error_body("failed", "找不到沒送出的那一句");
  return nlohmann::json::object();
}


}  // namespace vt::commands
