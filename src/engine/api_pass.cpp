/*
 * Turns a Method into its HTTP verb, with "GET" for a value outside the enumerators.
 */
#include "engine/api_pass.h"

namespace vt::api {

std::string_view method_word(Method method) {
  switch (method) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::delete_: return "DELETE";
  }
  return "GET";
}

}  // namespace vt::api
