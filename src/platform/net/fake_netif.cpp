/*
 * Answers the network queries from a script in memory and counts them, with script, counts and
 * hook behind one mutex. A test sets the script, runs the code that asks, then reads a copy of the
 * counts. The free functions at the end build addresses and adapters for such scripts.
 */
#include "platform/net/fake_netif.h"

#include <stdexcept>

namespace vt::fake_netif {

// Replaces the script whole; the counts and the hook stay.
void FakeSource::set(Script script) {
  std::lock_guard hold(lock_);
  script_ = std::move(script);
}

Calls FakeSource::calls() const {
  std::lock_guard hold(lock_);
  return calls_;
}

void FakeSource::on_host_lookup(std::function<void(std::string_view)> hook) {
  std::lock_guard hold(lock_);
  hook_ = std::move(hook);
}

std::optional<udp::Address> FakeSource::local_addr_toward(const udp::Address& target) {
  std::lock_guard hold(lock_);
  ++calls_.routes;
  // The first match wins, and the target's port plays no part.
  for (const auto& [to, local] : script_.routes)
    if (netif::same_ip(to, target)) return local;
  return target.is_ipv4() ? script_.default_v4 : script_.default_v6;
}

std::expected<std::vector<netif::Adapter>, std::string> FakeSource::adapters() {
  std::lock_guard hold(lock_);
  ++calls_.adapters;
  return script_.adapters;
}

std::optional<netif::ConnectionCost> FakeSource::internet_cost() {
  std::lock_guard hold(lock_);
  ++calls_.cost;
  return script_.cost;
}

std::optional<netif::WlanLink> FakeSource::wlan_link(std::string_view adapter_id) {
  std::lock_guard hold(lock_);
  ++calls_.wlan;
  for (const auto& [id, link] : script_.wlan)
    if (id == adapter_id) return link;
  return std::nullopt;
}

netif::HostFamilies FakeSource::host_families(std::string_view host) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard hold(lock_);
    ++calls_.hosts;
    // The hook is copied and run unlocked, so it may itself call set(): the mutex is not
    // recursive. The answer then comes from the script as the hook left it.
    hook = hook_;
  }
  if (hook) hook(host);
  std::lock_guard hold(lock_);
  for (const auto& [name, families] : script_.hosts)
    if (name == host) return families;
  return {};
}

udp::Address ip(std::string_view text) {
  auto a = udp::Address::parse(text, 0);
  // Throws, so a mistyped literal fails the test at once.
  if (!a) throw std::invalid_argument("not an address literal: " + std::string(text));
  return *a;
}

netif::Adapter adapter(std::string id, std::uint32_t if_type, const std::vector<std::string>& unicast,
                       const std::vector<std::string>& gateways) {
  netif::Adapter a{.name = id, .id = id, .if_type = if_type};
  for (const auto& u : unicast) a.unicast.push_back(ip(u));
  for (const auto& g : gateways) a.gateways.push_back(ip(g));
  return a;
}

}  // namespace vt::fake_netif
