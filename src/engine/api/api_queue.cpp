/*
 * Sends account writes one at a time and hands each outcome to its completion. queue_request
 * appends a write and calls send_next_profile_save, which claims the queue through busy and
 * submits a task; that task runs pass_through on the blocking pool, delivers the outcome, clears
 * busy and calls send_next_profile_save again. Single requests take the same route without
 * touching the queue. Outcomes of sent requests go through finish_profile_save, which also
 * collects the work that completions put off with after_completion.
 */
#include "engine/api/api_queue.h"

#include <utility>

#include "engine/api/api_error.h"
#include "engine/api/api_tasks.h"

namespace vt::api {
namespace {

// The request run on the blocking pool. A run that fails inside (rather than being cancelled,
// which never resumes the task) gives the pool's description of the failure.
api_thread::Task<std::expected<RequestOutcome, std::string>> run_off_thread(const api_thread::ApiHandle& handle,
                                                                            const QueuedSave& request) {
  // Copies what the call needs and leaves out the completion, which is move-only and stays with
  // the calling task.
  auto run = [handle, generation = request.generation, method = request.method, path = request.path,
              body = request.body] { return pass_through(handle, generation, method, path, body); };
  co_return co_await api_thread::run_blocking(std::move(run));
}

// An internal failure still reaches the request's completion, as "unreachable" with its
// description, so the queue does not wedge.
RequestOutcome internal_failure(const std::string& description) {
  return std::unexpected(unreachable_error("帳號資料沒送出去:" + description));
}

// One queued write on the worker.
api_thread::Task<void> profile_save_task(api_thread::ApiHandle handle, QueuedSave request) {
  // run_off_thread takes references; handle and request live in this coroutine's frame, so they
  // outlast the await.
  auto ran = co_await run_off_thread(handle, request);
  RequestOutcome outcome = ran ? std::move(*ran) : internal_failure(ran.error());
  std::optional<ApiError> unreachable;
  // Copied before the outcome is moved away. An internal failure is also "unreachable" but does
  // not count here, as it says nothing about the server, so the waiting writes are still sent.
  if (ran && !outcome && outcome.error().code == "unreachable") unreachable = outcome.error();
  finish_profile_save(*handle.sign_in, request.generation, std::move(outcome), request.done);
  SaveQueue& queue = *handle.shared->saves;
  if (unreachable) {
    // The server is out of reach: what waits now fails with the same error, unsent.
    std::deque<QueuedSave> failed;
    {
      std::lock_guard hold(queue.lock);
      // Swapped out under the lock and completed outside it, since a completion may queue a new
      // write, which locks again. Such a write lands in the emptied queue and is not failed with
      // these.
      failed.swap(queue.waiting);
    }
    for (QueuedSave& waiting : failed) waiting.done(std::unexpected(*unreachable));
  }
  {
    std::lock_guard hold(queue.lock);
    // Cleared after the completions have run: a write they queue finds busy set and waits, and the
    // call below then sends it.
    queue.busy = false;
  }
  send_next_profile_save(handle);
}

// Leaves busy and the waiting writes alone, so an unreachable server here fails this request only.
api_thread::Task<void> single_request_task(api_thread::ApiHandle handle, QueuedSave request) {
  auto ran = co_await run_off_thread(handle, request);
  RequestOutcome outcome = ran ? std::move(*ran) : internal_failure(ran.error());
  finish_profile_save(*handle.sign_in, request.generation, std::move(outcome), request.done);
}

}  // namespace

nlohmann::json profile_save_body(const std::vector<std::string>& look_parts, const std::optional<std::string>& character) {
  nlohmann::json body = nlohmann::json::object();  // keys kept sorted: "character" before "skin"
  body["skin"] = look_parts;
  // A code "x" gives "character.x", an empty one gives "", and no character leaves the key out.
  if (character) body["character"] = character->empty() ? std::string() : "character." + *character;
  return body;
}

void queue_request(const api_thread::ApiHandle& handle, Method method, std::string path,
                   std::optional<nlohmann::json> body, Completion done) {
  QueuedSave request{std::move(path), std::move(body), method, std::move(done), handle.sign_in->generation.load()};
  {
    std::lock_guard hold(handle.shared->saves->lock);
    handle.shared->saves->waiting.push_back(std::move(request));
  }
  send_next_profile_save(handle);
}

void queue_profile_save(const api_thread::ApiHandle& handle, std::vector<std::string> look_parts,
                        std::optional<std::string> character, Completion done) {
  queue_request(handle, Method::put, "/v1/me/skin", profile_save_body(look_parts, character), std::move(done));
}

void send_next_profile_save(const api_thread::ApiHandle& handle) {
  SaveQueue& queue = *handle.shared->saves;
  for (;;) {
    QueuedSave next;
    {
      std::lock_guard hold(queue.lock);
      // Testing and setting busy under one lock lets a single caller claim the queue when several
      // threads arrive together.
      if (queue.busy || queue.waiting.empty()) return;
      next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      queue.busy = true;
    }
    if (next.generation == handle.sign_in->generation.load()) {
      api_thread::submit(*handle.worker, [clone = handle, next = std::move(next)]() mutable {
        return profile_save_task(std::move(clone), std::move(next));
      });
      return;
    }
    // busy is still set, so a completion that queues another write returns from the nested call at
    // once, and this loop picks the write up on its next round.
    next.done(std::unexpected(signed_out_error()));
    next = {};  // released before the queue moves on
    {
      std::lock_guard hold(queue.lock);
      queue.busy = false;
    }
  }
}

void spawn_single_request(const api_thread::ApiHandle& handle, QueuedSave request) {
  api_thread::submit(*handle.worker, [clone = handle, request = std::move(request)]() mutable {
    return single_request_task(std::move(clone), std::move(request));
  });
}

void spawn_blocks_call(const api_thread::ApiHandle& handle, Completion done) {
  spawn_single_request(handle, QueuedSave{"/v1/me/blocks", std::nullopt, Method::get, std::move(done),
                                          handle.sign_in->generation.load()});
}

namespace {
// The work the completion running on this thread leaves for after the sign-in lock.
thread_local std::vector<std::move_only_function<void()>>* deferred = nullptr;
}  // namespace

void after_completion(std::move_only_function<void()> work) {
  if (deferred)
    deferred->push_back(std::move(work));
  else
    work();
}

void finish_profile_save(api_thread::SignInGeneration& sign_in, std::uint64_t generation, RequestOutcome outcome,
                         Completion& done) {
  std::vector<std::move_only_function<void()>> later;
  {
    // The previous pointer is kept and put back below, so a nested delivery on this thread does
    // not lose the outer one's list.
    auto* outer = std::exchange(deferred, &later);
    if (auto held = check_account(sign_in, generation))
      done(std::move(outcome));
    else
      done(std::unexpected(signed_out_error()));
    deferred = outer;
  }
  // deferred no longer points at this list, so work that calls after_completion itself cannot grow
  // the vector being walked.
  for (auto& work : later) work();
}

}  // namespace vt::api
