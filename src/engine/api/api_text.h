#pragma once
// The one zh-TW sentence shown to the user for an API failure. Pure; any thread.
#include <string>

#include "engine/api/api.h"

namespace vt::api {

// Never empty. Known codes have their own sentence whatever the status and message; other
// codes with a status of 500 or more read as unreachable; otherwise the message, or a
// sentence naming the code when there is none.
std::string error_text(const ApiError& error);

}  // namespace vt::api
