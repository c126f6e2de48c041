#pragma once
// The key expressions of the device channel. Every channel lives under the
// device base "vexel/devices/{device id}" unless Control handed over a route
// for it; a route replaces the default key entirely, after "{mid}" (a model)
// or "{cid}" (a command id) are filled in where the channel has one.
// All functions are pure and return a new text; keys are never cached.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::transport {

// "vexel/devices/{device id}".
std::string device_base(std::string_view device_id);

// Channels with one fixed key: the route when present, else the base
// followed by "/status", "/logs", "/commands/inbox" or "/analytics".
std::string status_key(std::string_view device_id, const std::optional<std::string>& lifecycle_route);
std::string logs_key(std::string_view device_id, const std::optional<std::string>& logs_route);
std::string inbox_key(std::string_view device_id, const std::optional<std::string>& inbox_route);
std::string analytics_key(std::string_view device_id, const std::optional<std::string>& analytics_route);

// Default keys of the channels that name a model, a command or a time.
std::string model_status_key(std::string_view device_id, std::string_view pipeline_id);
std::string deploy_progress_key(std::string_view device_id, std::string_view pipeline_id);
std::string command_result_key(std::string_view device_id, std::string_view command_id);
// "{base}/models/{model}/results"; the publisher appends the time suffix.
std::string model_results_key(std::string_view device_id, std::string_view model);
std::string metrics_key(std::string_view device_id, std::string_view time_suffix);

// Every occurrence of `placeholder` in `route` replaced by `value`; a route
// without it is returned unchanged.
std::string fill_route(std::string_view route, std::string_view placeholder, std::string_view value);

// The keys as a publication derives them: route (placeholder filled) or default.
std::string model_status_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                 std::string_view pipeline_id);
std::string deploy_progress_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                    std::string_view pipeline_id);
std::string command_result_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                   std::string_view command_id);
// Without the time suffix, which publish_model_results appends.
std::string model_results_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                  std::string_view model);
// Ends in "/{time suffix}".
std::string metrics_key_for(std::string_view device_id, const std::optional<std::string>& route,
                            std::string_view time_suffix);

// Whole nanoseconds since the Unix epoch in decimal; a time before the epoch
// gives "0".
std::string time_suffix(std::chrono::system_clock::time_point now);
std::string time_suffix_now();

}  // namespace strell_core::transport
