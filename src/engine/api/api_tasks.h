#pragma once
// API calls as tasks on the API worker: the wrapper every typed call goes through, the tasks
// of the single calls, and the blocking road ordinary engine threads use to run one and wait
// for its value or ApiError. Brings Asio: include it only where calls are made.
//
// Which thread may call what: the tasks run on "api"; blocking_call from any ordinary engine
// thread (never from "api" itself, never the audio callbacks).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/api/api.h"
#include "engine/api/api_error.h"
#include "engine/api/api_calls.h"
#include "engine/api/api_runtime.h"
#include "engine/util/channel.h"

namespace vt::api {

namespace detail {
template <class Op>
using OpOutcome = typename std::invoke_result_t<Op&, const ApiClient&>::value_type;
template <class Op>
using OpReply = typename OpOutcome<Op>::value_type;

// The headers of a failure that carries a reply (an error reply or an undocumented status).
const api_gen::Headers* reply_headers(const ClientError& failure);
// The token source when the handle signs in with the account's ID token; null otherwise.
std::shared_ptr<api::TokenSource> token_source(const api_thread::ApiHandle& handle);
// Runs the source's refresh on the blocking pool: a failed step gives "unreachable".
api_thread::Task<std::expected<void, ApiError>> refresh_off_thread(std::shared_ptr<api::TokenSource> source);
// Builds the attempt's client on the blocking pool: a failed step gives "unreachable".
api_thread::Task<std::expected<ApiClient, ApiError>> client_off_thread(api_thread::ApiHandle handle,
                                                                       std::shared_ptr<const net::HttpClient> http);
}  // namespace detail

// Runs one operation of the generated client -- `operation(client)`, giving an
// api_calls::Outcome -- as every typed call does: refused locally when the app is outdated or
// the current sign-in suspended (nothing sent); each attempt with a fresh ApiClient built on
// the blocking pool; the location headers of every reply noted; every failure mapped to
// ApiError; a 401 with the account's ID token answered by one refresh and one more attempt
// (the refresh's own error ends the call); then the error flags with `generation`, the
// caller's sign-in generation. `http` serves both attempts.
template <class Op>
api_thread::Task<std::expected<detail::OpReply<Op>, ApiError>> guarded_call(api_thread::ApiHandle handle,
                                                                             std::shared_ptr<const net::HttpClient> http,
                                                                             std::uint64_t generation, Op operation) {
  if (auto refused = local_refusal(handle)) co_return std::unexpected(std::move(*refused));
  bool repeated = false;
  for (;;) {
    auto client = co_await detail::client_off_thread(handle, http);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto outcome = co_await operation(*client);
    if (outcome) {
      note_geo_headers(handle.shared->geo, outcome->headers);
      co_return std::move(*outcome);
    }
    if (const api_gen::Headers* headers = detail::reply_headers(outcome.error()))
      note_geo_headers(handle.shared->geo, *headers);
    ApiError error = error_from_client_error(outcome.error());
    if (error.status == 401 && !repeated) {
      if (auto source = detail::token_source(handle)) {
        auto refreshed = co_await detail::refresh_off_thread(std::move(source));
        if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
        repeated = true;
        continue;
      }
    }
    note_error_flags(handle, generation, error);
    co_return std::unexpected(std::move(error));
  }
}

// The entry that takes the current HTTPS client itself when the task starts.
template <class Op>
api_thread::Task<std::expected<detail::OpReply<Op>, ApiError>> guarded_call(api_thread::ApiHandle handle,
                                                                             std::uint64_t generation, Op operation) {
  auto http = current_client(handle);
  return guarded_call(std::move(handle), std::move(http), generation, std::move(operation));
}

// ---- the blocking road ----------------------------------------------------------------

namespace detail {
template <class Call>
using CallResult = typename std::invoke_result_t<Call&, api_thread::ApiHandle, std::uint64_t>::value_type;
}  // namespace detail

// What a wait that ran out of time gives: "unreachable" with this message.
inline constexpr const char* kWaitTooLong = "伺服器太久沒回應";

// Runs `call(clone of handle, sign-in generation)` -- a task giving std::expected<T, ApiError>
// -- on `worker` and waits for it, until `deadline` when one is given. A sign-out meanwhile
// wins over everything: "signed_out" "已經登出了" (the call's own outcome is dropped). A closed
// worker or a cancelled or failed task gives "unreachable" "引擎正在結束"; a deadline passed
// first "unreachable" kWaitTooLong (the task runs on; its outcome is dropped).
template <class Call>
detail::CallResult<Call> blocking_call_on(api_thread::ApiThread& worker, const api_thread::ApiHandle& handle,
                                          Call call, std::optional<channel::Deadline> deadline = std::nullopt) {
  using Outcome = detail::CallResult<Call>;
  const std::uint64_t generation = handle.sign_in->generation.load();
  auto reply = api_thread::call_and_wait<Outcome>(
      worker, [clone = handle, generation, call = std::move(call)]() mutable { return call(clone, generation); },
      deadline);
  if (auto held = check_account(*handle.sign_in, generation); !held) return std::unexpected(std::move(held.error()));
  if (!reply && reply.error() == api_thread::WaitFailure::timed_out)
    return std::unexpected(unreachable_error_str(kWaitTooLong));
  if (!reply) return std::unexpected(unreachable_error_str("引擎正在結束"));
  return std::move(*reply);
}

// The same on the handle's own worker.
template <class Call>
detail::CallResult<Call> blocking_call(const api_thread::ApiHandle& handle, Call call,
                                       std::optional<channel::Deadline> deadline = std::nullopt) {
  return blocking_call_on(*handle.worker, handle, std::move(call), deadline);
}

// ---- single calls ---------------------------------------------------------------------
// Each takes a clone of the handle and the caller's sign-in generation and runs its operation
// through guarded_call with the client current when the task starts.

// POST /v1/rooms/{code}/tickets, or /v1/gm/rooms/{code}/tickets with `gm`.
api_thread::Task<std::expected<api_gen::Reply<api_gen::Ticket>, ApiError>> issue_ticket(api_thread::ApiHandle handle,
                                                                                         std::uint64_t generation,
                                                                                         std::string code, bool gm);
// POST /v1/rooms/{id}/seat-tickets with the seat, or "{}" without one.
api_thread::Task<std::expected<api_gen::Reply<api_gen::Ticket>, ApiError>> issue_seat_ticket(
    api_thread::ApiHandle handle, std::uint64_t generation, std::int64_t room_id, std::optional<control::SeatKind> seat);
// GET /v1/rooms/{id}.
api_thread::Task<std::expected<api_gen::Reply<api_gen::Room>, ApiError>> get_room(api_thread::ApiHandle handle,
                                                                                 std::uint64_t generation,
                                                                                 std::int64_t room_id);
// GET /v1/me. The caller stores the account itself (api::store_account) with `generation`.
api_thread::Task<std::expected<api_gen::Reply<api_gen::Me>, ApiError>> get_me(api_thread::ApiHandle handle,
                                                                             std::uint64_t generation);
// POST /v1/rooms/{id}/live/uploads.
api_thread::Task<std::expected<api_gen::Reply<api_gen::LiveUpload>, ApiError>> live_upload_task(
    api_thread::ApiHandle handle, std::uint64_t generation, std::int64_t room_id, api_gen::LiveUploadRequest body);

// The teardown's leave: the task checks the sign-in itself and sends its one result on
// `reply` while the sign-in lock is held ("signed_out" when the generation moved on, even
// after a 204).
struct LeaveJob {
  channel::Sender<std::expected<void, ApiError>> reply;
  api_thread::ApiHandle handle;
  std::shared_ptr<const net::HttpClient> client;  // current when the job was built
  std::uint64_t generation = 0;
  std::int64_t room_id = 0;
};
// POST /v1/rooms/{id}/leave through the wrapper; success is 204.
api_thread::Task<void> leave_room_variant(LeaveJob job);

}  // namespace vt::api
