// The control thread's loop and the room link switching.
#include "engine/session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/json/text.h"
#include "engine/audio/audio.h"
#include "engine/session/engine_core.h"
#include "engine/session/net_probe.h"
#include "engine/session/session_events.h"
#include "engine/session/pgm_control.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;
using engine_core::EngineCore;

constexpr auto kRetireFor = 1s;
constexpr auto kSwitchSlice = 100ms;

// The local end of a link toward `relay`: loopback for a relay on this machine, else any
// address of the relay's own family (an IPv6 relay needs an IPv6 socket).
std::expected<udp::Socket, std::string> link_socket(const std::optional<udp::Address>& relay) {
  std::string_view host = "127.0.0.1";
  if (relay) {
    const std::string text = relay->text();
    if (relay->is_ipv6())
      host = text.starts_with("[::1]:") ? "::1" : "::";
    else
      host = text.starts_with("127.") ? "127.0.0.1" : "0.0.0.0";
  }
  const auto local = udp::Address::parse(host, 0);
  if (!local) return std::unexpected(std::string("本機位址不對"));
  return udp::Socket::bind(*local);
}

void send_leave_twice(RelayLink& link) {
  if (link.left.load()) return;
  const control::Control leave{control::Leave{}};
  send_control(link, leave);
  send_control(link, leave);
}

// A sealed control datagram of the link, as the output callback passes on one it could not
// open yet.
bool sealed_control(std::span<const std::uint8_t> d) {
  return packet::classify(d) == packet::Arrival::sealed && d[3] == std::uint8_t(packet::DatagramType::control);
}

// Step 7: the control ring, drained whole; a consumer handed over meanwhile takes over once
// the old ring is empty.
void drain_ring(EngineCore& core, LoopState& state) {
  std::shared_ptr<control_ring::Ring> handed = core.host.control_ring.take();
  if (!state.ring) {
    state.ring = std::move(handed);
    return;
  }
  while (const control_ring::ControlSlot* slot = state.ring->front()) {
    control_ring::ControlSlot record = *slot;  // the producer may reuse the slot at once
    state.ring->pop();
    const std::shared_ptr<RelayLink> link = core.link_cell.get();
    if (!link || record.generation != link->link_id) continue;
    const std::size_t length = std::min<std::size_t>(record.length, control_ring::kDataBytes);
    std::span<std::uint8_t> bytes(record.data, length);
    if (record.opened != 1) {
      if (!sealed_control(bytes)) {
        handle_raw_datagram(core, link, bytes);
        continue;
      }
      // It came while the link had no key (the welcome behind an acceptance): open it now.
      const auto opened = link::open_waiting(link->crypto, bytes);
      if (!opened || opened->type != std::uint8_t(packet::DatagramType::control)) {
        if (const auto& stats = core.host_part.engine_stats) stats->discarded.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      bytes = opened->payload;
    }
    auto message = control::read_json(bytes);
    if (!message) continue;
    const bool view_message = std::holds_alternative<control::RoomSnapshot>(message->v) ||
                              std::holds_alternative<control::Roster>(message->v);
    handle_control(core, link, std::move(*message), record.received_us);
    if (!view_message) continue;
    if (auto line = roster_line(*link); line && *line != state.last_roster_line) {
      state.last_roster_line = *line;
      log_line(core, *line);
    }
  }
  if (handed) state.ring = std::move(handed);
}

void release_retired(EngineCore& core, Instant now) {
  std::vector<std::pair<Instant, std::shared_ptr<RelayLink>>> all, drop;
  {
    std::lock_guard hold(core.session.retired_lock);
    all.swap(core.session.retired);
  }
  std::vector<std::pair<Instant, std::shared_ptr<RelayLink>>> keep;
  for (auto& entry : all) (now - entry.first >= kRetireFor ? drop : keep).push_back(std::move(entry));
  std::lock_guard hold(core.session.retired_lock);
  // Links retired meanwhile come after the kept ones.
  keep.insert(keep.end(), std::make_move_iterator(core.session.retired.begin()),
              std::make_move_iterator(core.session.retired.end()));
  core.session.retired.swap(keep);
  // `drop` is released after the lock (declared before it): a last holder closes its socket.
}

}  // namespace

bool room_ended(const RelayLink& link) {
  return link.kicked.load() || link.time_up.load() || link.closed_by_host.load() || link.listen_stopped.load() ||
         link.foh_revoked.load() || link.replaced.load();
}

SessionShared::SessionShared() : events(std::make_shared<EventsState>()) {
  auto [sender, receiver] = channel::make_channel<SwitchRequest>();
  switch_requests.emplace(std::move(sender));
  switch_receiver.emplace(std::move(receiver));
}

