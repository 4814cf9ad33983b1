#pragma once
// API calls and their error value.
// Stand-in: ApiError with its text form and the current client; the API-calls work replaces
// the error mapping and adds the call wrapper.
//
// Which thread may call what: any ordinary thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/api_thread.h"
#include "engine/net.h"

namespace vt::api {

struct ApiError {
  std::optional<std::uint16_t> status;
  std::string code;  // snake_case; local ones: "unreachable", "signed_out", "local", ...
  std::string message;
  std::optional<std::uint64_t> retry_after;  // seconds
  std::optional<std::int64_t> room_id;
};

// "{status} {code}:{message}", or "{code}:{message}" without a status.
std::string text_form(const ApiError& error);

// The current HTTPS client, taken under the cell's read lock.
std::shared_ptr<const net::HttpClient> current_client(const api_thread::ApiHandle& handle);

// The calls themselves are tasks on the API worker: engine/api_tasks.h.

}  // namespace vt::api
