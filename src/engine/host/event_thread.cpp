#include "engine/host/event_thread.h"

#include <chrono>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/session/engine_core.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_sources.h"
#include "platform/threads.h"

namespace vt::event_thread {
namespace {

using Json = nlohmann::json;
using events::EventHub;
using events::event_around;

constexpr auto kPushPeriod = std::chrono::milliseconds(100);

// The snapshot goes out as the value form's text, written straight from the record.
struct Push {
  std::string state = "null";  // without the meters; null when the snapshot cannot be represented
  std::string meters = "{}";
  Json moves;                  // null when the positions cannot be represented
};

std::map<std::uint16_t, ui::Spot> member_spots(engine_core::EngineCore& core) {
  std::map<std::uint16_t, ui::Spot> spots;
  const auto link = core.link_cell.get();
  if (!link) return spots;
  for (const auto& [id, word] : session::roster_map(core.session, *link))
    spots.emplace(id, ui::Spot{.x = std::uint8_t(word >> 8), .y = std::uint8_t(word >> 16),
                                .d = static_cast<control::Facing>(word & 0xFF)});
  return spots;
}

Push take_push(engine_core::EngineCore& core) {
  Push p;
  if (auto v = ui::state_value_text(ui::snapshot(core, "events"), kMeterKeys)) {
    p.state = std::move(v->rest);
    p.meters = std::move(v->apart);
  }
  if (auto v = ui::moves_to_value(member_spots(core))) p.moves = std::move(*v);
  return p;
}

}  // namespace

std::expected<void, std::string> subscribe(std::shared_ptr<engine_core::EngineCore> core, MessageCallback sink) {
  EventHub& hub = core->event_hub;
  std::lock_guard lock(hub.subscriber_lock);
  if (hub.subscriber) return std::unexpected(std::string("已經有人訂閱事件了"));
  auto [sender, receiver] = channel::make_channel<std::string>();
  std::weak_ptr<engine_core::EngineCore> weak = core;
  auto thread = threads::spawn("events", [r = std::move(receiver), weak = std::move(weak), sink = std::move(sink)]() mutable {
    run(std::move(r), std::move(weak), std::move(sink));
  });
  // The sender goes with a failed start: a subscription without its thread would swallow
  // every event.
  if (!thread) return std::unexpected(thread.error());
  hub.subscriber.emplace(std::move(sender));
  std::lock_guard thread_lock(hub.thread_lock);
  if (hub.thread && hub.thread->joinable()) threads::detach(std::move(*hub.thread));
  hub.thread = std::move(*thread);
  return {};
}

namespace {

// The loop of the thread `events`; returns when the channel has closed or the core is gone.
void pump(channel::Receiver<std::string>& texts, const std::weak_ptr<engine_core::EngineCore>& core,
          MessageCallback& sink, std::string& last_state, Json& last_moves) {
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    auto text = texts.recv_until(due);
    if (text) {
      sink(*text);
      continue;
    }
    if (text.error() == channel::Wait::closed) return;

    due = std::chrono::steady_clock::now() + kPushPeriod;
    Push push;
    {
      const auto strong = core.lock();
      if (!strong) return;
      push = take_push(*strong);
    }
    if (push.state != last_state) {
      sink(event_around("state", push.state));
      last_state = std::move(push.state);
    }
    sink(event_around("meters", push.meters));
    if (push.moves != last_moves) {
      events::deliver(sink, "moves", push.moves);
      last_moves = std::move(push.moves);
    }
  }
}

}  // namespace

void run(channel::Receiver<std::string> texts, std::weak_ptr<engine_core::EngineCore> core, MessageCallback sink) {
  threads::set_name("events");
  std::string last_state = "null";  // the text of a null value, as nothing was pushed
  Json last_moves;
  try {
    pump(texts, core, sink, last_state, last_moves);
  } catch (...) {
    // A failure inside the sink ends the thread like any fatal error; nobody is told.
  }
  last_state.clear();
  last_moves = nullptr;
  sink = nullptr;
  { auto released = std::move(texts); }
  core.reset();
}

}  // namespace vt::event_thread
