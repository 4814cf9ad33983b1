#pragma once
// Stand-in, to be replaced (not grown) by the API-calls work: the ticket requests, the room
// fetch and the chat line call that the room session makes, with the signatures the session
// relies on. They send with the development account only, map failures through the one
// ApiError mapping and leave out the call wrapper's refusals and 401 repeat.
//
// Which thread may call what: request_ticket, request_seat_ticket and fetch_room block the
// calling ordinary thread until the API worker answers; say_chat is a task on the worker.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/api_gen.h"
#include "core/control.h"
#include "core/packet.h"
#include "engine/api.h"
#include "engine/api_runtime.h"
#include "engine/api_ticket.h"

namespace vt::api {

std::expected<EntryTicket, ApiError> request_ticket(const api_thread::ApiHandle& handle, const packet::RoomCode& code,
                                                    bool gm);
std::expected<EntryTicket, ApiError> request_seat_ticket(const api_thread::ApiHandle& handle, std::int64_t room_id,
                                                         std::optional<control::SeatKind> seat);
std::expected<api_gen::Room, ApiError> fetch_room(const api_thread::ApiHandle& handle, std::int64_t room_id);

// POST /v1/rooms/{id}/chat with the line and its nonce.
api_thread::Task<std::expected<void, ApiError>> say_chat(api_thread::ApiHandle handle,
                                                         std::shared_ptr<const net::HttpClient> client,
                                                         std::string text, std::uint32_t nonce, std::int64_t room_id);

}  // namespace vt::api
