// The sign-in's readers of the token and identity services' replies on arbitrary bytes: the
// first byte chooses the reply (Google's token, the identity service's sign-in, its refresh),
// the next two its HTTP status. Only a 2xx reply gives tokens; 408, 429 and 5xx are
// unreachable and every other status a refusal naming it; the lifetime text reads or not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/account/signin.h"

namespace {

using namespace vt::signin;

template <class T>
void check(const std::expected<T, SignInFailure>& r, std::uint16_t status) {
  const bool ok_status = status >= 200 && status <= 299;
  if (r) {
    if (!ok_status) std::abort();
    return;
  }
  const SignInFailure& f = r.error();
  if (f.message.empty()) std::abort();
  const bool retry = status == 408 || status == 429 || (status >= 500 && status <= 599);
  if (!ok_status && (f.kind == FailureKind::unreachable) != retry) std::abort();
  if (!ok_status && !f.message.starts_with("HTTP " + std::to_string(status))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Mostly 200, else any status from 100 to 599.
  const std::uint16_t code = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  const std::uint16_t status = code < 0x8000 ? 200 : static_cast<std::uint16_t>(100 + code % 500);
  const std::string_view body(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 3) {
    case 0: check(judge_google_token(status, body), status); break;
    case 1: {
      const auto r = judge_firebase_sign_in(status, body);
      check(r, status);
      if (r) (void)lifetime_seconds(r->expires_in);
      break;
    }
    default: {
      const auto r = judge_refresh(status, body);
      check(r, status);
      if (r) (void)lifetime_seconds(r->expires_in);
      break;
    }
  }
  return 0;
}
