#pragma once
// The network probe: every 5 s the thread "net-probe" finds the local address the system uses
// toward the relay (while the page shows the player in a room) or toward the internet
// (otherwise), keeps the API's HTTPS client bound to the address toward the relay, and
// samples the adapter that owns that address (kind; signal, band, channel and rate for Wi-Fi)
// into the core's `relay_net` or `lobby_net`.
//
// Which thread may call what: probe_loop is the body of "net-probe" and holds the engine only
// weakly between passes; the other functions may run on any ordinary thread. None of them
// runs in the audio callbacks.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/control/control.h"
#include "engine/api/net.h"
#include "engine/audio/audio_host_core.h"
#include "platform/net/netif.h"
#include "platform/net/udp.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::net_probe {

// The probe's part of the shared record: the adapter toward the relay while the page shows us
// in a room, and the adapter toward the internet (kept while in a room). Written whole.
struct Samples {
  audio_host::Locked<std::optional<control::Net>> relay_net;
  audio_host::Locked<std::optional<control::Net>> lobby_net;
};

// The sample of the adapter that owns `local`: hotspot when the connection is metered or its
// gateway is a phone's hotspot, otherwise wired, Wi-Fi (with the link's figures when its
// signal could be read) or mobile; none for loopback, unspecified or unowned addresses and
// for adapters of any other kind.
[[nodiscard]] std::optional<control::Net> sample_network(netif::AdapterSource& source, const std::optional<udp::Address>& local);

// The Wi-Fi figures of a connected link; none unless its signal was read, is not 0 and fits
// 16 bits.
[[nodiscard]] std::optional<control::Wifi> wifi_figures(const std::optional<netif::WlanLink>& link);

// The address the API clients are to be bound to for a local address toward the relay: none
// for none, for loopback and unspecified addresses, and for an address of a family the API
// host does not resolve to (a client bound there could not reach it).
[[nodiscard]] std::optional<udp::Address> api_binding(const std::optional<udp::Address>& toward_relay, netif::HostFamilies api_host);

// The host part of a URL ("api.example.net", "127.0.0.1", "::1"); empty when there is none.
std::string url_host(std::string_view url);

// What the probe keeps between passes.
struct Memory {
  std::optional<udp::Address> lobby_address;  // the address of the last lobby sample
  std::optional<control::Net> lobby_sample;
  // The API host's families as last looked up.
  std::string api_host;
  netif::HostFamilies api_families;
  std::optional<std::chrono::steady_clock::time_point> api_looked_up;
};

// How a pass builds a rebound client and where its lines go; the defaults are the engine's.
struct Hooks {
  std::function<std::expected<net::HttpClient, std::string>(net::Headers, std::optional<std::string>)> build =
      net::build_api_client;
  std::function<void(std::string_view)> log;  // empty: standard error
};

// One pass: the API client's binding, then `relay_net` (in a room) or `lobby_net`.
void probe_pass(engine_core::EngineCore& core, netif::AdapterSource& source, Memory& memory, const Hooks& hooks);

// Body of "net-probe": a pass at once and then every 5 s, on the system's adapters; ends within
// 100 ms once the engine is gone or stopping.
void probe_loop(std::weak_ptr<engine_core::EngineCore> core);
void probe_loop(std::weak_ptr<engine_core::EngineCore> core, netif::AdapterSource& source, Hooks hooks);

}  // namespace vt::net_probe
