/*
 * Checks the crypto wrappers against published RFC and FIPS vectors, then checks properties the
 * vectors don't reach: a refused open leaves its buffer alone, lengths around block edges
 * round-trip, and over-long HKDF output is refused. Two small helpers build the expected bytes
 * from hex text or as a run of consecutive values. The AEAD tests each construct their own copy of
 * one vector, so a test may alter its inputs freely. Sealing and opening work in place, so those
 * tests copy the text into a scratch buffer first and compare it afterwards.
 */
#include "core/wire/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vt::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns hex text into bytes, two digits at a time. Only 0-9 and lower-case a-f count as digits;
// everything else, upper-case letters included, is skipped, so a pair may even straddle a space.
Bytes hex(std::string_view h) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Value of the first digit of a pair still waiting for its second, or -1 when none is waiting.
  int high = -1;
  for (char c : h) {
    int n = nibble(c);
    if (n < 0) continue;  // spaces and separators as the RFC prints them
    if (high < 0) {
      high = n;
    } else {
      // For "d3", high is 13 and n is 3, which gives 13 * 16 + 3 = 211, or 0xd3.
      out.push_back(static_cast<std::uint8_t>(high * 16 + n));
      high = -1;
    }
  }
  // A digit left over means a mistyped vector. EXPECT is needed here because ASSERT returns void
  // and cannot be used in a function that returns a value.
  EXPECT_LT(high, 0) << "odd number of hex digits";
  return out;
}

// Gives count consecutive bytes starting at first, each reduced modulo 256; range(0xb0, 80) ends
// exactly at 0xff.
Bytes range(int first, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(first + i));
  return out;
}

// RFC 8439, section 2.8.2.
struct AeadVector {
  Bytes key = range(0x80, 32);
  Bytes nonce = hex("07 00 00 00 40 41 42 43 44 45 46 47");
  Bytes aad = hex("50 51 52 53 c0 c1 c2 c3 c4 c5 c6 c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  Bytes cipher = hex(
      "d3 1a 8d 34 64 8e 60 db 7b 86 af bc 53 ef 7e c2"
      "a4 ad ed 51 29 6e 08 fe a9 e2 b5 a7 36 ee 62 d6"
      "3d be a4 5e 8c a9 67 12 82 fa fb 69 da 92 72 8b"
      "1a 71 de 0a 9e 06 0b 29 05 d6 a5 b6 7e cd 3b 36"
      "92 dd bd 7f 2d 77 8b 8c 98 03 ae e3 28 09 1b 58"
      "fa b3 24 e4 fa d6 75 94 55 85 80 8b 48 31 d7 bc"
      "3f f4 de f0 8e 4b 7a 9d e5 76 d2 65 86 ce c6 4b"
      "61 16");
  Bytes tag = hex("1a e1 0b 59 4f 09 e2 6a 7e 90 2e cb d0 60 06 91");

  // The conversion from a vector to a fixed-size span is explicit and requires exactly 32 bytes.
  // The span views the member itself, so changes to key show through it.
  std::span<const std::uint8_t, 32> k() const { return std::span<const std::uint8_t, 32>(key); }
  std::span<const std::uint8_t, 12> n() const { return std::span<const std::uint8_t, 12>(nonce); }
  Bytes plain_bytes() const { return Bytes(plain.begin(), plain.end()); }
};

// Guards the other tests: the fixed-size spans they build rely on these lengths, and a digit pair
// lost from a hex string shows up here as a wrong size.
TEST(Crypto, VectorSizesAreThoseOfTheRfc) {
  AeadVector v;
  EXPECT_EQ(v.key.size(), 32u);
  EXPECT_EQ(v.nonce.size(), 12u);
  EXPECT_EQ(v.aad.size(), 12u);
  EXPECT_EQ(v.plain.size(), 114u);
  EXPECT_EQ(v.cipher.size(), 114u);
  EXPECT_EQ(v.tag.size(), 16u);
}

