/*
 * Finds, downloads and installs a newer release, passing it between the page commands through the
 * two slots of Pending. check() fills the first slot from the manifest, download() empties that
 * one and fills the second with a verified package, and install() empties the second. Taking a
 * slot moves its content out under the lock, so two commands running at once cannot work on the
 * same entry. A failure after the take leaves the slot empty, and the step before has to be done
 * again. Version parsing and ordering decide whether the manifest's release counts as an update.
 */
#include "shell/tools/update.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/sign/minisign.h"

namespace vt::update {

namespace {

using nlohmann::json;

constexpr std::string_view kNotDownloaded = "還沒下載新版";

// Keeps empty parts, which the callers rely on to refuse bad input: "beta..1" gives "beta", "" and
// "1", and an empty text gives one empty part. The parts are views into `s` and must not outlive
// its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The ranges are written out so that the locale has no say, as it would with isalnum. Empty is
// refused, which catches "3.16.0-" and "3.16.0+".
bool identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A number without leading zeros (0 itself excepted) that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still overflow: 18446744073709551616 is one more than 64 bits hold, and
  // from_chars reports it as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Compares part by part up to the shorter length, and the first difference decides. "beta.2" comes
// before "beta.11" because 2 < 11 as numbers, while as text the order would be the reverse.
int compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release comes after its pre-releases
  if (b.empty()) return -1;
  const auto as = split(a, '.'), bs = split(b, '.');
  for (std::size_t i = 0; i < std::min(as.size(), bs.size()); ++i) {
    const bool an = all_digits(as[i]), bn = all_digits(bs[i]);
    if (an && bn) {
      // Dereferenced without a test: parse_version() has refused digit-only parts that number()
      // cannot read. A Version filled in by other means must keep to that rule.
      const auto x = number(as[i]), y = number(bs[i]);
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers come first
    } else if (const int c = as[i].compare(bs[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // With the shared parts equal, the longer list is newer: "alpha" comes before "alpha.1".
  if (as.size() == bs.size()) return 0;
  return as.size() < bs.size() ? -1 : 1;
}

std::expected<minisign::PublicKey, std::string> configured_key(const Settings& settings) {
  auto key = minisign::read_public_key_base64(settings.public_key);
  if (!key) return std::unexpected(fmt::format("更新用的公鑰不對:{}", key.error()));
  return key;
}

// Builds the updater (the source and the key must be usable) and runs the check.
std::expected<std::optional<Release>, std::string> check_update(const Settings& settings, fetch::Fetcher& fetcher) {
  if (settings.host.empty()) return std::unexpected(std::string("這個版本沒有設定更新來源"));
  // The key is read here just to report a bad one before any network traffic; verify_package()
  // reads it again when it is needed.
  if (auto key = configured_key(settings); !key) return std::unexpected(key.error());
  std::string_view host = settings.host;
  while (host.ends_with('/')) host.remove_suffix(1);
  // kManifestPath starts with a slash, so the host's trailing ones are cut first to avoid a double
  // slash in the address.
  auto manifest = fetcher.get(std::string(host) + std::string(kManifestPath), settings.manifest);
  if (!manifest) return std::unexpected(fmt::format("查不到新版:更新清單下載不了({})", manifest.error()));
  auto release = read_manifest(*manifest, settings.platform, settings.running_version);
  if (!release) return std::unexpected(fmt::format("查不到新版:{}", release.error()));
  return release;
}

// Runs twice in the life of a package: before download() stores it and again before install()
// hands it to the installer.
std::expected<void, std::string> verify_package(const Settings& settings, const Release& release,
                                                std::string_view package) {
  auto key = configured_key(settings);
  if (!key) return std::unexpected(key.error());
  auto signature = minisign::read_signature_base64(release.signature);
  if (!signature) return std::unexpected(signature.error());
  auto checked = minisign::verify(
      *key, *signature, {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()});
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace

// Cuts the text from the back: build part, then pre-release, then the three numbers. The build
// part has to go first because it may contain a dash: in "1.0.0+a-b" the dash would otherwise
// start a pre-release.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = split(text.substr(plus + 1), '.');
    if (!std::all_of(build.begin(), build.end(), identifier)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash splits, and later ones belong to the pre-release: "1.0.0-a-b" gives "a-b".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    // Digit-only parts must also pass number(), which refuses "01" and values over 64 bits;
    // compare_pre() depends on this.
    for (std::string_view part : split(pre, '.'))
      if (!identifier(part) || (all_digits(part) && !number(part))) return std::nullopt;
    v.pre = std::string(pre);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return compare_pre(a.pre, b.pre);
}

Source source(std::string_view built_in_host, std::string_view built_in_key, bool from_environment) {
  const auto pick = [&](const char* name, std::string_view built_in) {
    const char* v = from_environment ? std::getenv(name) : nullptr;
    // An empty variable counts as unset. Host and key are picked separately, so one may come from
    // the environment and the other be built in.
    return v && *v ? std::string(v) : std::string(built_in);
  };
  return {pick("VANTRELO_UPDATE_HOST", built_in_host), pick("VANTRELO_UPDATE_PUBKEY", built_in_key)};
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text, std::string_view platform,
                                                                 std::string_view running) {
  // The false turns exceptions off: text that is not JSON gives a discarded value, which fails the
  // object test below.
  const json manifest = json::parse(text, nullptr, false);
  if (!manifest.is_object()) return std::unexpected(std::string("更新清單不是 JSON 物件"));
  if (!manifest.contains("version") || !manifest["version"].is_string())
    return std::unexpected(std::string("更新清單沒有版本"));
  const std::string version = manifest["version"].get<std::string>();
  const auto offered = parse_version(version);
  if (!offered) return std::unexpected(fmt::format("更新清單的版本 {} 看不懂", json(version).dump()));
  const auto current = parse_version(running);
  if (!current) return std::unexpected(fmt::format("這個程式的版本 {} 看不懂", running));
  // Decided before the platforms are looked at, so a manifest that is not newer gives "no update"
  // even when it has no package for this system.
  if (compare(*offered, *current) <= 0) return std::optional<Release>{};

  // A missing key and a value that is not a string both give an empty text. That is accepted for
  // notes and pub_date, but url and signature are refused below when empty.
  const auto text_of = [](const json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
  };
  if (!manifest.contains("platforms") || !manifest["platforms"].is_object())
    return std::unexpected(std::string("更新清單沒有 platforms"));
  const json& platforms = manifest["platforms"];
  const std::string key(platform);
  if (!platforms.contains(key) || !platforms[key].is_object())
    return std::unexpected(fmt::format("更新清單裡沒有 {} 的套件", platform));
  const json& entry = platforms[key];
  Release release{version, text_of(manifest, "notes"), text_of(manifest, "pub_date"), text_of(entry, "url"),
                  text_of(entry, "signature")};
  if (release.url.empty() || release.signature.empty())
    return std::unexpected(fmt::format("更新清單裡 {} 的套件少了 url 或 signature", platform));
  return release;
}

// A completed check replaces the slot even when it found nothing, so an offer that has been
// withdrawn does not linger. A failed check returns earlier and leaves the slot as it was.
std::expected<std::optional<std::string>, std::string> check(Pending& pending, const Settings& settings,
                                                             fetch::Fetcher& fetcher) {
  auto found = check_update(settings, fetcher);
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<std::string> version;
  if (*found) version = (*found)->version;
  std::optional<Release> before;
  {
    std::lock_guard hold(pending.found_lock);
    before = std::exchange(pending.found, std::move(*found));
  }
  return version;  // `before` is released here, outside the lock
}

// Takes the found release before the transfer, so after a failure the next call reads the manifest
// again. A release it finds by itself goes straight into the download and is not put in `found`.
std::expected<std::optional<std::string>, std::string> download(Pending& pending, const Settings& settings,
                                                                fetch::Fetcher& fetcher) {
  std::optional<Release> release;
  {
    std::lock_guard hold(pending.found_lock);
    release = std::exchange(pending.found, std::nullopt);
  }
  if (!release) {
    auto found = check_update(settings, fetcher);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<std::string>{};
    release = std::move(*found);
  }
  auto package = fetcher.get(release->url, settings.package);
  if (!package) return std::unexpected(fmt::format("新版下載失敗:{}", package.error()));
  // Checked before the slot is touched: a refused package leaves an earlier download in place.
  if (auto checked = verify_package(settings, *release, *package); !checked)
    return std::unexpected(fmt::format("新版下載失敗:{}", checked.error()));
  // Copied now because the release is moved into the slot below.
  std::string version = release->version;
  std::optional<Downloaded> before;
  {
    std::lock_guard hold(pending.downloaded_lock);
    before = std::exchange(pending.downloaded, Downloaded{std::move(*release), std::move(*package)});
  }
  return version;
}

// The package is used up by the attempt, whether it succeeds or not; another install needs another
// download.
std::expected<void, std::string> install(Pending& pending, const Settings& settings, const InstallSteps& steps) {
  std::optional<Downloaded> taken;
  {
    std::lock_guard hold(pending.downloaded_lock);
    taken = std::exchange(pending.downloaded, std::nullopt);
  }
  if (!taken) return std::unexpected(std::string(kNotDownloaded));
  // Comes after the empty test, so a call with nothing downloaded does not disturb the engine.
  steps.stop_engine();
  // The package has been in memory since its download, so its signature is checked again right
  // before use. A failure here takes the same way out as a failed installer, which starts the
  // engine again.
  auto installed = verify_package(settings, taken->release, taken->package);
  if (installed) installed = steps.install(*taken);
  if (!installed) {
    // The page keeps an engine to talk to: its requests would otherwise wait for ever.
    steps.start_engine();
    return std::unexpected(fmt::format("新版裝不上:{}", installed.error()));
  }
  steps.restart();
  return {};
}

}  // namespace vt::update
