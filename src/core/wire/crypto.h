#pragma once
// The primitives the room protocol seals with, over libsodium: ChaCha20-Poly1305 (IETF form,
// RFC 8439), HMAC-SHA256, SHA-256 and HKDF-SHA256 (RFC 5869), and wiping of key bytes.
//
// seal(), open(), hmac_sha256(), sha256() and zeroize() allocate nothing, take no lock and
// may run on the audio threads; the HKDF functions too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vt::crypto {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kHashBytes = 32;

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Tag = std::array<std::uint8_t, kTagBytes>;
using Hash = std::array<std::uint8_t, kHashBytes>;

// Overwrites `bytes` with zeros in a way the optimiser keeps.
void zeroize(std::span<std::uint8_t> bytes);

// 32 secret bytes that are wiped when the value goes away or is overwritten by assignment.
// Copies are independent and each wipes itself.
struct Key {
  std::array<std::uint8_t, kKeyBytes> bytes{};

  Key() = default;
  explicit Key(std::span<const std::uint8_t, kKeyBytes> from);
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key() { zeroize(bytes); }

  std::span<const std::uint8_t, kKeyBytes> view() const { return bytes; }
  bool operator==(const Key&) const = default;  // tests only: not constant time
};

// Encrypts `text` in place and writes the 16-byte tag.
void seal(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> associated, std::span<std::uint8_t> text,
          std::span<std::uint8_t, kTagBytes> tag);

// Verifies `tag` over `associated` and the ciphertext `text`, then decrypts `text` in place.
// On a tag that does not verify, returns false and leaves `text` exactly as it was.
[[nodiscard]] bool open(std::span<const std::uint8_t, kKeyBytes> key,
                        std::span<const std::uint8_t, kNonceBytes> nonce,
                        std::span<const std::uint8_t> associated, std::span<std::uint8_t> text,
                        std::span<const std::uint8_t, kTagBytes> tag);

Hash sha256(std::span<const std::uint8_t> message);

// HMAC-SHA256 over the concatenation of `parts` (any key length).
Hash hmac_sha256(std::span<const std::uint8_t> key,
                 std::span<const std::span<const std::uint8_t>> parts);
Hash hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF-SHA256 extract: the pseudo-random key HMAC(salt, ikm). The caller wipes it.
Hash hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// HKDF-SHA256 expand into `out` (at most 255 × 32 bytes). Returns false when `out` is longer.
[[nodiscard]] bool hkdf_expand(std::span<const std::uint8_t, kHashBytes> prk,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace vt::crypto