TEST(Crypto, SealMatchesRfc8439Vector) {
  AeadVector v;
  Bytes text = v.plain_bytes();
  Tag tag{};
  seal(v.k(), v.n(), v.aad, text, tag);
  EXPECT_EQ(text, v.cipher);
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), v.tag);
}

TEST(Crypto, OpenDecryptsRfc8439Vector) {
  AeadVector v;
  Bytes text = v.cipher;
  ASSERT_TRUE(open(v.k(), v.n(), v.aad, text, std::span<const std::uint8_t, 16>(v.tag)));
  EXPECT_EQ(text, v.plain_bytes());
}

TEST(Crypto, FailedOpenLeavesTheBytesAsTheyWere) {
  struct Case {
    const char* name;
    void (*spoil)(AeadVector&);
  };
  // Each case disturbs one input of the tag check. The nonce and key cases work through the
  // Poly1305 key, which is derived from both; the shorter associated data also changes the length
  // block.
  const Case cases[] = {
      {"tag bit", [](AeadVector& v) { v.tag[15] ^= 0x80; }},
      {"cipher byte", [](AeadVector& v) { v.cipher[0] ^= 1; }},
      {"last cipher byte", [](AeadVector& v) { v.cipher.back() ^= 1; }},
      {"aad byte", [](AeadVector& v) { v.aad[11] ^= 1; }},
      {"aad shorter", [](AeadVector& v) { v.aad.pop_back(); }},
      {"nonce byte", [](AeadVector& v) { v.nonce[0] ^= 1; }},
      {"key byte", [](AeadVector& v) { v.key[31] ^= 1; }},
  };
  for (const auto& c : cases) {
    // A fresh vector for each case, so that one spoiled input never carries over into the next.
    AeadVector v;
    c.spoil(v);
    Bytes text = v.cipher;
    EXPECT_FALSE(open(v.k(), v.n(), v.aad, text, std::span<const std::uint8_t, 16>(v.tag)))
        << c.name;
    // text was copied after the spoiling, so it is compared with the spoiled ciphertext and not
    // the RFC's.
    EXPECT_EQ(text, v.cipher) << c.name;
  }
}

TEST(Crypto, SealThenOpenRoundTripsEveryLengthAroundBlockEdges) {
  AeadVector v;
  // 16 is the Poly1305 block and padding size, 64 the ChaCha20 block size; each is tried one
  // below, exact and one above. Length 0 produces a tag over the associated data alone.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 548u, 1226u}) {
    Bytes plain(len);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Bytes text = plain;
    Tag tag{};
    seal(v.k(), v.n(), v.aad, text, tag);
    // An empty text equals its own ciphertext, so the inequality holds only for non-empty ones.
    if (len > 0) {
      EXPECT_NE(text, plain) << len;
    }
    ASSERT_TRUE(open(v.k(), v.n(), v.aad, text, tag)) << len;
    EXPECT_EQ(text, plain) << len;
  }
}

