// Registration on the relay: the registration tick, the thread "ticket", the rekey and the
// forgotten-link re-registration, and the relay's datagrams about the registration.
#include <fmt/format.h>

#include <cstring>

#include "engine/api/api_room.h"
#include "engine/api/api_ticket.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using engine_core::EngineCore;

// How long an unknown-link notice must stand, with nothing received since, before the key is
// dropped.
constexpr auto kUnknownLinkAfter = 2s;
// A ticket with this much time left or less is treated as expired already, so a Join does not
// start on a ticket about to run out.
constexpr auto kTicketMargin = 5s;
constexpr auto kJoinEvery = 250ms;
constexpr auto kProgressFirst = 5s;
constexpr auto kProgressEvery = 10s;

std::string error_text(const api::ApiError& e) { return api::text_form(e); }

double seconds_between(Instant from, Instant to) { return std::chrono::duration<double>(to - from).count(); }

std::int64_t wall_ms() { return static_cast<std::int64_t>(process::unix_time_ms()); }

// The local wall clock at the ticket's receipt.
std::int64_t receipt_wall_ms(const api::EntryTicket& ticket) {
  // Measures the age on the monotonic clock and subtracts it from the wall clock: 300 ms after
  // receipt, a wall time of 10000 gives 9700. A negative age counts as zero.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ticket.received_at).count();
  return wall_ms() - std::max<std::int64_t>(elapsed, 0);
}

// "{status}:{seconds} 秒,送了 {n} 包 Join 到 {relay}(本機 {local}),收到 {m} 次 Challenge{…}"
std::string cycle_line(const RelayLink& link, std::string_view status, const JoinStats& stats, Instant now) {
  const std::string relay = link.relay ? link.relay->text() : "不明";
  const auto local = link.socket.local_address();
  const std::string last =
      stats.last_challenge ? fmt::format("(最後一次 {:.1f} 秒前)", seconds_between(*stats.last_challenge, now)) : "";
  return fmt::format("{}:{:.1f} 秒,送了 {} 包 Join 到 {}(本機 {}),收到 {} 次 Challenge{}", status,
                     stats.first_sent ? seconds_between(*stats.first_sent, now) : 0.0, stats.joins, relay,
                     local ? local->text() : std::string("不明"), stats.challenges, last);
}

bool wanted(const StateParts& parts, const RelayLink& link) { return parts.host_part.room_presence.load() && !room_ended(link); }

// Entered with slot.lock held through slot_hold, and returns with it released. in_flight is set
// before the release, so no other tick can start a second request meanwhile.
void start_ticket_request(const StateParts& parts, const std::shared_ptr<RelayLink>& link, std::unique_lock<std::mutex>& slot_hold) {
  EntryTicketResult& slot = *parts.session.ticket_slot;
  slot.in_flight = true;
  slot.retry_at.reset();
  // The failure path at the end locks the same mutex again, and the locks taken in between should
  // not nest inside it.
  slot_hold.unlock();
  TicketRequest request;
  request.code = link->code;
  request.api = parts.host_part.api_handle;
  request.slot = parts.session.ticket_slot;
  // The sign-in generation at the time of asking. tick_registration compares it with the current
  // one and drops a ticket fetched under an earlier sign-in.
  request.generation = parts.host_part.api_handle ? parts.host_part.api_handle->sign_in->generation.load() : 0;
  request.link_id = link->link_id;
  std::optional<std::int64_t> room_id;
  {
    std::lock_guard hold(link->room_id_lock);
    room_id = link->room_id;
  }
  const bool gm_room = is_gm_room(parts.session, link->code);
  std::optional<SeatTicketRoom> seat_room;
  {
    std::lock_guard hold(parts.session.seat_lock);
    seat_room = parts.session.seat_room;
  }
  // A known room id gives a seat ticket unless this is a gm room. Next comes a remembered seat
  // room with the same code; otherwise an entry ticket is asked for by code, carrying the gm flag.
  if (room_id && !gm_room) {
    request.seat = true;
    request.room_id = *room_id;
  } else if (seat_room && seat_room->code == link->code) {
    request.seat = true;
    request.room_id = seat_room->room_id;
  } else {
    request.gm = gm_room;
  }
  auto thread = threads::spawn("ticket", [request = std::move(request)]() mutable { ticket_job(std::move(request)); });
  if (thread) {
    threads::detach(std::move(*thread));
    return;
  }
  log_line(parts.session, fmt::format("拿不到入場票:{}", thread.error()));
  // Nobody will store a result: the next tick may ask again.
  std::lock_guard hold(slot.lock);
  // The slot may have passed to another link meanwhile, whose own request must not be marked as
  // finished.
  if (slot.link_id == link->link_id) slot.in_flight = false;
}

