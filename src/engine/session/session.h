#pragma once
// The room session: the client side of one room connection.
//
// A RelayLink is one room connection (socket, relay address, keys, registration and room
// state); exactly one is current, held in the core's link cell and replaced as a whole by a
// switch. The thread "control" runs the session's turns (announce, register, check the room,
// release retired links, the media duties, the control ring, the API tick, one switch
// request); command threads ask it to switch and act in the room through the operations below.
//
// Which thread may call what:
// - The audio callbacks borrow the link's LinkMedia (rt/room_link.h) through the core's cell
//   without a lock; they never call anything here.
// - Every other field of RelayLink and SessionShared sits behind a mutex (named beside it) or
//   is an atomic. A link's mutexes are taken only in the order of LinkLock below. Of the
//   others, no two are held at once except in these orders:
//     switch receiver → ticket slot → last API error;
//     JoinAttempt → ticket slot → (the link's retry lock | last API error);
//     JoinAttempt → (GM room | seat room | last API error | server clock | stage position | net);
//     room view → stage position;  saved settings → auto-pan positions;
//     statistics' rtt estimate → pong history.
// - handle_control(), the raw-datagram handler, the media duties and the room check run on
//   "control" only; switch_room(), the room actions, chat and the mix operations on any
//   ordinary thread; announce_state() and tick_registration() on any ordinary thread at once
//   (the link's JoinAttempt mutex serialises registration steps).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/control/control.h"
#include "core/wire/crypto.h"
#include "core/wire/link.h"
#include "core/wire/packet.h"
#include "core/control/sync.h"
#include "engine/api/api.h"
#include "engine/api/api_room.h"
#include "engine/api/api_ticket.h"
#include "core/hls/hls.h"
#include "engine/live/push.h"
#include "engine/util/backoff.h"
#include "engine/util/channel.h"
#include "engine/util/lock_order.h"
#include "engine/util/snapshot.h"
#include "engine/rt/control_ring.h"
#include "engine/rt/room_link.h"
#include "engine/util/room_view.h"
#include "engine/session/session_chat.h"
#include "platform/net/udp.h"
#include "platform/threads.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::session {

struct EventsState;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using room_link::ChildHello;
using room_link::ChildLink;

// A send counter or highest received sequence at this value renews the link's keys.
inline constexpr std::uint64_t kRekeyAt = 0x80000001ull;

// ---- mixer settings --------------------------------------------------------------------

// The mixer settings by source id are cells::ChannelWord words (rt/cells.h).

// The caller's form of a mixer setting.
struct ChannelSetting {
  float db = 0;
  float pan = 0;
  std::uint8_t hicut = 0;
  bool mute = false;
  bool solo = false;
  bool operator==(const ChannelSetting&) const = default;
};

// ---- registration ----------------------------------------------------------------------

// The registration being sent on a link.
struct JoinAttempt {
  std::vector<std::uint8_t> ticket;
  std::vector<std::uint8_t> sealed;  // the sealed state
  Instant expiry;
  std::optional<Instant> last_sent;
  crypto::Key connection_key;
};

// One registration cycle's figures.
struct JoinStats {
  std::optional<Instant> first_sent;
  std::optional<Instant> last_challenge;
  std::optional<Instant> last_progress;
  std::uint32_t joins = 0;
  std::uint32_t challenges = 0;
};

// The engine's one ticket slot, shared by the registration tick and the thread "ticket"; all
// under `lock`. A result carries the link it was asked for: a result for another link than the
// current one is never used.
struct EntryTicketResult {
  std::mutex lock;
  std::uint64_t generation = 0;  // sign-in generation when the request was made
  std::uint64_t link_id = 0;     // the link the slot serves (set by a switch)
  std::uint64_t result_link = 0; // the link the result was asked for
  std::variant<std::monostate, api::EntryTicket, api::ApiError> result;
  std::optional<Instant> retry_at;
  bool in_flight = false;
  bool failed = false;
};

