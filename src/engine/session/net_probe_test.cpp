/*
 * Checks the network probe against a scripted adapter source, from the classification of a single
 * adapter up to the running thread. The sample, Wi-Fi and URL tests call the free functions with
 * tables of cases. The binding and sample tests use Probe, which joins a real engine core, a fake
 * source and a Memory, and run passes by hand on the test's thread, changing the script between
 * them. The source's call counters, which run on across scripts, show when the system was asked
 * again and when a kept answer served. The loop tests start a thread and poll with a time limit,
 * because its naps make exact timing unknowable.
 */
#include "engine/session/net_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/engine_core.h"
#include "platform/net/fake_netif.h"
#include "testing/eventually.h"

namespace vt::net_probe {
namespace {

using namespace std::chrono_literals;
using control::Net;
using control::NetKind;
using control::Wifi;
using fake_netif::adapter;
using fake_netif::ip;
using netif::ConnectionCost;
using netif::CostType;
using netif::WlanLink;

// Must match the line keep_binding logs, character for character, since the tests compare whole
// lines.
constexpr const char* kMoved = "往轉發伺服器的本機位址變了:API 改從新的位址發出,事件長輪詢重開";

udp::Address with_port(const char* text, std::uint16_t port) { return *udp::Address::parse(text, port); }

// The defaults are a known PHY and 144400 kbps, which becomes 144.4 Mbps. The frequency stays
// unset, so a case that does not add one has its band decided by the channel alone.
WlanLink link(std::int64_t rssi, std::uint32_t channel, std::uint32_t phy = netif::kPhyHt,
              std::uint32_t kbps = 144400) {
  return WlanLink{.rssi_dbm = rssi, .channel = channel, .attributes = WlanLink::Attributes{phy, kbps}};
}

Wifi wifi(std::int16_t rssi, std::optional<std::string> band, std::optional<std::uint16_t> channel,
          std::optional<float> mbps) {
  return Wifi{.rssi_dbm = rssi, .band = std::move(band), .channel = channel, .tx_mbps = mbps};
}

// ---- classification of the adapter that owns an address ------------------------------

TEST(NetProbeSample, ClassificationRules) {
  using netif::kTypeEthernet, netif::kTypeIeee80211, netif::kTypeWwanPp, netif::kTypeWwanPp2, netif::kTypeTunnel,
      netif::kTypeLoopback;
  // Handed to Ethernet and mobile cases as well, to show that a link present in the source is not
  // read for them.
  const WlanLink good = link(-50, 6);
  const Wifi good_figures = wifi(-50, "2.4", 6, 144.4f);
  // The default id is that of the adapter under test; with another id the cost must be ignored,
  // however metered it says it is.
  const auto cost = [](CostType type, bool roaming = false, bool over = false, std::string id = "if0") {
    return ConnectionCost{std::move(id), type, roaming, over};
  };
  struct Case {
    const char* name;
    netif::Adapter owner;  // owns the local address; its id is "if0"
    std::optional<ConnectionCost> cost;
    std::optional<WlanLink> wlan;  // the connected link of "if0"
    std::optional<Net> expected;
    // Last and with a default, so that only the IPv6 cases need to name it.
    const char* local = "192.0.2.10";
  };
  const std::vector<std::string> v4 = {"192.0.2.10"};
  const std::vector<std::string> v6 = {"2001:db8::10"};
  // Kind and figures are decided apart: a Wi-Fi adapter whose link is missing or reports signal 0
  // is still Wi-Fi, only without figures. The hotspot cases use several adapter types, because
  // gateway and cost are judged before the type.
  const Case cases[] = {
      {"ethernet", adapter("if0", kTypeEthernet, v4, {"192.0.2.1"}), {}, {}, Net{NetKind::wired, {}}},
      {"ethernet never has Wi-Fi figures", adapter("if0", kTypeEthernet, v4), {}, good, Net{NetKind::wired, {}}},
      {"mobile broadband", adapter("if0", kTypeWwanPp, v4), {}, good, Net{NetKind::mobile, {}}},
      {"mobile broadband, second type", adapter("if0", kTypeWwanPp2, v4), {}, {}, Net{NetKind::mobile, {}}},
      {"tunnel", adapter("if0", kTypeTunnel, v4, {"192.0.2.1"}), {}, {}, std::nullopt},
      {"software loopback owning it", adapter("if0", kTypeLoopback, v4), {}, {}, std::nullopt},
      {"wifi", adapter("if0", kTypeIeee80211, v4), {}, good, Net{NetKind::wifi, good_figures}},
      {"wifi not connected", adapter("if0", kTypeIeee80211, v4), {}, {}, Net{NetKind::wifi, {}}},
      {"wifi with signal 0", adapter("if0", kTypeIeee80211, v4), {}, link(0, 6), Net{NetKind::wifi, {}}},
      // Hotspot by gateway, whatever the type.
      {"tunnel on a hotspot", adapter("if0", kTypeTunnel, v4, {"172.20.10.1"}), {}, {}, Net{NetKind::hotspot, {}}},
      {"wifi on a hotspot", adapter("if0", kTypeIeee80211, v4, {"172.20.10.1"}), {}, good,
       Net{NetKind::hotspot, good_figures}},
      {"first IPv4 gateway counts", adapter("if0", kTypeEthernet, v4, {"fd00::1", "172.20.10.1"}), {}, {},
       Net{NetKind::hotspot, {}}},
      {"a later IPv4 gateway does not", adapter("if0", kTypeEthernet, v4, {"192.0.2.1", "172.20.10.1"}), {}, {},
       Net{NetKind::wired, {}}},
      {"IPv6 address takes its own family's gateway", adapter("if0", kTypeEthernet, v6, {"172.20.10.1", "fe80::1"}),
       {}, {}, Net{NetKind::wired, {}}, "2001:db8::10"},
      {"IPv6 address falls back to an IPv4 gateway", adapter("if0", kTypeEthernet, v6, {"172.20.10.1"}), {}, {},
       Net{NetKind::hotspot, {}}, "2001:db8::10"},
      // Hotspot by the connection's cost, only for the adapter carrying it.
      {"fixed cost", adapter("if0", kTypeEthernet, v4), cost(CostType::fixed), {}, Net{NetKind::hotspot, {}}},
      {"variable cost", adapter("if0", kTypeWwanPp, v4), cost(CostType::variable), {}, Net{NetKind::hotspot, {}}},
      {"roaming", adapter("if0", kTypeEthernet, v4), cost(CostType::unrestricted, true), {}, Net{NetKind::hotspot, {}}},
      {"over the data limit", adapter("if0", kTypeEthernet, v4), cost(CostType::unrestricted, false, true), {},
       Net{NetKind::hotspot, {}}},
      {"metered wifi keeps its figures", adapter("if0", kTypeIeee80211, v4), cost(CostType::variable), good,
       Net{NetKind::hotspot, good_figures}},
      {"metered tunnel", adapter("if0", kTypeTunnel, v4), cost(CostType::fixed), {}, Net{NetKind::hotspot, {}}},
      {"unrestricted", adapter("if0", kTypeEthernet, v4), cost(CostType::unrestricted), {}, Net{NetKind::wired, {}}},
      {"unknown cost", adapter("if0", kTypeEthernet, v4), cost(CostType::unknown), {}, Net{NetKind::wired, {}}},
      {"another adapter's cost", adapter("if0", kTypeEthernet, v4), cost(CostType::fixed, true, true, "if9"), {},
       Net{NetKind::wired, {}}},
  };
  for (const Case& c : cases) {
    // Another Ethernet adapter stands first in the list, so the owner has to be found by its
    // address and not by its position.
    fake_netif::Script script{.adapters = std::vector{adapter("other", kTypeEthernet, {"198.51.100.1"}), c.owner},
                              .cost = c.cost};
    if (c.wlan) script.wlan.emplace_back("if0", *c.wlan);
    fake_netif::FakeSource source;
    source.set(std::move(script));
    EXPECT_EQ(sample_network(source, ip(c.local)), c.expected) << c.name;
  }
}

TEST(NetProbeSample, AdapterWithoutAnIdIsNeitherMeteredNorMeasured) {
  netif::Adapter wlan = adapter("if0", netif::kTypeIeee80211, {"192.0.2.10"});
  // The script still holds a fixed cost and a link for "if0". If the missing id were overlooked,
  // the sample would be a hotspot or carry figures.
  wlan.id.reset();
  fake_netif::FakeSource source;
  source.set({.adapters = std::vector{wlan},
              .cost = ConnectionCost{"if0", CostType::fixed},
              .wlan = {{"if0", link(-40, 36)}}});
  EXPECT_EQ(sample_network(source, ip("192.0.2.10")), (Net{NetKind::wifi, {}}));
  // The counters show that neither question was asked, not merely that the answers went unused.
  EXPECT_EQ(source.calls().cost, 0);
  EXPECT_EQ(source.calls().wlan, 0);

  // The gateway still tells a hotspot.
  wlan.gateways = {ip("172.20.10.1")};
  // Recognising the gateway needs no id, so this half of the hotspot rule still works.
  source.set({.adapters = std::vector{wlan}});
  EXPECT_EQ(sample_network(source, ip("192.0.2.10")), (Net{NetKind::hotspot, {}}));
}

TEST(NetProbeSample, NoSampleWithoutAnOwnedAddress) {
  fake_netif::FakeSource source;
  // The first adapter is Ethernet and owns loopback and unspecified addresses, which would
  // otherwise be sampled as wired; the empty results must come from the refusal of the address
  // itself.
  source.set({.adapters = std::vector{adapter("lo", netif::kTypeEthernet, {"127.0.0.1", "::1", "0.0.0.0", "::"}),
                                      adapter("if0", netif::kTypeEthernet, {"192.0.2.10", "2001:db8::10"})}});
  for (const char* text : {"127.0.0.1", "127.1.2.3", "0.0.0.0", "::", "::1"})
    EXPECT_EQ(sample_network(source, ip(text)), std::nullopt) << text;
  EXPECT_EQ(sample_network(source, std::nullopt), std::nullopt);
  EXPECT_EQ(source.calls().adapters, 0) << "those are refused before the adapters are listed";

  EXPECT_EQ(sample_network(source, ip("192.0.2.99")), std::nullopt) << "no adapter owns it";
  // An IPv4-mapped IPv6 address does not match the adapter's plain IPv4 one.
  EXPECT_EQ(sample_network(source, ip("::ffff:192.0.2.10")), std::nullopt) << "same bytes, other family";
  EXPECT_EQ(sample_network(source, ip("2001:db8::10")), (Net{NetKind::wired, {}}));

  // A failed listing gives the same empty result as an address without an owner.
  source.set({.adapters = std::unexpected(std::string("no list"))});
  EXPECT_EQ(sample_network(source, ip("192.0.2.10")), std::nullopt);
}

TEST(NetProbeSample, WifiFigures) {
  struct Case {
    const char* name;
    std::optional<WlanLink> link;
    std::optional<Wifi> expected;
  };
  // Each variant lacks one reading, to show which figures depend on it: without a signal there are
  // none at all, without a channel neither channel nor band, without attributes neither band nor
  // rate.
  WlanLink no_rssi = link(-50, 6);
  no_rssi.rssi_dbm.reset();
  WlanLink no_channel = link(-50, 6);
  no_channel.channel.reset();
  WlanLink no_attributes = link(-50, 6);
  no_attributes.attributes.reset();
  // Channel 5 alone would mean 2.4 GHz. The frequency of 5975 MHz lies above the 5925 limit, so
  // the band stays empty while channel and rate are kept.
  WlanLink six_ghz = link(-50, 5, netif::kPhyHe, 1201000);
  six_ghz.frequency_mhz = 5975;
  WlanLink known_2g = link(-50, 6);
  known_2g.frequency_mhz = 2437;
  // The numbers sit on both sides of each limit: 14 and 15, 35 and 36, 177 and 181 for the bands,
  // 65535 and 65536 for the channel's 16 bits, and -32768 and -32769 for the signal. Channel 65536
  // loses only its channel and band; a signal out of range loses everything.
  const Case cases[] = {
      {"channel 6 is 2.4", link(-50, 6), wifi(-50, "2.4", 6, 144.4f)},
      {"channel 1", link(-50, 1), wifi(-50, "2.4", 1, 144.4f)},
      {"channel 14", link(-50, 14), wifi(-50, "2.4", 14, 144.4f)},
      {"channel 15 has no band", link(-50, 15), wifi(-50, {}, 15, 144.4f)},
      {"channel 35 has no band", link(-50, 35), wifi(-50, {}, 35, 144.4f)},
      {"channel 36 is 5", link(-50, 36), wifi(-50, "5", 36, 144.4f)},
      {"channel 177 is 5", link(-50, 177), wifi(-50, "5", 177, 144.4f)},
      {"channel 181 has no band", link(-50, 181), wifi(-50, {}, 181, 144.4f)},
      {"channel 0", link(-50, 0), wifi(-50, {}, {}, 144.4f)},
      {"channel too large", link(-50, 65536), wifi(-50, {}, {}, 144.4f)},
      {"channel largest", link(-50, 65535), wifi(-50, {}, 65535, 144.4f)},
      {"channel unread", no_channel, wifi(-50, {}, {}, 144.4f)},
      {"attributes unread", no_attributes, wifi(-50, {}, 6, {})},
      {"unknown PHY", link(-50, 6, 0), wifi(-50, {}, 6, 144.4f)},
      {"vendor PHY", link(-50, 36, 0x80000000u), wifi(-50, {}, 36, 144.4f)},
      {"VHT", link(-50, 36, netif::kPhyVht), wifi(-50, "5", 36, 144.4f)},
      {"HE", link(-50, 36, netif::kPhyHe), wifi(-50, "5", 36, 144.4f)},
      {"beyond the defined PHYs", link(-50, 36, netif::kPhyEht + 1), wifi(-50, {}, 36, 144.4f)},
      {"rate 0", link(-50, 6, netif::kPhyHt, 0), wifi(-50, "2.4", 6, {})},
      {"6 GHz channel number", six_ghz, wifi(-50, {}, 5, 1201.0f)},
      {"frequency agreeing with the channel", known_2g, wifi(-50, "2.4", 6, 144.4f)},
      {"signal 0", link(0, 6), std::nullopt},
      {"signal unread", no_rssi, std::nullopt},
      {"signal below 16 bits", link(-32769, 6), std::nullopt},
      {"signal above 16 bits", link(32768, 6), std::nullopt},
      {"signal at the 16-bit edge", link(-32768, 6), wifi(-32768, "2.4", 6, 144.4f)},
      {"no link", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = wifi_figures(c.link);
    EXPECT_EQ(got, c.expected) << c.name;
    // The link has no noise reading to pass on, so the field must stay empty.
    if (got) {
      EXPECT_FALSE(got->noise_dbm) << c.name;
    }
  }
}

TEST(NetProbeUrl, HostOfTheApiBase) {
  struct Case {
    const char* url;
    const char* host;
  };
  // Between them the URLs cover each cut: path, port, brackets, user info and a query without a
  // path. A text without "://" gives an empty host.
  const Case cases[] = {
      {"https://api.example.net/v1", "api.example.net"}, {"http://127.0.0.1:8080", "127.0.0.1"},
      {"http://[::1]:99/x", "::1"},                     {"https://user@host.test:1/", "host.test"},
      {"https://host.test?q=1", "host.test"},           {"no scheme", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

// ---- a pass over an engine core ------------------------------------------------------

struct Probe {
  // A full core, but no probe thread: passes run only when a test calls pass().
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  fake_netif::FakeSource source;
  // Lives as long as the Probe, so that successive passes share it as they do in the loop.
  Memory memory;
  Hooks hooks;
  std::mutex lines_lock;
  std::vector<std::string> lines;

  // The default base is an IPv4 literal, so the host's families are read from the text and no
  // lookup is made. Tests about lookups pass a name instead.
  explicit Probe(std::string base = "http://127.0.0.1:1") {
    auto handle = std::make_shared<api_thread::ApiHandle>();
    handle->base_url = std::move(base);
    handle->client_cell = std::make_shared<api_thread::ClientCell>();
    handle->client_cell->client =
        std::make_shared<const net::HttpClient>(*net::build_api_client({{"x-app-features", "latest-ticket"}}, std::nullopt));
    core->host_part.api_handle = std::move(handle);
    // The hook holds a pointer to this Probe. That stays valid because the mutex member rules out
    // copying and moving.
    hooks.log = [this](std::string_view line) {
      std::lock_guard hold(lines_lock);
      lines.emplace_back(line);
    };
  }

  // The link is stored before presence is raised, so a pass that sees the presence also finds the
  // link. An empty `relay` stands for a link without an address; calling it again replaces the
  // link.
  void in_room(std::optional<udp::Address> relay) {
    auto l = std::make_unique<session::RelayLink>();
    l->relay = relay;
    core->link_cell.store(std::move(l));
    core->host_part.room_presence.store(true);
  }
  void pass() { probe_pass(*core, source, memory, hooks); }

  api_thread::ClientCell& cell() const { return *core->host_part.api_handle->client_cell; }
  // Returns the shared pointer itself, so that tests can compare identity and tell an untouched
  // client from an equal one built anew.
  std::shared_ptr<const net::HttpClient> client() const {
    std::shared_lock hold(cell().lock);
    return cell().client;
  }
  std::optional<std::string> bound() const { return client()->local_address; }
  // Counts the swaps made by the pass: it starts at 0 and rises by one each time keep_binding puts
  // in a new client.
  std::uint64_t generation() const { return cell().generation.load(); }
  std::vector<std::string> logged() {
    std::lock_guard hold(lines_lock);
    return lines;
  }
};

const udp::Address kRelay = with_port("198.51.100.5", 7000);

TEST(NetProbeBinding, FollowsTheAddressTowardTheRelay) {
  Probe p;
  // The scripted local address has a port, as a probe socket's would; the binding expected below
  // is the bare address.
  p.source.set({.routes = {{kRelay, with_port("192.0.2.10", 40000)}}});
  p.in_room(kRelay);
  p.pass();
  EXPECT_EQ(p.bound(), "192.0.2.10");
  EXPECT_EQ(p.generation(), 1u);
  EXPECT_EQ(p.logged(), std::vector<std::string>{kMoved});
  // The rebuilt client keeps the settings and both time limits.
  EXPECT_EQ(p.client()->default_headers, (net::Headers{{"x-app-features", "latest-ticket"}}));
  EXPECT_EQ(p.client()->timeout, 10s);
  EXPECT_EQ(p.client()->long_timeout, 35s);

  // Same address (another probe port): nothing changes.
  p.source.set({.routes = {{kRelay, with_port("192.0.2.10", 40001)}}});
  const auto before = p.client();
  p.pass();
  // Pointer equality shows that the client was not rebuilt, which an equal address alone would
  // not.
  EXPECT_EQ(p.client(), before);
  EXPECT_EQ(p.generation(), 1u);
  EXPECT_EQ(p.logged().size(), 1u);

  // The route moves: rebound once more.
  p.source.set({.routes = {{kRelay, with_port("192.0.2.11", 40000)}}});
  p.pass();
  EXPECT_EQ(p.bound(), "192.0.2.11");
  EXPECT_EQ(p.generation(), 2u);
  EXPECT_EQ(p.logged().size(), 2u);

  // Out of the room: unbound, silently.
  p.core->host_part.room_presence.store(false);
  p.pass();
  // With no address toward the relay the wanted binding is empty, so a new client without one is
  // swapped in. The generation rises as for any swap, but the line is logged only while in a room.
  EXPECT_EQ(p.bound(), std::nullopt);
  EXPECT_EQ(p.generation(), 3u);
  EXPECT_EQ(p.logged().size(), 2u);
  // Current and wanted binding are now both empty, so a further pass changes nothing.
  p.pass();
  EXPECT_EQ(p.generation(), 3u);
}

TEST(NetProbeBinding, OnlyAddressesThatCanReachTheApiHost) {
  struct Case {
    const char* name;
    const char* base;
    const char* toward_relay;
    // Families the fake gives for host names; the cases with literal hosts leave it empty, since a
    // literal tells its own family.
    std::vector<std::pair<std::string, netif::HostFamilies>> hosts;
    std::optional<std::string> bound;
  };
  const Case cases[] = {
      {"relay on this machine", "http://127.0.0.1:1", "127.0.0.1", {}, std::nullopt},
      {"relay on this machine over IPv6", "http://[::1]:1", "::1", {}, std::nullopt},
      {"unspecified", "http://127.0.0.1:1", "0.0.0.0", {}, std::nullopt},
      {"IPv4 toward an IPv6 literal", "http://[2001:db8::1]:1", "192.0.2.10", {}, std::nullopt},
      {"IPv6 toward an IPv4 literal", "http://198.51.100.9", "2001:db8::10", {}, std::nullopt},
      {"IPv6 toward an IPv6 literal", "http://[2001:db8::1]:1", "2001:db8::10", {}, "2001:db8::10"},
      {"IPv4 toward a name with IPv4", "https://api.test/v1", "192.0.2.10", {{"api.test", {true, false}}}, "192.0.2.10"},
      {"IPv4 toward an IPv6-only name", "https://api.test/v1", "192.0.2.10", {{"api.test", {false, true}}}, std::nullopt},
      {"IPv6 toward a dual name", "https://api.test/v1", "2001:db8::10", {{"api.test", {true, true}}}, "2001:db8::10"},
      {"name that does not resolve", "https://api.test/v1", "192.0.2.10", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new Probe for each case, so generation and log start from nothing and the client starts
    // unbound.
    Probe p(c.base);
    p.source.set({.routes = {{kRelay, ip(c.toward_relay)}}, .hosts = c.hosts});
    p.in_room(kRelay);
    p.pass();
    EXPECT_EQ(p.bound(), c.bound) << c.name;
    // Where no binding is allowed the client is already as wanted, so there must be no swap and no
    // line, not a swap to an equal client.
    EXPECT_EQ(p.generation(), c.bound ? 1u : 0u) << c.name;
    EXPECT_EQ(p.logged().size(), c.bound ? 1u : 0u) << c.name;
  }
}

TEST(NetProbeBinding, NameLookupsAreKept) {
  Probe p("https://api.test/v1");
  // The name has IPv6 only and the local address is IPv4, so the client stays unbound and each
  // pass gets as far as asking for the families. A client that had been bound would end the step
  // before the lookup and prove nothing.
  p.source.set({.routes = {{kRelay, ip("192.0.2.10")}}, .hosts = {{"api.test", {false, true}}}});
  p.in_room(kRelay);
  // Three passes in a row fall well within the 5 minutes a successful answer is kept.
  for (int i = 0; i < 3; ++i) p.pass();
  EXPECT_EQ(p.bound(), std::nullopt);
  EXPECT_EQ(p.source.calls().hosts, 1) << "one lookup serves the following passes";
}

TEST(NetProbeBinding, AFailedBuildKeepsTheClientAndTriesAgain) {
  Probe p;
  int builds = 0;
  // Counts the attempts and fails each one, so the swap is never reached.
  p.hooks.build = [&](net::Headers, std::optional<std::string>) -> std::expected<net::HttpClient, std::string> {
    ++builds;
    return std::unexpected(std::string("TLS 設定不了"));
  };
  p.source.set({.routes = {{kRelay, ip("192.0.2.10")}}});
  p.in_room(kRelay);
  const auto before = p.client();
  p.pass();
  // The old client stays in place, the very same object, and the generation does not move.
  EXPECT_EQ(p.client(), before);
  EXPECT_EQ(p.generation(), 0u);
  EXPECT_EQ(p.logged(), std::vector<std::string>{"換本機位址時建不了 HTTPS 用戶端,照舊的:TLS 設定不了"});
  // Nothing about the failure is remembered: the binding still differs, so the next pass builds
  // again and logs a second line.
  p.pass();
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(p.logged().size(), 2u);
}

TEST(NetProbeBinding, KeepsAReplacementMadeMeanwhile) {
  // The base must be a name: the lookup it causes falls between the copy of the client and the
  // swap, which is where the other writer has to step in.
  Probe p("https://api.test/v1");
  p.source.set({.routes = {{kRelay, ip("192.0.2.10")}}, .hosts = {{"api.test", {true, false}}}});
  // Another writer rebinds while this pass is deciding.
  auto other = std::make_shared<const net::HttpClient>(*net::build_api_client({}, "192.0.2.99"));
  // Takes the cell's lock exclusively from within the lookup, on the same thread. That works only
  // because keep_binding holds no lock while it asks for the families; otherwise the test would
  // hang here.
  p.source.on_host_lookup([&](std::string_view) {
    std::unique_lock hold(p.cell().lock);
    p.cell().client = other;
  });
  p.in_room(kRelay);
  p.pass();
  EXPECT_EQ(p.client(), other);
  // The writer above does not raise the count, so 0 means that the pass did not either.
  EXPECT_EQ(p.generation(), 0u);
  EXPECT_TRUE(p.logged().empty());
}

// ---- the samples ---------------------------------------------------------------------

TEST(NetProbeSamples, InARoomTheRelaySideIsSampledEveryPass) {
  Probe p;
  // A marker the pass must leave alone; had the lobby side been sampled, or cleared, it would be
  // gone.
  p.core->probe.lobby_net.set(Net{NetKind::wired, {}});
  p.source.set({.routes = {{kRelay, ip("192.0.2.10")}},
                .adapters = std::vector{adapter("wlan0", netif::kTypeIeee80211, {"192.0.2.10"})},
                .wlan = {{"wlan0", link(-61, 36, netif::kPhyVht, 400000)}}});
  p.in_room(kRelay);
  p.pass();
  // Channel 36 with a known PHY gives "5", and 400000 kbps gives 400 Mbps.
  EXPECT_EQ(p.core->probe.relay_net.get(), (Net{NetKind::wifi, wifi(-61, "5", 36, 400.0f)}));
  EXPECT_EQ(p.core->probe.lobby_net.get(), (Net{NetKind::wired, {}})) << "kept while in a room";
  p.pass();
  // One listing per pass: in a room the address has not moved, yet the sample is taken again, so
  // signal and rate stay current.
  EXPECT_EQ(p.source.calls().adapters, 2);

  // A room on a relay of this machine gives no sample toward it.
  p.source.set({.routes = {{ip("127.0.0.1"), ip("127.0.0.1")}}});
  // The sample of the earlier passes must be replaced by none and not linger.
  p.in_room(with_port("127.0.0.1", 7000));
  p.pass();
  EXPECT_EQ(p.core->probe.relay_net.get(), std::nullopt);

  // A link without a relay address neither.
  p.core->probe.relay_net.set(Net{NetKind::wired, {}});
  // The value set just before shows that the pass writes the empty result itself.
  p.in_room(std::nullopt);
  p.pass();
  EXPECT_EQ(p.core->probe.relay_net.get(), std::nullopt);
}

TEST(NetProbeSamples, OutsideARoomTheInternetSideIsSampledWhenItsAddressMoves) {
  Probe p;
  // The Ethernet adapter owns two addresses, so the address can move while the sample stays the
  // same; the listing counter then tells whether it was taken anew.
  const auto adapters = std::vector{adapter("eth0", netif::kTypeEthernet, {"192.0.2.10", "192.0.2.11"}),
                                    adapter("wlan0", netif::kTypeIeee80211, {"2001:db8::10"})};
  p.source.set({.default_v4 = ip("192.0.2.10"), .adapters = adapters});
  p.core->probe.relay_net.set(Net{NetKind::wifi, {}});
  p.pass();
  // Outside a room the relay side is cleared, whatever it held.
  EXPECT_EQ(p.core->probe.relay_net.get(), std::nullopt);
  EXPECT_EQ(p.core->probe.lobby_net.get(), (Net{NetKind::wired, {}}));
  EXPECT_EQ(p.source.calls().adapters, 1);

  // Same address: the kept sample is stored again, the adapters are not listed.
  p.core->probe.lobby_net.set(std::nullopt);
  // Emptying the shared cell first shows that the pass restores it from its memory.
  p.pass();
  EXPECT_EQ(p.core->probe.lobby_net.get(), (Net{NetKind::wired, {}}));
  EXPECT_EQ(p.source.calls().adapters, 1);

  // The address moves: sampled again.
  p.source.set({.default_v4 = ip("192.0.2.11"), .adapters = adapters});
  p.pass();
  // The second listing comes from the move from .10 to .11, although both belong to the same
  // adapter.
  EXPECT_EQ(p.source.calls().adapters, 2);

  // No IPv4 route: the IPv6 one.
  p.source.set({.default_v6 = ip("2001:db8::10"), .adapters = adapters, .wlan = {{"wlan0", link(-70, 1)}}});
  // Without an IPv4 route the IPv6 one is asked for, which leads to the other adapter and so to a
  // Wi-Fi sample.
  p.pass();
  EXPECT_EQ(p.core->probe.lobby_net.get(), (Net{NetKind::wifi, wifi(-70, "2.4", 1, 144.4f)}));

  // A failed sample is not kept: the same address is sampled again.
  p.source.set({.default_v4 = ip("192.0.2.11"), .adapters = std::unexpected(std::string("no list"))});
  // The address is new, so the adapters are listed; as that fails, the address is remembered with
  // an empty sample.
  p.pass();
  EXPECT_EQ(p.core->probe.lobby_net.get(), std::nullopt);
  p.source.set({.default_v4 = ip("192.0.2.11"), .adapters = adapters});
  // The address equals the remembered one, but without a kept sample it is taken again.
  p.pass();
  EXPECT_EQ(p.core->probe.lobby_net.get(), (Net{NetKind::wired, {}}));

  // No route at all: no sample, and the next pass looks again.
  p.source.set({.adapters = adapters});
  // Both routes are missing now, so there is no address to sample and the earlier result is
  // replaced by none.
  p.pass();
  EXPECT_EQ(p.core->probe.lobby_net.get(), std::nullopt);
  // Compared as "more than before" below, since the number of routes asked in a pass depends on
  // whether the IPv4 one is found.
  const int routes = p.source.calls().routes;
  p.source.set({.default_v4 = ip("192.0.2.10"), .adapters = adapters});
  p.pass();
  EXPECT_GT(p.source.calls().routes, routes);
  EXPECT_EQ(p.core->probe.lobby_net.get(), (Net{NetKind::wired, {}}));
}

// ---- the thread ----------------------------------------------------------------------

TEST(NetProbeLoop, FirstPassAtOnceAndEndsWhenStopping) {
  auto core = std::make_shared<engine_core::EngineCore>();
  fake_netif::FakeSource source;
  source.set({.default_v4 = ip("192.0.2.10"), .adapters = std::vector{adapter("eth0", netif::kTypeEthernet, {"192.0.2.10"})}});
  std::atomic<bool> done{false};
  // The thread gets the core weakly but the source and `done` by reference, so the test has to
  // join it before they go out of scope.
  std::thread t([&, weak = std::weak_ptr(core)] {
    probe_loop(weak, source, Hooks{.log = [](std::string_view) {}});
    done = true;
  });
  // The 2 s limit is shorter than the 5 s between passes, so a loop that waited a full interval
  // before its first pass would fail here.
  EXPECT_TRUE(testing::eventually([&] { return core->probe.lobby_net.get().has_value(); }, 2s));
  EXPECT_EQ(core->probe.lobby_net.get(), (Net{NetKind::wired, {}}));
  // The next pass may be seconds away; the loop has to see the flag after a nap.
  core->host_part.stopping.store(true);
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }, 2s));
  t.join();
}

TEST(NetProbeLoop, EndsWhenTheEngineIsGoneWithoutKeepingIt) {
  auto core = std::make_shared<engine_core::EngineCore>();
  // Does not keep the core alive, and lets the test see when the last owner has let go.
  const std::weak_ptr<engine_core::EngineCore> weak = core;
  fake_netif::FakeSource source;
  std::atomic<bool> done{false};
  std::thread t([&] {
    probe_loop(weak, source, Hooks{.log = [](std::string_view) {}});
    done = true;
  });
  // Waits until a pass has begun, so that the loop has really held the core before it is taken
  // away.
  EXPECT_TRUE(testing::eventually([&] { return source.calls().routes > 0; }, 2s));
  // Gives up the test's own reference. The loop may hold another for the rest of its pass, which
  // is why expiry is polled and not expected at once.
  core.reset();
  EXPECT_TRUE(testing::eventually([&] { return weak.expired(); }, 2s)) << "the probe holds the engine only briefly";
  // `stopping` is not set in this test, so the loop can end only by failing to lock the weak
  // pointer.
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }, 2s));
  t.join();
}

}  // namespace
}  // namespace vt::net_probe
