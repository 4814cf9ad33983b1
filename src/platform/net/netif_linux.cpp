// The adapter source of Linux: addresses from getifaddrs, device kinds from /sys/class/net,
// gateways from the kernel's route tables in /proc, Wi-Fi figures from nl80211 (generic
// netlink), or from /proc/net/wireless for drivers nl80211 does not know. Linux keeps no
// connection cost that a program can read without a desktop service, so there is none.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "platform/net/netif.h"
#include "platform/net/netif_linux.h"

namespace vt::netif {
namespace readers {
namespace {

// Splits at runs of blanks and tabs, so padded columns give no empty fields. The results are views
// into the line and last only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

template <class F>
void for_each_line(std::string_view text, F&& each) {
  // A final newline does not produce an extra empty line: "a\nb\n" and "a\nb" both give two calls.
  // Empty lines in between are passed on.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Accepts a text only when all of it is one number that fits T: "12x", an empty field and an
// overflow all give none. There is no skipping of blanks and no "0x" prefix.
template <class T>
std::optional<T> number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel's table prints IPv6 addresses as 32 hex digits without colons, two for each byte in
// network order.
std::optional<std::array<std::uint8_t, 16>> ipv6_bytes(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    const auto b = number<std::uint8_t>(hex.substr(2 * i, 2), 16);
    if (!b) return std::nullopt;
    bytes[i] = *b;
  }
  return bytes;
}

// Bits of the routes' flags column; both table readers demand this one together with
// kRouteGateway.
constexpr std::uint32_t kRouteUp = 0x1;
constexpr std::uint32_t kHardwareIp6Gre = 823;  // not in the C library's list
constexpr std::uint32_t kRouteGateway = 0x2;

// Copies instead of casting, since the payload need not be aligned for the type. Netlink integers
// are in the machine's own byte order, so nothing is swapped. A payload that is too short gives
// none; extra bytes are ignored.
std::optional<std::uint32_t> u32_of(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, payload.data(), 4);
  return v;
}

std::optional<std::uint16_t> u16_of(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return std::nullopt;
  std::uint16_t v = 0;
  std::memcpy(&v, payload.data(), 2);
  return v;
}

}  // namespace

// Keeps the rows of /proc/net/route that are default routes through a gateway, in table order. A
// row that does not parse is skipped and does not fail the table.
std::vector<Route> ipv4_default_routes(std::string_view table) {
  std::vector<Route> out;
  bool header = true;
  for_each_line(table, [&](std::string_view line) {
    // The first line holds the column titles; the exchange is true just once.
    if (std::exchange(header, false)) return;
    const auto f = fields_of(line);
    if (f.size() < 8) return;
    const auto destination = number<std::uint32_t>(f[1], 16);
    const auto gateway = number<std::uint32_t>(f[2], 16);
    const auto flags = number<std::uint32_t>(f[3], 16);
    // The metric is the one decimal column among those read here; the others are hexadecimal.
    const auto metric = number<std::uint32_t>(f[6], 10);
    const auto mask = number<std::uint32_t>(f[7], 16);
    if (!destination || !gateway || !flags || !metric || !mask) return;
    if (*destination != 0 || *mask != 0 || *gateway == 0) return;
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, &*gateway, 4);  // printed from the kernel's own memory order
    out.push_back({std::string(f[0]), *udp::Address::from_system(reinterpret_cast<sockaddr*>(&a), sizeof a), *metric});
  });
  return out;
}

// The IPv6 counterpart reads /proc/net/ipv6_route, which has no title line, so the first row
// counts. Its columns also differ: the device name comes last, and the prefix length and metric
// are hexadecimal, so "00000400" is metric 1024.
std::vector<Route> ipv6_default_routes(std::string_view table) {
  std::vector<Route> out;
  for_each_line(table, [&](std::string_view line) {
    const auto f = fields_of(line);
    if (f.size() < 10) return;
    const auto destination = ipv6_bytes(f[0]);
    const auto prefix = number<std::uint32_t>(f[1], 16);
    const auto next_hop = ipv6_bytes(f[4]);
    const auto metric = number<std::uint32_t>(f[5], 16);
    const auto flags = number<std::uint32_t>(f[8], 16);
    if (!destination || !prefix || !next_hop || !metric || !flags) return;
    const std::array<std::uint8_t, 16> zero{};
    // A default route is ::/0, so both address and prefix length must be zero; a next hop of ::
    // means there is no gateway.
    if (*destination != zero || *prefix != 0 || *next_hop == zero) return;
    if ((*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) return;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, next_hop->data(), 16);
    out.push_back({std::string(f[9]), *udp::Address::from_system(reinterpret_cast<sockaddr*>(&a), sizeof a), *metric});
  });
  return out;
}

