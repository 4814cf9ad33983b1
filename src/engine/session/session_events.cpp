/*
 * Keeps at most one event poll on record at a time and posts waiting chat lines, both driven by
 * api_tick. events_tick chooses between a lobby and a room poll, replaces a running poll whose
 * parameters no longer fit, and hands a numbered PollTask to the starter. decode_events_reply
 * turns the answer into an outcome, and apply_events_outcome accepts it only while that number is
 * still the running one, then moves the cursor, sets the next wait and passes on the chat part.
 * EventsState is shared between these steps under its own lock, which reset_events expects its
 * caller to hold.
 */
#include "engine/session/session_events.h"

#include <fmt/format.h>

#include <utility>

#include "core/rest/api_gen.h"
#include "core/json/text.h"
#include "engine/session/api_chat.h"
#include "engine/api/api_error.h"
#include "engine/session/api_events.h"

namespace vt::session {
namespace {

api::ApiError undecodable(std::string text) { return api::unreachable_error(std::move(text)); }

// The error backoff serves failures that may pass by themselves; the refusal backoff the
// server's considered answers.
bool transient(const api::ApiError& e) {
  // A 503, a 429 or an error without a status counts as passing; a 403 goes to the refusal backoff
  // unless its code is "unreachable".
  return e.code == "unreachable" || !e.status || *e.status >= 500 || *e.status == 429;
}

// The caller holds events.lock. Once the record is gone, an outcome still on its way from the
// aborted poll is dropped as stale.
void stop_running(EventsState& events) {
  if (!events.running) return;
  if (events.running->abort) events.running->abort();
  events.running.reset();
}

}  // namespace

bool same_poll(const PollParams& a, const PollParams& b) {
  // The room id counts only when both polls are room polls; a lobby poll ignores it.
  return a.sign_in_generation == b.sign_in_generation && a.link_number == b.link_number &&
         a.client_generation == b.client_generation && a.mode == b.mode &&
         (a.mode == PollMode::lobby || a.room_id == b.room_id);
}

// The poll counter is kept on purpose: starting it again could let a late outcome match a new
// poll's number. last_start stays as well, so the minimum spacing also holds across a new sign-in.
void reset_events(EventsState& events, std::uint64_t generation) {
  stop_running(events);
  EventsState fresh;
  events.cursor.reset();
  events.error_backoff = fresh.error_backoff;
  events.refusal_backoff = fresh.refusal_backoff;
  events.idle_backoff = fresh.idle_backoff;
  events.next_poll.reset();
  events.extra.clear();
  events.sign_in_generation = generation;
  events.last_applied_link = 0;
}

EventsOutcome decode_events_reply(const json::Value& value, std::string_view body) {
  if (value.kind != json::Kind::object) return std::unexpected(undecodable("API Server 的事件回應看不懂:不是物件"));
  // As a map: the last value of a key counts.
  std::map<std::string_view, const json::Value*> members;
  for (const json::Member& m : value.members) members.insert_or_assign(m.first, &m.second);
  EventsReply reply;
  for (const auto& [key, v] : members) {
    // A null member is treated as absent.
    if (v->kind == json::Kind::null) continue;
    if (key == "cursor") {
      // A bad cursor fails the whole reply, while a bad chat part is only counted as skipped and
      // the rest is still used.
      if (v->kind != json::Kind::text)
        return std::unexpected(undecodable("API Server 的事件回應看不懂:cursor 不是字串"));
      reply.cursor = v->s;
    } else if (key == "chat") {
      std::vector<api_gen::DecodeError> skipped;
      auto event = api_gen::read_chat_event(*v, body, &skipped);
      // Parts can be skipped inside an event that otherwise decodes. If the event fails as a
      // whole, its error joins the list, so the count is at least one and reply.chat stays empty.
      if (!event) skipped.push_back(std::move(event.error()));
      reply.skipped = skipped.size();
      if (!skipped.empty()) reply.first_skip = "API Server 的聊天段看不懂:" + api_gen::describe(skipped.front());
      if (event) reply.chat = chat_part_from_event(*event);
    } else {
      reply.extra.emplace(std::string(key), *v);
    }
  }
  return reply;
}

void apply_events_outcome(const PollTask& task, EventsOutcome outcome, Instant now) {
  EventsState& events = *task.events;
  const std::lock_guard hold(events.lock);
  if (!events.running || events.running->number != task.number) return;  // stale
  events.running.reset();
  if (!outcome) {
    const api::ApiError& error = outcome.error();
    // Being signed out sets no wait and logs nothing; the tick resets the state when it sees the
    // sign-in gone.
    if (error.code == "signed_out") return;
    backoff::Duration delay{};
    if (transient(error)) {
      delay = backoff::next_delay(events.error_backoff);
      // The server's wait can only lengthen the delay: a backoff of 2 s with a requested 30 s
      // gives 30 s, and a requested 1 s leaves it at 2 s.
      if (error.retry_after)
        delay = std::max<backoff::Duration>(delay, std::chrono::seconds(api::retry_wait_seconds(error)));
    } else {
      delay = backoff::next_delay(events.refusal_backoff);
    }
    events.next_poll = now + delay;
    if (events.log) {
      events.log(fmt::format("收事件失敗,{} 秒後再問:{}", std::chrono::duration_cast<std::chrono::seconds>(delay).count(),
                             text::printable(api::text_form(error))));
    }
    return;
  }
  EventsReply& reply = *outcome;
  backoff::reset(events.error_backoff);
  backoff::reset(events.refusal_backoff);
  const bool empty = !reply.cursor && !reply.chat && reply.extra.empty();
  // An empty answer within a second would otherwise lead straight to the next poll, so it draws on
  // the idle backoff. An empty answer after 20 seconds sets no extra wait.
  const bool fast = task.start > now || now - task.start < std::chrono::seconds(1);
  if (empty && fast) {
    events.next_poll = now + backoff::next_delay(events.idle_backoff);
  } else {
    backoff::reset(events.idle_backoff);
  }
  events.last_applied_link = task.link_number;
  // A reply without a cursor leaves the old one in place.
  if (reply.cursor) events.cursor = std::move(reply.cursor);
  for (auto& [key, value] : reply.extra) events.extra.insert_or_assign(key, std::move(value));
  if (reply.skipped > 0) {
    events.skipped_parts += reply.skipped;
    if (events.log)
      events.log(fmt::format("事件回應裡有 {} 段看不懂,略過了:{}", reply.skipped, text::printable(reply.first_skip)));
  }
  if (reply.chat) {
    // The task holds the link weakly. The local shared pointer keeps it alive during the call, and
    // is null if the link has already gone.
    const std::shared_ptr<ChatLink> link = task.link.lock();
    apply_chat_part(link.get(), task.mode == PollMode::room, task.room_id, task.own_account_id,
                    std::move(*reply.chat), now, events.log);
  }
}

void events_tick(const std::shared_ptr<EventsState>& events, const api_thread::ApiHandle& handle,
                 const TickView& view, const PollStarter& start) {
  const std::uint64_t generation = handle.sign_in->generation.load();
  if (!view.signed_in) {
    const std::lock_guard hold(events->lock);
    reset_events(*events, generation);
    return;
  }
  // The network probe counts its client replacements in the cell it replaces them in.
  const std::uint64_t clients = handle.client_cell ? handle.client_cell->generation.load() : 0;
  PollParams params{generation, view.link_number, clients, PollMode::lobby, 0};
  // A room whose chat has stopped or is waiting to retry is polled as the lobby, so other events
  // keep coming. The link's lock is released before the events lock is taken.
  if (view.chat_room_id && view.link) {
    const std::lock_guard hold(view.link->lock);
    const RoomChat& chat = view.link->chat;
    if (!chat.stopped && !(chat.retry_time && *chat.retry_time > view.now)) {
      params.mode = PollMode::room;
      params.room_id = *view.chat_room_id;
    }
  }
  std::unique_lock hold(events->lock);
  if (events->sign_in_generation != generation) reset_events(*events, generation);
  if (events->running) {
    if (same_poll(events->running->params, params)) return;
    // The replacement may start in this same tick, but still has to pass the two waits below.
    stop_running(*events);
  }
  if (events->next_poll && view.now < *events->next_poll) return;
  if (events->last_start && view.now < *events->last_start + kMinPollSpacing) return;
  // own_account_id is a callback from outside, so it runs without the lock; that gap is why
  // `running` is tested again afterwards.
  hold.unlock();
  std::optional<std::string> own;
  if (params.mode == PollMode::room && view.own_account_id) own = view.own_account_id();
  hold.lock();
  if (events->running) return;  // another turn started one meanwhile
  events->next_poll.reset();
  // The cursor belongs to the link whose outcome was last applied. If that was link 4 and this
  // poll is for link 5, it starts without one.
  if (events->last_applied_link != params.link_number) events->cursor.reset();
  const std::uint64_t number = ++events->poll_counter;
  PollTask task{params.mode,
                params.room_id,
                std::move(own),
                view.now,
                events,
                view.link,
                number,
                params.link_number,
                handle,
                events->cursor,
                generation};
  // The lock is held from here until `running` is set. An outcome that arrives at once waits for
  // it and then finds its own number. For the same reason the starter must not apply an outcome
  // before returning.
  auto abort = start(std::move(task));
  if (!abort) return;  // the worker is closed: no poll runs
  events->last_start = view.now;
  events->running = RunningPoll{params, std::move(*abort), number};
}

void chat_tick(const api_thread::ApiHandle& handle, const TickView& view, const Log& log) {
  if (!view.signed_in || !view.chat_room_id || !view.link) return;
  std::optional<LineToSend> line;
  {
    const std::lock_guard hold(view.link->lock);
    // Takes at most one line a tick; the post is made after the link's lock is released.
    line = next_line_to_send(view.link->chat, view.now);
  }
  if (!line) return;
  std::optional<std::string> own = view.own_account_id ? view.own_account_id() : std::nullopt;
  post_chat_line(ChatJob{handle, api::current_client(handle), handle.sign_in->generation.load(),
                                   *view.chat_room_id, std::move(line->text), line->nonce,
                                   ChatCompletion{std::move(own), view.link, line->nonce, log}});
}

void api_tick(const std::shared_ptr<EventsState>& events, const api_thread::ApiHandle& handle, const TickView& view) {
  chat_tick(handle, view, events->log);
  events_tick(events, handle, view, poll_starter());
}

}  // namespace vt::session
