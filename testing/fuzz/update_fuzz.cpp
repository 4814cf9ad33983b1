// The self-update's readers on arbitrary bytes, the first byte choosing: the update manifest
// (as the running version 3.16.0 reads it for linux-x86_64), a minisign signature file or its
// base64 form, checked against this target's key over the bytes "vantrelo", and a public-key
// file or its base64 form. A manifest offers only a newer version with its address and
// signature; a signature holds only when nothing the signer signed was changed; every
// refusal says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/sign/minisign.h"
#include "shell/tools/update.h"

namespace {

using namespace vt;

// The public key (base64 of its file) the seeds are signed with, and what they sign.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUM4MDdBRUM2MEU4MTVCNgpSV1MyRmVoZzdIcUFyS09PeDJHam8yd3ZJ"
    "SStoQ1Y3eHVtRWhCTWp3aXVMblBCN2JCR0FkNmY1Rwo=";
constexpr std::string_view kSigned = "vantrelo";

template <class T>
void refusal_says_why(const std::expected<T, std::string>& r) {
  if (!r && r.error().empty()) std::abort();
}

void check_manifest(std::string_view text) {
  const auto release = update::read_manifest(text, "linux-x86_64", "3.16.0");
  refusal_says_why(release);
  if (!release || !*release) return;
  const auto offered = update::parse_version((*release)->version);
  if (!offered || update::compare(*offered, *update::parse_version("3.16.0")) <= 0) std::abort();
  if ((*release)->url.empty() || (*release)->signature.empty()) std::abort();
}

void check_signature(const std::expected<minisign::Signature, std::string>& signature) {
  refusal_says_why(signature);
  if (!signature) return;
  static const auto key = minisign::read_public_key_base64(kKey);
  if (!key) std::abort();
  const auto checked = minisign::verify(*key, *signature, {reinterpret_cast<const std::uint8_t*>(kSigned.data()), kSigned.size()});
  refusal_says_why(checked);
  if (checked && *checked != signature->trusted_comment) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: check_manifest(text); break;
    case 1: check_signature(minisign::read_signature(text)); break;
    case 2: check_signature(minisign::read_signature_base64(text)); break;
    case 3: refusal_says_why(minisign::read_public_key(text)); break;
    default: refusal_says_why(minisign::read_public_key_base64(text)); break;
  }
  return 0;
}