// ---- room view ---------------------------------------------------------------------------

// The room as the page and the engine see it: the records are the snapshot's own.
using MemberView = room_view::MemberView;
using RoomView = room_view::RoomView;

// The complete member list of a link and the roster parts being collected.
struct RosterAssembly {
  sync::RosterPieces pieces;
  std::vector<control::RosterMember> members;
};

// ---- the room link -----------------------------------------------------------------------

struct RoomLookup;

// The running room lookup and its schedule (the link's room-check mutex).
struct RoomCheck {
  std::shared_ptr<RoomLookup> lookup;
  std::optional<Instant> next;
  bool silent = false;
};

struct PongEntry {
  Instant at;
  std::vector<control::PongMember> members;
};

struct LastPgmSync {
  std::optional<control::SharedPgm> pgm;
  bool accepted = false;
  std::uint32_t v = 0;
};

struct SoloRecord {
  std::uint32_t counter = 0;
  std::optional<control::Control> pending;  // the last "solo" sent and not yet acknowledged
  std::optional<control::SoloState> state;
};

// A room link's mutexes in the one order they may be taken: a thread holding one takes only
// those further down, never one above it nor a second of the same kind (another link's). The
// checked build enforces it (lock_order.h). Fields that change together share one.
enum class LinkLock : std::uint8_t {
  check = 1,  // room_check
  join,       // join
  refused,    // refused
  room_id,    // room_id and host, both from the entry ticket
  cycle,      // cookie and join_stats: one registration cycle's notes
  retry,      // refusal_wait, first_listen_stopped, the two delays, unknown_mark
  view,       // room_view
  roster,     // roster
  look,       // look_codes
  snapshot,   // last_snapshot
  spots,      // audience_spots
  pong,       // pong_history
  solo,       // solo
  pgm,        // last_pgm_sync and pgm_taken_by
};

// One room connection, replaced as a whole when the room changes. Its transport and the bytes
// the audio callbacks read are the LinkMedia it is built on.
struct RelayLink : room_link::LinkMedia {
  // Identity, fixed once the link is published.
  std::string name;
  packet::RoomCode code{};

  std::atomic<bool> left{false};  // the API confirmed the leave: no leave message any more

  // Registration.
  lock_order::Mutex<LinkLock::join> join_lock;
  std::optional<JoinAttempt> join;
  lock_order::Mutex<LinkLock::cycle> cycle_lock;
  JoinStats join_stats;
  std::optional<std::uint64_t> cookie;  // the relay's last challenge token
  lock_order::Mutex<LinkLock::retry> retry_lock;  // how long to wait before asking again
  std::optional<Instant> refusal_wait;
  std::optional<Instant> first_listen_stopped;
  backoff::Backoff refusal_delay = backoff::make(std::chrono::seconds(5));
  backoff::Backoff ticket_delay = backoff::make(std::chrono::seconds(1));
  std::optional<Instant> unknown_mark;  // the relay said it does not know the link

  // Room state.
  lock_order::Mutex<LinkLock::room_id> room_id_lock;
  std::optional<std::int64_t> room_id;
  std::optional<bool> host;
  lock_order::Mutex<LinkLock::view> view_lock;
  std::optional<RoomView> room_view;
  lock_order::Mutex<LinkLock::pgm> pgm_lock;  // the room's backing track as the relay tells it
  LastPgmSync last_pgm_sync;
  std::optional<std::string> pgm_taken_by;
  lock_order::Mutex<LinkLock::snapshot> snapshot_lock;
  std::optional<control::RoomSnapshot> last_snapshot;
  lock_order::Mutex<LinkLock::look> look_lock;
  std::unordered_map<std::uint16_t, std::string> look_codes;
  lock_order::Mutex<LinkLock::roster> roster_lock;
  RosterAssembly roster;
  lock_order::Mutex<LinkLock::spots> spots_lock;
  std::unordered_map<std::uint16_t, control::Spot> audience_spots;
  lock_order::Mutex<LinkLock::pong> pong_lock;
  std::deque<PongEntry> pong_history;
  lock_order::Mutex<LinkLock::solo> solo_lock;
  SoloRecord solo;
  ChatLink chat{chime_request};  // the room's chat lines and the lines waiting to be sent
  lock_order::Mutex<LinkLock::refused> refused_lock;
  std::optional<control::RefuseReason> refused;
  lock_order::Mutex<LinkLock::check> check_lock;
  RoomCheck room_check;