// Step 9 for an ApiError: the wait it asks for, a retry with the ticket delay, or the end.
void judge_ticket_error(const StateParts& parts, RelayLink& link, const api::ApiError& error, Instant now) {
  // The caller holds the slot's lock. Each outcome sets either retry_at or failed, which keeps the
  // same tick from asking again right away.
  EntryTicketResult& slot = *parts.session.ticket_slot;
  log_line(parts.session, fmt::format("拿不到入場票:{}", error_text(error)));
  const auto next_ticket_delay = [&] {
    std::lock_guard hold(link.retry_lock);
    return backoff::next_delay(link.ticket_delay);
  };
  if (error.retry_after && error.code == "rate_limited") {
    const auto hint = std::chrono::seconds(std::max<std::uint64_t>(*error.retry_after, 1));
    // The longer wait wins: a hint of 3 s against a delay of 8 s waits 8 s. A hint of 0 counts as
    // 1 s.
    slot.retry_at = now + std::max<backoff::Duration>(hint, next_ticket_delay());
  } else if (error.retry_after && error.code == "waiting_storage") {
    // Follows the server's hint alone and leaves the growing ticket delay where it is.
    slot.retry_at = now + std::chrono::seconds(std::max<std::uint64_t>(*error.retry_after, 1));
  } else if (error.code != "waiting_storage" && (error.code == "unreachable" || (error.status && *error.status >= 500))) {
    // A transient failure of the way to the API or of the server: try again after the ticket
    // delay. (A storage wait without its hint stays final, as its code says.)
    slot.retry_at = now + next_ticket_delay();
  } else {
    // Ends the asking: tick_registration requests no ticket while this flag is set.
    slot.failed = true;
  }
  std::lock_guard hold(parts.session.api_error_lock);
  parts.session.last_api_error = error;
}

// Step 10: the ticket becomes the link's registration attempt.
void use_ticket(const StateParts& parts, RelayLink& link, api::EntryTicket ticket, Instant expiry) {
  // A different relay on the ticket is only logged. The Join still goes to the relay the link is
  // using.
  if (link.relay && !(ticket.relay == *link.relay))
    log_line(parts.session, fmt::format("票上的轉發伺服器 {} 跟現在連的 {} 不一樣,照現在的", ticket.relay.text(), link.relay->text()));
  {
    std::lock_guard hold(link.room_id_lock);
    link.host = ticket.host;
    // A ticket without a room id keeps the one already known, which start_ticket_request uses to
    // pick a seat ticket.
    if (ticket.room_id) link.room_id = ticket.room_id;
  }
  {
    std::lock_guard hold(parts.session.api_error_lock);
    parts.session.last_api_error.reset();
  }
  {
    const std::int64_t local = receipt_wall_ms(ticket);
    // Without a server time the local receipt time stands in, which makes the offset 0. With a
    // receipt at 10500 local and a server time of 10000, the offset is 500 ms.
    const std::int64_t reference = ticket.server_time_ms ? static_cast<std::int64_t>(*ticket.server_time_ms) : local;
    std::lock_guard hold(parts.session.clock_lock);
    parts.session.server_offset_ms = local - reference;
    // Pairs the server's time with the monotonic instant of receipt, so the time since then can be
    // added without depending on changes to the local wall clock.
    parts.session.server_clock = std::pair{reference, ticket.received_at};
  }
  // The key is taken over before the ticket's copy is wiped; in the other order the attempt would
  // be sealed with zeros.
  crypto::Key key(ticket.connection_key);
  link::zeroize_key(ticket.connection_key);
  const auto sealed = packet::seal_register(key, ticket.ticket, build_state(parts, false));
  if (!sealed) return;  // a ticket beyond 65535 bytes: nothing can carry it
  // The moves come last because sealing needs both ticket and key. The key stays with the attempt,
  // since the relay's ack or refusal is read with it.
  link.join = JoinAttempt{std::move(ticket.ticket), std::move(*sealed), expiry, std::nullopt, std::move(key)};
}

