/*
 * Feeds the Linux readers fixed table text and hand-built attribute bytes, then asks the running
 * machine through system_source() and generic netlink. The text tables put rows that must be
 * dropped beside rows that must be kept, so the size and order of the result show which filter
 * slipped. The nl80211 messages are built from the inside out: value() makes payload bytes, attr()
 * adds header and padding, and join() and nested() combine the pieces. The NetifSystem group
 * depends on its host: it compares the adapter list with what /sys and /proc show there.
 */
#include "platform/net/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/net/netif_linux.h"
#include "platform/net/test_address.h"

namespace vt::netif {
namespace {

using fixture::ip;

// Reads to the end of the stream without asking for a size, since /proc files report a size of 0.
// A file that cannot be opened gives an empty string, so a machine without an IPv6 table just adds
// no routes.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- the kernel's tables --------------------------------------------------------------

// A gateway as /proc/net/route prints it: the address's 32 bits in the machine's order.
std::string route_word(const char* address) {
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  std::uint32_t word = 0;
  std::memcpy(&word, &a, 4);
  char text[9];
  std::snprintf(text, sizeof text, "%08X", word);
  return text;
}

TEST(NetifReaders, Ipv4DefaultRoutesWithAGateway) {
  const std::string gw = route_word("192.0.2.1");
  const std::string lan = route_word("192.0.2.0");
  const std::string other = route_word("198.51.100.7");
  // Flags 0003 join "up" (1) and "gateway" (2); tun0 and tun1 each lack one of them. The
  // unreadable and short rows come last, so they also show that a bad row does not discard the
  // routes read before it.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t" + gw + "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n" +
      "eth0\t" + lan + "\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +  // on-link, no gateway
      "wlan0\t00000000\t" + other + "\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
      "tun0\t00000000\t" + other + "\t0001\t0\t0\t50\t00000000\t0\t0\t0\n" +   // no gateway flag
      "tun1\t00000000\t" + other + "\t0002\t0\t0\t50\t00000000\t0\t0\t0\n" +   // not up
      "tun2\t00000000\t00000000\t0003\t0\t0\t50\t00000000\t0\t0\t0\n" +        // gateway 0
      "tun3\t00000000\t" + other + "\t0003\t0\t0\t50\t000000FF\t0\t0\t0\n" +   // not a default mask
      "eth1\t00000000\tZZZZ\t0003\t0\t0\t1\t00000000\t0\t0\t0\n" +             // unreadable
      "eth2\t00000000\n";                                                       // cut short
  const auto routes = readers::ipv4_default_routes(table);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].iface, "eth0");
  EXPECT_TRUE(same_ip(routes[0].gateway, ip("192.0.2.1")));
  // The metric is decimal in this table; the IPv6 table prints it in hexadecimal.
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[1].iface, "wlan0");
  EXPECT_TRUE(same_ip(routes[1].gateway, ip("198.51.100.7")));
  EXPECT_EQ(routes[1].metric, 600u);
}

TEST(NetifReaders, Ipv6DefaultRoutesWithAGateway) {
  const std::string zero(32, '0');
  // Columns: destination and prefix length, source and prefix length, next hop, metric, reference
  // count, use, flags, device. The first row has a real destination, wlan0 has a next hop but
  // flags without the gateway bit, and wlan1 has a letter that is no hexadecimal digit. wlan2
  // follows them to show that the reading goes on after a bad row.
  const std::string table =
      "fd000000000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000001 00000000 00000001     eth0\n" +
      zero + " 00 " + zero + " 00 fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n" +
      zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200       lo\n" +  // unreachable
      zero + " 00 " + zero + " 00 fe800000000000000000000000000001 00000010 00000002 00000000 00000001 wlan0\n" +
      zero + " 00 " + zero + " 00 fe80000000000000000000000000000g 00000010 00000002 00000000 00000003 wlan1\n" +
      zero + " 00 " + zero + " 00 fe800000000000000000000000000002 00000020 00000002 00000000 00000003 wlan2\n";
  const auto routes = readers::ipv6_default_routes(table);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].iface, "eth0");
  // These digits are in network order on every machine, so no counterpart of route_word is needed.
  EXPECT_TRUE(same_ip(routes[0].gateway, ip("fd00::1")));
  EXPECT_EQ(routes[0].metric, 0x400u);
  EXPECT_EQ(routes[1].iface, "wlan2");
  EXPECT_TRUE(same_ip(routes[1].gateway, ip("fe80::2")));
}