// Gives an empty text when the device names no type, as plain wired ones usually do.
std::string devtype_of(std::string_view uevent) {
  std::string out;
  for_each_line(uevent, [&](std::string_view line) {
    constexpr std::string_view key = "DEVTYPE=";
    if (line.starts_with(key)) out = std::string(line.substr(key.size()));
  });
  return out;
}

// The wireless signs are tested before the hardware type because Wi-Fi devices commonly present
// themselves as ARPHRD_ETHER and would otherwise pass for wired Ethernet. The same goes for "wwan"
// devices, whose hardware type does not tell that they are mobile.
std::uint32_t if_type_of(std::uint32_t hardware_type, std::string_view devtype, bool wireless) {
  if (wireless || devtype == "wlan") return kTypeIeee80211;
  if (devtype == "wwan") return kTypeWwanPp;
  switch (hardware_type) {
    case ARPHRD_ETHER: return kTypeEthernet;
    case ARPHRD_LOOPBACK: return kTypeLoopback;
    case ARPHRD_PPP: return kTypePpp;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP: return kTypeIeee80211;
    case ARPHRD_NONE:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kHardwareIp6Gre: return kTypeTunnel;
    default: return kTypeOther;
  }
}

// Finds the interface's row in /proc/net/wireless and reads its signal. For "wlan0: 0000 54. -56.
// -256" the third field after the colon is "-56.", which gives -56.
std::optional<std::int64_t> wireless_level(std::string_view table, std::string_view iface) {
  std::optional<std::int64_t> out;
  for_each_line(table, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    // The heading lines have no colon and drop out here.
    if (colon == std::string_view::npos) return;
    const auto name = fields_of(line.substr(0, colon));
    if (name.size() != 1 || name[0] != iface) return;
    const auto f = fields_of(line.substr(colon + 1));
    if (f.size() < 3) return;
    std::string_view level = f[2];  // status, link quality, level, noise, ...
    // The kernel adds a dot to mark a value updated since the last reading.
    if (level.ends_with('.')) level.remove_suffix(1);
    const auto dbm = number<std::int64_t>(level, 10);
    // Only values that can be dBm pass; zero or a positive figure, as on a relative scale, leaves
    // the level unknown.
    if (dbm && *dbm >= -127 && *dbm <= -1) out = *dbm;
  });
  return out;
}

// Each band counts its channels from its own base: 2437 gives (2437 - 2407) / 5 = 6, 5180 gives
// 36, 4920 gives 184, 5955 gives 1 and 58320 gives 1. The same number thus recurs in several
// bands, and only the frequency tells them apart. Frequencies off a band's grid give none.
std::optional<std::uint32_t> channel_of_frequency(std::uint32_t mhz) {
  // Channel 14 lies off the 5 MHz grid of the other 2.4 GHz channels, so it needs its own case.
  if (mhz == 2484) return 14;
  if (mhz > 2407 && mhz < 2484 && (mhz - 2407) % 5 == 0) return (mhz - 2407) / 5;
  if (mhz >= 4910 && mhz <= 4980 && mhz % 5 == 0) return (mhz - 4000) / 5;
  if (mhz > 5000 && mhz <= 5925 && mhz % 5 == 0) return (mhz - 5000) / 5;
  // The one 6 GHz channel that does not follow the 5950 base below.
  if (mhz == 5935) return 2;
  if (mhz > 5950 && mhz <= 7115 && (mhz - 5950) % 5 == 0) return (mhz - 5950) / 5;
  if (mhz >= 58320 && mhz <= 70200 && (mhz - 56160) % 2160 == 0) return (mhz - 56160) / 2160;
  return std::nullopt;
}

// An attribute that is missing or too short leaves its field empty; nl80211_link then treats an
// interface without a type as not being a station.
Nl80211Interface read_interface(std::span<const std::uint8_t> attributes) {
  Nl80211Interface out;
  for_each_attribute(attributes, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
    if (type == NL80211_ATTR_IFTYPE) out.iftype = u32_of(payload);
    if (type == NL80211_ATTR_WIPHY_FREQ) out.frequency_mhz = u32_of(payload);
  });
  return out;
}