// RFC 5869, appendix A, test cases 1 to 3.
TEST(Crypto, HkdfMatchesRfc5869Cases) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info, prk, okm;
    // Expected lengths, written out apart from the bytes so that a slip in the hex strings is
    // caught before any hashing.
    std::size_t ikm_len, salt_len, info_len, okm_len;
  };
  const Case cases[] = {
      {"case 1", Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
       hex("077709362c2e32df0ddc3f0dc47bba63 90b6c73bb50f9c3122ec844ad7c2b3e5"),
       hex("3cb25f25faacd57a90434f64d0362f2a 2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
           "34007208d5b887185865"),
       22, 13, 10, 42},
      {"case 2", range(0x00, 80), range(0x60, 80), range(0xb0, 80),
       hex("06a6b88c5853361a06104c9ceb35b45c ef760014904671014a193f40c15fc244"),
       hex("b11e398dc80327a1c8e7f78c596a4934 4f012eda2d4efad8a050cc4c19afa97c"
           "59045a99cac7827271cb41c65e590e09 da3275600c2f09b8367793a9aca3db71"
           "cc30c58179ec3e87c14c01d5c1f3434f 1d87"),
       80, 80, 80, 82},
      {"case 3", Bytes(22, 0x0b), Bytes{}, Bytes{},
       hex("19ef24a32c717b167f33a91d6f648bdf 96596776afdb6377ac434c1c293ccb04"),
       hex("8da4e775a563c18f715f802a063c5a31 b8a11f5c5ee1879ec3454e5f3c738d2d"
           "9d201395faa4b61a96c8"),
       22, 0, 0, 42},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.ikm.size(), c.ikm_len) << c.name;
    ASSERT_EQ(c.salt.size(), c.salt_len) << c.name;
    ASSERT_EQ(c.info.size(), c.info_len) << c.name;
    ASSERT_EQ(c.prk.size(), 32u) << c.name;
    ASSERT_EQ(c.okm.size(), c.okm_len) << c.name;
    Hash prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(Bytes(prk.begin(), prk.end()), c.prk) << c.name;
    // The size of the output buffer tells hkdf_expand how much to produce: 42 bytes take one full
    // block and 10 bytes of a second, 82 take two blocks and 18 bytes of a third.
    Bytes okm(c.okm_len);
    ASSERT_TRUE(hkdf_expand(prk, c.info, okm)) << c.name;
    EXPECT_EQ(okm, c.okm) << c.name;
  }
}

// The block counter is a single byte starting at 1, so 255 blocks, or 8160 bytes, is the longest
// output. Exactly that must succeed and one byte more must fail.
TEST(Crypto, HkdfExpandRefusesMoreThan255Blocks) {
  Hash prk{};
  Bytes out(255 * 32);
  EXPECT_TRUE(hkdf_expand(prk, {}, out));
  out.resize(255 * 32 + 1);
  EXPECT_FALSE(hkdf_expand(prk, {}, out));
}

TEST(Crypto, HashesMatchKnownValues) {
  // FIPS 180-2 "abc", and RFC 4231 test case 2 for HMAC-SHA256.
  const std::string abc = "abc";
  Hash h = sha256(Bytes(abc.begin(), abc.end()));
  EXPECT_EQ(Bytes(h.begin(), h.end()),
            hex("ba7816bf8f01cfea414140de5dae2223 b00361a396177a9cb410ff61f20015ad"));
  const std::string key = "Jefe", msg = "what do ya want for nothing?";
  Hash mac = hmac_sha256(Bytes(key.begin(), key.end()), Bytes(msg.begin(), msg.end()));
  EXPECT_EQ(Bytes(mac.begin(), mac.end()),
            hex("5bdcc146bf60754e6a042426089575c7 5a003f089d2739839dec58b964ec3843"));
  // Split into parts, the same MAC.
  const Bytes a(msg.begin(), msg.begin() + 5), b(msg.begin() + 5, msg.end());
  // The 28-byte message is split into 5 and 23 bytes with an empty part between them, which must
  // add nothing to the MAC.
  const std::span<const std::uint8_t> parts[] = {a, {}, b};
  EXPECT_EQ(hmac_sha256(Bytes(key.begin(), key.end()), parts), mac);
}

TEST(Crypto, ZeroizeAndKeyAssignmentWipeTheBytes) {
  Bytes b(40, 0xAB);
  zeroize(b);
  EXPECT_EQ(b, Bytes(40, 0));
  // The vector from range() lives only until the end of this statement; Key copies the bytes out,
  // so nothing dangles.
  Key k(std::span<const std::uint8_t, 32>(range(1, 32)));
  EXPECT_EQ(k.bytes[0], 1);
  Key copy = k;
  EXPECT_EQ(copy, k);
  k = Key();
  // The extra parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(k.bytes, (std::array<std::uint8_t, 32>{}));
  // The copy owns its own bytes, so overwriting k leaves its last one at 1 + 31 = 32.
  EXPECT_EQ(copy.bytes[31], 32);
}

}  // namespace
}  // namespace vt::crypto
