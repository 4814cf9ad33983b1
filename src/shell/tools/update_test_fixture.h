#pragma once
// The update host for the updater's tests: the static-file stand-in on loopback serving a
// manifest and packages signed with a minisign key made for the test, and the settings that
// point the updater at it.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/update_install.h"
#include "shell/tools/fetch.h"
#include "shell/tools/update.h"
#include "testing/child_process.h"
#include "testing/minisign_oracle.h"
#include "testing/temp_dir.h"

namespace vt::update::testing {

class UpdateHost {
 public:
  vt::testing::TempDir root{"update-host"};
  vt::testing::MinisignOracle key;
  update::Settings settings;

  UpdateHost() {
    server_ = child_process::Child::start({VT_PYTHON, std::string(VT_SOURCE_DIR) + "/testing/files_standin.py", root.path.string()});
    if (!server_.ok()) return;
    const auto ready = nlohmann::json::parse(server_.ready_line(), nullptr, false);
    if (!ready.is_object() || !ready.contains("url")) return;
    url_ = ready["url"].get<std::string>();
    settings.host = url_;
    settings.public_key = key.public_base64();
    settings.platform = std::string(update_install::platform_key());
    settings.running_version = "3.16.0";
    settings.manifest.total = std::chrono::seconds(5);
    settings.package.total = std::chrono::seconds(10);
  }

  bool ok() const { return !url_.empty() && key.ok(); }
  const std::string& url() const { return url_; }

  // Publishes `version`: its package (signed by `signer`, the test's key by default) and the
  // manifest naming it, served under `prefix` ("/drop", "/stall"); a non-empty `signature`
  // goes into the manifest instead. Answers the package bytes.
  std::string release(const std::string& version, const std::string& bytes,
                      const vt::testing::MinisignOracle* signer = nullptr, const std::string& signature = "",
                      const std::string& prefix = "") {
    const std::string name = "pkg/vantrelo-" + version + ".tar.gz";
    write(name, bytes);
    package_ = root.path / name;
    const auto signed_text = (signer ? *signer : key).sign(package_, "file:vantrelo-" + version + ".tar.gz");
    signature_ = signature.empty() ? vt::testing::MinisignOracle::to_base64(signed_text.value_or("")) : signature;
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", "測試版"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms", {{settings.platform, {{"url", url_ + prefix + "/" + name}, {"signature", signature_}}}}}};
    write("app/update/windows.json", manifest.dump());
    return bytes;
  }

  // Changes one byte of the last published package, after it was signed.
  void tamper(const std::string& bytes) {
    std::string changed = bytes;
    changed[changed.size() / 2] ^= 0x01;
    vt::testing::write_file(package_, changed);
  }

  void remove_package(const std::string& version) {
    std::filesystem::remove(root.path / ("pkg/vantrelo-" + version + ".tar.gz"));
  }

  void write(const std::string& relative, const std::string& bytes) {
    std::filesystem::create_directories((root.path / relative).parent_path());
    vt::testing::write_file(root.path / relative, bytes);
  }

  // minisign's verdict on the served package with the manifest's signature.
  bool minisign_accepts_served() const {
    std::vector<unsigned char> raw(signature_.size());
    std::size_t got = 0;
    if (sodium_base642bin(raw.data(), raw.size(), signature_.data(), signature_.size(), nullptr, &got, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
      return false;
    return vt::testing::MinisignOracle::verifies(package_, std::string(raw.begin(), raw.begin() + got), key.public_path());
  }

  // The paths asked for so far, in order.
  std::vector<std::string> requests() {
    auto body = log_reader_.get(url_ + "/_requests", {});
    if (!body) return {"(the stand-in did not answer: " + body.error() + ")"};
    return nlohmann::json::parse(*body).get<std::vector<std::string>>();
  }

 private:
  child_process::Child server_;
  std::string url_;
  std::filesystem::path package_;
  std::string signature_;
  fetch::Fetcher log_reader_;
};

}  // namespace vt::update::testing