// Walks three nested levels: the station information, the transmit bitrate within it, and the rate
// attributes within that. None means there was no station information at all; a station whose
// driver reports few figures is still a value, with those fields empty.
std::optional<Nl80211Station> read_station(std::span<const std::uint8_t> attributes) {
  std::optional<Nl80211Station> out;
  for_each_attribute(attributes, [&](std::uint16_t type, std::span<const std::uint8_t> info) {
    if (type != NL80211_ATTR_STA_INFO) return;
    Nl80211Station station;
    for_each_attribute(info, [&](std::uint16_t key, std::span<const std::uint8_t> value) {
      // The byte carries a signed dBm value: 0xC8 is 200 unsigned and -56 as int8_t.
      if (key == NL80211_STA_INFO_SIGNAL && !value.empty()) station.signal_dbm = static_cast<std::int8_t>(value[0]);
      // Leaves only the callback for this attribute; the walk goes on to the next one.
      if (key != NL80211_STA_INFO_TX_BITRATE) return;
      // Both are collected first and chosen between after the walk, so the order in which the
      // kernel sends them does not matter.
      std::optional<std::uint32_t> rate32, rate16;
      for_each_attribute(value, [&](std::uint16_t rate_key, std::span<const std::uint8_t> rate) {
        using Phy = Nl80211Station::Phy;
        if (rate_key == NL80211_RATE_INFO_BITRATE32) rate32 = u32_of(rate);
        if (rate_key == NL80211_RATE_INFO_BITRATE) rate16 = u16_of(rate);
        // Which MCS attribute is present tells the generation, and std::max makes the outcome
        // independent of their order. This relies on the Phy enumerators rising from older to
        // newer.
        if (rate_key == NL80211_RATE_INFO_MCS) station.tx_phy = std::max(station.tx_phy, Phy::ht);
        if (rate_key == NL80211_RATE_INFO_VHT_MCS) station.tx_phy = std::max(station.tx_phy, Phy::vht);
        if (rate_key == NL80211_RATE_INFO_HE_MCS) station.tx_phy = std::max(station.tx_phy, Phy::he);
        if (rate_key == NL80211_RATE_INFO_EHT_MCS) station.tx_phy = std::max(station.tx_phy, Phy::eht);
      });
      // Both in units of 100 kbit/s; the 32-bit form is the one that does not overflow.
      if (const auto rate = rate32 ? rate32 : rate16) station.tx_rate_kbps = *rate * 100u;
    });
    // The first station information wins if a message holds several.
    if (!out) out = station;
  });
  return out;
}

// Joins what the interface and the station told into one link. Signal, frequency and channel are
// filled in independently, while the attributes exist only when a transmit rate is known, since
// they cannot leave the rate open.
WlanLink link_of(const Nl80211Interface& iface, const Nl80211Station& station) {
  WlanLink out;
  out.rssi_dbm = station.signal_dbm;
  out.frequency_mhz = iface.frequency_mhz;
  if (iface.frequency_mhz) out.channel = channel_of_frequency(*iface.frequency_mhz);
  if (station.tx_rate_kbps) {
    using Phy = Nl80211Station::Phy;
    std::uint32_t phy = 0;
    switch (station.tx_phy) {
      case Phy::eht: phy = kPhyEht; break;
      case Phy::he: phy = kPhyHe; break;
      case Phy::vht: phy = kPhyVht; break;
      case Phy::ht: phy = kPhyHt; break;
      case Phy::legacy:
        // Without an MCS only the band can tell: 2437 MHz gives kPhyErp, 5180 MHz gives kPhyOfdm.
        // A frequency outside both ranges, or none, leaves the type at 0, unknown.
        if (const auto f = iface.frequency_mhz) phy = *f < 3000 ? kPhyErp : (*f >= 4900 && *f <= 5925 ? kPhyOfdm : 0);
        break;
    }
    out.attributes = WlanLink::Attributes{phy, *station.tx_rate_kbps};
  }
  return out;
}

}  // namespace readers

namespace {

// A small kernel text (a /proc table, a /sys attribute); none when it cannot be read.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  // Reads in chunks until nothing comes, because files in /proc report no usable size. The last,
  // partly filled chunk makes read() fail, so gcount() must be asked too or the end of the text
  // would be lost.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, std::size_t(in.gcount()));
    // Tested after appending, so the text may pass 1 MiB by up to one chunk; what was read so far
    // is returned.
    if (text.size() > (1u << 20)) break;  // no table of ours is that long
  }
  return text;
}