TEST(NetifReaders, DeviceKinds) {
  EXPECT_EQ(readers::devtype_of("INTERFACE=wlan0\nIFINDEX=3\nDEVTYPE=wlan\n"), "wlan");
  // Covers text without a DEVTYPE line and without a final newline.
  EXPECT_EQ(readers::devtype_of("INTERFACE=eth0\nIFINDEX=4"), "");
  struct Case {
    const char* name;
    std::uint32_t hardware;
    const char* devtype;
    bool wireless;
    std::uint32_t type;
  };
  // The hardware type alone does not decide: 1 gives Ethernet, 802.11 or WWAN, and 65534 gives
  // WWAN or tunnel, depending on the DEVTYPE and the wireless flag. A change in the order of the
  // reader's checks shows up here.
  const Case cases[] = {
      {"ethernet", 1, "", false, kTypeEthernet},
      {"bridge over ethernet", 1, "bridge", false, kTypeEthernet},
      {"wlan by devtype", 1, "wlan", false, kTypeIeee80211},
      {"wlan by its phy", 1, "", true, kTypeIeee80211},
      {"monitor mode", 803, "", false, kTypeIeee80211},
      {"modem with ethernet framing", 1, "wwan", false, kTypeWwanPp},
      {"modem with raw IP", 65534, "wwan", false, kTypeWwanPp},
      {"loopback", 772, "", false, kTypeLoopback},
      {"ppp", 512, "", false, kTypePpp},
      {"wireguard", 65534, "wireguard", false, kTypeTunnel},
      {"sit", 776, "", false, kTypeTunnel},
      {"unknown hardware", 999, "", false, kTypeOther},
  };
  for (const Case& c : cases) EXPECT_EQ(readers::if_type_of(c.hardware, c.devtype, c.wireless), c.type) << c.name;
}

TEST(NetifReaders, WirelessLevelInDbmOnly) {
  // The level is the number after the link quality, and its trailing dot must not spoil the parse.
  // Some names are indented and some are not.
  const std::string table =
      "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
      " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
      " wlan0: 0000   54.  -56.  -256        0      0      0      0     18        0\n"
      "wlan1: 0000   70.   70.  0        0      0      0      0     0        0\n"
      " wlan2: 0000   0.  -256.  -256        0      0      0      0     0        0\n"
      " wlan10: 0000   60.  -61.  -256        0      0      0      0     0        0\n";
  // The name must match in full: wlan0 and wlan10 have their own rows, and "wlan", a mere prefix
  // of them, finds nothing.
  EXPECT_EQ(readers::wireless_level(table, "wlan0"), -56);
  EXPECT_EQ(readers::wireless_level(table, "wlan10"), -61);
  EXPECT_EQ(readers::wireless_level(table, "wlan1"), std::nullopt) << "a relative level is no dBm figure";
  EXPECT_EQ(readers::wireless_level(table, "wlan2"), std::nullopt) << "-256 means no reading";
  EXPECT_EQ(readers::wireless_level(table, "wlan"), std::nullopt);
  EXPECT_EQ(readers::wireless_level("", "wlan0"), std::nullopt);
}

