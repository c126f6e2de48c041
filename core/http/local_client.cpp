/*
 * Holds the loopback client's limits and builds the process-wide client from them once, on first
 * use.
 */
#include "core/http/local_client.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/log/log.hpp"

namespace strell_core::http {

ClientSettings local_client_settings() {
    ClientSettings s;
    s.connect_timeout = std::chrono::seconds(10);
    s.read_timeout = std::chrono::seconds(600);
    // Emptied explicitly, so the defaults of ClientSettings can't bring in a deadline or proxy.
    s.deadline.reset();
    s.proxy.reset();
    return s;
}

const Client& shared_local_http_client() {
    static std::once_flag once;
    static std::optional<Client> client;
    std::call_once(once, [] {
        auto made = Client::create(local_client_settings());
        if (!made) {
            LOG_ERROR("strell_core::http", "build the loopback HTTP client", {"error", made.error().text()});
            std::fprintf(stderr, "build the loopback HTTP client: %s\n", made.error().text().c_str());
            std::abort();
        }
        client.emplace(std::move(*made));
    });
    // Always holds a client here, since a failed build aborts inside call_once.
    return *client;
}

}  // namespace strell_core::http