  // How this client's time in the room ended.
  std::atomic<bool> kicked{false};
  std::atomic<bool> time_up{false};
  std::atomic<bool> closed_by_host{false};
  std::atomic<bool> listen_stopped{false};
  std::atomic<bool> foh_revoked{false};
  std::atomic<bool> replaced{false};

  std::atomic<bool> reveal_wanted{false};
  std::atomic<bool> audience_view{false};
  std::atomic<bool> may_record{false};
};

// Any of the six end flags.
bool room_ended(const RelayLink& link);

// ---- the session's shared part of the engine core -----------------------------------------

// Answer of a switch: success or the displayable failure.
using SwitchResult = std::expected<void, std::string>;
// The answer to a switch that an exception in "control" cut short.
inline constexpr std::string_view kControlFailedText = "沒有換連線:引擎出錯了,請結束 Vantrelo 再重新打開";

// A request to switch the room link, with its own reply channel.
struct SwitchRequest {
  std::optional<api::EntryTicket> ticket;
  std::optional<channel::Sender<SwitchResult>> reply;
  std::string name;
  std::optional<udp::Address> relay;
  packet::RoomCode code{};
  bool gm = false;
};

// The room whose seat was chosen or changed.
struct SeatTicketRoom {
  std::int64_t room_id = 0;
  packet::RoomCode code{};
  control::SeatKind seat = control::SeatKind::player;
  std::optional<packet::RoomCode> invite;  // the code presented for the seat
  bool changed = false;  // "room.seat" (true) or a join with a seat (false)
};

// The local metronome's bookkeeping beside the clicker words (the metronome mutex).
struct MetronomeSync {
  std::uint32_t local_start_us = 0;
  std::optional<Instant> local_change_at;
  std::uint8_t last_restart = 0;
  std::uint8_t restarts_ahead = 0;
};

// The stage position the local member asked for; facing 255 = none.
struct Position {
  std::uint8_t d = 255;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
};

// A log line writer; every line is made printable first (texts from the relay and the API
// cannot break or steer the log).
using LogSink = std::function<void(std::string_view line)>;

struct SessionShared {
  SessionShared();
  ~SessionShared();

  std::atomic<bool> in_room{false};  // "presence.set" in_room; `present` is the core's room_presence
  std::atomic<bool> joined{false};   // "presence.set" joined
  std::atomic<bool> leave_in_progress{false};
  std::atomic<bool> relay_outdated{false};
  std::atomic<bool> fatal_reported{false};  // a fatal failure of the turn was told once

  std::mutex retired_lock;
  std::vector<std::pair<Instant, std::shared_ptr<RelayLink>>> retired;

  std::optional<channel::Sender<SwitchRequest>> switch_requests;
  std::mutex switch_lock;
  std::optional<channel::Receiver<SwitchRequest>> switch_receiver;  // taken by "control"

  std::shared_ptr<EntryTicketResult> ticket_slot = std::make_shared<EntryTicketResult>();

  std::mutex api_error_lock;
  std::optional<api::ApiError> last_api_error;

  std::mutex clock_lock;
  std::optional<std::pair<std::int64_t, Instant>> server_clock;  // server ms, local instant
  std::optional<std::int64_t> server_offset_ms;                 // local wall − server

  std::mutex gm_lock;
  std::optional<packet::RoomCode> gm_room;
  std::mutex seat_lock;
  std::optional<SeatTicketRoom> seat_room;

