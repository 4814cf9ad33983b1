#pragma once
// minisign signatures: reading public-key and signature files and checking a signature
// (Ed25519 over libsodium). A signature file holds the signature of the file (algorithm "ED":
// over the file's BLAKE2b-512 hash; the legacy "Ed": over the file itself) and a trusted
// comment with a second, global signature over the first signature and the comment, so the
// comment cannot be changed either.
//
// Life of a check: read the configured key once (read_public_key_base64), read the signature
// that came with the file (read_signature_base64), then verify() the file's bytes; only an
// answer with a value means the file is the one the key's owner signed.
//
// Pure functions; any thread. Texts of failures are zh-TW, for the user.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vt::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, kKeyBytes> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// A public-key file: an "untrusted comment: " line, then the base64 key line.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key(std::string_view file_text);
// The same file as one base64 text (the form in which a key is configured).
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key_base64(std::string_view base64);

// A signature file: the untrusted comment line, the signature line, the trusted comment line
// and the global signature line.
[[nodiscard]] std::expected<Signature, std::string> read_signature(std::string_view file_text);
[[nodiscard]] std::expected<Signature, std::string> read_signature_base64(std::string_view base64);

// Checks that `signature` was made with `key` over `message` and that its trusted comment is
// the signed one. Answers the trusted comment.
[[nodiscard]] std::expected<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                                             std::span<const std::uint8_t> message);

// The key id as minisign prints it (upper-case hexadecimal, without leading zeros).
[[nodiscard]] std::string key_id_text(const KeyId& id);

}  // namespace vt::minisign
