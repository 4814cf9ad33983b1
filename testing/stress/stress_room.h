#pragma once
// An engine core for the session's stress tests: switched to a room link toward a relay socket
// on 127.0.0.1 that never answers, and shown in the room.
#include <gtest/gtest.h>

#include <memory>

#include "engine/session/engine_core.h"
#include "engine/commands/room_commands.h"
#include "engine/session/session.h"

namespace vt::session {

struct StressRoom {
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  packet::RoomCode code{};
  udp::Socket relay;
  udp::Address relay_address;

  // A new link toward the relay, as a join would make it.
  bool switch_link() { return switch_room(*core, code, relay_address, "stress", std::nullopt, false).has_value(); }
};

// Fills `room` and enters it; a failure fails the test.
inline void enter_stress_room(StressRoom& room) {
  room.core->session.log = [](std::string_view) {};
  room.core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
  auto code = packet::parse_room_code("ABC234");
  ASSERT_TRUE(code);
  room.code = *code;
  auto first = first_link("stress", room.code);
  ASSERT_TRUE(first);
  room.core->link_cell.store(std::move(*first));
  auto relay = udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  ASSERT_TRUE(relay);
  room.relay = std::move(*relay);
  auto address = room.relay.local_address();
  ASSERT_TRUE(address);
  room.relay_address = *address;
  ASSERT_TRUE(room.switch_link());
  commands::set_presence(*room.core, true, true);
}

}  // namespace vt::session