  std::mutex metronome_lock;
  MetronomeSync metronome;

  std::mutex position_lock;
  Position requested;

  std::mutex net_lock;
  std::optional<control::Net> relay_net;
  std::optional<control::Net> lobby_net;

  std::mutex saved_lock;
  std::unordered_map<std::string, ChannelSetting> saved_settings;
  std::mutex blocked_lock;
  std::unordered_set<std::string> blocked_accounts;  // 32 lower-case hexadecimal digits each
  std::mutex auto_pan_lock;
  std::unordered_map<std::string, float> auto_pan_positions;

  std::atomic<bool> pgm_owned{false};
  std::mutex pgm_taken_lock;
  std::optional<Instant> pgm_taken_at;

  // The engine's one events long-poll; its log lines go where `log` points from the first tick.
  std::shared_ptr<EventsState> events;
  std::once_flag events_log_once;

  LogSink log;  // standard error unless a test replaces it before the threads start
};

// The parts of the shared record that the state announcement and the registration read: the
// ping is built from the host's figures, the session's position and net, the room mix's space
// and the input's echo pause; the announcement adds the backing track's update.
struct StateParts {
  const room_link::LinkCell& link_cell;
  host_part::HostPart& host_part;
  SessionShared& session;
  cells::RoomMix& mix;
  cells::Input& input;
  pgm_state::PgmState& pgm;
};

// ---- logging -----------------------------------------------------------------------------

void log_line(const SessionShared& session, std::string_view line);
void log_line(const engine_core::EngineCore& core, std::string_view line);
// A writer of the engine's log that holds its own copy of the sink, for completions that may
// run after the core is gone (a closed worker does not wait for a task already finishing).
LogSink log_writer(const SessionShared& session);
LogSink log_writer(const engine_core::EngineCore& core);

// ---- control thread (thread "control") ---------------------------------------------------

// Takes the switch receiver (a second call fails with "只有一條控制執行緒") and starts
// "net-probe" (weak reference) and "control". A failure carries the system's text and, when
// only "control" failed, the running "net-probe" for the caller to join once the engine stops.
// An exception in either body ends that thread alone (threads::spawn_caught); one that ends
// "control" answers the switch it was on and is a lasting failure (serving_thread_failed).
struct ControlThreads {
  threads::CaughtThread control;
  threads::CaughtThread net_probe;
};
struct StartFailure {
  std::string text;
  threads::CaughtThread started;
};
[[nodiscard]] std::expected<ControlThreads, StartFailure> start_control_threads(std::shared_ptr<engine_core::EngineCore> core);

// A thread the engine cannot serve without ("control", "commands", "commands-net") ended by
// an exception: one log line and a "fatal" event that asks for a new start.
void serving_thread_failed(engine_core::EngineCore& core, std::string_view name, const threads::Failure& failure);
// The same as the failure sink of such a thread, holding the core weakly.
[[nodiscard]] threads::FailureSink serving_failure_sink(const std::shared_ptr<engine_core::EngineCore>& core,
                                                        std::string name);

// The body of "control": turns until the stop flag is set.
void run(channel::Receiver<SwitchRequest> requests, std::shared_ptr<engine_core::EngineCore> core);

// The loop's own state, for tests that drive turns one by one.
struct LoopState {
  std::shared_ptr<control_ring::Ring> ring;  // the control ring's consumer end
  std::optional<Instant> last_announce;
  std::string last_roster_line;
};
// While the relay's answer to a Join is due (a Join sent, the cycle younger than kAnswerWatch),
// a turn waits at most kAnswerTurn: the answer waits in the control ring, and the room's audio
// that follows it cannot be opened before this thread installs the key it carries (at the
// usual pace tens of datagrams came in meanwhile). A relay that does not answer is then
// waited for at the usual pace.
inline constexpr std::chrono::milliseconds kAnswerTurn{2};
inline constexpr std::chrono::seconds kAnswerWatch{2};
[[nodiscard]] bool answer_due(engine_core::EngineCore& core, Instant now);

