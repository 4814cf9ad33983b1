// The adapter source of Windows: adapters, addresses and gateways from the IP helper
// (GetAdaptersAddresses), Wi-Fi figures from the WLAN client, the internet connection's cost
// from the Network List Manager (the same figures the system's connection profiles report).
#include "platform/net/netif_source_win.h"

#include <windows.h>
#include <ws2tcpip.h>
#include <netioapi.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <wlanapi.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/net/netif.h"
#include "platform/net/udp.h"

namespace vt::netif {
namespace readers {

// The listing in adapters() allocates in units of this record, so its size fixes the rounding of
// the buffer. 448 bytes is the 64-bit layout; a 32-bit build stops here.
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == 448, "the record the listing's buffer is sized in");
static_assert(sizeof(WLAN_CONNECTION_ATTRIBUTES) == 604, "the connection attributes' whole record");

namespace {

// Appends one address if from_system accepts the record, and otherwise leaves the list as it was.
// The length has to be checked before the cast to size_t, where a negative one would turn into a
// huge size.
void add_address(std::vector<udp::Address>& out, const SOCKET_ADDRESS& a) {
  if (!a.lpSockaddr || a.iSockaddrLength <= 0) return;
  if (auto address = udp::Address::from_system(a.lpSockaddr, std::size_t(a.iSockaddrLength))) out.push_back(*address);
}

// Copies the first sizeof(T) bytes out, so the span needs no particular alignment and extra bytes
// are ignored. Three bytes asked for as a LONG give nothing.
template <class T>
std::optional<T> value_of(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < sizeof(T)) return std::nullopt;
  T v{};
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

}  // namespace

std::string guid_text(const GUID& g) {
  // 32 hex digits, 4 dashes and 2 braces make 38 characters, plus the terminating zero.
  char text[39];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Follows the Next links from the first record, so a null list gives an empty vector. The lists of
// unicast and gateway addresses are walked the same way and keep the system's order.
std::vector<Adapter> adapters_of(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<Adapter> out;
  for (const IP_ADAPTER_ADDRESSES* it = first; it; it = it->Next) {
    Adapter a;
    a.name = it->AdapterName ? it->AdapterName : "";
    GUID guid{};
    // An adapter whose LUID does not convert stays in the list without an id. The id goes through
    // guid_text because wlan_link and cost_of use the same text, which makes the three comparable
    // as strings.
    if (::ConvertInterfaceLuidToGuid(&it->Luid, &guid) == NO_ERROR) a.id = guid_text(guid);
    a.if_type = it->IfType;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = it->FirstUnicastAddress; u; u = u->Next) add_address(a.unicast, u->Address);
    for (const IP_ADAPTER_GATEWAY_ADDRESS* g = it->FirstGatewayAddress; g; g = g->Next) add_address(a.gateways, g->Address);
    out.push_back(std::move(a));
  }
  return out;
}

// Splits the flags in two: the low 16 bits choose the kind, the high ones are read as separate
// conditions. For example 0x40002 masks to 2, the fixed kind, while bit 0x40000 sets roaming.
ConnectionCost cost_of(const GUID& adapter, DWORD flags) {
  ConnectionCost out;
  out.adapter_id = guid_text(adapter);
  // The kind is one of the low flags; a set of them, or none, is no kind the system defines.
  switch (flags & 0xFFFF) {
    case NLM_CONNECTION_COST_UNRESTRICTED: out.type = CostType::unrestricted; break;
    case NLM_CONNECTION_COST_FIXED: out.type = CostType::fixed; break;
    case NLM_CONNECTION_COST_VARIABLE: out.type = CostType::variable; break;
    default: out.type = CostType::unknown; break;
  }
  // Tested on the unmasked flags, so roaming and the passed limit are reported even when the kind
  // is unknown.
  out.roaming = (flags & NLM_CONNECTION_COST_ROAMING) != 0;
  out.over_data_limit = (flags & NLM_CONNECTION_COST_OVERDATALIMIT) != 0;
  return out;
}

// Decodes the three answers independently: a failed or short one leaves only its own figures
// unset.
WlanLink wlan_link_of(std::span<const std::uint8_t> rssi, std::span<const std::uint8_t> channel,
                      std::span<const std::uint8_t> attributes) {
  WlanLink out;
  if (const auto level = value_of<LONG>(rssi)) out.rssi_dbm = *level;
  if (const auto number = value_of<ULONG>(channel)) out.channel = *number;
  // The association attributes sit inside the larger connection record, and the copy needs all 604
  // bytes of it. An answer of 603 therefore yields neither the PHY type nor the rate.
  if (const auto connection = value_of<WLAN_CONNECTION_ATTRIBUTES>(attributes)) {
    const WLAN_ASSOCIATION_ATTRIBUTES& a = connection->wlanAssociationAttributes;
    out.attributes = WlanLink::Attributes{std::uint32_t(a.dot11PhyType), std::uint32_t(a.ulTxRate)};
  }
  return out;
}

}  // namespace readers

