/*
 * Finds the local address the system would use toward the relay or the internet, rebinds the API's
 * HTTPS client to the relay-side one, and turns the adapter owning the address into a network
 * sample. Control runs from probe_loop through probe_pass to keep_binding and then sample_network,
 * so binding and sample of a pass in a room rest on the same address. What must last between
 * passes sits in a Memory local to the loop; results leave through the client cell, under its
 * lock, and the core's `probe` samples. The other functions decide from their arguments, with the
 * adapter source and the hooks handed in.
 */
#include "engine/session/net_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "engine/audio/audio.h"
#include "engine/session/engine_core.h"

namespace vt::net_probe {
namespace {

using namespace std::chrono_literals;

// Counted from the start of one pass to the start of the next; the loop wakes every kNap in
// between, about 50 times, so that a stop is noticed without waiting for the next pass.
constexpr auto kPassEvery = 5s;
constexpr auto kNap = 100ms;
// How long a lookup of the API host's families holds; a failed one is tried again sooner.
constexpr auto kFamiliesHold = 5min;
constexpr auto kFailedFamiliesHold = 30s;

// Well-known public resolvers: only the route toward them is asked for, nothing is sent.
const udp::Address& internet_v4() {
  // The literal is fixed, so the parse result is dereferenced unchecked; the static makes it
  // happen once, on first use.
  static const udp::Address a = *udp::Address::parse("1.1.1.1", 53);
  return a;
}
const udp::Address& internet_v6() {
  static const udp::Address a = *udp::Address::parse("2606:4700:4700::1111", 53);
  return a;
}

// The gateway address of a phone sharing its mobile connection.
const udp::Address& hotspot_gateway() {
  static const udp::Address a = *udp::Address::parse("172.20.10.1", 0);
  return a;
}

enum class Class { wired, wifi, mobile, other };

// A type without a case, such as a tunnel, becomes `other`, which gives no sample unless the
// connection turns out to be a hotspot.
Class class_of(std::uint32_t if_type) {
  switch (if_type) {
    case netif::kTypeEthernet: return Class::wired;
    case netif::kTypeIeee80211: return Class::wifi;
    case netif::kTypeWwanPp:
    case netif::kTypeWwanPp2: return Class::mobile;
    default: return Class::other;
  }
}

// The gateway of the adapter's own family first, else one of the other family.
const udp::Address* gateway_for(const netif::Adapter& adapter, const udp::Address& local) {
  const auto same_family = [&](const udp::Address& g) { return g.is_ipv4() == local.is_ipv4(); };
  if (auto it = std::find_if(adapter.gateways.begin(), adapter.gateways.end(), same_family); it != adapter.gateways.end())
    return &*it;
  return adapter.gateways.empty() ? nullptr : &adapter.gateways.front();
}

// One sign is enough: an unrestricted connection that is roaming counts as metered. An unknown
// cost type alone does not.
bool metered(const netif::ConnectionCost& cost) {
  return cost.type == netif::CostType::fixed || cost.type == netif::CostType::variable || cost.roaming ||
         cost.over_data_limit;
}

// Every defined 802.11 PHY type (up to 802.11be), not an unknown or vendor one.
bool known_phy(std::uint32_t phy) { return phy >= 1 && phy <= netif::kPhyEht; }

// The wire's bands are 2.4 and 5 GHz: a 6 GHz (or 60 GHz) channel number must not pass for
// one of theirs.
bool outside_wire_bands(const std::optional<std::uint32_t>& mhz) {
  // An unread frequency rules nothing out, and the channel number alone then decides the band.
  if (!mhz) return false;
  return !(*mhz >= 2400 && *mhz <= 2500) && !(*mhz >= 4900 && *mhz <= 5925);
}

// None stands both for an unbound client and for a text that does not parse; keep_binding tells
// them apart by the text itself.
std::optional<udp::Address> bound_address(const net::HttpClient& client) {
  if (!client.local_address) return std::nullopt;
  return udp::Address::parse(*client.local_address, 0);
}

// True when the bound texts name the same address (both none included).
bool same_binding(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  const auto pa = udp::Address::parse(*a, 0);
  const auto pb = udp::Address::parse(*b, 0);
  // Parsed addresses are compared so that two spellings of one address match; text that does not
  // parse can match only itself.
  return pa && pb ? netif::same_ip(*pa, *pb) : *a == *b;
}

// A literal host answers for itself and leaves the memory alone. A name is looked up when it
// differs from the kept one or its hold has run out: 30 s after a lookup that gave neither family,
// so roughly every sixth pass, otherwise 5 minutes.
netif::HostFamilies api_families(netif::AdapterSource& source, Memory& memory, const std::string& host) {
  if (const auto literal = udp::Address::parse(host, 0)) return {literal->is_ipv4(), literal->is_ipv6()};
  const auto now = std::chrono::steady_clock::now();
  const auto hold = memory.api_families == netif::HostFamilies{} ? kFailedFamiliesHold : kFamiliesHold;
  if (memory.api_host != host || !memory.api_looked_up || now - *memory.api_looked_up >= hold) {
    memory.api_families = source.host_families(host);
    memory.api_host = host;
    memory.api_looked_up = now;
  }
  return memory.api_families;
}

void log_line(const Hooks& hooks, std::string_view line) {
  if (hooks.log) {
    hooks.log(line);
  } else {
    audio::stderr_log()(line);
  }
}

// Rebinds the API's clients when their bound address differs from the one wanted for the
// address toward the relay. The new clients are built with no lock held; the swap keeps a
// replacement another writer made meanwhile.
void keep_binding(engine_core::EngineCore& core, netif::AdapterSource& source, Memory& memory, const Hooks& hooks,
                  const std::optional<udp::Address>& toward_relay, bool present) {
  if (!core.host_part.api_handle || !core.host_part.api_handle->client_cell) return;
  api_thread::ClientCell& cell = *core.host_part.api_handle->client_cell;
  std::shared_ptr<const net::HttpClient> current;
  {
    // The lock covers only the pointer copy; the shared pointer keeps the client alive for the
    // rest of the step, even if the cell gets another.
    std::shared_lock hold(cell.lock);
    current = cell.client;
  }
  if (!current) return;
  const std::optional<std::string> copied = current->local_address;
  const auto bound = bound_address(*current);
  const bool unreadable = copied && !bound;  // differs from every address
  // Ends the step before any host lookup when the client already has the address toward the relay.
  if (!unreadable && netif::same_ip(bound, toward_relay)) return;

  std::optional<udp::Address> wanted;
  // Addresses api_binding would refuse anyway are sorted out here first, so that no host lookup is
  // spent on them.
  if (toward_relay && !netif::is_loopback(*toward_relay) && !netif::is_unspecified(*toward_relay))
    wanted = api_binding(toward_relay, api_families(source, memory, url_host(core.host_part.api_handle->base_url)));
  // Catches the unbound client that is to stay unbound, for instance when the API host lacks the
  // address's family; without this a new client would be built on every pass.
  if (!unreadable && netif::same_ip(bound, wanted)) return;

  // Only the default headers carry over from the current client; its other settings are whatever
  // `build` gives.
  auto built = hooks.build(current->default_headers,
                           wanted ? std::optional<std::string>(netif::ip_text(*wanted)) : std::nullopt);
  // The cell is left untouched, so the next pass finds the same difference and tries again.
  if (!built) {
    log_line(hooks, fmt::format("換本機位址時建不了 HTTPS 用戶端,照舊的:{}", built.error()));
    return;
  }
  auto fresh = std::make_shared<const net::HttpClient>(std::move(*built));
  bool replaced = false;
  {
    std::unique_lock hold(cell.lock);
    // The cell may have changed since the copy was taken. If its client is gone or bound
    // elsewhere, the new one is dropped and a later pass decides afresh.
    if (cell.client && same_binding(cell.client->local_address, copied)) {
      cell.client = std::move(fresh);
      // Raised under the same lock as the swap, so that whoever holds the lock sees client and
      // count in step.
      cell.generation.fetch_add(1);
      replaced = true;
    }
  }
  if (replaced && present) log_line(hooks, "往轉發伺服器的本機位址變了:API 改從新的位址發出,事件長輪詢重開");
}

}  // namespace

std::optional<control::Wifi> wifi_figures(const std::optional<netif::WlanLink>& link) {
  if (!link || !link->rssi_dbm || *link->rssi_dbm == 0 || *link->rssi_dbm < std::numeric_limits<std::int16_t>::min() ||
      *link->rssi_dbm > std::numeric_limits<std::int16_t>::max())
    return std::nullopt;
  control::Wifi wifi;
  wifi.rssi_dbm = static_cast<std::int16_t>(*link->rssi_dbm);
  // Channel 0 is treated as unread.
  const std::optional<std::uint32_t> channel =
      link->channel && *link->channel != 0 ? link->channel : std::optional<std::uint32_t>();
  if (channel && *channel < 65536) wifi.channel = static_cast<std::uint16_t>(*channel);
  // A band needs a known PHY and a frequency that does not contradict it: channel 36 gives "5" and
  // channel 15 none, while channel 5 at 5975 MHz gives none although its number lies in the 2.4
  // GHz range.
  if (channel && link->attributes && known_phy(link->attributes->phy_type) && !outside_wire_bands(link->frequency_mhz)) {
    if (*channel >= 1 && *channel <= 14) wifi.band = "2.4";
    if (*channel >= 36 && *channel <= 177) wifi.band = "5";
  }
  if (link->attributes && link->attributes->tx_rate_kbps != 0)
    wifi.tx_mbps = static_cast<float>(double(link->attributes->tx_rate_kbps) / 1000.0);
  return wifi;
}

std::optional<control::Net> sample_network(netif::AdapterSource& source, const std::optional<udp::Address>& local) {
  if (!local || netif::is_loopback(*local) || netif::is_unspecified(*local)) return std::nullopt;
  auto adapters = source.adapters();
  if (!adapters) return std::nullopt;
  const auto owns = [&](const netif::Adapter& a) {
    return std::any_of(a.unicast.begin(), a.unicast.end(), [&](const udp::Address& u) { return netif::same_ip(u, *local); });
  };
  const auto owner = std::find_if(adapters->begin(), adapters->end(), owns);
  if (owner == adapters->end()) return std::nullopt;

  const udp::Address* gateway = gateway_for(*owner, *local);
  const bool hotspot = gateway && gateway->is_ipv4() && netif::same_ip(*gateway, hotspot_gateway());
  const Class kind = class_of(owner->if_type);
  bool is_metered = false;
  std::optional<control::Wifi> figures;
  if (owner->id) {
    // The cost describes one connection, so it counts only when that connection runs over this
    // adapter.
    if (const auto cost = source.internet_cost(); cost && cost->adapter_id == *owner->id) is_metered = metered(*cost);
    if (kind == Class::wifi) figures = wifi_figures(source.wlan_link(*owner->id));
  }
  // Tested before the type, so a tunnel behind a hotspot is reported although a plain tunnel is
  // not. Wi-Fi keeps its figures here; for other types they are empty.
  if (is_metered || hotspot) return control::Net{control::NetKind::hotspot, figures};
  switch (kind) {
    case Class::wifi: return control::Net{control::NetKind::wifi, figures};
    case Class::wired: return control::Net{control::NetKind::wired, std::nullopt};
    case Class::mobile: return control::Net{control::NetKind::mobile, std::nullopt};
    case Class::other: break;
  }
  return std::nullopt;
}

std::optional<udp::Address> api_binding(const std::optional<udp::Address>& toward_relay, netif::HostFamilies api_host) {
  if (!toward_relay || netif::is_loopback(*toward_relay) || netif::is_unspecified(*toward_relay)) return std::nullopt;
  if (toward_relay->is_ipv4() ? !api_host.ipv4 : !api_host.ipv6) return std::nullopt;
  udp::Address out = *toward_relay;
  if (auto bare = udp::Address::parse(netif::ip_text(out), 0)) out = *bare;  // the port is the probe socket's
  return out;
}

std::string url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // Brackets come before the cut at ':' because an IPv6 address contains colons itself; an
  // unclosed bracket gives an empty host.
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

void probe_pass(engine_core::EngineCore& core, netif::AdapterSource& source, Memory& memory, const Hooks& hooks) {
  // Read once, so that binding, sampling and logging agree even if the page changes during the
  // pass.
  const bool present = core.host_part.room_presence.load();
  std::optional<udp::Address> relay;
  if (present) {
    const auto link = core.link_cell.load();  // released before the system is asked
    if (link) relay = link->relay;
  }
  std::optional<udp::Address> toward_relay;
  if (relay) toward_relay = source.local_addr_toward(*relay);

  // Runs outside a room too: `toward_relay` is then empty, which unbinds a client still bound from
  // the last room.
  keep_binding(core, source, memory, hooks, toward_relay, present);

  if (present) {
    core.probe.relay_net.set(sample_network(source, toward_relay));
    return;
  }
  core.probe.relay_net.set(std::nullopt);
  auto toward_internet = source.local_addr_toward(internet_v4());
  if (!toward_internet) toward_internet = source.local_addr_toward(internet_v6());
  // Outside a room the adapter is sampled again only when the address toward the internet moves.
  if (memory.lobby_sample && netif::same_ip(memory.lobby_address, toward_internet)) {
    // The cell is written again even though nothing was sampled; Wi-Fi figures therefore stay
    // those of the moment the address last moved.
    core.probe.lobby_net.set(memory.lobby_sample);
    return;
  }
  // The address is kept even when sampling fails, but reuse also needs a sample, so a failure is
  // retried on the next pass.
  memory.lobby_address = toward_internet;
  memory.lobby_sample = sample_network(source, toward_internet);
  core.probe.lobby_net.set(memory.lobby_sample);
}

void probe_loop(std::weak_ptr<engine_core::EngineCore> core) { probe_loop(std::move(core), netif::system_source(), {}); }

// `source` is held by reference and must outlive the loop.
void probe_loop(std::weak_ptr<engine_core::EngineCore> weak, netif::AdapterSource& source, Hooks hooks) {
  Memory memory;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kNap);
    // The strong reference is taken after the nap and dropped before the next. If the other owners
    // let go during a pass, the core is destroyed on this thread.
    const auto core = weak.lock();
    if (!core || core->host_part.stopping.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next) continue;
    // Counted from this pass and not from the missed due time, so a slow pass is not followed by a
    // burst of them.
    next = now + kPassEvery;
    probe_pass(*core, source, memory, hooks);
  }
}

}  // namespace vt::net_probe