// One turn (steps 1-9); false once the stop flag ended the loop. `wait` bounds the receive of
// a switch request.
bool turn(engine_core::EngineCore& core, LoopState& state, channel::Receiver<SwitchRequest>& requests,
          std::chrono::milliseconds wait = std::chrono::milliseconds(50));

// The current server time in Unix ms (server clock of the last ticket, else the wall clock) is
// at or past `unix_ms`.
bool deadline_passed(engine_core::EngineCore& core, std::int64_t unix_ms);

// Engine microseconds now, truncated to 32 bits.
std::uint32_t session_time(const engine_core::EngineCore& core);
std::uint32_t session_time(const host_part::HostPart& host_part);

// Hands a locally built message to handle_control as if it had arrived now.
void inject_control(engine_core::EngineCore& core, const std::shared_ptr<RelayLink>& link, control::Control message);

// ---- link switching ---------------------------------------------------------------------

// The engine's first link: no room, a socket on 127.0.0.1:0.
[[nodiscard]] std::expected<std::shared_ptr<RelayLink>, std::string> first_link(const std::string& name, const packet::RoomCode& code);

// Asks "control" to switch to a new link (or switches on this thread when "control" is not
// running) and waits for it in 100 ms slices; "引擎要關了,沒有換連線" when the engine stops.
SwitchResult switch_room(engine_core::EngineCore& core, const packet::RoomCode& code, const udp::Address& relay,
                         std::string name, std::optional<api::EntryTicket> ticket, bool gm);

// Performs one switch (the control thread's step 9).
SwitchResult open_link(engine_core::EngineCore& core, SwitchRequest request);

// A switch to the current room with the current name, no ticket, gm off.
SwitchResult relink(engine_core::EngineCore& core);

// Leaves the room connection locally: the leave message twice (unless `left`), keys cleared,
// the registration attempt and the unknown-link mark removed. The link stays current.
void disconnect_room(engine_core::EngineCore& core);

// Removes the link's registration attempt, clears the ticket slot's retry-at and failed mark
// and the last API error.
void reset_entry(engine_core::EngineCore& core);

// The room id to tell the API we leave: the link's room id while present and no end flag is
// set.
[[nodiscard]] std::optional<std::int64_t> room_to_leave(const engine_core::EngineCore& core);

// Drops the saved channel settings of generated streams (keys holding U+001F).
void reset_for_link(engine_core::EngineCore& core);

// The GM room code equals `code`.
[[nodiscard]] bool is_gm_room(SessionShared& session, const packet::RoomCode& code);

// ---- registration -----------------------------------------------------------------------

// One registration step for the current link; never blocks.
void tick_registration(const StateParts& parts, Instant now);

// What the thread "ticket" asks for.
struct TicketRequest {
  bool seat = false;  // a seat ticket by room id, else an entry ticket by room code
  packet::RoomCode code{};
  std::int64_t room_id = 0;
  bool gm = false;
  std::shared_ptr<api_thread::ApiHandle> api;
  std::shared_ptr<EntryTicketResult> slot;
  std::uint64_t generation = 0;
  std::uint64_t link_id = 0;
};
void ticket_job(TicketRequest request);

// The API calls the thread "ticket" makes; tests may replace them.
struct TicketCalls {
  std::function<std::expected<api::EntryTicket, api::ApiError>(const api_thread::ApiHandle&, const packet::RoomCode&, bool)> entry;
  std::function<std::expected<api::EntryTicket, api::ApiError>(const api_thread::ApiHandle&, std::int64_t)> seat;
};
TicketCalls& ticket_calls();

// Closes the link's registration cycle with `status` (nothing when no Join was sent).
void record_join_status(const SessionShared& session, RelayLink& link, std::string_view status, Instant now);

// The ticket's deadline on the monotonic clock (server clock differences do not count).
Instant ticket_local_expiry(const api::EntryTicket& ticket);

