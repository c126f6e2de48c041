#pragma once
// The one client for everything the agent sends to its own engines on the
// loopback interface, shared by the gateway and the engine runner so that
// they share its connection pool: never a proxy, 10 s to connect, 600 s
// between two reads, no limit on the whole request.

#include "core/http/client.hpp"

namespace strell_core::http {

// Built on the first call (concurrent first callers wait for that build) and
// never replaced. A failure to build it ends the process with "build the
// loopback HTTP client".
const Client& shared_local_http_client();

// Its settings, for the gateway's forwarding client too, which has the same
// two limits.
ClientSettings local_client_settings();

}  // namespace strell_core::http
