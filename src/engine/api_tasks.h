#pragma once
// API calls as tasks on the API worker, and the blocking road that ordinary engine threads
// use to run one and wait for its value or ApiError. Brings Asio: include it only where calls
// are made.
//
// Which thread may call what: the tasks run on "api"; blocking_call from any ordinary engine
// thread (never from "api" itself, never the audio callbacks).
#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/api.h"
#include "engine/api_runtime.h"

namespace vt::api {

// POST /v1/rooms/{id}/leave; success is 204.
api_thread::Task<std::expected<void, ApiError>> leave_room_variant(api_thread::ApiHandle handle,
                                                                   std::shared_ptr<const net::HttpClient> client,
                                                                   std::int64_t room_id);

namespace detail {
template <class Call>
using CallResult = typename std::invoke_result_t<Call&, api_thread::ApiHandle, std::uint64_t>::value_type;
}  // namespace detail

// Runs `call(clone of handle, sign-in generation)` -- a task giving std::expected<T, ApiError>
// -- on the handle's worker and waits for it without deadline. A sign-out meanwhile wins over
// everything: "signed_out" "已經登出了" (the call's own outcome is dropped). A closed worker or a
// cancelled or failed task gives "unreachable" "引擎正在結束".
template <class Call>
detail::CallResult<Call> blocking_call(const api_thread::ApiHandle& handle, Call call) {
  using Outcome = detail::CallResult<Call>;
  const std::uint64_t generation = handle.sign_in->generation.load();
  auto reply = api_thread::call_and_wait<Outcome>(
      *handle.worker, [clone = handle, generation, call = std::move(call)]() mutable { return call(clone, generation); });
  if (!api_thread::hold_if_current(*handle.sign_in, generation))
    return std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", std::nullopt, std::nullopt});
  if (!reply) return std::unexpected(ApiError{std::nullopt, "unreachable", "引擎正在結束", std::nullopt, std::nullopt});
  return std::move(*reply);
}

}  // namespace vt::api
