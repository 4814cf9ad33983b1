#pragma once
// The chat line call: POST /v1/rooms/{id}/chat through the call wrapper, run as a task that
// nobody waits for; its outcome settles the line on the room link it was posted for.
//
// Which thread may call what: say_chat_task runs on "api"; post_chat_line from the session's
// threads.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/api/api.h"
#include "engine/api/api_runtime.h"
#include "engine/session/session_chat.h"

namespace vt::session {

// Everything one post owns.
struct ChatJob {
  api_thread::ApiHandle handle;
  std::shared_ptr<const net::HttpClient> client;  // current when the job was built; serves a retry too
  std::uint64_t generation = 0;                    // the sign-in generation then
  std::int64_t room_id = 0;
  std::string text;
  std::uint32_t nonce = 0;  // the same on every attempt of the line
  ChatCompletion completion;
};

// Posts the line (at most twice: after a 401 and a token refresh) and hands the outcome to
// the completion while the sign-in lock shows the generation unchanged; after a sign-out the
// completion gets "signed_out" instead and a line the server did confirm is dropped.
api_thread::Task<void> say_chat_task(ChatJob job);

// Runs say_chat_task on the handle's worker without waiting; a closed worker drops the job.
void post_chat_line(ChatJob job);

}  // namespace vt::session
