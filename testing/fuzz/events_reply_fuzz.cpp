// The events long-poll's reply body on arbitrary bytes, as the engine takes it after the
// transport: read as a value, decoded (cursor, chat part, the other keys), then applied to a
// room poll of a session's feed (cursor, the kept keys the snapshot shows, the room's chat
// lines). A decoded reply keeps no null and neither "cursor" nor "chat" among its other keys,
// counts exactly what it skipped, and the room keeps at most its bounded number of lines.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "engine/session/session_events.h"

namespace {

using namespace vt;
using namespace vt::session;

const Instant kT0 = Instant() + std::chrono::hours(1);

void check_reply(const EventsReply& r) {
  for (const auto& [key, value] : r.extra)
    if (key == "cursor" || key == "chat" || value.kind == json::Kind::null) std::abort();
  if ((r.skipped == 0) != r.first_skip.empty()) std::abort();
  if (r.skipped > 0 && !r.first_skip.starts_with("API Server 的聊天段看不懂:")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse(body);
  if (!value) return 0;
  EventsOutcome outcome = decode_events_reply(*value, body);
  if (outcome) check_reply(*outcome);
  else if (value->kind == json::Kind::object && outcome.error().code != "unreachable") std::abort();

  // One room poll of a signed-in session, started by its tick, then the reply applied.
  std::atomic<std::uint8_t> chime{0};
  auto link = std::make_shared<ChatLink>(chime);
  auto events = std::make_shared<EventsState>();
  events->log = [](std::string_view) {};
  api_thread::ApiHandle handle;
  handle.sign_in = std::make_shared<api_thread::SignInGeneration>();
  handle.shared = std::make_shared<api::Shared>();
  handle.client_cell = std::make_shared<api_thread::ClientCell>();
  TickView view;
  view.now = kT0;
  view.signed_in = true;
  view.link_number = 1;
  view.chat_room_id = 42;
  view.link = link;
  view.own_account_id = [] { return std::optional<std::string>("me"); };
  std::optional<PollTask> task;
  events_tick(events, handle, view, [&](PollTask t) -> std::optional<PollAbort> {
    task = std::move(t);
    return PollAbort([] {});
  });
  if (!task || task->mode != PollMode::room) std::abort();
  const bool applied = outcome.has_value();
  EventsReply kept = outcome ? *outcome : EventsReply{};
  apply_events_outcome(*task, std::move(outcome), kT0 + std::chrono::seconds(25));

  const std::lock_guard hold(events->lock);
  if (events->running) std::abort();  // the outcome ended the poll
  if (!applied) return 0;
  if (events->extra.size() != kept.extra.size() || events->cursor != kept.cursor) std::abort();
  if (events->skipped_parts != kept.skipped) std::abort();
  const std::lock_guard chat(link->lock);
  if (link->chat.lines.size() > kChatLinesKept) std::abort();
  return 0;
}