// ---- relay datagrams (thread "control") --------------------------------------------------

void handle_raw_datagram(engine_core::EngineCore& core, const std::shared_ptr<RelayLink>& link,
                         std::span<const std::uint8_t> datagram);

// ---- state announcement ------------------------------------------------------------------

control::Control build_state(const StateParts& parts, bool announce);
void announce_state(const StateParts& parts);
// Seals and sends once; nothing without a key or relay; failures dropped.
void send_control(RelayLink& link, const control::Control& message);
void send_on_link(const room_link::LinkCell& link_cell, const control::Control& message);

// ---- control messages (thread "control") -------------------------------------------------

void handle_control(engine_core::EngineCore& core, const std::shared_ptr<RelayLink>& link, control::Control message,
                    std::uint32_t time_us);

// The roster line of the log ("房間成員:… | 節拍器 …") from the link's room view; none
// without a view.
[[nodiscard]] std::optional<std::string> roster_line(RelayLink& link);

// ---- room view ---------------------------------------------------------------------------

// A roster member as the room view shows it: every field of the member the view keeps (the
// look goes to the looks map instead); its place, its loss and its round trip are the
// caller's to fill in.
MemberView member_view(const control::RosterMember& member);

RoomView build_room_view(const control::RoomSnapshot& snapshot, const std::vector<control::RosterMember>& members);
void apply_room_view(engine_core::EngineCore& core, RelayLink& link, RoomView view);
void note_pgm_taken(engine_core::EngineCore& core, RelayLink& link, std::optional<std::string> name);

// ---- member mix --------------------------------------------------------------------------

// The saved-settings key of a member within `members`.
std::string member_key(const MemberView& member, const std::vector<MemberView>& members);
std::uint64_t pack_setting(const ChannelSetting& setting, bool blocked);
ChannelSetting channel_setting(const cells::RoomMix& mix, std::uint16_t source);
void apply_channel_change(const room_link::LinkCell& link_cell, cells::RoomMix& mix, SessionShared& session, std::uint16_t source,
                          const ChannelSetting& setting);
// The blocked set's key of an account id, in the relay's form or the API's dashed one: its
// hexadecimal digits without dashes.
std::string blocked_key(std::string_view account);
void set_blocked_accounts(const room_link::LinkCell& link_cell, cells::RoomMix& mix, SessionShared& session,
                          const std::vector<std::string>& accounts);
void recompute_mix(const room_link::LinkCell& link_cell, cells::RoomMix& mix, SessionShared& session);
[[nodiscard]] std::optional<ChannelSetting> saved_setting(SessionShared& session, const MemberView& member,
                                                          const std::vector<MemberView>& members);
[[nodiscard]] bool is_blocked(SessionShared& session, const std::optional<std::string>& account);
void auto_pan(SessionShared& session, cells::RoomMix& mix, const std::vector<MemberView>& members, std::uint16_t own,
              const std::unordered_map<std::uint16_t, std::string>& looks, bool enabled);

// ---- room actions ------------------------------------------------------------------------

void move_to(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, SessionShared& session, Position position);
enum class SoloOutcome : std::uint8_t { not_in_room = 0, unsupported = 1, sent = 2 };
SoloOutcome solo(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, control::SoloAction action,
                 std::optional<std::uint16_t> of);
bool emote(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell, const SessionShared& session,
           control::EmoteKind kind);
std::map<std::uint16_t, std::uint32_t> roster_map(SessionShared& session, RelayLink& link);
// `own` cleared unless the account carries the flag "metronome-from-player"; no account: as is.
control::MetronomeChange metronome_own_allowed(control::MetronomeChange change,
                                               const std::optional<api::AccountInfo>& account);
void restart_clicker(const cells::Clock& clock, SessionShared& session, cells::Metronome& metronome,
                     const control::MetronomeChange& change);
