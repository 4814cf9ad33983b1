/*
 * Requests upload credentials by running a coroutine on the push's worker while the calling thread
 * waits for its result. The handle supplies the session, and guarded_call receives the generation
 * along with the operation.
 */
#include "engine/api/api_live.h"

#include "engine/api/api_tasks.h"

namespace vt::api {

// Parameters are taken by value so that the coroutine frame owns them across suspension;
// references could dangle.
api_thread::Task<std::expected<api_gen::Reply<api_gen::LiveUpload>, ApiError>> live_upload_task(
    api_thread::ApiHandle handle, std::uint64_t generation, std::int64_t room_id, api_gen::LiveUploadRequest body) {
  auto op = [room_id, body](const ApiClient& client) { return api_calls::issue_live_upload(client, room_id, body); };
  co_return co_await guarded_call(std::move(handle), generation, std::move(op));
}

std::expected<api_gen::LiveUpload, ApiError> request_live_upload(const api_thread::ApiHandle& handle,
                                                                 api_thread::ApiThread& push_worker,
                                                                 std::int64_t room_id,
                                                                 api_gen::LiveUploadRequest body) {
  auto reply = blocking_call_on(push_worker, handle, [room_id, body](api_thread::ApiHandle h, std::uint64_t generation) {
    return live_upload_task(std::move(h), generation, room_id, body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Only the decoded value is passed on; the rest of the Reply is dropped.
  return std::move(reply->value);
}

}  // namespace vt::api
