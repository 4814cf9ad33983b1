#pragma once
// Opening, closing and leaving rooms through the API, as tasks on the API worker and as
// blocking calls for the engine's threads. Every one runs through the call wrapper (local
// refusals, one token refresh after a 401, the error mapping and flags).
//
// Which thread may call what: the tasks run on "api"; the request_ functions from any
// ordinary engine thread (never "api", never the audio callbacks): they wait for the answer.
#include <cstdint>
#include <expected>

#include "core/rest/api_gen.h"
#include "engine/api/api.h"
#include "engine/api/api_calls.h"
#include "engine/api/api_runtime.h"

namespace vt::api {

// POST /v1/rooms: the room of a 202 reply. Documented refusals 400, 401, 403, 409 (the code
// "room_already_open" names the room that is open already), 429 and 503.
api_thread::Task<std::expected<api_gen::Reply<api_gen::Room>, ApiError>> open_room(api_thread::ApiHandle handle,
                                                                                  std::uint64_t generation,
                                                                                  api_gen::OpenRoomRequest body);

// DELETE /v1/rooms/{id}: 204. A 404 is read by its status even when its body is not the
// API's error record.
api_thread::Task<std::expected<api_gen::Reply<api_calls::NoContent>, ApiError>> close_room(api_thread::ApiHandle handle,
                                                                                        std::uint64_t generation,
                                                                                        std::int64_t room_id);

// POST /v1/rooms/{id}/leave: 204. A 404 or 410 is read by its status even when its body is
// not the API's error record, so a caller can count either as a leave already done.
api_thread::Task<std::expected<api_gen::Reply<api_calls::NoContent>, ApiError>> leave_room(api_thread::ApiHandle handle,
                                                                                        std::uint64_t generation,
                                                                                        std::int64_t room_id);

// The same on the handle's worker, waiting for the answer. A sign-out meanwhile gives
// "signed_out"; a closed worker "unreachable" "引擎正在結束".
// With a deadline, a wait that outlasts it gives "unreachable" api::kWaitTooLong.
[[nodiscard]] std::expected<api_gen::Room, ApiError> request_open_room(const api_thread::ApiHandle& handle,
                                                         api_gen::OpenRoomRequest body, std::optional<channel::Deadline> deadline = std::nullopt);
[[nodiscard]] std::expected<void, ApiError> request_close_room(const api_thread::ApiHandle& handle, std::int64_t room_id, std::optional<channel::Deadline> deadline = std::nullopt);
[[nodiscard]] std::expected<void, ApiError> request_leave_room(const api_thread::ApiHandle& handle, std::int64_t room_id, std::optional<channel::Deadline> deadline = std::nullopt);

}  // namespace vt::api
