/*
 * Posts one queued chat line as a coroutine on the job's worker and reports the outcome to the
 * job's completion, replacing it with the account check's error when the sign-in generation has
 * changed.
 */
#include "engine/session/api_chat.h"

#include <utility>

#include "engine/api/api_tasks.h"

namespace vt::session {

api_thread::Task<void> say_chat_task(ChatJob job) {
  auto op = [room = job.room_id, text = job.text, nonce = job.nonce](const api::ApiClient& client) {
    return api_calls::say_chat(client, room, api_gen::ChatLineRequest{nonce, text});  // a fresh body per attempt
  };
  auto reply = co_await api::guarded_call(job.handle, job.client, job.generation, std::move(op));
  ChatOutcome outcome =
      reply ? ChatOutcome(std::move(reply->value)) : ChatOutcome(std::unexpected(std::move(reply.error())));
  // held stays in scope in both branches, so the completion runs before the check's result is
  // released.
  if (auto held = api::check_account(*job.handle.sign_in, job.generation)) {
    chat_send_done(job.completion, outcome);
  } else {
    chat_send_done(job.completion, std::unexpected(std::move(held.error())));
  }
}

void post_chat_line(ChatJob job) {
  // Copied out first, because the job that owns the handle is moved into the closure.
  const std::shared_ptr<api_thread::ApiThread> worker = job.handle.worker;
  api_thread::submit(*worker, [job = std::move(job)]() mutable { return say_chat_task(std::move(job)); });
}

}  // namespace vt::session