SessionShared::~SessionShared() = default;

namespace {
void write_log(const LogSink& sink, std::string_view line) {
  const std::string safe = text::printable(line);
  if (sink)
    sink(safe);
  else
    audio::stderr_log()(safe);
}
}  // namespace

void log_line(const SessionShared& session, std::string_view line) { write_log(session.log, line); }

void log_line(const EngineCore& core, std::string_view line) { log_line(core.session, line); }

LogSink log_writer(const SessionShared& session) {
  return [sink = session.log](std::string_view line) { write_log(sink, line); };
}

LogSink log_writer(const EngineCore& core) { return log_writer(core.session); }

// ---- control thread -----------------------------------------------------------------------

std::expected<ControlThreads, StartFailure> start_control_threads(std::shared_ptr<EngineCore> core) {
  std::optional<channel::Receiver<SwitchRequest>> receiver;
  {
    std::lock_guard hold(core->session.switch_lock);
    receiver.swap(core->session.switch_receiver);
  }
  if (!receiver) return std::unexpected(StartFailure{"只有一條控制執行緒", {}});
  ControlThreads out;
  auto probe = threads::spawn_caught("net-probe", [weak = std::weak_ptr(core)] { net_probe::probe_loop(weak); });
  if (!probe) {
    std::lock_guard hold(core->session.switch_lock);
    core->session.switch_receiver.swap(receiver);
    return std::unexpected(StartFailure{probe.error(), {}});
  }
  out.net_probe = std::move(*probe);
  auto control = threads::spawn_caught("control", [r = std::move(*receiver), core]() mutable { run(std::move(r), std::move(core)); },
                                       serving_failure_sink(core, "control"));
  if (!control) return std::unexpected(StartFailure{control.error(), std::move(out.net_probe)});
  out.control = std::move(*control);
  return out;
}

bool answer_due(EngineCore& core, Instant now) {
  const auto link = core.link_cell.get();
  if (!link) return false;
  {
    std::lock_guard hold(link->join_lock);
    if (!link->join || !link->join->last_sent) return false;
  }
  std::lock_guard hold(link->cycle_lock);
  return link->join_stats.first_sent && now >= *link->join_stats.first_sent &&
         now - *link->join_stats.first_sent < kAnswerWatch;
}

void serving_thread_failed(EngineCore& core, std::string_view name, const threads::Failure& failure) {
  const std::string text = fmt::format("引擎的 {} 執行緒出錯停了({}{}),請結束 Vantrelo 再重新打開", name, failure.type,
                                       failure.text.empty() ? "" : ":" + failure.text);
  log_line(core, text);
  events::emit_restart_fatal(core.event_hub, text);
}

threads::FailureSink serving_failure_sink(const std::shared_ptr<EngineCore>& core, std::string name) {
  return [weak = std::weak_ptr(core), name = std::move(name)](const threads::Failure& failure) {
    if (const auto c = weak.lock()) serving_thread_failed(*c, name, failure);
  };
}

bool turn(EngineCore& core, LoopState& state, channel::Receiver<SwitchRequest>& requests, std::chrono::milliseconds wait) {
  // 1. Stop check.
  if (core.host_part.stopping.load()) {
    state.ring.reset();
    return false;
  }
  // 2. State announcement, at most once a second.
  const Instant now = Clock::now();
  if (!state.last_announce || now - *state.last_announce >= 1s) {
    announce_state(engine_core::state_parts(core));
    state.last_announce = now;
  }
  // 3. Registration.
  tick_registration(engine_core::state_parts(core), Clock::now());
  // 4. Room check.
  if (const auto link = core.link_cell.get()) room_check(core, link, Clock::now());
  // 5. Retired links.
  release_retired(core, Clock::now());
  // 6. Media duties.
  media_duties(core);
  // 7. Control ring.
  drain_ring(core, state);
  // 8. API tick: the next chat line and the events long-poll; then the recording's watchdog.
  api_tick(core.host_part, core.session, core.link_cell, Clock::now());
  record::reap(core.record);
  if (record::writer_failed(core.record)) (void)record::stop(core.record, record::kControlStopBound);  // shown as "error"

  // 9. One switch request; a short wait while the relay's answer to a Join is due.
  const Instant deadline = Clock::now() + (answer_due(core, Clock::now()) ? std::min(wait, kAnswerTurn) : wait);
  auto request = requests.recv_until(deadline);
  if (request) {
    std::optional<channel::Sender<SwitchResult>> reply = std::move(request->reply);
    SwitchResult result;
    try {
      result = open_link(core, std::move(*request));
    } catch (...) {
      // The thread ends with it; the command waiting for this switch hears why first.
      if (reply) reply->send(std::unexpected(std::string(kControlFailedText)));
      throw;
    }
    if (reply) reply->send(std::move(result));
  } else if (request.error() == channel::Wait::closed) {
    // Every sender is gone (teardown): keep the turn's pace instead of spinning.
    std::this_thread::sleep_until(deadline);
  }
  return true;
}

