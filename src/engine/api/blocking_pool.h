#pragma once
// The pool for blocking work of the API runtime: steps of API tasks that may wait (the sign-in
// service's token, queued account writes) run here so the "api" thread keeps serving.
//
// Which thread may call what: run from any ordinary thread or from the "api" thread.
// How it stops: it never does; it lives for the process. A thread left idle for a while ends
// by itself, and a new one is started when a job finds no idle thread, so a job that waits on
// another job never waits for a free thread (the pool cannot deadlock on itself).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace vt::blocking_pool {

// Runs `job` on an idle pool thread, or on a new one named "api-blocking". Fails only when no
// thread can be started; the job is then released unrun on the caller's thread.
[[nodiscard]] std::expected<void, std::string> run(std::move_only_function<void()> job);

// Threads the pool holds right now (busy and idle).
std::size_t threads();

}  // namespace vt::blocking_pool
