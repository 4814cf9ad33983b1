/*
 * Tests the readers and verify against MinisignOracle, which supplies keys, signatures and a
 * second verdict. The main test signs several contents in both forms, alters the file or one part
 * of the signature text, and expects the oracle and this code to reach the same stated result.
 * Small helpers take signature text apart and rebuild it so that each alteration stays
 * well-formed. The remaining tests cover the base64 forms, the printing of key ids and the exact
 * error text for malformed input.
 */
#include "core/sign/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "testing/minisign_oracle.h"
#include "testing/temp_dir.h"

namespace vt::minisign {
namespace {

using testing::MinisignOracle;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The span does not own the bytes, so the string must stay alive and unchanged while it is used.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The signature file's four lines.
std::vector<std::string> split_lines(const std::string& text) {
  // Unlike the reader's own splitting, this returns owned strings and keeps a '\r', so a test can
  // rearrange the lines freely.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& ls, std::string_view eol = "\n") {
  std::string out;
  // The ending follows the last line too, so joining split "\n" text that ended in a line break
  // restores it exactly.
  for (const auto& l : ls) out += l + std::string(eol);
  return out;
}

// The signature line with one bit of its decoded bytes flipped, written back as base64.
std::string flip_in_line(const std::string& line, std::size_t byte) {
  // The flip happens on decoded bytes, so the line remains valid base64 of the same length and the
  // refusal has to come from verify, not from the reader.
  std::vector<unsigned char> raw(line.size());
  std::size_t got = 0;
  // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and
  // cannot be used in a function that returns a string.
  EXPECT_EQ(sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &got, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  raw.resize(got);
  // at() throws if the index lies beyond the decoded bytes instead of writing outside them.
  raw.at(byte) ^= 0x01;
  return MinisignOracle::to_base64(std::string(raw.begin(), raw.end()));
}

std::string random_bytes(std::size_t n, unsigned seed) {
  // mt19937 yields the same sequence for the same seed on every platform, so the content is
  // reproducible.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Both verdicts start as refusals, so leaving judge early on a read error counts as "not
// verified".
struct Verdict {
  bool minisign = false;
  bool ours = false;
  std::string our_text;  // the trusted comment or the failure
};

// Runs the oracle on the file and signature text, then takes the same inputs through
// read_public_key, read_signature and verify. A refusal at any of these steps leaves ours false
// and puts that step's error in our_text.
Verdict judge(const std::filesystem::path& file, const std::string& sig_text, const MinisignOracle& key) {
  Verdict v;
  v.minisign = MinisignOracle::verifies(file, sig_text, key.public_path());
  const auto pk = read_public_key(key.public_file());
  if (!pk) {
    v.our_text = pk.error();
    return v;
  }
  const auto sig = read_signature(sig_text);
  if (!sig) {
    v.our_text = sig.error();
    return v;
  }
  const std::string content = read_file(file).value_or("");
  auto r = verify(*pk, *sig, bytes_of(content));
  v.ours = r.has_value();
  v.our_text = r ? *r : r.error();
  return v;
}

// googletest builds a new fixture for each test, so each one gets its own two key holders and its
// own directory.
struct MinisignTest : ::testing::Test {
  MinisignOracle key;
  MinisignOracle other;
  TempDir dir{"minisign-files"};

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running without usable keys.
    ASSERT_TRUE(key.ok()) << "minisign could not make a key pair";
    ASSERT_TRUE(other.ok());
  }
};

// Our verifier and minisign -V give the same verdict on the same files, for both signature
// forms and every way a file or its signature can be changed.
TEST_F(MinisignTest, AgreesWithMinisignOnSignedAndTamperedFiles) {
  const std::string trusted = "timestamp:1700000000\tfile:vantrelo-3.17.0.tar.gz";
  // The empty content takes the path in verify where there are no message bytes to point at; the
  // package is 1 MiB of repeatable pseudo-random bytes.
  const struct Content {
    const char* name;
    std::string bytes;
  } contents[] = {{"empty", ""}, {"short", "hello\n"}, {"package", random_bytes(1 << 20, 7)}};

  for (const bool legacy : {false, true}) {
    for (const Content& content : contents) {
      const auto original = dir.path / (std::string(content.name) + (legacy ? "-legacy" : ""));
      write_file(original, content.bytes);
      const auto signed_text = key.sign(original, trusted, legacy);
      ASSERT_TRUE(signed_text) << content.name;
      const auto other_text = other.sign(original, trusted, legacy);
      ASSERT_TRUE(other_text);
      const auto ls = split_lines(*signed_text);
      // The cases below index ls[0] to ls[3], so the count has to be settled first.
      ASSERT_EQ(ls.size(), 4u);

      struct Case {
        std::string name;
        std::string file_bytes;
        std::string sig;
        bool valid;
      };
      std::vector<Case> cases;
      cases.push_back({"as signed", content.bytes, *signed_text, true});
      cases.push_back({"signature file with CRLF lines", content.bytes, join_lines(ls, "\r\n"), true});
      // Neither signature covers the untrusted comment, so replacing its text leaves the file
      // valid as long as the prefix stays.
      cases.push_back({"untrusted comment changed", content.bytes,
                       join_lines({"untrusted comment: anything at all", ls[1], ls[2], ls[3]}), true});
      // Empty content has no byte to alter, and size() - 1 would wrap around, so the "cut" copy
      // would equal the original and still verify.
      if (!content.bytes.empty()) {
        std::string changed = content.bytes;
        // For "hello\n" this is index 3, where the second 'l' becomes 'L'.
        changed[changed.size() / 2] ^= 0x20;
        cases.push_back({"one byte of the file changed", changed, *signed_text, false});
        cases.push_back({"file cut short", content.bytes.substr(0, content.bytes.size() - 1), *signed_text, false});
      }
      cases.push_back({"a byte added to the file", content.bytes + "x", *signed_text, false});
      // The file's own signature still matches here; only the global signature over signature and
      // comment can refuse it.
      cases.push_back({"trusted comment changed", content.bytes,
                       join_lines({ls[0], ls[1], "trusted comment: timestamp:1800000000", ls[3]}), false});
      // An empty comment is still well-formed, so this gets past the reader and fails at the
      // global signature.
      cases.push_back({"trusted comment dropped", content.bytes, join_lines({ls[0], ls[1], "trusted comment: ", ls[3]}),
                       false});
      // Decoded byte 20 lies past the 2-byte tag and 8-byte id, so it is byte 10 of the signature.
      cases.push_back({"signature bit flipped", content.bytes, join_lines({ls[0], flip_in_line(ls[1], 20), ls[2], ls[3]}),
                       false});
      cases.push_back({"global signature bit flipped", content.bytes,
                       join_lines({ls[0], ls[1], ls[2], flip_in_line(ls[3], 5)}), false});
      // Decoded byte 3 is the second byte of the key id, so verify stops at the id comparison.
      cases.push_back({"key id changed", content.bytes, join_lines({ls[0], flip_in_line(ls[1], 3), ls[2], ls[3]}), false});
      cases.push_back({"signed by another key", content.bytes, *other_text, false});
      {
        // Another key's signature carrying our key's id: only the signature itself can tell.
        auto theirs = split_lines(*other_text);
        // 128 bytes leave ample room for the 74 that a signature line decodes to; n1 and n2
        // receive the real lengths.
        std::vector<unsigned char> ours_raw(128), theirs_raw(128);
        std::size_t n1 = 0, n2 = 0;
        ASSERT_EQ(sodium_base642bin(ours_raw.data(), ours_raw.size(), ls[1].data(), ls[1].size(), nullptr, &n1, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        ASSERT_EQ(sodium_base642bin(theirs_raw.data(), theirs_raw.size(), theirs[1].data(), theirs[1].size(), nullptr,
                                    &n2, nullptr, sodium_base64_VARIANT_ORIGINAL),
                  0);
        // Offset 2 skips the algorithm tag. With the id replaced, the comparison of ids passes and
        // the check reaches the signature.
        std::copy_n(ours_raw.begin() + 2, kKeyIdBytes, theirs_raw.begin() + 2);
        theirs[1] = MinisignOracle::to_base64(std::string(theirs_raw.begin(), theirs_raw.begin() + n2));
        cases.push_back({"another key's signature under our key id", content.bytes, join_lines(theirs), false});
      }
      {
        // The prehashed and legacy forms sign different things: swapping the tag breaks it.
        std::vector<unsigned char> raw(128);
        std::size_t n = 0;
        ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), ls[1].data(), ls[1].size(), nullptr, &n, nullptr,
                                    sodium_base64_VARIANT_ORIGINAL),
                  0);
        // Changing the second letter turns "Ed" into "ED" or the reverse. Both tags are accepted
        // by read_signature, so verify ends up checking the signature against the wrong input.
        raw[1] = legacy ? 'D' : 'd';
        cases.push_back({"algorithm tag swapped", content.bytes,
                         join_lines({ls[0], MinisignOracle::to_base64(std::string(raw.begin(), raw.begin() + n)), ls[2],
                                     ls[3]}),
                         false});
      }

      for (const Case& c : cases) {
        const std::string label = std::string(content.name) + (legacy ? " legacy" : " prehashed") + ": " + c.name;
        // One path is rewritten for each case, so the file must be written before judge reads it.
        const auto file = dir.path / "judged";
        write_file(file, c.file_bytes);
        const Verdict v = judge(file, c.sig, key);
        // Each verdict is compared with the expected one rather than with the other, so both being
        // wrong in the same way still fails.
        EXPECT_EQ(v.minisign, c.valid) << label << " (minisign)";
        EXPECT_EQ(v.ours, c.valid) << label << ": " << v.our_text;
        // An accepted signature must also return the exact comment, which for the CRLF case shows
        // that no '\r' stays attached.
        if (c.valid && v.ours) {
          EXPECT_EQ(v.our_text, trusted) << label;
        }
      }
    }
  }
}

// The last check computes padded base64 length by rounding up to groups of three bytes: a file of
// 100 bytes would need 34 groups, or 136 characters.
TEST_F(MinisignTest, ReadsTheKeyInEveryConfiguredForm) {
  const auto from_file = read_public_key(key.public_file());
  ASSERT_TRUE(from_file) << from_file.error();
  const auto from_base64 = read_public_key_base64(key.public_base64());
  ASSERT_TRUE(from_base64) << from_base64.error();
  EXPECT_EQ(from_file->key, from_base64->key);
  EXPECT_EQ(from_file->key_id, from_base64->key_id);
  // minisign names the key in its comment line as the id we print.
  EXPECT_NE(key.public_file().find("minisign public key " + key_id_text(from_file->key_id)), std::string::npos)
      << key.public_file();
  // The configured form is the whole file in base64. Its length is not fixed: minisign writes
  // the key id without leading zeros, so an id beginning with 0 makes a shorter comment line.
  EXPECT_EQ(key.public_base64().size(), 4 * ((key.public_file().size() + 2) / 3));
}

TEST(MinisignFormat, KeyIdsAreWrittenAsMinisignWritesThem) {
  EXPECT_EQ(key_id_text({0x4D, 0xA9, 0x7C, 0x46, 0x5B, 0x46, 0x56, 0x2F}), "2F56465B467CA94D");
  // The last byte, 0x04, is printed first as "04"; dropping its zero leaves 15 digits rather than
  // 16.
  EXPECT_EQ(key_id_text({0x76, 0xFD, 0x9F, 0xAB, 0x35, 0x3B, 0x4F, 0x04}), "44F3B35AB9FFD76");
  EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST_F(MinisignTest, SignatureInBase64ChecksLikeTheFile) {
  const auto file = dir.path / "pkg";
  write_file(file, "package bytes");
  const auto sig = key.sign(file, "tc");
  ASSERT_TRUE(sig);
  const auto pk = read_public_key_base64(key.public_base64());
  // The whole four-line file is encoded again, so base64 wraps lines that already contain base64.
  const auto s = read_signature_base64(MinisignOracle::to_base64(*sig));
  ASSERT_TRUE(pk && s);
  const std::string content = "package bytes";
  EXPECT_EQ(verify(*pk, *s, bytes_of(content)).value_or("refused"), "tc");
  const auto other_key = read_public_key(other.public_file());
  ASSERT_TRUE(other_key);
  // The content and signature are good, but the ids differ, so verify refuses before any
  // cryptography; its message names the signature's id first and the configured key's second.
  const auto refused = verify(*other_key, *s, bytes_of(content));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "簽章的金鑰 " + key_id_text(s->key_id) + " 不是設定的公鑰 " + key_id_text(other_key->key_id));
}

// Each case's text is accepted (an empty error) or refused with exactly its error.
template <class Cases, class Read>
void expect_outcomes(const Cases& cases, Read read) {
  for (const auto& c : cases) {
    // If a text is accepted although an error was expected, the comparison uses the word
    // "accepted", so the failure output shows what happened.
    const auto r = read(c.text);
    if (std::string_view(c.error).empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.name;
  }
}

TEST(MinisignFormat, RefusesMalformedFilesWithTheirReason) {
  // These 56 characters decode to the 42 bytes the key reader requires. Cutting them to 52 leaves
  // valid base64 of only 39 bytes, which is refused for its length.
  const std::string key_line = "RWRNqXxGW0ZWL2+IoeaVd2Bq+kxgkTW6BkMFw33nqgsu0wqN2Ex+zo7R";
  // Each refused text breaks one rule and keeps the others: the "Xx" key, for example, has the
  // right 42 bytes, so only its tag can be the reason.
  const struct {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  } keys[] = {
      {"a key file", "untrusted comment: minisign public key 2F56465B467CA94D\n" + key_line + "\n", ""},
      {"no final line break", "untrusted comment: k\n" + key_line, ""},
      {"the key line alone", key_line + "\n", "公鑰的格式不對:要一行 untrusted comment 加一行金鑰"},
      {"no comment prefix", "comment: k\n" + key_line + "\n", "公鑰的格式不對:要一行 untrusted comment 加一行金鑰"},
      {"text after the key", "untrusted comment: k\n" + key_line + "\nmore\n",
       "公鑰的格式不對:要一行 untrusted comment 加一行金鑰"},
      {"key cut short", "untrusted comment: k\n" + key_line.substr(0, 52) + "\n", "公鑰的格式不對:金鑰那一行不是正確的 base64"},
      {"not base64", "untrusted comment: k\n" + std::string(56, '!') + "\n", "公鑰的格式不對:金鑰那一行不是正確的 base64"},
      {"another algorithm", "untrusted comment: k\n" + MinisignOracle::to_base64("Xx" + std::string(40, 'a')) + "\n",
       "公鑰的格式不對:不是 Ed25519 金鑰"},
  };
  expect_outcomes(keys, [](std::string_view t) { return read_public_key(t); });
  EXPECT_EQ(read_public_key_base64("@@@").error(), "公鑰的格式不對:不是 base64");

  // The filler bytes only have to satisfy the reader's length and tag rules; nothing here is
  // passed to verify.
  const std::string sig_line = MinisignOracle::to_base64("ED" + std::string(8 + 64, 'a'));
  // 64 bytes encode to 88 characters with padding. The first 84 are complete groups worth 63
  // bytes, so the shortened case fails on length alone.
  const std::string global = MinisignOracle::to_base64(std::string(64, 'b'));
  const struct {
    const char* name;
    std::string text;
    const char* error;
  } sigs[] = {
      {"four lines", "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\n", ""},
      {"three lines", "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n",
       "簽章的格式不對:要 untrusted comment、簽章、trusted comment、總簽章四行"},
      {"no trusted prefix", "untrusted comment: u\n" + sig_line + "\ncomment: t\n" + global + "\n",
       "簽章的格式不對:要 untrusted comment、簽章、trusted comment、總簽章四行"},
      {"global cut short", "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global.substr(0, 84) + "\n",
       "簽章的格式不對:簽章那幾行不是正確的 base64"},
      {"another algorithm",
       "untrusted comment: u\n" + MinisignOracle::to_base64("EX" + std::string(72, 'a')) + "\ntrusted comment: t\n" +
           global + "\n",
       "簽章用的演算法不支援"},
  };
  expect_outcomes(sigs, [](std::string_view t) { return read_signature(t); });
  // The space is outside the base64 alphabet and no characters are set to be ignored, so the outer
  // decoding fails before any line is read.
  EXPECT_EQ(read_signature_base64("not base64!").error(), "簽章的格式不對:不是 base64");
}

}  // namespace
}  // namespace vt::minisign
