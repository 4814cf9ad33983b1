/*
 * Turns minisign key and signature text into fixed-size structures and checks a message against
 * them with libsodium. The base64 entry points decode to the file text first, then share the
 * line-based readers, which check layout, lengths and algorithm tags but do no cryptography.
 * verify does that part, taking a key and a signature that were read beforehand. A refusal travels
 * back as the error text of the std::expected. The shared state is libsodium's own, set up during
 * static initialization.
 */
#include "core/sign/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace vt::minisign {

namespace {

// Both prefixes end in a space that is part of the match: "trusted comment: " with nothing after
// it is an empty comment, while "trusted comment:" is refused.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A key carries the same tag whichever signature form it checks; only the signature's tag tells
// prehashed from legacy.
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kLegacy = "Ed";
constexpr std::string_view kPrehashed = "ED";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kHashBytes = 64;  // BLAKE2b-512

// sodium_init returns 1 when the library is already initialized, so that counts as ready too.
[[maybe_unused]] const bool g_sodium_ready = sodium_init() >= 0;

// The text's lines without their line breaks (a last line may lack one; "\r\n" counts as one).
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them; the readers copy what they
  // keep.
  std::vector<std::string_view> out;
  // A final '\n' adds no extra line: "a\n" gives one line, "a\n\n" gives "a" and an empty one.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Standard base64 with padding, all of `text`, into exactly `want` bytes.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text, std::size_t want) {
  // The spare bytes let a slightly long input decode, to be refused by the length test; a longer
  // one makes the decoder fail.
  std::vector<std::uint8_t> out(want + 3);
  std::size_t got = 0;
  const char* end = nullptr;
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &got, &end,
                                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium can stop at a foreign character and still succeed, so the stop
  // position has to be compared with the end of the text.
  if (end != text.data() + text.size() || got != want) return std::nullopt;
  out.resize(want);
  return out;
}

std::optional<std::string> base64_text(std::string_view text) {
  // A key or signature file is small; anything larger than this is not one.
  constexpr std::size_t kMaxFile = 64u << 10;
  if (text.empty() || text.size() > kMaxFile) return std::nullopt;
  // Four characters decode to at most three bytes, so a buffer of the text's length is enough.
  std::vector<std::uint8_t> out(text.size());
  std::size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), got);
}

bool only_blank_after(const std::vector<std::string_view>& ls, std::size_t n) {
  // min keeps the start iterator within the vector when there are fewer than n lines.
  return std::all_of(ls.begin() + static_cast<std::ptrdiff_t>(std::min(n, ls.size())), ls.end(),
                     [](std::string_view l) { return l.empty(); });
}

const std::uint8_t* at(std::span<const std::uint8_t> s) {
  static const std::uint8_t none = 0;  // libsodium wants a pointer even for no bytes
  return s.empty() ? &none : s.data();
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view file_text) {
  const auto ls = lines(file_text);
  // The line count is tested first because the later conditions and the decoding index into ls.
  if (ls.size() < 2 || !ls[0].starts_with(kUntrusted) || !only_blank_after(ls, 2))
    return std::unexpected("公鑰的格式不對:要一行 untrusted comment 加一行金鑰");
  const auto bytes = base64(ls[1], kAlgorithmBytes + kKeyIdBytes + kKeyBytes);
  if (!bytes) return std::unexpected("公鑰的格式不對:金鑰那一行不是正確的 base64");
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), kAlgorithmBytes) != kKeyAlgorithm)
    return std::unexpected("公鑰的格式不對:不是 Ed25519 金鑰");
  PublicKey key;
  // The 42 decoded bytes are the tag at 0-1, the key id at 2-9 and the key at 10-41.
  std::copy_n(bytes->begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(bytes->begin() + kAlgorithmBytes + kKeyIdBytes, kKeyBytes, key.key.begin());
  return key;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view text) {
  const auto file = base64_text(text);
  if (!file) return std::unexpected("公鑰的格式不對:不是 base64");
  return read_public_key(*file);
}

std::expected<Signature, std::string> read_signature(std::string_view file_text) {
  const auto ls = lines(file_text);
  if (ls.size() < 4 || !ls[0].starts_with(kUntrusted) || !ls[2].starts_with(kTrusted) || !only_blank_after(ls, 4))
    return std::unexpected("簽章的格式不對:要 untrusted comment、簽章、trusted comment、總簽章四行");
  // 74 bytes: the tag at 0-1, the key id at 2-9 and the signature at 10-73.
  const auto bytes = base64(ls[1], kAlgorithmBytes + kKeyIdBytes + kSignatureBytes);
  const auto global = base64(ls[3], kSignatureBytes);
  if (!bytes || !global) return std::unexpected("簽章的格式不對:簽章那幾行不是正確的 base64");
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), kAlgorithmBytes);
  if (algorithm != kPrehashed && algorithm != kLegacy) return std::unexpected("簽章用的演算法不支援");
  Signature s;
  s.prehashed = algorithm == kPrehashed;
  std::copy_n(bytes->begin() + kAlgorithmBytes, kKeyIdBytes, s.key_id.begin());
  std::copy_n(bytes->begin() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes, s.signature.begin());
  // lines() has already removed a trailing '\r', so a CRLF file yields the same comment bytes as
  // an LF file, which the global signature check depends on.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), s.global_signature.begin());
  return s;
}

std::expected<Signature, std::string> read_signature_base64(std::string_view text) {
  const auto file = base64_text(text);
  if (!file) return std::unexpected("簽章的格式不對:不是 base64");
  return read_signature(*file);
}

std::expected<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                               std::span<const std::uint8_t> message) {
  // Comparing ids first gives a wrong key its own message. A matching id proves nothing by itself;
  // the signature checks below decide.
  if (signature.key_id != key.key_id)
    return std::unexpected("簽章的金鑰 " + key_id_text(signature.key_id) + " 不是設定的公鑰 " + key_id_text(key.key_id));
  int checked = -1;
  // The two forms sign different bytes, so the tag must select the same input the signer used: the
  // unkeyed 64-byte hash or the message itself.
  if (signature.prehashed) {
    std::array<std::uint8_t, kHashBytes> hash{};
    crypto_generichash(hash.data(), hash.size(), at(message), message.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature.signature.data(), at(message), message.size(), key.key.data());
  }
  if (checked != 0) return std::unexpected("簽章不符:檔案不是這把金鑰簽的,或是被改過");
  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // without its prefix or line break. This order must match the signer's.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return std::unexpected("簽章不符:trusted comment 被改過");
  return signature.trusted_comment;
}

std::string key_id_text(const KeyId& id) {
  // minisign prints the id as a little-endian 64-bit number.
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string out;
  // Walking from the last byte puts the most significant digits first: an id ending in 0x5B, 0x04
  // starts as "045B".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kDigits[*it >> 4];
    out += kDigits[*it & 0xF];
  }
  // Without leading zeros, as minisign writes the number.
  const std::size_t first = std::min(out.find_first_not_of('0'), out.size() - 1);
  // When every digit is zero the search gives npos, and min turns that into the last index,
  // leaving "0".
  return out.substr(first);
}

}  // namespace vt::minisign
