/*
 * Looks up one room and turns the reply into the engine's own record. The blocking call runs the
 * guarded task on the API worker, then converts the decoded reply on the calling thread, so a
 * failure of the call and a refused capacity reach the caller through the same error type.
 */
#include "engine/api/api_room.h"

#include <fmt/format.h>

#include "engine/api/api_error.h"
#include "engine/api/api_tasks.h"

namespace vt::api {

api_thread::Task<std::expected<api_gen::Reply<api_gen::Room>, ApiError>> get_room(api_thread::ApiHandle handle,
                                                                                 std::uint64_t generation,
                                                                                 std::int64_t room_id) {
  auto op = [room_id](const ApiClient& client) { return api_calls::get_room(client, room_id); };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

std::expected<RoomInfo, ApiError> fetch_room(const api_thread::ApiHandle& handle, std::int64_t room_id,
                                            std::optional<channel::Deadline> deadline) {
  auto reply = blocking_call(handle, [room_id](api_thread::ApiHandle h, std::uint64_t generation) {
    // The task takes its arguments by value into its own frame, so it does not depend on this
    // lambda staying alive.
    return get_room(std::move(h), generation, room_id);
  }, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return room_from_reply(std::move(reply->value));
}

std::expected<RoomInfo, ApiError> room_from_reply(api_gen::Room room) {
  // The range is checked before the cast below, which would otherwise wrap: 256 would become a
  // capacity of 0.
  if (room.capacity < 0 || room.capacity > 255)
    return std::unexpected(unreachable_error(fmt::format("API Server 回的 {} 不對:{}", "capacity", room.capacity)));
  RoomInfo info;
  info.id = room.id;
  info.code = std::move(room.code);
  info.state = std::string(api_gen::state_word(room.state));
  info.region = std::string(api_gen::region_word(room.region));
  info.relay = std::move(room.relay);
  info.capacity = static_cast<std::uint8_t>(room.capacity);
  if (room.closes_at) info.closes_at_ms = datetime::unix_ms(*room.closes_at).value_or(0);  // before 1970: 0
  return info;
}

}  // namespace vt::api
