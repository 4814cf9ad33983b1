#pragma once
// Debian's minisign as the tests' signer and second opinion: a key pair made for one test
// (no password), files signed with it, and minisign's own verdict on a file and a signature.
// Test code.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "platform/spawn.h"
#include "testing/temp_dir.h"

namespace vt::testing {

class MinisignOracle {
 public:
  static constexpr const char* kProgram = "/usr/bin/minisign";

  MinisignOracle() : dir_("minisign") {
    ok_ = run({"-G", "-W", "-p", public_path().string(), "-s", secret_path().string()});
  }

  bool ok() const { return ok_; }
  std::filesystem::path public_path() const { return dir_.path / "test.pub"; }
  std::filesystem::path secret_path() const { return dir_.path / "test.key"; }
  std::string public_file() const { return read_file(public_path()).value_or(""); }
  // The key as the updater's setting holds it: the whole public-key file in base64.
  std::string public_base64() const { return to_base64(public_file()); }

  // Signs `file` (the default prehashed form, or the legacy one) and answers the signature
  // file's text; none when minisign fails.
  std::optional<std::string> sign(const std::filesystem::path& file, std::string_view trusted_comment,
                                  bool legacy = false) const {
    const std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s", secret_path().string(), "-m", file.string(), "-x", sig.string(),
                                     "-t", std::string(trusted_comment)};
    if (legacy) args.push_back("-l");
    if (!run(args)) return std::nullopt;
    return read_file(sig);
  }

  // minisign's verdict: the signature file's text for `file` checks with `key_file`.
  static bool verifies(const std::filesystem::path& file, std::string_view signature_text,
                       const std::filesystem::path& key_file) {
    TempDir scratch("minisig");
    const auto sig = scratch.path / "file.minisig";
    write_file(sig, signature_text);
    return run({"-V", "-q", "-p", key_file.string(), "-x", sig.string(), "-m", file.string()});
  }

  static std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
  }

 private:
  static bool run(std::vector<std::string> args) {
    spawn::Spec spec{kProgram, std::move(args), {{"PATH", "/usr/bin:/bin"}}, {}, std::chrono::seconds(30)};
    auto r = spawn::run(spec, [](spawn::Stream, std::string_view) {});
    return r && !r->timed_out && r->exit_code == 0;
  }

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace vt::testing
