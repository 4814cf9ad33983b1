#pragma once
// The readers behind the Windows adapter source: the IP helper's adapter records, the WLAN
// client's query answers and the Network List Manager's cost flags. Kept apart from the source
// so their tests can feed them records.
//
// Which thread may call what: any ordinary thread (never the audio callbacks: they allocate).
#include <winsock2.h>
#include <iphlpapi.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/net/netif.h"

namespace vt::netif::readers {

// The adapters of a GetAdaptersAddresses list, in its order. An adapter's id is the text of
// the interface GUID its LUID converts to (none when it does not convert); addresses whose
// records are too short for their family are passed over.
std::vector<Adapter> adapters_of(const IP_ADAPTER_ADDRESSES* first);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case: the ids that cost and Wi-Fi
// queries are matched by.
std::string guid_text(const GUID& guid);

// The cost of a connection from the Network List Manager's cost flags, for the adapter with
// this interface GUID.
ConnectionCost cost_of(const GUID& adapter, DWORD flags);

// The link of a connected WLAN interface from what its queries returned (an empty span for a
// query that failed): the signal (at least 4 bytes), the channel (at least 4) and the
// connection attributes (a whole record). A short answer leaves its figures out.
WlanLink wlan_link_of(std::span<const std::uint8_t> rssi, std::span<const std::uint8_t> channel,
                      std::span<const std::uint8_t> attributes);

}  // namespace vt::netif::readers
