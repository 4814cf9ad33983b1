#pragma once
// Stand-in, to be replaced (not grown) by the room and chat calls work: the chat line call that
// the room session's chat tick starts. It sends with the development account only and maps
// failures through the one ApiError mapping, without the call wrapper.
//
// Which thread may call what: say_chat is a task on the API worker.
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

namespace vt::api {

// POST /v1/rooms/{id}/chat with the line and its nonce.
api_thread::Task<std::expected<void, ApiError>> say_chat(api_thread::ApiHandle handle,
                                                         std::shared_ptr<const net::HttpClient> client,
                                                         std::string text, std::uint32_t nonce, std::int64_t room_id);

}  // namespace vt::api