// Appends one netlink attribute: length, type, payload, padding. The length field counts the 4
// header bytes and the payload but not the padding: 5 bytes of payload give length 9 and take up
// 12. The length has 16 bits, so a payload may have at most 65531 bytes.
void append_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> payload) {
  const std::uint16_t length = std::uint16_t(4 + payload.size());
  const std::size_t at = out.size();
  // resize() zeroes the padding and keeps the next attribute on a 4-byte boundary.
  out.resize(at + NLA_ALIGN(length));
  std::memcpy(out.data() + at, &length, 2);
  std::memcpy(out.data() + at + 2, &type, 2);
  if (!payload.empty()) std::memcpy(out.data() + at + 4, payload.data(), payload.size());
}

// One generic-netlink conversation with the kernel; every answer is awaited at most 1 s.
class Netlink {
 public:
  static std::optional<Netlink> open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd < 0) return std::nullopt;
    // Takes ownership of the descriptor before anything else can fail, so the early return below
    // closes it.
    Netlink nl(fd);
    const timeval limit{1, 0};
    sockaddr_nl self{};
    // The port id stays zero, which lets the kernel assign a unique one; several conversations can
    // therefore be open in one process.
    self.nl_family = AF_NETLINK;
    // The receive timeout is what keeps exchange() from blocking for good on an answer that never
    // comes.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
      return std::nullopt;
    return nl;
  }
  // The source is left with -1, so just one of the two destructors closes the socket. Returning
  // from open() depends on this move.
  Netlink(Netlink&& other) noexcept : fd_(std::exchange(other.fd_, -1)), seq_(other.seq_) {}
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and hands the attributes of every answer to `each`; false when the
  // kernel refused it or did not finish answering in time.
  bool exchange(std::uint16_t family, std::uint8_t command, bool dump, std::span<const std::uint8_t> attributes,
                const std::function<void(std::span<const std::uint8_t>)>& each) {
    // A fresh number for each request lets late answers to an earlier one on this socket be told
    // apart and skipped.
    const std::uint32_t seq = ++seq_;
    // The two headers take 16 + 4 bytes and are filled in below, once the total is known. An
    // interface index attribute of 8 bytes makes a request of 28.
    std::vector<std::uint8_t> request(NLMSG_HDRLEN + GENL_HDRLEN);
    request.insert(request.end(), attributes.begin(), attributes.end());
    nlmsghdr header{};
    header.nlmsg_len = std::uint32_t(request.size());
    header.nlmsg_type = family;
    // Both forms need a definite end: a dump finishes with NLMSG_DONE, while a plain request has
    // none and so asks for an acknowledgement.
    header.nlmsg_flags = std::uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK));
    header.nlmsg_seq = seq;
    genlmsghdr genl{};
    genl.cmd = command;
    genl.version = 1;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &genl, sizeof genl);
    // Port id zero addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(request.size()))
      return false;

    std::vector<std::uint8_t> buffer(1u << 16);
    // The socket's timeout bounds each wait, this one the whole exchange, which a steady flow of
    // messages could otherwise prolong. It is checked before each recv(), so the call may last
    // about 3 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      // With MSG_TRUNC the return value is the datagram's real length, so one larger than the
      // buffer is noticed and refused, not parsed cut off. A timeout arrives here as -1.
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_TRUNC);
      if (n <= 0 || std::size_t(n) > buffer.size()) return false;
      std::size_t at = 0;
      // One datagram may carry several messages, each starting at an aligned offset.
      while (at + sizeof(nlmsghdr) <= std::size_t(n)) {
        nlmsghdr h{};
        std::memcpy(&h, buffer.data() + at, sizeof h);
        // Also keeps the loop moving: a length of 0 would leave the offset where it is for ever.
        if (h.nlmsg_len < sizeof(nlmsghdr) || at + h.nlmsg_len > std::size_t(n)) return false;
        const std::span<const std::uint8_t> body(buffer.data() + at + NLMSG_HDRLEN,
                                                 h.nlmsg_len - std::min<std::size_t>(h.nlmsg_len, NLMSG_HDRLEN));
        // Advances before the tests below, so that `continue` reaches the next message.
        at += NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_seq != seq) continue;
        if (h.nlmsg_type == NLMSG_DONE) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
          // Stays -1 when the message is too short to hold a code, which then counts as a refusal.
          int error = -1;
          if (body.size() >= sizeof error) std::memcpy(&error, body.data(), sizeof error);
          return error == 0;  // 0 is the acknowledgement that ends a plain request
        }
        if (h.nlmsg_type == family && body.size() >= GENL_HDRLEN) each(body.subspan(GENL_HDRLEN));
      }
    }
    return false;
  }

  // The kernel assigns family numbers when families register, so they must be asked for by name.
  // The controller, whose own number is fixed, answers.
  std::optional<std::uint16_t> family_id(std::string_view name) {
    std::vector<std::uint8_t> attributes;
    std::vector<std::uint8_t> text(name.begin(), name.end());
    // The attribute is a C string, so its terminating zero is part of the payload.
    text.push_back(0);
    append_attribute(attributes, CTRL_ATTR_FAMILY_NAME, text);
    std::optional<std::uint16_t> id;
    const bool ok = exchange(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, false, attributes, [&](auto answer) {
      readers::for_each_attribute(answer, [&](std::uint16_t type, std::span<const std::uint8_t> payload) {
        if (type == CTRL_ATTR_FAMILY_ID && payload.size() >= 2) {
          std::uint16_t v = 0;
          std::memcpy(&v, payload.data(), 2);
          id = v;
        }
      });
    });
    // An id that arrived without the closing acknowledgement is dropped.
    return ok ? id : std::nullopt;
  }

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

}  // namespace