namespace {

// GetAdaptersAddresses without anycast, multicast, DNS servers or friendly names, with gateways.
constexpr ULONG kListFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                             GAA_FLAG_SKIP_FRIENDLY_NAME | GAA_FLAG_INCLUDE_GATEWAYS;
// Pins the sum of the flags: 0x02 + 0x04 + 0x08 + 0x20 + 0x80 = 0xAE.
static_assert(kListFlags == 0xAE);

// One WLAN answer, freed by the client's own allocator.
struct WlanMemory {
  // Null means there is no answer; bytes() then gives an empty span whatever the size says.
  void* data = nullptr;
  DWORD size = 0;
  WlanMemory() = default;
  // A copy would hold the same pointer and free it a second time.
  WlanMemory(const WlanMemory&) = delete;
  WlanMemory& operator=(const WlanMemory&) = delete;
  ~WlanMemory() {
    if (data) ::WlanFreeMemory(data);
  }
  // The span points into the client's memory and is valid only while this object lives.
  std::span<const std::uint8_t> bytes() const {
    return data ? std::span(static_cast<const std::uint8_t*>(data), size) : std::span<const std::uint8_t>();
  }
};

// Holds one WLAN client handle for the length of a lookup. When opening fails the handle stays
// null, and the caller has to check handle() before it enumerates or queries.
class WlanClient {
 public:
  WlanClient() {
    DWORD negotiated = 0;
    if (::WlanOpenHandle(2, nullptr, &negotiated, &handle_) != ERROR_SUCCESS) handle_ = nullptr;
  }
  WlanClient(const WlanClient&) = delete;
  WlanClient& operator=(const WlanClient&) = delete;
  ~WlanClient() {
    if (handle_) ::WlanCloseHandle(handle_, nullptr);
  }
  HANDLE handle() const { return handle_; }

  // A failed query ends with null data and zero size, which wlan_link_of reads as a missing
  // answer. Pass a fresh WlanMemory each time: the call overwrites the pointer without freeing
  // what was there.
  void query(const GUID& iface, WLAN_INTF_OPCODE opcode, WlanMemory& out) const {
    if (::WlanQueryInterface(handle_, &iface, opcode, nullptr, &out.size, &out.data, nullptr) != ERROR_SUCCESS) {
      if (out.data) ::WlanFreeMemory(out.data);
      out.data = nullptr;
      out.size = 0;
    }
  }

 private:
  HANDLE handle_ = nullptr;
};

// COM on the calling thread for one query. A thread already in another apartment is used as
// it is, and left so.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    // S_FALSE, returned when the thread had already joined this kind of apartment, is a success
    // too and needs its own CoUninitialize. RPC_E_CHANGED_MODE added no reference, so undoing it
    // would take away somebody else's.
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// One reference to a COM object, released at the end.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // For the calls that hand out a reference; drops the one held.
  T** put() {
    reset();
    return &p_;
  }
  // For calls such as CoCreateInstance and QueryInterface, which return the interface through a
  // void**.
  void** put_void() { return reinterpret_cast<void**>(put()); }

 private:
  T* p_ = nullptr;
};

// The first connected connection that reaches the internet, with its adapter and its cost;
// none on any failure along the way.
std::optional<ConnectionCost> network_list_cost() {
  // Declared before the COM references so that it is destroyed after them: each Release has to run
  // before CoUninitialize.
  ComScope com;
  if (!com.usable()) return std::nullopt;
  ComRef<INetworkListManager> manager;
  if (FAILED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                manager.put_void())))
    return std::nullopt;
  ComRef<IEnumNetworkConnections> connections;
  if (FAILED(manager->GetNetworkConnections(connections.put())) || !connections.get()) return std::nullopt;
  // One of the two bits is enough, so a connection with internet over IPv6 alone counts.
  constexpr DWORD kInternet = NLM_CONNECTIVITY_IPV4_INTERNET | NLM_CONNECTIVITY_IPV6_INTERNET;
  // Bounded: a broken enumerator cannot keep the caller here.
  for (int i = 0; i < 256; ++i) {
    // Declared inside the loop, so a connection that is passed over is released before the next
    // one is fetched.
    ComRef<INetworkConnection> connection;
    ULONG fetched = 0;
    if (connections->Next(1, connection.put(), &fetched) != S_OK || fetched != 1 || !connection.get()) break;
    NLM_CONNECTIVITY connectivity{};
    // A connection that cannot tell its connectivity is skipped. Once one with internet access is
    // found the search is settled, and a later failure ends the query instead of moving on to
    // another connection.
    if (FAILED(connection->GetConnectivity(&connectivity)) || (DWORD(connectivity) & kInternet) == 0) continue;
    GUID adapter{};
    if (FAILED(connection->GetAdapterId(&adapter))) return std::nullopt;
    ComRef<INetworkConnectionCost> cost;
    if (FAILED(connection->QueryInterface(IID_INetworkConnectionCost, cost.put_void())) || !cost.get())
      return std::nullopt;
    DWORD flags = 0;
    if (FAILED(cost->GetCost(&flags))) return std::nullopt;
    return readers::cost_of(adapter, flags);
  }
  return std::nullopt;
}

