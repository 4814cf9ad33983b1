#pragma once
// HTTPS transfers as tasks on the API runtime: libcurl's multi interface driven by the "api"
// thread's event loop, one connection cache for the process (connections are reused between
// requests and clients).
//
// Which thread may call what: send only inside a task on "api" (engine/api/api_runtime.h).
// How it stops: a transfer ends with its reply, with a transport error (time limit, dropped
// connection, ...), or when its task is cancelled, which aborts the transfer at once.
#include <expected>

#include "engine/api/api_runtime.h"
#include "engine/api/net.h"

namespace vt::https {

using Result = std::expected<net::Response, net::TransportError>;

// Sends `request` with the client's default headers (where the request has no header of that
// name), its local address and its connect and total time limits; certificates are checked.
// A URL other than https (http only toward a loopback host), or a header with a line break or
// NUL, is refused before anything is sent.
api_thread::Task<Result> send(net::HttpClient client, net::Request request);

}  // namespace vt::https
