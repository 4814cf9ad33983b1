/*
 * Starts the engine's network probe and control threads, and ends its room connection. The control
 * thread waits in short turns until the core is stopping or its channel closes. room_to_leave has
 * to be asked before disconnect_room, which marks the link as gone and clears the room id.
 */
#include "engine/session.h"

#include <chrono>

#include "core/control.h"
#include "core/packet.h"
#include "engine/engine_core.h"
#include "engine/net_probe.h"
#include "platform/threads.h"

namespace vt::session {
namespace {

// The stop flag is read between waits, so a stop can go unnoticed for about this long.
constexpr auto kTurn = std::chrono::milliseconds(100);

void control_loop(channel::Receiver<ControlRequest> requests, std::shared_ptr<engine_core::EngineCore> core) {
  while (!core->stopping.load()) {
    auto request = requests.recv_until(std::chrono::steady_clock::now() + kTurn);
    // A timeout is an error too, but it just leads to the next look at the stop flag.
    if (!request && request.error() == channel::Wait::closed) return;
  }
}

}  // namespace

std::expected<ControlThreads, StartFailure> start_control_threads(std::shared_ptr<engine_core::EngineCore> core) {
  auto receiver = core->control_receiver.take();
  if (!receiver) return std::unexpected(StartFailure{"只有一條控制執行緒", {}});
  ControlThreads out;
  // The weak reference keeps the probe's capture from prolonging the core's life; the control
  // thread below does hold the core.
  auto probe = threads::spawn("net-probe", [weak = std::weak_ptr(core)] { net_probe::probe_loop(weak); });
  if (!probe) return std::unexpected(StartFailure{probe.error(), {}});
  out.net_probe = std::move(*probe);
  auto control = threads::spawn("control", [r = std::move(*receiver), core]() mutable {
    control_loop(std::move(r), std::move(core));
  });
  if (!control) return std::unexpected(StartFailure{control.error(), std::move(out.net_probe)});
  out.control = std::move(*control);
  return out;
}

std::optional<std::int64_t> room_to_leave(const engine_core::EngineCore& core) {
  if (!core.room_presence.load()) return std::nullopt;
  const auto link = core.link_cell.load();
  if (!link || link->leaving.load() || link->switching.load() || link->gone.load()) return std::nullopt;
  std::lock_guard hold(link->room_lock);
  return link->room_id;
}

void disconnect_room(engine_core::EngineCore& core) {
  const auto link = core.link_cell.load();
  if (!link) return;
  // The exchange lets one caller send the leave message, even if two arrive together. Sealing
  // needs the key, so this comes before clear_key.
  if (!link->gone.exchange(true) && link->relay) {
    if (auto datagram = packet::seal_control(link->crypto, control::Control{.v = control::Leave{}})) {
      for (int i = 0; i < 2; ++i) link->socket.send_to(*datagram, *link->relay);
    }
  }
  link::clear_key(link->crypto);
  std::lock_guard hold(link->room_lock);
  link->room_id.reset();
}

}  // namespace vt::session
