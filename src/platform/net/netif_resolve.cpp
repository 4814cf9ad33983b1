// Name lookups through the system's resolver, whose calls both systems share.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <string>

#include "platform/net/netif.h"
#include "platform/net/udp.h"

namespace vt::netif {

// A failed lookup returns the same default result as unready sockets, so callers cannot tell
// either from the other.
HostFamilies resolve_families(std::string_view host) {
  HostFamilies out;
  if (!udp::detail::sockets_ready()) return out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The copy supplies the terminating zero that a string_view may lack.
  if (::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* it = found; it; it = it->ai_next) {
    out.ipv4 = out.ipv4 || it->ai_family == AF_INET;
    out.ipv6 = out.ipv6 || it->ai_family == AF_INET6;
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace vt::netif
