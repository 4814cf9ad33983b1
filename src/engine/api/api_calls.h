#pragma once
// The generated REST client's operations: one function per REST operation, each building its
// request from the call's ApiClient (base address, HTTPS client, authentication header) with
// the fixed headers, sending it and sorting the reply by status: the operation's success
// status is decoded as its record (core/rest/api_gen.h), a documented error status as Error, and
// every other status is kept whole for the error mapping.
//
// Which thread may call what: the operations are tasks on "api" (engine/api/api_runtime.h); the
// ApiClient they are given must outlive the task.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/rest/api_gen.h"
#include "engine/api/api.h"
#include "engine/api/api_error.h"
#include "engine/api/api_runtime.h"

namespace vt::api_calls {

// One row of the operation table.
struct Operation {
  std::string_view id;
  std::string_view method;
  std::string_view path;  // "{}" stands for the path parameter, when there is one
  bool body = false;      // the request carries a JSON body
  std::uint16_t success = 200;
  std::array<std::uint16_t, 8> errors{};  // the documented error statuses; 0 ends the list

  bool documents(std::uint16_t status) const;
};

namespace operations {
inline constexpr Operation get_me{"get_me", "GET", "/v1/me", false, 200, {401}};
inline constexpr Operation put_me{"put_me", "PUT", "/v1/me", true, 200, {400, 401}};
inline constexpr Operation open_room{"open_room", "POST", "/v1/rooms", true, 202, {400, 401, 403, 409, 429, 503}};
inline constexpr Operation get_room{"get_room", "GET", "/v1/rooms/{}", false, 200, {401, 404}};
inline constexpr Operation close_room{"close_room", "DELETE", "/v1/rooms/{}", false, 204, {401, 403, 404}};
inline constexpr Operation issue_ticket{"issue_ticket", "POST", "/v1/rooms/{}/tickets", false, 200,
                                        {401, 403, 404, 409, 410, 429}};
inline constexpr Operation gm_issue_ticket{"gm_issue_ticket", "POST", "/v1/gm/rooms/{}/tickets", false, 200,
                                           {401, 403, 404, 409, 410, 429}};
inline constexpr Operation issue_seat_ticket{"issue_seat_ticket", "POST", "/v1/rooms/{}/seat-tickets", true, 200,
                                             {400, 401, 403, 404, 409, 410, 429}};
inline constexpr Operation issue_live_upload{"issue_live_upload", "POST", "/v1/rooms/{}/live/uploads", true, 200,
                                             {401, 403, 404, 410}};
inline constexpr Operation say_chat{"say_chat", "POST", "/v1/rooms/{}/chat", true, 200, {400, 401, 403, 404, 410, 429}};
inline constexpr Operation change_seat{"change_seat", "PUT", "/v1/rooms/{}/seat", true, 200,
                                       {400, 401, 403, 404, 409, 410}};
inline constexpr Operation leave_room{"leave_room", "POST", "/v1/rooms/{}/leave", false, 204, {401, 404, 410}};
}  // namespace operations

// The success of an operation without a reply body (204).
struct NoContent {
  bool operator==(const NoContent&) const = default;
};

// What an operation gives: the decoded record with the reply's status and headers, or one of
// the client failures the error mapping knows.
template <class T>
using Outcome = std::expected<api_gen::Reply<T>, api::ClientError>;

template <class T>
using Decoder = std::expected<T, api_gen::DecodeError> (*)(std::string_view body);

// The request of `op` with `param` (encoded as one path segment) and `body` (a JSON object's
// text), sent with the client's authentication; the reply of the success status whole, or the
// failure: not built, transport, documented error (decoded Error, or undecodable), undocumented.
api_thread::Task<std::expected<net::Response, api::ClientError>> send(const api::ApiClient& client, const Operation& op,
                                                                      std::optional<std::string> param,
                                                                      std::optional<std::string> body);

// `send`, then the success body decoded with `decode` (204 replies are not read).
template <class T>
api_thread::Task<Outcome<T>> run(const api::ApiClient& client, const Operation& op, std::optional<std::string> param,
                                 std::optional<std::string> body, Decoder<T> decode) {
  auto reply = co_await send(client, op, std::move(param), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto value = decode(reply->body);
  if (!value) co_return std::unexpected(api::ClientError(api::Undecodable{std::move(value.error())}));
  co_return api_gen::Reply<T>{std::move(*value), reply->status, std::move(reply->headers)};
}

// Reads nothing: the success of a 204 operation.
[[nodiscard]] std::expected<NoContent, api_gen::DecodeError> decode_nothing(std::string_view body);

// ---- the operations -------------------------------------------------------------------
// Bodies given as text are JSON objects written by the call that owns them.

api_thread::Task<Outcome<api_gen::Me>> get_me(const api::ApiClient& client);
api_thread::Task<Outcome<api_gen::Me>> put_me(const api::ApiClient& client, std::string body);
api_thread::Task<Outcome<api_gen::Room>> open_room(const api::ApiClient& client, std::string body);
api_thread::Task<Outcome<api_gen::Room>> get_room(const api::ApiClient& client, std::int64_t id);
api_thread::Task<Outcome<NoContent>> close_room(const api::ApiClient& client, std::int64_t id);
api_thread::Task<Outcome<api_gen::Ticket>> issue_ticket(const api::ApiClient& client, std::string code);
api_thread::Task<Outcome<api_gen::Ticket>> gm_issue_ticket(const api::ApiClient& client, std::string code);
api_thread::Task<Outcome<api_gen::Ticket>> issue_seat_ticket(const api::ApiClient& client, std::int64_t id,
                                                             api_gen::SeatTicketRequest body);
api_thread::Task<Outcome<api_gen::LiveUpload>> issue_live_upload(const api::ApiClient& client, std::int64_t id,
                                                                 api_gen::LiveUploadRequest body);
api_thread::Task<Outcome<NoContent>> leave_room(const api::ApiClient& client, std::int64_t id);
api_thread::Task<Outcome<api_gen::SeatChanged>> change_seat(const api::ApiClient& client, std::int64_t id,
                                                            api_gen::SeatChangeRequest body);
api_thread::Task<Outcome<api_gen::ChatLine>> say_chat(const api::ApiClient& client, std::int64_t id,
                                                      api_gen::ChatLineRequest body);

}  // namespace vt::api_calls
