#pragma once
// The ordered queue of account writes of one API context (profile saves, block changes, the
// page's writes): one write in flight at a time, in the order made, each outcome handed to
// the write's completion; and single requests beside the queue (the page's reads, the
// block-list fetch). Every request runs as the page's pass-through request on the blocking
// pool, so the worker thread never waits on one.
//
// Which thread may call what: queue_request, queue_profile_save, spawn_single_request and
// spawn_blocks_call from any thread, "api" included (a completion may make new requests).
// Completions run on "api", or on the queueing thread for a request that went stale before it
// was sent. How it stops: closing the handle's worker drops the task in flight and every later
// one, their completions released uncalled; the queue then sends nothing more.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/api.h"
#include "engine/api/api_pass.h"

namespace vt::api {

// The outcome of a queued or single request: the reply's JSON value or the error.
using RequestOutcome = std::expected<nlohmann::json, ApiError>;
// Called at most once; released uncalled when the worker is closed. Runs holding the sign-in
// lock: it must not take that lock nor wait for another API call (queueing a new request is
// fine: it is sent once the current one has ended).
using Completion = std::move_only_function<void(RequestOutcome)>;

struct QueuedSave {
  std::string path;  // begins "/v1/"
  std::optional<nlohmann::json> body;
  Method method = Method::put;
  Completion done;
  std::uint64_t generation = 0;  // the sign-in generation when the request was made
};

// Behind one mutex, which is never held while a completion runs or a task is submitted.
struct SaveQueue {
  std::mutex lock;
  std::deque<QueuedSave> waiting;
  bool busy = false;  // a request is out, or its outcome is still being delivered
};

// Appends a write stamped with the current sign-in generation and sends the first waiting one
// unless one is in flight.
void queue_request(const api_thread::ApiHandle& handle, Method method, std::string path,
                   std::optional<nlohmann::json> body, Completion done);

// The profile save: PUT /v1/me/skin with profile_save_body, through the queue.
void queue_profile_save(const api_thread::ApiHandle& handle, std::vector<std::string> look_parts,
                        std::optional<std::string> character, Completion done);

// {"character": "character.{code}" (or "" for an empty code; left out without a character),
//  "skin": the look parts in order}.
nlohmann::json profile_save_body(const std::vector<std::string>& look_parts, const std::optional<std::string>& character);

// Sends the first waiting write unless one is in flight. A write whose sign-in generation is
// no longer current is not sent: its completion gets "signed_out" here, on this thread.
void send_next_profile_save(const api_thread::ApiHandle& handle);

// A request beside the queue, stamped with `request.generation`, on the handle's worker.
void spawn_single_request(const api_thread::ApiHandle& handle, QueuedSave request);

// The block-list fetch (GET /v1/me/blocks) as a single request under the current generation.
void spawn_blocks_call(const api_thread::ApiHandle& handle, Completion done);

// Hands `outcome` to `done` under the sign-in lock while `generation` is current; "signed_out"
// instead (the outcome dropped) once it moved on. What `done` leaves with after_completion
// runs once the lock is released.
void finish_profile_save(api_thread::SignInGeneration& sign_in, std::uint64_t generation, RequestOutcome outcome,
                         Completion& done);

// For a completion: runs `work` once the sign-in lock the completion runs under has been
// released, on the same thread (at once outside a completion). File writes, log lines and new
// threads go here, so nothing slow happens under the sign-in lock.
void after_completion(std::move_only_function<void()> work);

}  // namespace vt::api
