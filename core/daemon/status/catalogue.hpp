#pragma once
// The catalogue names fetch: a short background task that asks Control which
// models it offers the device and hands the main loop their display names
// (model id to display name), for the status to show. Failures are only
// logged at debug level; the status keeper asks again after its interval or
// once Control's routers come back.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/client.hpp"
#include "core/control/offers.hpp"

namespace strell_core::daemon::status {

// Reads the listing's body strictly (a member missing or given twice fails
// it) into model id to display name, the later of two entries of one id
// winning.
Result<std::map<std::string, std::string>> read_catalogue_names(std::string_view body);

// Hands the names to the main loop; false once the loop has stopped.
using CatalogueNamesSink = std::function<boost::asio::awaitable<bool>(std::map<std::string, std::string>)>;

// GET {base}/agent/{device}/available-models with the device key, then the
// names to the main loop through `deliver`.
boost::asio::awaitable<void> fetch_catalogue_names(control::SharedControlClient client, CatalogueNamesSink deliver);

}  // namespace strell_core::daemon::status
