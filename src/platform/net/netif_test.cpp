#include "platform/net/netif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/test_address.h"

namespace vt::netif {
namespace {

using fixture::ip;

TEST(NetifAddress, ComparedAsIpAddresses) {
  struct Case {
    const char* name;
    udp::Address a, b;
    bool same;
  };
  // Ports are ignored, but the family counts: an IPv4 address and its IPv6-mapped form are
  // different here.
  const Case cases[] = {
      {"ports differ", ip("192.0.2.1", 1), ip("192.0.2.1", 2), true},
      {"v4 bytes differ", ip("192.0.2.1"), ip("192.0.2.2"), false},
      {"v6 equal", ip("2001:db8::1", 5), ip("2001:db8::1"), true},
      {"v6 bytes differ", ip("2001:db8::1"), ip("2001:db8::2"), false},
      {"families differ, mapped form", ip("192.0.2.1"), ip("::ffff:192.0.2.1"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_ip(c.a, c.b), c.same) << c.name;
  // Two missing addresses are equal, and a missing one differs from any present one, even from the
  // unspecified address.
  EXPECT_TRUE(same_ip(std::optional<udp::Address>(), std::optional<udp::Address>()));
  EXPECT_FALSE(same_ip(std::optional<udp::Address>(ip("192.0.2.1")), std::optional<udp::Address>()));
  EXPECT_FALSE(same_ip(std::optional<udp::Address>(), std::optional<udp::Address>(ip("::"))));
}

TEST(NetifAddress, LoopbackUnspecifiedAndText) {
  struct Case {
    const char* text;
    bool loopback, unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false}, {"127.255.0.9", true, false}, {"128.0.0.1", false, false},
      {"0.0.0.0", false, true},   {"::1", true, false},         {"::", false, true},
      {"::2", false, false},      {"fe80::1", false, false},
  };
  for (const Case& c : cases) {
    const udp::Address a = ip(c.text, 4000);
    EXPECT_EQ(is_loopback(a), c.loopback) << c.text;
    EXPECT_EQ(is_unspecified(a), c.unspecified) << c.text;
    EXPECT_EQ(ip_text(a), c.text) << "no port or brackets";
  }
}

// ---- the system's source on this machine ---------------------------------------------

const Adapter* owner_of(const std::vector<Adapter>& list, const udp::Address& address) {
  // The result points into the list passed in, so it is valid only as long as that list; null
  // means that no adapter has the address.
  for (const Adapter& a : list)
    for (const udp::Address& u : a.unicast)
      if (same_ip(u, address)) return &a;
  return nullptr;
}

TEST(NetifSystem, LoopbackAdapterOwnsItsAddress) {
  auto list = system_source().adapters();
  ASSERT_TRUE(list) << list.error();
  const Adapter* lo = owner_of(*list, ip("127.0.0.1"));
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->if_type, kTypeLoopback) << lo->name;
  EXPECT_TRUE(lo->gateways.empty()) << lo->name;
  for (const Adapter& a : *list) {
    EXPECT_FALSE(a.name.empty());
    EXPECT_TRUE(a.id && !a.id->empty()) << a.name;
    // An adapter's address belongs to no socket, so its port has to be 0.
    for (const udp::Address& u : a.unicast) EXPECT_EQ(u.port(), 0) << a.name;
    for (const udp::Address& g : a.gateways) EXPECT_EQ(g.port(), 0) << a.name;
  }
}

TEST(NetifSystem, LocalAddressTowardLoopback) {
  // Nothing has to listen on port 9: the probe sends no data.
  const auto v4 = system_source().local_addr_toward(ip("127.0.0.1", 9));
  ASSERT_TRUE(v4);
  EXPECT_TRUE(same_ip(*v4, ip("127.0.0.1")));
  EXPECT_NE(v4->port(), 0) << "the probe socket's own port";

  auto list = system_source().adapters();
  ASSERT_TRUE(list);
  // IPv6 may be switched off on the machine, in which case the second half cannot be tested.
  if (!owner_of(*list, ip("::1"))) GTEST_SKIP() << "loopback has no IPv6 address here";
  const auto v6 = system_source().local_addr_toward(ip("::1", 9));
  ASSERT_TRUE(v6);
  EXPECT_TRUE(same_ip(*v6, ip("::1")));
}

TEST(NetifSystem, HostFamilies) {
  EXPECT_EQ(system_source().host_families("127.0.0.1"), (HostFamilies{true, false}));
  EXPECT_EQ(system_source().host_families("::1"), (HostFamilies{false, true}));
  // Only IPv4 is checked, since whether localhost also has an IPv6 address depends on the machine.
  EXPECT_TRUE(system_source().host_families("localhost").ipv4);
}

}  // namespace
}  // namespace vt::netif