void run(channel::Receiver<SwitchRequest> requests, std::shared_ptr<EngineCore> core) {
  LoopState state;
  while (turn(*core, state, requests)) {
  }
  (void)record::stop(core->record, record::kControlStopBound);  // teardown waits for the rest
  push::set_live(core->live_push, std::nullopt);
  listen::start_listen(core->listener, 0, std::nullopt, false);
  core->taps.listener_running.store(false);
}

std::uint32_t session_time(const EngineCore& core) { return session_time(core.host_part); }
std::uint32_t session_time(const host_part::HostPart& host_part) {
  return static_cast<std::uint32_t>(host_part.clock.now_us());
}

bool deadline_passed(EngineCore& core, std::int64_t unix_ms) {
  std::int64_t server_now = 0;
  {
    std::lock_guard hold(core.session.clock_lock);
    if (core.session.server_clock) {
      const auto [server_ms, at] = *core.session.server_clock;
      const auto now = Clock::now();
      const std::int64_t elapsed = now > at ? std::chrono::duration_cast<std::chrono::milliseconds>(now - at).count() : 0;
      server_now = server_ms + elapsed;
    } else {
      server_now = static_cast<std::int64_t>(process::unix_time_ms());
    }
  }
  return server_now >= unix_ms;
}

void inject_control(EngineCore& core, const std::shared_ptr<RelayLink>& link, control::Control message) {
  handle_control(core, link, std::move(message), session_time(core));
}

// ---- link switching ---------------------------------------------------------------------------

std::expected<std::shared_ptr<RelayLink>, std::string> first_link(const std::string& name, const packet::RoomCode& code) {
  auto socket = link_socket(std::nullopt);
  if (!socket) return std::unexpected(socket.error());
  auto link = std::make_shared<RelayLink>();
  link->name = name;
  link->code = code;
  link->socket = std::move(*socket);
  return link;
}

bool is_gm_room(SessionShared& session, const packet::RoomCode& code) {
  std::lock_guard hold(session.gm_lock);
  return session.gm_room && *session.gm_room == code;
}

SwitchResult open_link(EngineCore& core, SwitchRequest request) {
  SessionShared& s = core.session;
  // 1, 2. The socket (non-blocking from the start).
  auto socket = link_socket(request.relay);
  if (!socket) return std::unexpected(socket.error());
  // 3, 4. The outgoing link; another room (or none) ends the take (the same room keeps it).
  const std::shared_ptr<RelayLink> outgoing = core.link_cell.get();
  if (!outgoing || outgoing->code != request.code) (void)record::stop(core.record, record::kControlStopBound);  // the page reads the summary
  const std::uint64_t link_id = outgoing ? outgoing->link_id + 1 : 1;
  // 5. The ticket slot starts afresh for the new link; a join's ticket goes in only after the
  // swap, so no registration step of the outgoing link can take it.
  {
    std::lock_guard hold(s.ticket_slot->lock);
    EntryTicketResult& slot = *s.ticket_slot;
    slot.generation = core.host_part.api_handle ? core.host_part.api_handle->sign_in->generation.load() : 0;
    slot.link_id = link_id;
    slot.result_link = 0;
    slot.result = std::monostate{};
    slot.retry_at.reset();
    slot.in_flight = false;
    slot.failed = false;
  }
  // 6. The new link.
  auto link = std::make_shared<RelayLink>();
  link->name = std::move(request.name);
  link->code = request.code;
  link->relay = request.relay;
  link->socket = std::move(*socket);
  link->link_id = link_id;
  if (request.ticket && request.ticket->room_id) link->room_id = request.ticket->room_id;
  link->muted.store(request.gm || is_gm_room(core.session, request.code));
  // 7. Room-scoped settings.
  reset_for_link(core);
  // 8. The outgoing link's room is over for the page.
  if (outgoing) {
    {
      std::lock_guard hold(outgoing->view_lock);
      outgoing->room_view.reset();
    }
    for (std::atomic<bool>* flag : {&outgoing->kicked, &outgoing->time_up, &outgoing->closed_by_host,
                                    &outgoing->listen_stopped, &outgoing->foh_revoked, &outgoing->replaced})
      flag->store(false);
    std::lock_guard hold(outgoing->pgm_lock);
    outgoing->pgm_taken_by.reset();
  }
  // 9. The last API error.
  {
    std::lock_guard hold(s.api_error_lock);
    s.last_api_error.reset();
  }
  // 10-12. The metronome.
  core.metronome.metronome_id.store(cells::kNoSource);
  {
    std::lock_guard hold(s.metronome_lock);
    s.metronome.local_change_at.reset();
    s.metronome.last_restart = 0;
    s.metronome.restarts_ahead = 0;
  }
  core.metronome.metronome_word.store(clicker::kDefaultWord);
  // 13. The child links register afresh, under the new link's key.
  if (const auto metronome = core.metronome.metronome_link.load()) pgm::reset_for_link(*metronome);
  if (const auto child = core.pgm.child.load()) pgm::reset_for_link(*child);
  pgm_control::discard_pending(core.pgm);  // a track loaded for the old room is not the new room's
  // 14. The swap; exchange() returns once no callback still borrows the outgoing link.
  const std::shared_ptr<RelayLink> previous = core.link_cell.exchange(link);
  if (request.ticket) {
    std::lock_guard hold(s.ticket_slot->lock);
    if (s.ticket_slot->link_id == link_id) {
      s.ticket_slot->result = std::move(*request.ticket);
      s.ticket_slot->result_link = link_id;
    }
  }
  if (previous) {
    // 15-17. Goodbye to the relay on the outgoing link, then its keys go.
    send_leave_twice(*previous);
    record_join_status(core.session, *previous, "換連線(進別間房或離開),沒報到成功", Clock::now());
    link::clear_key(previous->crypto);
    // 18. Retired, released by the control thread a second from now at the earliest.
    std::lock_guard hold(s.retired_lock);
    s.retired.emplace_back(Clock::now(), previous);
  }
  return {};
}

