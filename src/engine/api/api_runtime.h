#pragma once
// The coroutine side of the API worker: jobs are Boost.Asio coroutines run on the thread
// "api"; steps that may block go to the blocking pool; ordinary threads wait for a job's
// result on a private reply channel. Include this only where calls are made: it brings Asio.
//
// Which thread may call what: submit and call_and_wait from any ordinary thread (never from a
// task on "api": the wait would block the only thread that can run the job; never the audio
// callbacks); run_blocking and io inside tasks.
// g++ 12: a lambda made inside a co_await expression may be destroyed twice; name it first
// (`auto step = [..] {..}; co_await run_blocking(std::move(step));`).
// How it stops: the runtime never does. A cancelled task (close, abort_all) is not resumed past
// its next suspension: it unwinds on "api", releasing what it owns, and produces no result.
// g++ 12 takes the coroutine frames' own recycling allocator (aligned_alloc inside Asio's
// operator new, freed by its operator delete) for a mismatched pair once a coroutine's start
// is inlined into another; the pair matches. Silenced for the files that make coroutines.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/api/api_thread.h"
#include "engine/api/blocking_pool.h"
#include "engine/util/channel.h"

namespace vt::api_thread {

template <class T>
using Task = boost::asio::awaitable<T>;

// A ready-to-run task that owns everything it uses.
using Job = std::move_only_function<Task<void>()>;

// The runtime's event loop. Precondition: a spawn has succeeded.
boost::asio::io_context& io();

// Runs the job as a task unless the worker is closed; a refused job is released unrun at once
// (with whatever it owns, a reply sender included). Finished tasks are forgotten here.
void submit(ApiThread& worker, Job job);

// Why call_and_wait has no reply: the worker was closed, the task cancelled or it failed
// (no_reply); or the deadline passed first (timed_out; the task runs on and its result is
// dropped).
enum class WaitFailure { no_reply, timed_out };

// Runs `job` on the worker and waits for its result, until `deadline` when one is given.
template <class T>
[[nodiscard]] std::expected<T, WaitFailure> call_and_wait(ApiThread& worker, std::move_only_function<Task<T>()> job,
                                            std::optional<channel::Deadline> deadline = std::nullopt) {
  auto [reply, wait] = channel::make_channel<T>();
  submit(worker, [reply = std::move(reply), job = std::move(job)]() mutable -> Task<void> {
    T value = co_await job();
    // A task cancelled at a step that could not be interrupted still gives nothing.
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    reply.send(std::move(value));
  });
  for (;;) {
    // Waits without a deadline in long slices (a time point at the clock's end overflows).
    const auto slice = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto got = wait.recv_until(deadline ? std::min(*deadline, slice) : slice);
    if (got) return std::move(*got);
    if (got.error() == channel::Wait::closed) return std::unexpected(WaitFailure::no_reply);
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::unexpected(WaitFailure::timed_out);
  }
}

namespace detail {

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F&>, std::string>;

template <class F>
[[nodiscard]] BlockingResult<F> run_catching(F& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("背景工作失敗:") + e.what());
  } catch (...) {
    return std::unexpected(std::string("背景工作失敗"));
  }
}

// Hands the pool's result back to the task on "api". Touched only on "api".
template <class Handler, class Result>
struct BlockingWait {
  std::optional<Handler> handler;

  void finish(boost::system::error_code ec, Result result) {
    if (!handler) return;  // already ended by a cancellation or by the result
    Handler h = std::move(*handler);
    handler.reset();
    if (!ec) boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(ec, std::move(result));
  }
};

}  // namespace detail

// Runs `f` on the blocking pool and resumes the task with its value, or with the description
// of the failure when it throws or the pool cannot take it. Cancelling the task ends the wait
// at once (the step itself runs to its end; its result is dropped).
// Not a coroutine itself: g++ 12 mishandles move-only captures in a co_await expression.
template <class F>
Task<detail::BlockingResult<F>> run_blocking(F f) {
  using Result = detail::BlockingResult<F>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, Result)>(
      [f = std::move(f)](auto handler) mutable {
        using State = detail::BlockingWait<decltype(handler), Result>;
        auto state = std::make_shared<State>();
        state->handler.emplace(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(*state->handler);
        if (slot.is_connected())
          slot.assign([state](boost::asio::cancellation_type) {
            boost::asio::post(io(), [state] {
              state->finish(boost::asio::error::operation_aborted, std::unexpected(std::string("已取消")));
            });
          });
        auto started = blocking_pool::run([f = std::move(f), state]() mutable {
          Result result = detail::run_catching(f);
          boost::asio::post(io(), [state, result = std::move(result)]() mutable { state->finish({}, std::move(result)); });
        });
        if (!started)
          boost::asio::post(io(), [state, error = std::move(started.error())]() mutable {
            state->finish({}, std::unexpected(std::move(error)));
          });
      },
      boost::asio::use_awaitable);
}

}  // namespace vt::api_thread
