#pragma once
// The readers behind the Linux adapter source: the kernel's route tables and device
// descriptions as /proc and /sys print them, its wireless statistics, and nl80211's
// attribute messages. Kept apart from the source so their tests can feed them text and bytes.
//
// Which thread may call what: any ordinary thread (never the audio callbacks: they allocate).
// All are pure but generic_family_id, which asks the kernel.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/netif.h"
#include "platform/net/udp.h"

namespace vt::netif::readers {

// A default route that goes through a gateway.
struct Route {
  std::string iface;
  udp::Address gateway;  // port 0
  std::uint32_t metric = 0;
};

// The usable default routes with a gateway of /proc/net/route (IPv4: its hexadecimal words are
// the address in the kernel's memory order) and of /proc/net/ipv6_route, in table order.
std::vector<Route> ipv4_default_routes(std::string_view table);
std::vector<Route> ipv6_default_routes(std::string_view table);

// DEVTYPE of a device's uevent text; empty when it has none.
std::string devtype_of(std::string_view uevent);

// The interface type of a device from its hardware type (ARPHRD number), its DEVTYPE and
// whether it has wireless extensions or an 802.11 PHY.
std::uint32_t if_type_of(std::uint32_t hardware_type, std::string_view devtype, bool wireless);

// The signal level of `iface` in /proc/net/wireless when it is given in dBm (-127 to -1);
// none otherwise.
[[nodiscard]] std::optional<std::int64_t> wireless_level(std::string_view table, std::string_view iface);

// The 802.11 channel number of a centre frequency (2.4, 5, 6 and 60 GHz bands); none outside them.
[[nodiscard]] std::optional<std::uint32_t> channel_of_frequency(std::uint32_t mhz);

// What an nl80211 interface message tells: its type and the operating frequency.
struct Nl80211Interface {
  std::optional<std::uint32_t> iftype;
  std::optional<std::uint32_t> frequency_mhz;
};
// What an nl80211 station message tells: the signal and the transmit rate with the PHY that
// carries it.
struct Nl80211Station {
  std::optional<std::int64_t> signal_dbm;
  std::optional<std::uint32_t> tx_rate_kbps;
  enum class Phy : std::uint8_t { legacy, ht, vht, he, eht } tx_phy = Phy::legacy;
};

// Readers of a generic-netlink payload's attributes (the bytes after the family header).
// Malformed attributes end the reading; what was read before them stands.
Nl80211Interface read_interface(std::span<const std::uint8_t> attributes);
[[nodiscard]] std::optional<Nl80211Station> read_station(std::span<const std::uint8_t> attributes);

// The link figures of a station interface and the station it is associated with.
WlanLink link_of(const Nl80211Interface& iface, const Nl80211Station& station);

// The id of a generic-netlink family as the kernel tells it; none when the kernel has no such
// family or does not answer within its bound.
[[nodiscard]] std::optional<std::uint16_t> generic_family_id(std::string_view name);

// Calls `each(type, payload)` for every well-formed attribute (type without its flag bits);
// false when a malformed one ended the walk.
template <class F>
bool for_each_attribute(std::span<const std::uint8_t> bytes, F&& each) {
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    std::uint16_t length = 0;
    std::uint16_t type = 0;
    std::memcpy(&length, bytes.data() + at, 2);  // host byte order, as netlink has it
    std::memcpy(&type, bytes.data() + at + 2, 2);
    type &= 0x3FFF;  // without the nested and byte-order flags
    if (length < 4 || at + length > bytes.size()) return false;
    each(type, bytes.subspan(at + 4, length - 4u));
    at += (std::size_t(length) + 3) & ~std::size_t(3);
  }
  return at >= bytes.size();
}

}  // namespace vt::netif::readers