// Step 12: one Join at most every 250 ms.
void send_join(const StateParts& parts, RelayLink& link, JoinAttempt& attempt, Instant now) {
  // The caller holds join_lock. A Join 100 ms after the last one is skipped, one after 250 ms goes
  // out. A `now` older than the last send also counts as too early, and an empty last_sent lifts
  // the limit.
  if (attempt.last_sent && (now < *attempt.last_sent || now - *attempt.last_sent < kJoinEvery)) return;
  std::uint64_t cookie = 0;
  {
    std::lock_guard hold(link.cycle_lock);
    // The cookie is 0 until the relay has sent a token; handle_raw_datagram stores the token and
    // triggers the next Join.
    cookie = link.cookie.value_or(0);
  }
  if (const auto datagram = packet::register_datagram(cookie, attempt.ticket, attempt.sealed); datagram && link.relay)
    link.socket.send_to(*datagram, *link.relay);
  attempt.last_sent = now;
  std::lock_guard hold(link.cycle_lock);
  JoinStats& stats = link.join_stats;
  if (!stats.first_sent) stats.first_sent = now;
  ++stats.joins;
  // With the first Join at 0 s and steady ticks, progress lines come at about 5 s, 15 s and 25 s.
  if (now - *stats.first_sent >= kProgressFirst &&
      (!stats.last_progress || now - *stats.last_progress >= kProgressEvery)) {
    stats.last_progress = now;
    log_line(parts.session, cycle_line(link, "還在報到", stats, now));
  }
}

}  // namespace

// Allocated once and not deleted, so a detached ticket thread can still use it while the process
// shuts down. The reference is mutable, so the calls can be replaced.
TicketCalls& ticket_calls() {
  static TicketCalls* calls = new TicketCalls{
      [](const api_thread::ApiHandle& api, const packet::RoomCode& code, bool gm) { return api::request_ticket(api, code, gm); },
      [](const api_thread::ApiHandle& api, std::int64_t room) { return api::request_seat_ticket(api, room, std::nullopt); }};
  return *calls;
}

// Runs on the detached thread. The request to the API happens with no lock held; slot.lock is
// taken only to store the result, so ticks are not held up by the network.
void ticket_job(TicketRequest request) {
  std::variant<std::monostate, api::EntryTicket, api::ApiError> result;
  if (!request.api) {
    result = api::ApiError{std::nullopt, "unreachable", "引擎正在結束", std::nullopt, std::nullopt};
  } else {
    auto outcome = request.seat ? ticket_calls().seat(*request.api, request.room_id)
                                : ticket_calls().entry(*request.api, request.code, request.gm);
    if (outcome)
      result = std::move(*outcome);
    else
      result = std::move(outcome.error());
  }
  std::lock_guard hold(request.slot->lock);
  EntryTicketResult& slot = *request.slot;
  // A result for a link that has been switched away is never stored: it cannot serve the new one.
  if (slot.link_id != request.link_id) return;
  slot.in_flight = false;
  slot.result = std::move(result);
  // Stored beside the result so the tick can check which link and which sign-in it was fetched
  // for.
  slot.result_link = request.link_id;
  slot.generation = request.generation;
}

