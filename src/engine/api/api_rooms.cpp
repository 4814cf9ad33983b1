/*
 * Builds the tasks that open, close and leave a room, and the blocking forms that run them on the
 * API worker. Opening sends a serialized body and uses the ordinary reading of errors. Closing and
 * leaving share one path: they run with a shortened list of documented errors, so that certain
 * statuses come back raw, and then decide from the body whether to restore the documented error or
 * keep the bare status. The blocking forms wait for the task and strip the reply down to the room
 * or to nothing.
 */
#include "engine/api/api_rooms.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/api/api_tasks.h"

namespace vt::api {
namespace {

using api_calls::NoContent;
using api_calls::Operation;

// `op` with the error statuses `by_status` taken off its documented list: their replies come
// back whole, and read_by_status decodes them itself.
constexpr Operation without(const Operation& op, std::initializer_list<std::uint16_t> by_status) {
  Operation out = op;
  out.errors = {};
  std::size_t n = 0;
  for (const std::uint16_t status : op.errors) {
    // A zero ends the list of statuses. Kept ones are packed to the front, because a gap would end
    // the new list early: 401, 403, 404 without 403 becomes 401, 404 and then zeros.
    if (status == 0) break;
    if (std::find(by_status.begin(), by_status.end(), status) == by_status.end()) out.errors[n++] = status;
  }
  return out;
}

// These constants live as long as the program, which lets the tasks below hold references to them
// across suspensions. A temporary Operation passed in their place would dangle.
constexpr Operation kClose = without(api_calls::operations::close_room, {404});
constexpr Operation kLeave = without(api_calls::operations::leave_room, {404, 410});

// Runs `relaxed` (an operation without its by-status errors). A by-status reply whose body is
// the API's error record is the documented error reply it would have been; one whose body is
// not (empty, or plain text) stays a reply of its own status, which the error mapping reads
// by that status instead of calling the whole reply undecodable.
api_thread::Task<api_calls::Outcome<NoContent>> read_by_status(const ApiClient& client, const Operation& relaxed,
                                                            const Operation& documented, std::int64_t room_id) {
  auto outcome = co_await api_calls::run<NoContent>(client, relaxed, std::to_string(room_id), std::nullopt,
                                                  api_calls::decode_nothing);
  if (outcome) co_return outcome;
  auto* raw = std::get_if<UndocumentedStatus>(&outcome.error());
  // The full list separates a status that was taken off on purpose from one the API does not
  // document. A 410 on closing is of the second kind and goes on unchanged as a raw reply.
  if (raw && documented.documents(raw->status)) {
    // The body is decoded before anything is moved out. `raw` points into `outcome`, so when
    // decoding fails the outcome is still whole and can be returned below with its status, headers
    // and body.
    if (auto body = api_gen::decode_error(raw->body))
      co_return std::unexpected(ClientError(ErrorReply{raw->status, std::move(raw->headers), std::move(*body)}));
  }
  co_return outcome;
}

// The closing or the leaving of `room_id` through the wrapper.
api_thread::Task<std::expected<api_gen::Reply<NoContent>, ApiError>> ending_call(api_thread::ApiHandle handle,
                                                                                std::uint64_t generation,
                                                                                std::int64_t room_id,
                                                                                const Operation& relaxed,
                                                                                const Operation& documented) {
  auto op = [room_id, &relaxed, &documented](const ApiClient& client) {
    return read_by_status(client, relaxed, documented, room_id);
  };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

template <class T>
std::expected<void, ApiError> as_void(std::expected<T, ApiError> outcome) {
  // Drops the value of a success and passes an error on unchanged.
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return {};
}

}  // namespace

api_thread::Task<std::expected<api_gen::Reply<api_gen::Room>, ApiError>> open_room(api_thread::ApiHandle handle,
                                                                                  std::uint64_t generation,
                                                                                  api_gen::OpenRoomRequest body) {
  // The body is written once and kept in the operation, so a second attempt after a token refresh
  // sends the same text.
  auto op = [text = api_gen::write_body(body)](const ApiClient& client) { return api_calls::open_room(client, text); };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

api_thread::Task<std::expected<api_gen::Reply<NoContent>, ApiError>> close_room(api_thread::ApiHandle handle,
                                                                               std::uint64_t generation,
                                                                               std::int64_t room_id) {
  // This is a plain function that hands on the task of ending_call, so it adds no coroutine frame
  // of its own.
  return ending_call(std::move(handle), generation, room_id, kClose, api_calls::operations::close_room);
}

api_thread::Task<std::expected<api_gen::Reply<NoContent>, ApiError>> leave_room(api_thread::ApiHandle handle,
                                                                               std::uint64_t generation,
                                                                               std::int64_t room_id) {
  return ending_call(std::move(handle), generation, room_id, kLeave, api_calls::operations::leave_room);
}

std::expected<api_gen::Room, ApiError> request_open_room(const api_thread::ApiHandle& handle,
                                                         api_gen::OpenRoomRequest body, std::optional<channel::Deadline> deadline) {
  auto reply = blocking_call(handle, [body = std::move(body)](api_thread::ApiHandle h, std::uint64_t generation) {
    // The lambda's call operator is const, so `body` is copied into the task here and not moved.
    return open_room(std::move(h), generation, body);
  }, deadline);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->value);
}

std::expected<void, ApiError> request_close_room(const api_thread::ApiHandle& handle, std::int64_t room_id, std::optional<channel::Deadline> deadline) {
  return as_void(blocking_call(handle, [room_id](api_thread::ApiHandle h, std::uint64_t generation) {
    return close_room(std::move(h), generation, room_id);
  }, deadline));
}

std::expected<void, ApiError> request_leave_room(const api_thread::ApiHandle& handle, std::int64_t room_id, std::optional<channel::Deadline> deadline) {
  return as_void(blocking_call(handle, [room_id](api_thread::ApiHandle h, std::uint64_t generation) {
    return leave_room(std::move(h), generation, room_id);
  }, deadline));
}

}  // namespace vt::api
