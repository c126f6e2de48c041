#pragma once
// The refused-settings refresh's way to the artifact store: one GET through
// an HTTP client of its own, which honours the proxy variables as every
// request toward the internet does.

#include <memory>

#include "core/http/client.hpp"
#include "core/serve/refusals.hpp"

namespace strell_core::serve {

// The fetcher over `client`.
std::shared_ptr<ListFetcher> http_list_fetcher(http::Client client);

// A client with the default limits and the environment's proxies; fails only
// on an unreadable extra CA file.
Expected<http::Client, http::ClientError> list_fetch_client();

}  // namespace strell_core::serve
