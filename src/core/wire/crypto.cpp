#include "core/wire/crypto.h"

#include <sodium.h>

#include <algorithm>

namespace vt::crypto {
namespace {

// sodium_init() picks the fastest implementations for this processor; run it once before
// main, long before any audio thread seals.
[[maybe_unused]] const bool g_sodium_ready = sodium_init() >= 0;

// libsodium declares its pointers non-null even for empty inputs; give empty spans a
// harmless address.
std::uint8_t g_empty = 0;
const std::uint8_t* at(std::span<const std::uint8_t> s) { return s.empty() ? &g_empty : s.data(); }
std::uint8_t* at(std::span<std::uint8_t> s) { return s.empty() ? &g_empty : s.data(); }

void le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The RFC 8439 tag: Poly1305 keyed from block 0 of the key stream, over the associated data
// and the ciphertext, each padded to 16 bytes, then both lengths.
Tag compute_tag(std::span<const std::uint8_t, kKeyBytes> key,
                std::span<const std::uint8_t, kNonceBytes> nonce,
                std::span<const std::uint8_t> associated, std::span<const std::uint8_t> cipher) {
  static constexpr std::uint8_t kZeros[16] = {};
  std::uint8_t block0[64] = {};
  crypto_stream_chacha20_ietf(block0, sizeof block0, nonce.data(), key.data());
  crypto_onetimeauth_poly1305_state state;
  crypto_onetimeauth_poly1305_init(&state, block0);
  crypto_onetimeauth_poly1305_update(&state, at(associated), associated.size());
  crypto_onetimeauth_poly1305_update(&state, kZeros, (16 - associated.size() % 16) % 16);
  crypto_onetimeauth_poly1305_update(&state, at(cipher), cipher.size());
  crypto_onetimeauth_poly1305_update(&state, kZeros, (16 - cipher.size() % 16) % 16);
  std::uint8_t lengths[16];
  le64(lengths, associated.size());
  le64(lengths + 8, cipher.size());
  crypto_onetimeauth_poly1305_update(&state, lengths, sizeof lengths);
  Tag tag;
  crypto_onetimeauth_poly1305_final(&state, tag.data());
  sodium_memzero(block0, sizeof block0);
  sodium_memzero(&state, sizeof state);
  return tag;
}

}  // namespace

void zeroize(std::span<std::uint8_t> bytes) {
  sodium_memzero(at(bytes), bytes.size());
}

Key::Key(std::span<const std::uint8_t, kKeyBytes> from) {
  std::copy(from.begin(), from.end(), bytes.begin());
}

void seal(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> associated, std::span<std::uint8_t> text,
          std::span<std::uint8_t, kTagBytes> tag) {
  unsigned long long tag_len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(
      at(text), tag.data(), &tag_len, at(text), text.size(), at(associated), associated.size(),
      nullptr, nonce.data(), key.data());
}

// libsodium's own detached decryption clears the buffer when the tag fails; a receiver must
// keep the bytes it was handed, so the tag is checked here first and the stream applied after.
bool open(std::span<const std::uint8_t, kKeyBytes> key, std::span<const std::uint8_t, kNonceBytes> nonce,
          std::span<const std::uint8_t> associated, std::span<std::uint8_t> text,
          std::span<const std::uint8_t, kTagBytes> tag) {
  Tag expected = compute_tag(key, nonce, associated, text);
  const bool good = crypto_verify_16(expected.data(), tag.data()) == 0;
  if (!good) return false;
  crypto_stream_chacha20_ietf_xor_ic(at(text), at(text), text.size(), nonce.data(), 1,
                                     key.data());
  return true;
}

Hash sha256(std::span<const std::uint8_t> message) {
  Hash out;
  crypto_hash_sha256(out.data(), at(message), message.size());
  return out;
}

Hash hmac_sha256(std::span<const std::uint8_t> key,
                 std::span<const std::span<const std::uint8_t>> parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, at(key), key.size());
  for (auto part : parts) crypto_auth_hmacsha256_update(&state, at(part), part.size());
  Hash out;
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
  return out;
}

Hash hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  const std::span<const std::uint8_t> parts[] = {message};
  return hmac_sha256(key, parts);
}

Hash hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  // An absent salt is a string of HashLen zeros; HMAC pads a shorter key with zeros anyway.
  return hmac_sha256(salt, ikm);
}

bool hkdf_expand(std::span<const std::uint8_t, kHashBytes> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
  if (out.size() > 255 * kHashBytes) return false;
  Hash block{};
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous(block.data(), counter == 1 ? 0 : block.size());
    const std::span<const std::uint8_t> parts[] = {previous, info, {&counter, 1}};
    block = hmac_sha256(prk, parts);
    const std::size_t n = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  zeroize(block);
  return true;
}

}  // namespace vt::crypto
