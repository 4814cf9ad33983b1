#pragma once
// The ordered queue of account writes of one API context: one write in flight at a time, in
// the order made, each outcome handed to the write's completion.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/api.h"
#include "engine/api_pass.h"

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

}  // namespace vt::api