SwitchResult switch_room(EngineCore& core, const packet::RoomCode& code, const udp::Address& relay, std::string name,
                         std::optional<api::EntryTicket> ticket, bool gm) {
  auto [reply, answers] = channel::make_channel<SwitchResult>();
  SwitchRequest direct{ticket, std::nullopt, name, relay, code, gm};
  bool sent = false;
  {
    std::unique_lock hold(core.session.switch_lock);
    if (core.session.switch_receiver) return open_link(core, std::move(direct));
    sent = core.session.switch_requests &&
           core.session.switch_requests->send(SwitchRequest{std::move(ticket), std::move(reply), std::move(name), relay, code, gm});
  }
  // The control thread has ended: the switch happens here.
  if (!sent) return open_link(core, std::move(direct));
  for (;;) {
    auto answer = answers.recv_until(Clock::now() + kSwitchSlice);
    if (answer) return std::move(*answer);
    if (core.host_part.stopping.load()) return std::unexpected(std::string("引擎要關了,沒有換連線"));
    if (answer.error() == channel::Wait::closed) return std::unexpected(std::string(kControlFailedText));
  }
}

SwitchResult relink(EngineCore& core) {
  const auto link = core.link_cell.get();
  if (!link || !link->relay) return std::unexpected(std::string("還沒有轉發伺服器"));
  return switch_room(core, link->code, *link->relay, link->name, std::nullopt, false);
}

void disconnect_room(EngineCore& core) {
  reset_for_link(core);
  const auto link = core.link_cell.get();
  if (!link) return;
  send_leave_twice(*link);
  link::clear_key(link->crypto);
  {
    std::lock_guard hold(link->join_lock);
    link->join.reset();
  }
  std::lock_guard hold(link->retry_lock);
  link->unknown_mark.reset();
}

void reset_entry(EngineCore& core) {
  if (const auto link = core.link_cell.get()) {
    std::lock_guard hold(link->join_lock);
    link->join.reset();
  }
  std::lock_guard hold(core.session.ticket_slot->lock);
  core.session.ticket_slot->retry_at.reset();
  core.session.ticket_slot->failed = false;
  std::lock_guard error(core.session.api_error_lock);
  core.session.last_api_error.reset();
}

std::optional<std::int64_t> room_to_leave(const EngineCore& core) {
  if (!core.host_part.room_presence.load()) return std::nullopt;
  const auto link = core.link_cell.get();
  if (!link || room_ended(*link)) return std::nullopt;
  std::lock_guard hold(link->room_id_lock);
  return link->room_id;
}

void reset_for_link(EngineCore& core) {
  push::reset_for_link(core.live_push);  // the new link's relay sends its own live mix
  ear::reset_for_link(core.taps, core.ear);
  std::lock_guard hold(core.session.saved_lock);
  std::erase_if(core.session.saved_settings, [](const auto& entry) { return entry.first.find('\x1f') != std::string::npos; });
}

}  // namespace vt::session
