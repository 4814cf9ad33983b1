// The REST reply readers on arbitrary bytes, the first byte choosing the record. A reader may
// refuse anything, but a refusal must point inside the body: its line is at most the body's
// line count and it says what went wrong.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rest/api_gen.h"

namespace {

using namespace vt::api_gen;

template <class T>
void check(const std::expected<T, DecodeError>& result, std::string_view body) {
  if (result) return;
  const DecodeError& e = result.error();
  const std::size_t lines = 1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  if (e.line > lines) std::abort();
  if (e.text.empty()) std::abort();
  (void)describe(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: check(decode_error(body), body); break;
    case 1: check(decode_error_body(body), body); break;
    case 2: check(decode_room(body), body); break;
    case 3: check(decode_ticket(body), body); break;
    case 4: check(decode_me(body), body); break;
    default: check(decode_live_upload(body), body); break;
  }
  return 0;
}