TEST(NetifReaders, ChannelOfFrequency) {
  struct Case {
    std::uint32_t mhz;
    std::optional<std::uint32_t> channel;
  };
  // Most channels lie on a 5 MHz raster: 5180 is 5000 + 5 * 36, 4920 is 4000 + 5 * 184, 5955 is
  // 5950 + 5 * 1. Exceptions are 2484 (channel 14) and 5935 (channel 2 of the 6 GHz band); 58320
  // is 56160 + 2160 * 1. 2413 lies inside a band but off its raster, and 5000 would come out as
  // channel 0, so both give none.
  const Case cases[] = {
      {2412, 1},  {2437, 6},  {2472, 13},  {2484, 14},   {5180, 36},      {5885, 177},   {5905, 181},
      {4920, 184}, {5955, 1}, {5935, 2},   {6415, 93},   {58320, 1},      {2400, std::nullopt},
      {2413, std::nullopt},   {5000, std::nullopt},      {3000, std::nullopt}, {0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readers::channel_of_frequency(c.mhz), c.channel) << c.mhz;
}

// ---- nl80211 messages --------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

Bytes attr(std::uint16_t type, const Bytes& payload) {
  Bytes out(4);
  // The length counts header and payload but not the padding: a one-byte payload gives length 5 in
  // 8 bytes. for_each_attribute rounds up the same way to find the next header.
  const std::uint16_t length = std::uint16_t(4 + payload.size());
  std::memcpy(out.data(), &length, 2);
  std::memcpy(out.data() + 2, &type, 2);
  out.insert(out.end(), payload.begin(), payload.end());
  out.resize((out.size() + 3) & ~std::size_t(3));
  return out;
}
Bytes nested(std::uint16_t type, const std::vector<Bytes>& children) {
  Bytes payload;
  // Each child already ends on a four-byte boundary, so plain appending keeps the next header
  // aligned.
  for (const Bytes& c : children) payload.insert(payload.end(), c.begin(), c.end());
  return attr(std::uint16_t(type | 0x8000), payload);  // the nested flag, as the kernel sets it
}
template <class T>
Bytes value(T v) {
  // The width of T becomes the payload length, so callers name the type explicitly; a bare literal
  // would be sent as an int.
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}
Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NetifNl80211, InterfaceMessage) {
  // Index and name are there to be stepped over. The name's six bytes make a length of 10 padded
  // to 12, so the type after it is found only if the walk rounds up.
  const Bytes message = join({attr(NL80211_ATTR_IFINDEX, value<std::uint32_t>(3)),
                              attr(NL80211_ATTR_IFNAME, {'w', 'l', 'a', 'n', '0', 0}),
                              attr(NL80211_ATTR_IFTYPE, value<std::uint32_t>(NL80211_IFTYPE_STATION)),
                              attr(NL80211_ATTR_WIPHY_FREQ, value<std::uint32_t>(5180))});
  const auto iface = readers::read_interface(message);
  EXPECT_EQ(iface.iftype, std::uint32_t(NL80211_IFTYPE_STATION));
  EXPECT_EQ(iface.frequency_mhz, 5180u);

  // A malformed attribute ends the reading; the frequency before it stands.
  Bytes broken = join({attr(NL80211_ATTR_WIPHY_FREQ, value<std::uint32_t>(2437)),
                       attr(NL80211_ATTR_IFTYPE, value<std::uint32_t>(NL80211_IFTYPE_STATION))});
  const std::uint16_t too_long = 200;
  // The first attribute takes 4 + 4 bytes, so offset 8 is the second one's length field; 200
  // reaches far past the 16 bytes of the message.
  std::memcpy(broken.data() + 8, &too_long, 2);
  const auto cut = readers::read_interface(broken);
  EXPECT_EQ(cut.frequency_mhz, 2437u);
  EXPECT_EQ(cut.iftype, std::nullopt);
  EXPECT_FALSE(readers::for_each_attribute(broken, [](auto, auto) {}));
}

