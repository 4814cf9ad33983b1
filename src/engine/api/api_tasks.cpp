/*
 * Gives the call wrapper its untemplated helpers and runs the teardown's leave. Steps that may
 * block, refreshing a token or building a client, go through run_blocking and then resume the
 * awaiting coroutine; a failure of the step itself becomes an "unreachable" error, while an error
 * the step returned passes on unchanged. The leave task answers through a channel instead of a
 * return value.
 */
#include "engine/api/api_tasks.h"

#include "engine/api/token_source.h"

namespace vt::api {
namespace detail {

const api_gen::Headers* reply_headers(const ClientError& failure) {
  if (const auto* reply = std::get_if<ErrorReply>(&failure)) return &reply->headers;
  if (const auto* reply = std::get_if<UndocumentedStatus>(&failure)) return &reply->headers;
  // Failures without a reply have no headers, and the stored location then stays.
  return nullptr;
}

std::shared_ptr<api::TokenSource> token_source(const api_thread::ApiHandle& handle) {
  const auto* source = std::get_if<std::shared_ptr<api::TokenSource>>(&handle.auth);
  return source ? *source : nullptr;
}

api_thread::Task<std::expected<void, ApiError>> refresh_off_thread(std::shared_ptr<api::TokenSource> source) {
  // The step owns the source, so it stays alive while the pool runs it.
  auto step = [source = std::move(source)] { return source->refresh(); };
  auto done = co_await api_thread::run_blocking(std::move(step));
  if (!done) co_return std::unexpected(unreachable_error(std::move(done.error())));
  co_return std::move(*done);
}

api_thread::Task<std::expected<ApiClient, ApiError>> client_off_thread(api_thread::ApiHandle handle,
                                                                       std::shared_ptr<const net::HttpClient> http) {
  auto step = [handle = std::move(handle), http = std::move(http)] { return client_for_call(handle, handle.base_url, http); };
  auto built = co_await api_thread::run_blocking(std::move(step));
  if (!built) co_return std::unexpected(unreachable_error(std::move(built.error())));
  co_return std::move(*built);
}

}  // namespace detail

api_thread::Task<void> leave_room_variant(LeaveJob job) {
  const std::int64_t room = job.room_id;
  auto leave = [room](const ApiClient& client) { return api_calls::leave_room(client, room); };
  auto outcome = co_await guarded_call(job.handle, job.client, job.generation, std::move(leave));
  // Starts as success, so a 204's headers are dropped and just an error needs moving in.
  std::expected<void, ApiError> result;
  if (!outcome) result = std::unexpected(std::move(outcome.error()));
  if (auto held = check_account(*job.handle.sign_in, job.generation)) {
    job.reply.send(std::move(result));  // under the lock: a sign-out cannot fall in between
  } else {
    job.reply.send(std::unexpected(std::move(held.error())));
  }
}

}  // namespace vt::api
