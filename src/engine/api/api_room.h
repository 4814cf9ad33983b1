#pragma once
// The room lookup: the server's current view of one room, as the engine keeps and compares
// it.
//
// Which thread may call what: fetch_room from any ordinary engine thread (never "api": it
// waits for it); room_from_reply is pure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/rest/api_gen.h"
#include "engine/api/api.h"
#include "engine/util/channel.h"

namespace vt::api {

struct RoomInfo {
  std::int64_t id = 0;
  std::string code;    // as the server sends it
  std::string state;   // "starting", "open", "failed" or "closed"
  std::string region;  // "taiwan", "hongkong", "tokyo" or "osaka"
  std::optional<std::string> relay;
  std::uint8_t capacity = 0;
  std::optional<std::uint64_t> closes_at_ms;  // Unix ms (UTC), never below 0
  bool operator==(const RoomInfo&) const = default;
};

// GET /v1/rooms/{id} on the handle's worker; blocks until it answers. A sign-out meanwhile
// gives "signed_out"; a closed worker "unreachable" "引擎正在結束"; the call's own error
// (the server's 404 for a room it does not know, say) comes back unchanged.
// With a deadline, a wait that outlasts it gives "unreachable" api::kWaitTooLong.
[[nodiscard]] std::expected<RoomInfo, ApiError> fetch_room(const api_thread::ApiHandle& handle, std::int64_t room_id, std::optional<channel::Deadline> deadline = std::nullopt);

// The engine's record of a Room. The one refusal: a capacity outside 0..255, "unreachable"
// with "API Server 回的 capacity 不對:{value}".
[[nodiscard]] std::expected<RoomInfo, ApiError> room_from_reply(api_gen::Room room);

}  // namespace vt::api