bool input_is_stereo_pair(std::uint64_t mask, bool stereo);
// Writes the room-space settings into settings.json (hear-self is not kept there); a write
// failure is logged as "空間設定存不了:{}", a missing or unreadable file is left alone.
void save_space(const SessionShared& session, bool auto_pan, bool hear_self, std::uint8_t reverb);

// ---- chat ----------------------------------------------------------------------------------

// Queues a chat line on the current link and runs the API tick; false when nothing is left of
// the text after cleaning.
bool say(const host_part::HostPart& host_part, SessionShared& session, const room_link::LinkCell& link_cell,
         std::atomic<std::uint32_t>& chat_nonce, std::string_view text);
// Makes the current link's failed line with `nonce` sendable again and runs the API tick;
// false when no failed line has that nonce.
bool say_again(const host_part::HostPart& host_part, SessionShared& session, const room_link::LinkCell& link_cell, std::uint32_t nonce);
// The room whose chat the session follows on `link`: its room id while the page shows us in
// the room, the stay has not ended and the room view is known.
[[nodiscard]] std::optional<std::int64_t> chat_room_id(const host_part::HostPart& host_part, RelayLink& link);
// The link's chat parts as the chat and events code hold them (sharing the link's lifetime).
std::shared_ptr<ChatLink> chat_link(const std::shared_ptr<RelayLink>& link);
// The session's API tick at `now`: posts the next chat line and keeps the events long-poll
// running for the current link.
void api_tick(const host_part::HostPart& host_part, SessionShared& session, const room_link::LinkCell& link_cell, Instant now);

// ---- per-turn media duties (thread "control") ---------------------------------------------

void media_duties(engine_core::EngineCore& core);

// A repeating failure to open the metronome's socket is logged at most this often.
inline constexpr auto kChildSocketLogEvery = std::chrono::seconds(10);
// Duties 3 and 4 of the media duties: one pass of each child link that is wanted or still
// winding down; `you` is the local member id of the room view.
void child_link_duties(engine_core::EngineCore& core, RelayLink& link, std::optional<std::uint16_t> you, Instant now);

// One source of the live push's list: players of the room view first, then the audience.
struct PushSource {
  std::string name;
  std::optional<std::string> look;
  std::uint16_t id = 0;
  bool audience = false;
  std::uint8_t d = 255;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
};
// The list sorted by member id; the local member left out while hidden.
std::vector<PushSource> push_sources(engine_core::EngineCore& core, RelayLink& link);
// The list as the timed metadata names its members (a position only with a facing).
[[nodiscard]] hls::RosterList roster_list(const std::vector<PushSource>& sources);

// What the live push is asked for: present only while the page shows us in the room and the
// relay's snapshot names a live stream and gives this client a mix position.
[[nodiscard]] std::optional<push::PushTarget> push_target(engine_core::EngineCore& core, RelayLink& link);

// The local member's live alignment: whether it sits in a player seat, its id, and the mean of
// (member RTT + own RTT) / 2 + the member's jitter target and frame time over the other
// players heard, in samples at 48 kHz (0 without figures). None without a room view.
struct Alignment {
  bool present = false;
  std::uint16_t you = 0;
  std::uint64_t delay = 0;
};
// Starts, keeps or stops the live listener for this turn (the audience, the audience view,
// the sound engineer's published-stream choice).
void listening_duty(engine_core::EngineCore& core, RelayLink& link, std::uint8_t seat,
                    const std::optional<control::Live>& live);
[[nodiscard]] std::optional<Alignment> ear_delay(engine_core::EngineCore& core, RelayLink& link);

// ---- room check (thread "control") -------------------------------------------------------

void room_check(engine_core::EngineCore& core, const std::shared_ptr<RelayLink>& link, Instant now);

// The lookup the thread "room-lookup" runs; tests may replace it.
using RoomFetch = std::function<std::expected<api::RoomInfo, api::ApiError>(const api_thread::ApiHandle&, std::int64_t)>;
RoomFetch& room_fetch();

}  // namespace vt::session
