#pragma once
// The page's pass-through requests: any path under "/v1/" with the engine's authentication,
// the same local refusals, the single retry after a token refresh and the error flags as the
// typed calls, answered as a JSON value.
#include <cstdint>
#include <string_view>

namespace vt::api {

enum class Method : std::uint8_t { get, post, put, patch, delete_ };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view method_word(Method method);

}  // namespace vt::api
