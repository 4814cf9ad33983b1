#pragma once
// A scripted network for tests: the adapters, routes, connection cost, Wi-Fi links and name
// lookups are a script the test sets, and the source counts how often each was asked.
//
// Which thread may call what: any ordinary thread; set() may run while another thread asks.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/netif.h"

namespace vt::fake_netif {

struct Script {
  // The local address toward a target: the route whose target has the target's IP, else the
  // default of its family; none when neither is set. The answer keeps the route's port.
  std::vector<std::pair<udp::Address, udp::Address>> routes;
  std::optional<udp::Address> default_v4;
  std::optional<udp::Address> default_v6;
  std::expected<std::vector<netif::Adapter>, std::string> adapters = std::vector<netif::Adapter>{};
  std::optional<netif::ConnectionCost> cost;
  std::vector<std::pair<std::string, netif::WlanLink>> wlan;       // connected links by adapter id
  std::vector<std::pair<std::string, netif::HostFamilies>> hosts;  // unlisted: does not resolve
};

struct Calls {
  int routes = 0;
  int adapters = 0;
  int cost = 0;
  int wlan = 0;
  int hosts = 0;
};

class FakeSource final : public netif::AdapterSource {
 public:
  void set(Script script);
  Calls calls() const;
  // Runs (without the source's lock) at every name lookup, before it is answered.
  void on_host_lookup(std::function<void(std::string_view host)> hook);

  [[nodiscard]] std::optional<udp::Address> local_addr_toward(const udp::Address& target) override;
  [[nodiscard]] std::expected<std::vector<netif::Adapter>, std::string> adapters() override;
  [[nodiscard]] std::optional<netif::ConnectionCost> internet_cost() override;
  [[nodiscard]] std::optional<netif::WlanLink> wlan_link(std::string_view adapter_id) override;
  netif::HostFamilies host_families(std::string_view host) override;

 private:
  mutable std::mutex lock_;
  Script script_;
  Calls calls_;
  std::function<void(std::string_view)> hook_;
};

// An IP address with port 0; the text must be an address literal.
udp::Address ip(std::string_view text);

// An adapter with the given addresses and gateways (address literals) and `id` as its id.
netif::Adapter adapter(std::string id, std::uint32_t if_type, const std::vector<std::string>& unicast,
                       const std::vector<std::string>& gateways = {});

}  // namespace vt::fake_netif