TEST(NetifNl80211, StationMessages) {
  using Phy = readers::Nl80211Station::Phy;
  struct Case {
    const char* name;
    Bytes rate;  // the transmit-rate nest's children; empty: no nest
    std::optional<std::uint32_t> kbps;
    Phy phy;
  };
  // Rates come in units of 100 kbit/s: 1444 gives 144400 kbps. The HT case puts a 16-bit rate of 1
  // after the 32-bit one, which must still win. HE puts its MCS before the rate, so the order of
  // attributes must not matter, and the last case shows that an MCS sets the PHY even without a
  // rate.
  const Case cases[] = {
      {"HT with the 32-bit rate", join({attr(NL80211_RATE_INFO_BITRATE32, value<std::uint32_t>(1444)),
                                        attr(NL80211_RATE_INFO_BITRATE, value<std::uint16_t>(1)),
                                        attr(NL80211_RATE_INFO_MCS, value<std::uint8_t>(7))}),
       144400, Phy::ht},
      {"legacy with the 16-bit rate", attr(NL80211_RATE_INFO_BITRATE, value<std::uint16_t>(540)), 54000, Phy::legacy},
      {"VHT", join({attr(NL80211_RATE_INFO_BITRATE32, value<std::uint32_t>(8667)),
                    attr(NL80211_RATE_INFO_VHT_MCS, value<std::uint8_t>(9))}),
       866700, Phy::vht},
      {"HE", join({attr(NL80211_RATE_INFO_HE_MCS, value<std::uint8_t>(11)),
                   attr(NL80211_RATE_INFO_BITRATE32, value<std::uint32_t>(12010))}),
       1201000, Phy::he},
      {"EHT", join({attr(NL80211_RATE_INFO_BITRATE32, value<std::uint32_t>(28820)),
                    attr(NL80211_RATE_INFO_EHT_MCS, value<std::uint8_t>(13))}),
       2882000, Phy::eht},
      {"rate nest without a rate", attr(NL80211_RATE_INFO_MCS, value<std::uint8_t>(3)), std::nullopt, Phy::ht},
  };
  for (const Case& c : cases) {
    // The signal is one signed byte: -48 travels as 0xD0 and would read as 208 if taken as
    // unsigned.
    std::vector<Bytes> info = {attr(NL80211_STA_INFO_INACTIVE_TIME, value<std::uint32_t>(10)),
                               attr(NL80211_STA_INFO_SIGNAL, value<std::int8_t>(-48))};
    if (!c.rate.empty()) info.push_back(nested(NL80211_STA_INFO_TX_BITRATE, {c.rate}));
    const Bytes message = join({attr(NL80211_ATTR_IFINDEX, value<std::uint32_t>(3)),
                                attr(NL80211_ATTR_MAC, {1, 2, 3, 4, 5, 6}), nested(NL80211_ATTR_STA_INFO, info)});
    const auto station = readers::read_station(message);
    ASSERT_TRUE(station) << c.name;
    EXPECT_EQ(station->signal_dbm, -48) << c.name;
    EXPECT_EQ(station->tx_rate_kbps, c.kbps) << c.name;
    EXPECT_EQ(station->tx_phy, c.phy) << c.name;
  }
  // The result is none, not a station with empty fields, so a caller can tell the two apart.
  EXPECT_EQ(readers::read_station(attr(NL80211_ATTR_IFINDEX, value<std::uint32_t>(3))), std::nullopt)
      << "a message without station information";
}

TEST(NetifNl80211, LinkFigures) {
  using Phy = readers::Nl80211Station::Phy;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> mhz;
    std::optional<std::uint32_t> kbps;
    Phy phy;
    std::optional<std::uint32_t> channel;
    std::optional<std::uint32_t> phy_type;  // none: no attributes
  };
  // With legacy rates the band picks the PHY: 2437 gives ERP and 5180 gives OFDM, while no
  // frequency gives 0 with the attributes still present. Without a transmit rate there are no
  // attributes at all, but the channel is still worked out.
  const Case cases[] = {
      {"2.4 GHz legacy rates", 2437, 54000, Phy::legacy, 6, kPhyErp},
      {"5 GHz legacy rates", 5180, 24000, Phy::legacy, 36, kPhyOfdm},
      {"HT", 2412, 144400, Phy::ht, 1, kPhyHt},
      {"VHT", 5745, 866700, Phy::vht, 149, kPhyVht},
      {"HE on 6 GHz", 5975, 1201000, Phy::he, 5, kPhyHe},
      {"EHT", 6115, 2882000, Phy::eht, 33, kPhyEht},
      {"legacy without a frequency", std::nullopt, 11000, Phy::legacy, std::nullopt, 0u},
      {"no transmit rate", 2437, std::nullopt, Phy::ht, 6, std::nullopt},
  };
  for (const Case& c : cases) {
    readers::Nl80211Station station;
    station.signal_dbm = -61;
    station.tx_rate_kbps = c.kbps;
    station.tx_phy = c.phy;
    const WlanLink link = readers::link_of({std::uint32_t(NL80211_IFTYPE_STATION), c.mhz}, station);
    EXPECT_EQ(link.rssi_dbm, -61) << c.name;
    EXPECT_EQ(link.frequency_mhz, c.mhz) << c.name;
    EXPECT_EQ(link.channel, c.channel) << c.name;
    // Must stop the test on a mismatch, since the lines below dereference both sides. They also
    // read kbps, so a new case with a phy_type needs a rate too.
    ASSERT_EQ(link.attributes.has_value(), c.phy_type.has_value()) << c.name;
    if (!link.attributes) continue;
    EXPECT_EQ(link.attributes->phy_type, *c.phy_type) << c.name;
    EXPECT_EQ(link.attributes->tx_rate_kbps, *c.kbps) << c.name;
  }
}

