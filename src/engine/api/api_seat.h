#pragma once
// The seat change (PUT /v1/rooms/{id}/seat) and the account update (PUT /v1/me) through the
// call wrapper, as tasks on the API worker and as blocking calls.
//
// Which thread may call what: the tasks run on "api"; the request_ functions from any
// ordinary engine thread (never "api", never the audio callbacks): they wait for the answer.
#include <cstdint>
#include <expected>
#include <string>

#include "core/rest/api_gen.h"
#include "engine/api/api.h"
#include "engine/api/api_calls.h"
#include "engine/api/api_runtime.h"

namespace vt::api {

// The seat the account now holds, with the room's code when the server names it. Documented
// refusals 400, 401, 403, 404, 409 and 410.
api_thread::Task<std::expected<api_gen::Reply<api_gen::SeatChanged>, ApiError>> change_seat(
    api_thread::ApiHandle handle, std::uint64_t generation, std::int64_t room_id, api_gen::SeatChangeRequest body);

// The account as the server holds it after taking the new display name (sent as given:
// checking it is the caller's). Documented refusals 400 and 401.
api_thread::Task<std::expected<api_gen::Reply<api_gen::Me>, ApiError>> put_me(api_thread::ApiHandle handle,
                                                                             std::uint64_t generation,
                                                                             api_gen::AccountUpdateRequest body);

// The same on the handle's worker, waiting for the answer. A sign-out meanwhile gives
// "signed_out"; a closed worker "unreachable" "引擎正在結束".
// With a deadline, a wait that outlasts it gives "unreachable" api::kWaitTooLong.
[[nodiscard]] std::expected<api_gen::SeatChanged, ApiError> request_seat_change(const api_thread::ApiHandle& handle,
                                                                  std::int64_t room_id, api_gen::SeatChangeRequest body,
                                                                  std::optional<channel::Deadline> deadline = std::nullopt);
[[nodiscard]] std::expected<api_gen::Me, ApiError> request_account_update(const api_thread::ApiHandle& handle,
                                                            api_gen::AccountUpdateRequest body);

}  // namespace vt::api