class WindowsSource final : public AdapterSource {
 public:
  // Finds the source address the system would use for this target: connect a UDP socket, then ask
  // for its local address. The result carries the port the system gave that socket, and a target
  // without a route gives none.
  std::optional<udp::Address> local_addr_toward(const udp::Address& target) override {
    if (!udp::detail::sockets_ready()) return std::nullopt;
    const SOCKET s = ::WSASocketW(target.is_ipv4() ? AF_INET : AF_INET6, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return std::nullopt;
    std::optional<udp::Address> out;
    sockaddr_storage local{};
    int length = sizeof local;
    // Connecting a datagram socket only chooses the route; nothing is sent.
    if (::connect(s, target.system(), target.system_length()) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      out = udp::Address::from_system(reinterpret_cast<const sockaddr*>(&local), std::size_t(length));
    ::closesocket(s);
    return out;
  }

  std::expected<std::vector<Adapter>, std::string> adapters() override {
    // The buffer is counted in whole records so that it is aligned for them.
    ULONG size = 16384;
    std::vector<IP_ADAPTER_ADDRESSES> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // Each overflow writes the needed byte count into size, and the next round allocates that
    // much. The list can grow between two calls, hence the retries, limited to three calls in all.
    for (int call = 0; call < 3 && result == ERROR_BUFFER_OVERFLOW; ++call) {
      // Rounds up to whole records: 16384 bytes become 37 records, or 16576 bytes. The next line
      // passes that real size on to the system.
      buffer.assign((size + sizeof(IP_ADAPTER_ADDRESSES) - 1) / sizeof(IP_ADAPTER_ADDRESSES), IP_ADAPTER_ADDRESSES{});
      size = ULONG(buffer.size() * sizeof(IP_ADAPTER_ADDRESSES));
      result = ::GetAdaptersAddresses(AF_UNSPEC, kListFlags, nullptr, buffer.data(), &size);
    }
    // A machine with no addresses to report is a success with an empty list, not an error.
    if (result == ERROR_NO_DATA) return std::vector<Adapter>{};
    if (result != NO_ERROR)
      return std::unexpected("GetAdaptersAddresses: " + std::to_string(result) +
                             (result == ERROR_BUFFER_OVERFLOW ? " (the list kept growing)" : ""));
    // The records link to one another inside the buffer, so they have to be converted before it
    // goes out of scope.
    return readers::adapters_of(buffer.data());
  }

  std::optional<ConnectionCost> internet_cost() override { return network_list_cost(); }

  // Looks for a connected WLAN interface whose GUID text equals the id, then asks it for signal,
  // channel and connection. The comparison is exact, so the id must be in guid_text's form, braces
  // and lower case included; other text simply finds nothing.
  std::optional<WlanLink> wlan_link(std::string_view adapter_id) override {
    WlanClient client;
    if (!client.handle()) return std::nullopt;
    WLAN_INTERFACE_INFO_LIST* list = nullptr;
    if (::WlanEnumInterfaces(client.handle(), nullptr, &list) != ERROR_SUCCESS || !list) return std::nullopt;
    // Holds the GUID by value, because the list it comes from is freed before the queries run.
    std::optional<GUID> found;
    for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
      const WLAN_INTERFACE_INFO& info = list->InterfaceInfo[i];
      if (info.isState == wlan_interface_state_connected && readers::guid_text(info.InterfaceGuid) == adapter_id)
        found = info.InterfaceGuid;
    }
    ::WlanFreeMemory(list);
    if (!found) return std::nullopt;
    // Declared after the client, so the answers are freed before its handle is closed.
    WlanMemory rssi, channel, attributes;
    client.query(*found, wlan_intf_opcode_rssi, rssi);
    client.query(*found, wlan_intf_opcode_channel_number, channel);
    client.query(*found, wlan_intf_opcode_current_connection, attributes);
    return readers::wlan_link_of(rssi.bytes(), channel.bytes(), attributes.bytes());
  }

  HostFamilies host_families(std::string_view host) override { return resolve_families(host); }
};

}  // namespace

AdapterSource& system_source() {
  // The initialisation of a local static runs once, even when several threads make the first call
  // together.
  static WindowsSource* source = new WindowsSource;  // never destroyed: threads may still use it at exit
  return *source;
}

}  // namespace vt::netif
