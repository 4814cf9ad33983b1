/*
 * Turns an operation's table row and its arguments into one HTTPS exchange and sorts what comes
 * back. Each operation only picks its row, path parameter, body text and decoder and passes them
 * to run, which awaits send and decodes the success body. send builds the request, has the HTTPS
 * client deliver it, and gives the raw reply or one of the client failures. The operations are
 * plain functions returning run's task, and the client goes through by reference, so it must live
 * until that task has ended.
 */
#include "engine/api/api_calls.h"

#include <algorithm>

#include "engine/api/core_api.h"
#include "engine/api/https.h"

namespace vt::api_calls {

// The zeros that pad the array would match a status of 0, hence the first test. With {401, 404,
// 410} and five zeros, 410 is found, 403 and 0 are not.
bool Operation::documents(std::uint16_t status) const {
  return status != 0 && std::find(errors.begin(), errors.end(), status) != errors.end();
}

// Ignores the body and cannot fail, so run handles a 204 like every other success.
std::expected<NoContent, api_gen::DecodeError> decode_nothing(std::string_view) { return NoContent{}; }

// The coroutine borrows `client` and `op`, which must outlive it; `param` and `body` are its own.
api_thread::Task<std::expected<net::Response, api::ClientError>> send(const api::ApiClient& client, const Operation& op,
                                                                      std::optional<std::string> param,
                                                                      std::optional<std::string> body) {
  // 1-7: the URL, the fixed headers, the body, the pre-send hook.
  std::string url = client.base;
  // The parameter replaces the two characters "{}": "/v1/rooms/{}/tickets" with "a b/c?" ends in
  // "/v1/rooms/a%20b%2Fc%3F/tickets". Unencoded, the "/" would add a segment and the "?" would
  // start a query.
  const std::size_t slot = op.path.find("{}");
  if (slot == std::string_view::npos) {
    url += op.path;
  } else {
    url += op.path.substr(0, slot);
    url += core_api::encode_path_segment(param.value_or(""));
    url += op.path.substr(slot + 2);
  }
  net::Request request{std::string(op.method), std::move(url), {{"accept", "application/json"}}, {}};
  // Presence decides, not length: an empty string still counts as a body and gets the content
  // type, while nullopt sends neither.
  if (body) {
    request.body = std::move(*body);
    request.headers.emplace_back("content-type", "application/json");
  }
  net::set_header(request.headers, "api-version", "1.0.0");
  core_api::add_auth_header(client, request, op.id);

  // 8: the HTTPS client adds its default headers.
  auto reply = co_await https::send(*client.http, std::move(request));
  if (!reply) {
    // A request the client refuses, such as plain http to a host off loopback, ends as not built
    // and not as a transport failure.
    if (reply.error().kind == net::TransportError::Kind::refused)
      co_return std::unexpected(api::ClientError(api::RequestNotBuilt{std::move(reply.error().description)}));
    co_return std::unexpected(api::ClientError(api::transport_failure(reply.error())));
  }

  // 9: sorted by status.
  if (reply->status == op.success) co_return std::move(*reply);
  // For leave_room a 204 has returned above, a 410 is decoded here, and a 200 or 403 falls through
  // to be kept whole.
  if (op.documents(reply->status)) {
    auto error = api_gen::decode_error(reply->body);
    // Undecodable is given the decode error alone; the reply's status and headers are not passed
    // on.
    if (!error) co_return std::unexpected(api::ClientError(api::Undecodable{std::move(error.error())}));
    co_return std::unexpected(api::ClientError(api::ErrorReply{reply->status, std::move(reply->headers),
                              std::move(*error)}));
  }
  co_return std::unexpected(
      api::ClientError(api::UndocumentedStatus{reply->status, std::move(reply->headers), std::move(reply->body)}));
}

namespace {
namespace ops = operations;
// Keeps the sign, so -5 becomes the segment "-5".
std::string decimal(std::int64_t id) { return std::to_string(id); }
}  // namespace

api_thread::Task<Outcome<api_gen::Me>> get_me(const api::ApiClient& client) {
  return run<api_gen::Me>(client, ops::get_me, std::nullopt, std::nullopt, api_gen::decode_me);
}

api_thread::Task<Outcome<api_gen::Me>> put_me(const api::ApiClient& client, std::string body) {
  return run<api_gen::Me>(client, ops::put_me, std::nullopt, std::move(body), api_gen::decode_me);
}

api_thread::Task<Outcome<api_gen::Room>> open_room(const api::ApiClient& client, std::string body) {
  return run<api_gen::Room>(client, ops::open_room, std::nullopt, std::move(body), api_gen::decode_room);
}

api_thread::Task<Outcome<api_gen::Room>> get_room(const api::ApiClient& client, std::int64_t id) {
  return run<api_gen::Room>(client, ops::get_room, decimal(id), std::nullopt, api_gen::decode_room);
}

api_thread::Task<Outcome<NoContent>> close_room(const api::ApiClient& client, std::int64_t id) {
  return run<NoContent>(client, ops::close_room, decimal(id), std::nullopt, decode_nothing);
}

// The room's code fills the path slot here, where other room operations put the decimal id.
api_thread::Task<Outcome<api_gen::Ticket>> issue_ticket(const api::ApiClient& client, std::string code) {
  return run<api_gen::Ticket>(client, ops::issue_ticket, std::move(code), std::nullopt, api_gen::decode_ticket);
}

api_thread::Task<Outcome<api_gen::Ticket>> gm_issue_ticket(const api::ApiClient& client, std::string code) {
  return run<api_gen::Ticket>(client, ops::gm_issue_ticket, std::move(code), std::nullopt, api_gen::decode_ticket);
}

api_thread::Task<Outcome<api_gen::Ticket>> issue_seat_ticket(const api::ApiClient& client, std::int64_t id,
                                                             api_gen::SeatTicketRequest body) {
  // The body becomes text before the task is made, so the task owns that text and needs nothing of
  // `body`.
  return run<api_gen::Ticket>(client, ops::issue_seat_ticket, decimal(id), api_gen::write_body(body),
                              api_gen::decode_ticket);
}

api_thread::Task<Outcome<api_gen::LiveUpload>> issue_live_upload(const api::ApiClient& client, std::int64_t id,
                                                                 api_gen::LiveUploadRequest body) {
  return run<api_gen::LiveUpload>(client, ops::issue_live_upload, decimal(id), api_gen::write_body(body),
                                  api_gen::decode_live_upload);
}

api_thread::Task<Outcome<NoContent>> leave_room(const api::ApiClient& client, std::int64_t id) {
  return run<NoContent>(client, ops::leave_room, decimal(id), std::nullopt, decode_nothing);
}

api_thread::Task<Outcome<api_gen::SeatChanged>> change_seat(const api::ApiClient& client, std::int64_t id,
                                                            api_gen::SeatChangeRequest body) {
  return run<api_gen::SeatChanged>(client, ops::change_seat, decimal(id), api_gen::write_body(body),
                                   api_gen::decode_seat_changed);
}

api_thread::Task<Outcome<api_gen::ChatLine>> say_chat(const api::ApiClient& client, std::int64_t id,
                                                      api_gen::ChatLineRequest body) {
  return run<api_gen::ChatLine>(client, ops::say_chat, decimal(id), api_gen::write_body(body),
                                api_gen::decode_chat_line);
}

}  // namespace vt::api_calls