// A receipt time before 1970 is held at zero, because converting a negative value to unsigned
// would give a huge time.
Instant ticket_local_expiry(const api::EntryTicket& ticket) {
  return api::ticket_deadline(ticket, static_cast<std::uint64_t>(std::max<std::int64_t>(receipt_wall_ms(ticket), 0)));
}

// Takes the counters and clears them under one lock, which ends the cycle. Without a Join sent
// there is nothing to report, so calling it on every tick logs one line per cycle.
void record_join_status(const SessionShared& session, RelayLink& link, std::string_view status, Instant now) {
  JoinStats stats;
  {
    std::lock_guard hold(link.cycle_lock);
    if (!link.join_stats.first_sent) return;
    stats = std::exchange(link.join_stats, JoinStats{});
  }
  log_line(session, cycle_line(link, status, stats, now));
}

// Takes the link's retry, join and cycle locks and the slot's lock itself, so callers must hold
// none of them. Apart from the regular tick it is also run by handle_raw_datagram when a token
// arrives. join_lock is taken before the slot's lock.
void tick_registration(const StateParts& parts, Instant now) {
  SessionShared& s = parts.session;
  // 1. Leaving.
  if (s.leave_in_progress.load()) return;
  // 2. Rekey before the sequence numbers run out.
  if (auto link = parts.link_cell.get(); link && link::send_key_id(link->crypto) &&
                                        (link::send_counter(link->crypto) >= kRekeyAt ||
                                         link::highest_received(link->crypto) >= kRekeyAt)) {
    // Either direction reaching the limit is enough, as both use up sequence numbers under the
    // same key.
    log_line(parts.session, "這條連線的序號用到一半了,重新報到換新金鑰");
    // Leave goes out before the key is cleared, and twice because a datagram can be lost.
    for (int i = 0; i < 2; ++i)
      if (const auto current = parts.link_cell.get()) send_control(*current, control::Control{control::Leave{}});
    // With no key id left, the later steps of this same tick treat the link as unregistered and
    // begin anew.
    link::clear_key(link->crypto);
  }
  // 3. The relay said it does not know the link.
  if (auto link = parts.link_cell.get()) {
    std::lock_guard hold(link->retry_lock);
    if (link->unknown_mark) {
      const auto received = link::last_receive_instant(link->crypto);
      // Something received after the notice shows the link still works, so the mark goes. With a
      // mark at 10 s, a receive at 11 s clears it; with none, the key is dropped from 12 s on.
      if (received && *received > *link->unknown_mark) {
        link->unknown_mark.reset();
      } else if (now - *link->unknown_mark >= kUnknownLinkAfter) {
        log_line(parts.session, "伺服器不認得這條連線了(重開過?),重新報到");
        link::clear_key(link->crypto);
        link->unknown_mark.reset();
      }
    }
  }
  // 4. Wanted?
  const std::shared_ptr<RelayLink> link = parts.link_cell.get();
  if (!link) return;
  if (!wanted(parts, *link)) {
    // Closes a cycle that was still sending. On the following ticks the counters are empty and
    // nothing is logged.
    record_join_status(parts.session, *link, "不報到了(沒報到成功)", now);
    return;
  }
  // 5, 6. Registered already; an unregistered link has no audience view.
  if (link::send_key_id(link->crypto)) return;
  link->audience_view.store(false);
  // 7. Refusal wait.
  {
    std::lock_guard hold(link->retry_lock);
    if (link->refusal_wait && now < *link->refusal_wait) return;
  }
  // 8-12 under the JoinAttempt mutex.
  std::lock_guard join_hold(link->join_lock);
  // An attempt with more than 5 s left is reused and only needs sending again. With 4 s left, a
  // new ticket is collected or requested instead.
  if (!(link->join && link->join->expiry > now + kTicketMargin)) {
    // 9. Collect the ticket result.
    std::unique_lock slot_hold(s.ticket_slot->lock);
    EntryTicketResult& slot = *s.ticket_slot;
    // Taken out of the slot, so a result is used at most once even if it is dropped just below.
    auto result = std::exchange(slot.result, std::monostate{});
    const std::uint64_t generation = parts.host_part.api_handle ? parts.host_part.api_handle->sign_in->generation.load() : 0;
    // A result for another link or from an earlier sign-in is thrown away, and the request step
    // below may then ask afresh.
    if (slot.result_link != link->link_id || slot.generation != generation) result = std::monostate{};
    if (auto* error = std::get_if<api::ApiError>(&result)) {
      judge_ticket_error(parts, *link, *error, now);
    } else if (auto* ticket = std::get_if<api::EntryTicket>(&result)) {
      const Instant expiry = ticket_local_expiry(*ticket);
      // A ticket can be too old on arrival, for example after a slow request or with a local clock
      // that is off. The growing delay keeps this from turning into a request on every tick.
      if (expiry <= now + kTicketMargin) {
        backoff::Duration delay;
        {
          std::lock_guard hold(link->retry_lock);
          delay = backoff::next_delay(link->ticket_delay);
        }
        log_line(parts.session, fmt::format("拿到的入場票已經過期,{} 秒後再拿",
                                   std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
        slot.retry_at = now + delay;
      } else {
        // use_ticket takes other locks and does not need the slot any more, so the slot is freed
        // first for the ticket thread.
        slot_hold.unlock();
        use_ticket(parts, *link, std::move(*ticket), expiry);
        if (!link->join) return;
        send_join(parts, *link, *link->join, now);
        return;
      }
    }
    // 11. Ask for a ticket; no Join goes out in this tick.
    if (!slot_hold.owns_lock()) slot_hold.lock();
    // Three conditions guard the request: none running, no final failure, and any waiting time
    // over. start_ticket_request takes over the held lock and releases it.
    if (!slot.in_flight && !slot.failed && (!slot.retry_at || *slot.retry_at <= now))
      start_ticket_request(parts, link, slot_hold);
    return;
  }
  // 12. Send the Join.
  send_join(parts, *link, *link->join, now);
}

// ---- the relay's registration datagrams ----------------------------------------------------

void handle_raw_datagram(EngineCore& core, const std::shared_ptr<RelayLink>& link, std::span<const std::uint8_t> d) {
  // Drops datagrams too short for the prefix or without the two magic bytes before any reader
  // looks at them.
  if (d.size() < 4 || d[0] != packet::kMagic0 || d[1] != packet::kMagic1) return;
  const Instant now = Clock::now();
  if (const auto version = packet::read_version_notice(d)) {
    if (*version > packet::kVersion) core.session.relay_outdated.store(true);
    return;
  }
  if (const auto key_id = packet::read_unknown_link_notice(d)) {
    // The notice must name the key in use now. A late notice about an earlier key, or one arriving
    // while unregistered, changes nothing.
    if (link::send_key_id(link->crypto) != key_id) return;
    std::lock_guard hold(link->retry_lock);
    // Repeated notices keep the first time, otherwise a steady stream of them would keep pushing
    // the 2 s back.
    if (!link->unknown_mark) link->unknown_mark = now;
    return;
  }
  if (const auto token = packet::read_token_notice(d)) {
    {
      std::lock_guard hold(link->cycle_lock);
      // Counted only while a Join cycle runs; the cookie is kept either way for the next Join.
      if (link->join_stats.first_sent) {
        ++link->join_stats.challenges;
        link->join_stats.last_challenge = now;
      }
      link->cookie = *token;
    }
    {
      std::lock_guard hold(link->join_lock);
      // Lifts the 250 ms limit so the tick below can answer with the new cookie at once. The lock
      // is released first, because that tick takes join_lock itself.
      if (link->join) link->join->last_sent.reset();
    }
    tick_registration(engine_core::state_parts(core), Clock::now());
    return;
  }
  const auto header = packet::read_header(d);
  if (!header || header->version != packet::kVersion) return;
  if (header->type == static_cast<std::uint8_t>(packet::DatagramType::register_ack)) {
    std::optional<crypto::Key> key;
    std::optional<std::uint16_t> key_id;
    {
      std::lock_guard hold(link->join_lock);
      if (!link->join) return;
      // The ack must open with the key of the current attempt. If it does not, the attempt stays
      // in place and keeps sending.
      key_id = packet::read_register_ack(d, link->join->connection_key);
      if (!key_id) return;
      // Moved out before the reset, which destroys the attempt together with its key.
      key = std::move(link->join->connection_key);
      link->join.reset();
    }
    (void)link::install_key(link->crypto, *key_id, key->bytes);
    {
      std::lock_guard hold(link->roster_lock);
      // Roster, snapshot, audience spots and pong history belong to the previous registration, so
      // each starts empty under its own lock.
      link->roster = RosterAssembly{};
    }
    {
      std::lock_guard hold(link->snapshot_lock);
      link->last_snapshot.reset();
    }
    {
      std::lock_guard hold(link->spots_lock);
      link->audience_spots.clear();
    }
    {
      std::lock_guard hold(link->pong_lock);
      link->pong_history.clear();
    }
    {
      std::lock_guard hold(link->retry_lock);
      link->unknown_mark.reset();
      // Success puts both growing delays back to their start, so a later failure does not inherit
      // long waits.
      backoff::reset(link->refusal_delay);
      backoff::reset(link->ticket_delay);
      link->first_listen_stopped.reset();
    }
    record_join_status(core.session, *link, "報到成功", now);
    // The new registration is told again, as long as the reveal is still wanted.
    if (link->reveal_wanted.load()) send_control(*link, control::Control{control::Reveal{}});
    return;
  }
  // Key id 0 marks an answer to a registration that has no key yet, so it is read with the key of
  // the pending attempt. Without an attempt it is ignored.
  if (header->type == static_cast<std::uint8_t>(packet::DatagramType::control) && header->key_id == 0) {
    std::optional<control::Control> refusal;
    {
      std::lock_guard hold(link->join_lock);
      if (!link->join) return;
      refusal = packet::read_refusal(d, link->join->connection_key);
      if (!refusal) return;
      // A refused attempt is not sent again; after the wait, the tick has to obtain another
      // ticket.
      link->join.reset();
    }
    std::string reason;
    bool listen_stopped = false;
    if (const auto* r = std::get_if<control::Refused>(&refusal->v)) {
      reason = std::string(control::word(r->why));
    } else {
      reason = "listen_stopped";
      listen_stopped = true;
    }
    {
      std::lock_guard hold(link->retry_lock);
      // The wait grows with repeated refusals until an ack resets it, and tick_registration sends
      // nothing before it ends.
      link->refusal_wait = now + backoff::next_delay(link->refusal_delay);
    }
    record_join_status(core.session, *link, fmt::format("報到被拒絕({})", reason), now);
    if (listen_stopped) {
      std::lock_guard hold(link->retry_lock);
      if (!link->first_listen_stopped) link->first_listen_stopped = now;
      // For the first 10 s a stopped listen is only retried, without telling the rest of the
      // session. With the first at 0 s, one at 4 s ends here and one at 11 s goes on to
      // handle_control. An ack in between restarts the count.
      if (now - *link->first_listen_stopped < 10s) return;
    }
    handle_control(core, link, std::move(*refusal), session_time(core));
  }
}

}  // namespace vt::session
