/*
 * Tests the Windows readers on records built by hand, then the real source on the machine that
 * runs them. The reader tests fill in the system's own structures, pass them through adapters_of,
 * guid_text, wlan_link_of and cost_of, and compare the plain results, so they need no network. The
 * system tests cannot know which adapters exist, so they check how answers relate: ids against
 * adapter names, the cost's adapter against the list, and one thread's answer against another's.
 */
#include "platform/net/netif_source_win.h"

#include <gtest/gtest.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <wlanapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/test_address.h"

namespace vt::netif {
namespace {

using fixture::ip;

// ---- the IP helper's records -----------------------------------------------------------

TEST(NetifWindowsReaders, AdapterRecords) {
  const udp::Address v4 = ip("192.0.2.7"), v6 = ip("2001:db8::7");
  const udp::Address gw4 = ip("172.20.10.1"), gw6 = ip("fe80::1");
  // The record only points at the address, so the addresses above must outlive the call. The
  // length is a separate argument so that a record can claim fewer bytes than its family needs.
  const auto record = [](const udp::Address& a, int length) {
    return SOCKET_ADDRESS{const_cast<sockaddr*>(a.system()), length};
  };

  // Zeroed, so the last element's Next is null and ends the chain. The order is good, short, good,
  // which shows that a rejected record does not stop the walk.
  IP_ADAPTER_UNICAST_ADDRESS u[3]{};
  u[0].Address = record(v4, v4.system_length());
  u[0].Next = &u[1];
  u[1].Address = record(v6, 16);  // too short for an IPv6 record
  u[1].Next = &u[2];
  u[2].Address = record(v6, v6.system_length());
  // The IPv6 gateway comes first on purpose: a reader that sorted by family would fail the order
  // check below.
  IP_ADAPTER_GATEWAY_ADDRESS g[2]{};
  g[0].Address = record(gw6, gw6.system_length());
  g[0].Next = &g[1];
  g[1].Address = record(gw4, gw4.system_length());

  // Writable arrays, because AdapterName is a pointer to non-const char and cannot take a string
  // literal.
  char wifi_name[] = "{wifi}";
  char bare_name[] = "{bare}";
  // The LUIDs stay zero, so this test says nothing about ids; IdsAreInterfaceGuids covers them
  // with real adapters.
  IP_ADAPTER_ADDRESSES a[2]{};
  a[0].AdapterName = wifi_name;
  a[0].IfType = kTypeIeee80211;
  a[0].FirstUnicastAddress = u;
  a[0].FirstGatewayAddress = g;
  a[0].Next = &a[1];
  a[1].AdapterName = bare_name;
  a[1].IfType = kTypeEthernet;

  const std::vector<Adapter> list = readers::adapters_of(a);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "{wifi}");
  EXPECT_EQ(list[0].if_type, kTypeIeee80211);
  ASSERT_EQ(list[0].unicast.size(), 2u) << "the short record is passed over";
  EXPECT_TRUE(same_ip(list[0].unicast[0], ip("192.0.2.7")));
  EXPECT_TRUE(same_ip(list[0].unicast[1], ip("2001:db8::7")));
  ASSERT_EQ(list[0].gateways.size(), 2u);
  EXPECT_TRUE(same_ip(list[0].gateways[0], ip("fe80::1"))) << "the system's order stands";
  EXPECT_TRUE(same_ip(list[0].gateways[1], ip("172.20.10.1")));
  EXPECT_EQ(list[1].name, "{bare}");
  EXPECT_EQ(list[1].if_type, kTypeEthernet);
  EXPECT_TRUE(list[1].unicast.empty() && list[1].gateways.empty());
  // A null head is an empty list.
  EXPECT_TRUE(readers::adapters_of(nullptr).empty());
}

TEST(NetifWindowsReaders, GuidText) {
  // The leading 0A and the bytes 00, 01 and 02 show that zeros are padded, and the letters show
  // the lower case. The fourth group takes the first two bytes of Data4, 8c9d, and the last group
  // the other six.
  const GUID g{0x0A1B2C3D, 0x4E5F, 0x6A7B, {0x8C, 0x9D, 0xAE, 0xBF, 0x00, 0x01, 0x02, 0xFF}};
  EXPECT_EQ(readers::guid_text(g), "{0a1b2c3d-4e5f-6a7b-8c9d-aebf000102ff}");
}

// ---- the WLAN client's answers ---------------------------------------------------------

std::vector<std::uint8_t> bytes_of(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return {b, b + n};
}

TEST(NetifWindowsReaders, WlanAnswers) {
  const LONG rssi = -61;
  const ULONG channel = 149;
  WLAN_CONNECTION_ATTRIBUTES attributes{};
  attributes.isState = wlan_interface_state_connected;
  attributes.wlanAssociationAttributes.dot11PhyType = DOT11_PHY_TYPE(kPhyVht);  // newer than these headers
  attributes.wlanAssociationAttributes.ulTxRate = 866700;
  // Differs from the transmit rate, so reading the wrong field would show up as 1 instead of
  // 866700.
  attributes.wlanAssociationAttributes.ulRxRate = 1;
  const auto r = bytes_of(&rssi, sizeof rssi);
  const auto c = bytes_of(&channel, sizeof channel);
  const auto at = bytes_of(&attributes, sizeof attributes);

  const WlanLink full = readers::wlan_link_of(r, c, at);
  EXPECT_EQ(full.rssi_dbm, -61);
  EXPECT_EQ(full.channel, 149u);
  EXPECT_EQ(full.frequency_mhz, std::nullopt) << "Windows reports the channel, not its frequency";
  ASSERT_TRUE(full.attributes);
  EXPECT_EQ(full.attributes->phy_type, kPhyVht);
  EXPECT_EQ(full.attributes->tx_rate_kbps, 866700u);

  // The byte counts say how much of each valid answer the reader gets to see, and the flags which
  // figures must survive.
  struct Case {
    const char* name;
    std::size_t rssi, channel, attributes;  // bytes of each answer
    bool has_rssi, has_channel, has_attributes;
  };
  // LONG and ULONG need 4 bytes and the connection record 604, so 3, 2 and 603 are each just too
  // short. In every row with one short answer the other two are whole and must still be decoded.
  const Case cases[] = {
      {"failed queries", 0, 0, 0, false, false, false},
      {"short signal", 3, 4, 604, false, true, true},
      {"short channel", 4, 2, 604, true, false, true},
      {"attributes one byte short", 4, 4, 603, true, true, false},
  };
  for (const Case& k : cases) {
    // Takes prefixes of the same good bytes, so the length is the only thing that differs between
    // cases.
    const WlanLink link = readers::wlan_link_of(std::span(r).first(k.rssi), std::span(c).first(k.channel),
                                                std::span(at).first(k.attributes));
    EXPECT_EQ(link.rssi_dbm.has_value(), k.has_rssi) << k.name;
    EXPECT_EQ(link.channel.has_value(), k.has_channel) << k.name;
    EXPECT_EQ(link.attributes.has_value(), k.has_attributes) << k.name;
  }
}

// ---- the Network List Manager's cost flags -----------------------------------------------

TEST(NetifWindowsReaders, CostFlags) {
  const GUID g{0x0A1B2C3D, 0x4E5F, 0x6A7B, {0x8C, 0x9D, 0xAE, 0xBF, 0x00, 0x01, 0x02, 0xFF}};
  struct Case {
    const char* name;
    DWORD flags;
    CostType type;
    bool roaming, over_data_limit;
  };
  // The rows cover each kind alone, then the mixtures. Fixed and variable together are 0x2 | 0x4 =
  // 0x6, which matches no single kind and becomes unknown. The congested and near-limit flags must
  // change nothing, and the high flags must be reported even without a kind.
  const Case cases[] = {
      {"unrestricted", NLM_CONNECTION_COST_UNRESTRICTED, CostType::unrestricted, false, false},
      {"fixed", NLM_CONNECTION_COST_FIXED, CostType::fixed, false, false},
      {"variable", NLM_CONNECTION_COST_VARIABLE, CostType::variable, false, false},
      {"nothing known", NLM_CONNECTION_COST_UNKNOWN, CostType::unknown, false, false},
      {"two kinds at once", NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_VARIABLE, CostType::unknown, false, false},
      {"roaming on a fixed plan", NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_ROAMING, CostType::fixed, true,
       false},
      {"over the limit, congested and near it too",
       NLM_CONNECTION_COST_VARIABLE | NLM_CONNECTION_COST_OVERDATALIMIT | NLM_CONNECTION_COST_CONGESTED |
           NLM_CONNECTION_COST_APPROACHINGDATALIMIT,
       CostType::variable, false, true},
      {"only the high flags", NLM_CONNECTION_COST_ROAMING | NLM_CONNECTION_COST_OVERDATALIMIT, CostType::unknown,
       true, true},
  };
  for (const Case& k : cases) {
    const ConnectionCost cost = readers::cost_of(g, k.flags);
    EXPECT_EQ(cost.adapter_id, "{0a1b2c3d-4e5f-6a7b-8c9d-aebf000102ff}") << k.name;
    EXPECT_EQ(cost.type, k.type) << k.name;
    EXPECT_EQ(cost.roaming, k.roaming) << k.name;
    EXPECT_EQ(cost.over_data_limit, k.over_data_limit) << k.name;
  }
}

// ---- the system's source on this machine ---------------------------------------------

TEST(NetifWindowsSystem, IdsAreInterfaceGuids) {
  auto list = system_source().adapters();
  ASSERT_TRUE(list) << list.error();
  ASSERT_FALSE(list->empty());
  for (const Adapter& a : *list) {
    // On a real system each LUID is expected to convert, so a missing id is a failure here
    // although adapters_of allows it.
    ASSERT_TRUE(a.id) << a.name;
    // Two braces, 32 hex digits and four dashes.
    ASSERT_EQ(a.id->size(), 38u) << *a.id;
    EXPECT_EQ(a.id->front(), '{');
    EXPECT_EQ(a.id->back(), '}');
    std::string lower = a.name;
    // The adapter's name may hold upper-case digits while guid_text writes lower case. The lambda
    // takes unsigned char because tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_EQ(*a.id, lower) << "the LUID converts to the GUID the adapter is named by";
  }
}

TEST(NetifWindowsSystem, NoWifiLinkWhereThereIsNone) {
  auto list = system_source().adapters();
  ASSERT_TRUE(list) << list.error();
  for (const Adapter& a : *list) {
    // Wi-Fi adapters are left out because they may well be connected, and an adapter without an id
    // cannot be asked about.
    if (a.if_type == kTypeIeee80211 || !a.id) continue;
    EXPECT_FALSE(system_source().wlan_link(*a.id)) << a.name;
  }
  // Ids are compared as text and not parsed, so a well-formed GUID of no adapter and plain words
  // both end as no link.
  EXPECT_FALSE(system_source().wlan_link("{00000000-0000-0000-0000-000000000000}"));
  EXPECT_FALSE(system_source().wlan_link("not a guid"));
}

// Whatever the machine's network, the cost names one of the listed adapters, and a thread
// that is already in a single-threaded apartment gets the same answer as one that is in none.
TEST(NetifWindowsSystem, TheInternetCostNamesAListedAdapter) {
  auto list = system_source().adapters();
  ASSERT_TRUE(list) << list.error();
  const std::optional<ConnectionCost> plain = system_source().internet_cost();
  // No cost is a valid answer, for example on a machine that is offline, so the adapter is checked
  // only when there is one.
  if (plain) {
    const bool listed = std::any_of(list->begin(), list->end(), [&](const Adapter& a) { return a.id == plain->adapter_id; });
    EXPECT_TRUE(listed) << plain->adapter_id;
  }
  std::optional<ConnectionCost> in_apartment;
  // Starts as a failure, so the assertion after the join passes only if the thread really entered
  // its apartment.
  HRESULT joined = E_FAIL;
  std::thread([&] {
    // Entering the single-threaded apartment first makes the CoInitializeEx inside internet_cost
    // answer RPC_E_CHANGED_MODE. The query must go on regardless and leave this apartment for the
    // thread itself to close.
    joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    in_apartment = system_source().internet_cost();
    if (SUCCEEDED(joined)) ::CoUninitialize();
  }).join();
  ASSERT_TRUE(SUCCEEDED(joined));
  ASSERT_EQ(in_apartment.has_value(), plain.has_value());
  if (plain) {
    EXPECT_EQ(in_apartment->adapter_id, plain->adapter_id);
    EXPECT_EQ(in_apartment->type, plain->type);
  }
}

}  // namespace
}  // namespace vt::netif
