#pragma once
// The computer's network as the network probe samples it: the local address the system sends
// from toward a host, the adapters with their own addresses and default-route gateways, the
// cost of the internet connection, the figures of a connected Wi-Fi link, and which address
// families a host name resolves to. One narrow interface: the system's implementation
// (system_source()) and a scripted one for tests (platform/net/fake_netif.h).
//
// Which thread may call what: any ordinary thread; a call may wait briefly on the system (a
// netlink answer, a name lookup) but never without a bound. Never the audio callbacks.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/udp.h"

namespace vt::netif {

// Interface types, numbered as the IANA ifType registry (and so the adapter lists of the
// product's target system) number them.
inline constexpr std::uint32_t kTypeOther = 1;
inline constexpr std::uint32_t kTypeEthernet = 6;
inline constexpr std::uint32_t kTypePpp = 23;
inline constexpr std::uint32_t kTypeLoopback = 24;
inline constexpr std::uint32_t kTypeIeee80211 = 71;
inline constexpr std::uint32_t kTypeTunnel = 131;
inline constexpr std::uint32_t kTypeWwanPp = 243;
inline constexpr std::uint32_t kTypeWwanPp2 = 244;

struct Adapter {
  std::string name;               // the system's name for it
  std::optional<std::string> id;  // the key of the cost and Wi-Fi queries; none when unknown
  std::uint32_t if_type = kTypeOther;
  std::vector<udp::Address> unicast;   // its own addresses, port 0
  std::vector<udp::Address> gateways;  // next hops of its default routes, port 0, best first
};

enum class CostType : std::uint8_t { unknown, unrestricted, fixed, variable };

// The cost of the connection the system uses for the internet, and the adapter carrying it.
struct ConnectionCost {
  std::string adapter_id;
  CostType type = CostType::unknown;
  bool roaming = false;
  bool over_data_limit = false;
};

// 802.11 PHY types as Wi-Fi link attributes number them (0 unknown).
inline constexpr std::uint32_t kPhyOfdm = 4;  // 802.11a and the 5 GHz legacy rates
inline constexpr std::uint32_t kPhyErp = 6;   // 802.11g and the 2.4 GHz legacy rates
inline constexpr std::uint32_t kPhyHt = 7;    // 802.11n
inline constexpr std::uint32_t kPhyVht = 8;   // 802.11ac
inline constexpr std::uint32_t kPhyHe = 10;   // 802.11ax
inline constexpr std::uint32_t kPhyEht = 11;  // 802.11be

// A connected Wi-Fi link's figures as the system reports them; each is none when it could
// not be read. Nothing here is checked for plausibility: that is the reader's business.
struct WlanLink {
  struct Attributes {
    std::uint32_t phy_type = 0;
    std::uint32_t tx_rate_kbps = 0;
  };
  std::optional<std::int64_t> rssi_dbm;
  std::optional<std::uint32_t> channel;
  std::optional<std::uint32_t> frequency_mhz;  // of the operating channel
  std::optional<Attributes> attributes;        // of the current connection
};

struct HostFamilies {
  bool ipv4 = false;
  bool ipv6 = false;
  bool operator==(const HostFamilies&) const = default;
};

class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  // The local address (port included) the system would send from toward `target`; nothing
  // is sent. None on any failure (no route, no socket).
  [[nodiscard]] virtual std::optional<udp::Address> local_addr_toward(const udp::Address& target) = 0;
  // Every adapter that has an address; the system's text when the list cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<Adapter>, std::string> adapters() = 0;
  // The internet connection's cost; none when the system does not tell.
  [[nodiscard]] virtual std::optional<ConnectionCost> internet_cost() = 0;
  // The link of the connected Wi-Fi interface with this id; none when there is no such
  // interface or it is not connected.
  [[nodiscard]] virtual std::optional<WlanLink> wlan_link(std::string_view adapter_id) = 0;
  // The families `host` (a name or an address literal) resolves to; both false when it does
  // not resolve.
  virtual HostFamilies host_families(std::string_view host) = 0;
};

// The system's source; lives as long as the process.
AdapterSource& system_source();

// The families `host` resolves to through the system's resolver: what the system sources
// answer for host_families().
HostFamilies resolve_families(std::string_view host);

// ---- addresses, compared as IP addresses (family and bytes, port and scope ignored) ----

bool same_ip(const udp::Address& a, const udp::Address& b);
bool same_ip(const std::optional<udp::Address>& a, const std::optional<udp::Address>& b);
// 127.0.0.0/8 or ::1.
bool is_loopback(const udp::Address& a);
// 0.0.0.0 or ::.
bool is_unspecified(const udp::Address& a);
// "192.0.2.1", "2001:db8::1": the address without port or brackets.
std::string ip_text(const udp::Address& a);

}  // namespace vt::netif