// Opens a conversation of its own for this one question; no socket and an unknown family both give
// none.
std::optional<std::uint16_t> readers::generic_family_id(std::string_view name) {
  auto nl = Netlink::open();
  return nl ? nl->family_id(name) : std::nullopt;
}

namespace {

// The distinction decides what wlan_link() does next: answered is final even without a link,
// unknown_interface sends it on to /proc/net/wireless.
enum class Nl80211 { answered, unknown_interface };

// The link of a station interface through nl80211: a value, none when it is not associated
// (or not a station), or unknown_interface when nl80211 cannot tell about it at all.
std::pair<Nl80211, std::optional<WlanLink>> nl80211_link(unsigned index) {
  // One socket serves all three requests: the family's number, the interface, then its station.
  // Each needs the result of the one before.
  auto nl = Netlink::open();
  if (!nl) return {Nl80211::unknown_interface, std::nullopt};
  const auto family = nl->family_id("nl80211");
  if (!family) return {Nl80211::unknown_interface, std::nullopt};
  std::vector<std::uint8_t> by_index;
  // The attribute is exactly 32 bits wide, whatever the width of unsigned.
  const std::uint32_t index32 = index;
  append_attribute(by_index, NL80211_ATTR_IFINDEX,
                   std::span(reinterpret_cast<const std::uint8_t*>(&index32), sizeof index32));
  readers::Nl80211Interface iface;
  if (!nl->exchange(*family, NL80211_CMD_GET_INTERFACE, false, by_index,
                    [&](auto answer) { iface = readers::read_interface(answer); }))
    return {Nl80211::unknown_interface, std::nullopt};
  // Only in these two modes is the peer an access point. An empty type differs from both and ends
  // here as well.
  if (iface.iftype != NL80211_IFTYPE_STATION && iface.iftype != NL80211_IFTYPE_P2P_CLIENT)
    return {Nl80211::answered, std::nullopt};
  std::optional<readers::Nl80211Station> station;
  // The index alone names no station, hence a dump; its first readable entry is kept. The outcome
  // is not tested, so a station received before a timeout still counts.
  nl->exchange(*family, NL80211_CMD_GET_STATION, true, by_index, [&](auto answer) {
    if (!station) station = readers::read_station(answer);
  });
  if (!station) return {Nl80211::answered, std::nullopt};  // a station without its access point
  return {Nl80211::answered, readers::link_of(iface, *station)};
}

// Gathers from the device's /sys directory what if_type_of() decides on. Unreadable files are no
// error: without any of them the hardware type is 0 and the result kTypeOther.
std::uint32_t if_type_of_device(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::uint32_t hardware = 0;
  if (const auto text = read_text(dir / "type")) {
    // The kernel ends the number with a newline: "1\n" parses as 1, ARPHRD_ETHER.
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    std::from_chars(t.data(), t.data() + t.size(), hardware);
  }
  // The overloads taking an error code do not throw if the device vanishes meanwhile.
  std::error_code ignored;
  const bool wireless = std::filesystem::exists(dir / "wireless", ignored) ||
                        std::filesystem::exists(dir / "phy80211", ignored);
  return readers::if_type_of(hardware, readers::devtype_of(read_text(dir / "uevent").value_or("")), wireless);
}

// Holds no state: each query opens and closes what it needs, so threads can ask at the same time
// without a lock.
class LinuxSource final : public AdapterSource {
 public:
  std::optional<udp::Address> local_addr_toward(const udp::Address& target) override {
    const int fd = ::socket(target.system()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<udp::Address> out;
    // The zeroed address is the wildcard with port 0, so bind() makes the kernel pick a free port.
    // connect() then settles the source address, and getsockname() reads both; asked earlier, it
    // would still show the wildcard. If any step fails the result stays empty and the socket is
    // closed all the same.
    sockaddr_storage any{};
    any.ss_family = target.system()->sa_family;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Connecting a datagram socket only chooses the route; nothing is sent.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), target.system_length()) == 0 &&
        ::connect(fd, target.system(), target.system_length()) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      out = udp::Address::from_system(reinterpret_cast<sockaddr*>(&local), length);
    ::close(fd);
    return out;
  }

