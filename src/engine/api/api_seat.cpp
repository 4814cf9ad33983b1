/*
 * Sends a seat change and an account update through guarded_call, each in two layers. A task packs
 * the request into an operation that owns its data and awaits it. A blocking function has
 * blocking_call build that task, then reduces the Reply to its value. The generation comes from
 * blocking_call and is handed on unchanged.
 */
#include "engine/api/api_seat.h"

#include <utility>

#include "engine/api/api_tasks.h"

namespace vt::api {

api_thread::Task<std::expected<api_gen::Reply<api_gen::SeatChanged>, ApiError>> change_seat(
    api_thread::ApiHandle handle, std::uint64_t generation, std::int64_t room_id, api_gen::SeatChangeRequest body) {
  // Owns the room id and body, so the operation needs nothing from its caller. It is named before
  // the co_await for the g++ 12 reason given in api_runtime.h.
  auto op = [room_id, body = std::move(body)](const ApiClient& client) {
    return api_calls::change_seat(client, room_id, body);
  };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

api_thread::Task<std::expected<api_gen::Reply<api_gen::Me>, ApiError>> put_me(api_thread::ApiHandle handle,
                                                                             std::uint64_t generation,
                                                                             api_gen::AccountUpdateRequest body) {
  // The body becomes text here, before guarded_call starts, so running the operation again would
  // send identical text.
  auto op = [text = api_gen::write_body(body)](const ApiClient& client) { return api_calls::put_me(client, text); };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

std::expected<api_gen::SeatChanged, ApiError> request_seat_change(const api_thread::ApiHandle& handle,
                                                                  std::int64_t room_id, api_gen::SeatChangeRequest body,
                                                                  std::optional<channel::Deadline> deadline) {
  auto reply = blocking_call(handle, [room_id, body = std::move(body)](api_thread::ApiHandle h, std::uint64_t generation) {
    // The lambda is not mutable, so its body is const and is copied into the task, not moved.
    return change_seat(std::move(h), generation, room_id, body);
  }, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->value);
}

std::expected<api_gen::Me, ApiError> request_account_update(const api_thread::ApiHandle& handle,
                                                            api_gen::AccountUpdateRequest body) {
  auto reply = blocking_call(handle, [body = std::move(body)](api_thread::ApiHandle h, std::uint64_t generation) {
    return put_me(std::move(h), generation, body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->value);
}

}  // namespace vt::api
