/*
 * Runs one events long-poll from request to applied result. The function from poll_starter puts
 * poll_events on the worker and returns an abort. poll_events awaits poll_once, which builds the
 * URL, fetches the header, sends and decodes; it then applies the outcome, or the account check's
 * error if the sign-in generation has moved on. AbortCell links the two threads: its flag covers
 * an abort before the start, its timer one during the request.
 */
#include "engine/session/api_events.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <utility>

#include "core/json/json.h"
#include "engine/api/api_pass.h"
#include "engine/api/api_tasks.h"
#include "engine/api/core_api.h"
#include "engine/api/https.h"

namespace vt::session {
namespace {

namespace asio = boost::asio;

// The reply of one attempt as the poll reads it: a 2xx body that is JSON, with the body it was
// read from (the chat part's faults are placed in it).
struct RawReply {
  json::Value value;
  std::string body;
};

// Failures and statuses other than 2xx as every raw request reads them; a 2xx body read as the
// long-poll reads it (an empty one as null).
std::expected<RawReply, api::ApiError> read_reply(const std::expected<net::Response, net::TransportError>& sent,
                                             const api_thread::ApiHandle& handle) {
  if (!sent || sent->status < 200 || sent->status > 299) return std::unexpected(api::raw_request(sent, handle).error());
  api::note_geo_headers(handle.shared->geo, sent->headers);
  if (sent->body.empty()) return RawReply{};
  auto value = json::parse(sent->body);
  if (!value) {
    const api_gen::DecodeError fault{api_gen::Fault::syntax, std::move(value.error().message), value.error().line,
                                     value.error().column};
    return std::unexpected(api::unreachable_error("API Server 的回應看不懂:" + api_gen::describe(fault)));
  }
  return RawReply{std::move(*value), sent->body};
}

// auth_header goes through run_blocking so that it does not hold up the "api" thread. The handle
// is taken by value because it has to outlive the suspension.
api_thread::Task<std::expected<api::Header, api::ApiError>> header_off_thread(api_thread::ApiHandle handle) {
  auto step = [handle = std::move(handle)] { return api::auth_header(handle); };
  auto header = co_await api_thread::run_blocking(std::move(step));
  if (!header) co_return std::unexpected(api::unreachable_error(std::move(header.error())));
  co_return std::move(*header);
}

// Ends when the abort is asked for (or after an hour, which no poll may take).
struct AbortCell {
  std::atomic<bool> aborted{false};
  std::optional<asio::steady_timer> timer;  // on "api" only
};

api_thread::Task<void> until_aborted(std::shared_ptr<AbortCell> cell) {
  // as_tuple turns the cancelled wait into a plain result. An exception would not count as success
  // for the || in poll_starter, which would then go on waiting for the poll.
  co_await cell->timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

std::string events_url(std::string_view base, PollMode mode, std::int64_t room_id,
                       const std::optional<std::string>& cursor) {
  std::string url(base);
  url += "/v1/events?wait=";
  url += kPollWaitSeconds;
  url += mode == PollMode::room ? "&where=room&room=" + std::to_string(room_id) : "&where=lobby";
  if (cursor) url += "&cursor=" + core_api::form_encode(*cursor);
  return url;
}

// The reference must stay valid across the suspensions; poll_events ensures that by keeping the
// task in its own frame.
api_thread::Task<EventsOutcome> poll_once(const PollTask& task) {
  const api_thread::ApiHandle& handle = task.handle;
  if (auto refused = api::local_refusal(handle)) co_return std::unexpected(std::move(*refused));
  const std::string url = events_url(handle.base_url, task.mode, task.room_id, task.cursor);
  bool repeated = false;
  for (;;) {
    auto header = co_await header_off_thread(handle);
    if (!header) co_return std::unexpected(std::move(header.error()));
    const std::shared_ptr<const net::HttpClient> http = api::current_client(handle);  // read anew each attempt
    net::Request request{"GET", url, {std::move(*header)}, {}, true};
    const auto sent = co_await https::send(*http, std::move(request));
    auto reply = read_reply(sent, handle);
    // The loop sends at most twice. A 401 leads to another round only if it is the first one and
    // the handle has a token source; otherwise it falls through and becomes the outcome.
    if (!reply && reply.error().status == 401 && !repeated) {
      if (auto source = api::detail::token_source(handle)) {
        auto refreshed = co_await api::detail::refresh_off_thread(std::move(source));
        if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
        repeated = true;
        continue;
      }
    }
    // A 401 that leads to a refresh does not get here, so flags are noted from the final reply.
    api::note_error_flags_raw(handle, task.sign_in_generation, reply);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return decode_events_reply(reply->value, reply->body);
  }
}

api_thread::Task<void> poll_events(PollTask task) {
  EventsOutcome outcome = co_await poll_once(task);
  // held lives to the end of both branches, so the outcome is applied before it is released.
  if (auto held = api::check_account(*task.handle.sign_in, task.sign_in_generation)) {
    apply_events_outcome(task, std::move(outcome), std::chrono::steady_clock::now());
  } else {
    apply_events_outcome(task, std::unexpected(std::move(held.error())), std::chrono::steady_clock::now());
  }
}

PollStarter poll_starter() {
  return [](PollTask task) -> std::optional<PollAbort> {
    const std::shared_ptr<api_thread::ApiThread> worker = task.handle.worker;
    if (worker->closed()) return std::nullopt;
    auto cell = std::make_shared<AbortCell>();
    api_thread::submit(*worker, [task = std::move(task), cell]() mutable -> api_thread::Task<void> {
      using namespace asio::experimental::awaitable_operators;
      cell->timer.emplace(api_thread::io(), std::chrono::hours(1));
      // The abort sets the flag before it posts the cancel, so an abort whose cancel ran before
      // the timer existed is caught here.
      if (cell->aborted.load()) co_return;  // aborted before it started
      // Whichever side finishes first cancels the other: an abort ends the request, a finished
      // poll ends the hour's wait.
      co_await (poll_events(std::move(task)) || until_aborted(cell));
    });
    return PollAbort([cell] {
      cell->aborted.store(true);
      // A timer must not be used from two threads at once, so the cancel is posted to where the
      // wait runs.
      asio::post(api_thread::io(), [cell] {
        if (cell->timer) cell->timer->cancel();
      });
    });
  };
}

}  // namespace vt::session