  std::expected<std::vector<Adapter>, std::string> adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string("getifaddrs: ") + std::strerror(errno));
    std::vector<Adapter> out;
    // getifaddrs gives one entry for each address, so entries of one device are joined by name.
    // The map holds positions, not pointers, because the vector moves its elements as it grows.
    std::map<std::string, std::size_t> index;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
      if (!it->ifa_name) continue;
      // An IPv4 address's label ("eth0:1") names its device before the colon, which no
      // device name may contain.
      std::string name(it->ifa_name);
      name = name.substr(0, name.find(':'));
      // The name becomes a path component below /sys/class/net, so one that would lead to another
      // directory is skipped.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
      // The position is taken before the push_back, so for a new name it is that of the adapter
      // added next.
      auto [slot, fresh] = index.try_emplace(name, out.size());
      if (fresh) out.push_back(Adapter{.name = name, .id = name, .if_type = if_type_of_device(name)});
      const sockaddr* a = it->ifa_addr;
      // Entries without an IP address, such as link-layer ones, have already put their device in
      // the list but add nothing to it.
      if (!a || (a->sa_family != AF_INET && a->sa_family != AF_INET6)) continue;
      const socklen_t length = a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (auto address = udp::Address::from_system(a, length)) out[slot->second].unicast.push_back(*address);
    }
    ::freeifaddrs(list);

    // An unreadable table counts as empty: the adapters are still returned, only without gateways
    // from it.
    auto routes = readers::ipv4_default_routes(read_text("/proc/net/route").value_or(""));
    auto v6 = readers::ipv6_default_routes(read_text("/proc/net/ipv6_route").value_or(""));
    routes.insert(routes.end(), std::make_move_iterator(v6.begin()), std::make_move_iterator(v6.end()));
    // Lower metrics are preferred, which puts each adapter's best gateway first. Being stable, the
    // sort leaves equal metrics in table order with IPv4 ahead of IPv6.
    std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.metric < b.metric; });
    for (const readers::Route& r : routes)
      if (const auto slot = index.find(r.iface); slot != index.end()) out[slot->second].gateways.push_back(r.gateway);
    return out;
  }

  std::optional<ConnectionCost> internet_cost() override { return std::nullopt; }

  std::optional<WlanLink> wlan_link(std::string_view adapter_id) override {
    // if_nametoindex needs a terminated string, which a view does not promise.
    const std::string name(adapter_id);
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return std::nullopt;
    auto [answer, link] = nl80211_link(index);
    if (answer == Nl80211::answered) return link;
    // Drivers outside nl80211 still keep the wireless statistics, the signal among them.
    if (const auto level = readers::wireless_level(read_text("/proc/net/wireless").value_or(""), name))
      return WlanLink{.rssi_dbm = *level};
    return std::nullopt;
  }

  HostFamilies host_families(std::string_view host) override { return resolve_families(host); }
};

}  // namespace

AdapterSource& system_source() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static LinuxSource* source = new LinuxSource;  // never destroyed: threads may still use it at exit
  return *source;
}

}  // namespace vt::netif