// ---- the system's source on this machine ---------------------------------------------

const Adapter* named(const std::vector<Adapter>& list, const std::string& name) {
  // The result points into the caller's list, so the list must outlive it and stay unchanged; the
  // first match wins.
  for (const Adapter& a : list)
    if (a.name == name) return &a;
  return nullptr;
}

TEST(NetifSystem, ListsLoopbackWithItsAddress) {
  auto list = system_source().adapters();
  ASSERT_TRUE(list) << list.error();
  const Adapter* lo = named(*list, "lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->id, "lo");
  EXPECT_EQ(lo->if_type, kTypeLoopback);
  EXPECT_TRUE(lo->gateways.empty());
  bool has_127 = false;
  // Searches the whole list, as loopback often carries ::1 or further addresses as well and no
  // order is promised.
  for (const udp::Address& a : lo->unicast) has_127 = has_127 || same_ip(a, ip("127.0.0.1"));
  EXPECT_TRUE(has_127);
  for (const Adapter& a : *list) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path("/sys/class/net") / a.name)) << a.name;
    EXPECT_EQ(a.id, a.name);
    for (const udp::Address& u : a.unicast) EXPECT_EQ(u.port(), 0) << a.name;
  }
}

TEST(NetifSystem, DefaultRoutesLandOnTheirAdapters) {
  auto list = system_source().adapters();
  ASSERT_TRUE(list) << list.error();
  // The tables are read after the adapter list, so the test relies on the routes staying put in
  // between.
  auto routes = readers::ipv4_default_routes(read_file("/proc/net/route"));
  auto v6 = readers::ipv6_default_routes(read_file("/proc/net/ipv6_route"));
  routes.insert(routes.end(), v6.begin(), v6.end());
  // Without this the loop would run zero times and pass with nothing checked.
  if (routes.empty()) GTEST_SKIP() << "this machine has no default route";
  for (const readers::Route& r : routes) {
    const Adapter* owner = named(*list, r.iface);
    ASSERT_NE(owner, nullptr) << r.iface;
    bool listed = false;
    // An adapter may have several gateways; one match is enough for this route.
    for (const udp::Address& g : owner->gateways) listed = listed || same_ip(g, r.gateway);
    EXPECT_TRUE(listed) << r.iface << " " << r.gateway.text();
  }
}

TEST(NetifSystem, NoWifiCostOrLinkWhereThereIsNone) {
  // "lo" exists but is not wireless, while the next name belongs to no device; both must give
  // none.
  EXPECT_EQ(system_source().wlan_link("lo").has_value(), false);
  EXPECT_EQ(system_source().wlan_link("vt-no-such-if").has_value(), false);
  EXPECT_EQ(system_source().internet_cost().has_value(), false);
}

TEST(NetifSystem, GenericNetlinkFamilies) {
  // The controller answers for itself on every kernel with generic netlink.
  EXPECT_EQ(readers::generic_family_id("nlctrl"), std::uint16_t(GENL_ID_CTRL));
  // None also stands for a kernel that does not answer in time, so this line alone cannot tell the
  // two apart.
  EXPECT_EQ(readers::generic_family_id("vt-no-such-family"), std::nullopt);
}

}  // namespace
}  // namespace vt::netif
