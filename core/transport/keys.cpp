/*
 * Builds the key texts for the device's publications and its command inbox. A default key is the
 * device base plus a channel tail, and the functions taking an optional route build it only when
 * no route is present. A present route is handled in one of three ways: returned as it stands for
 * the fixed channels, run through placeholder replacement for channels naming a model or a
 * command, or extended with a time suffix for metrics. No state is kept, so calls may come in any
 * order and from any thread.
 */
#include "core/transport/keys.hpp"

namespace strell_core::transport {

namespace {

// Reserves the exact final length, so the two appends never reallocate.
std::string join(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a).append("/").append(b);
    return out;
}

std::string fixed_key(std::string_view device_id, const std::optional<std::string>& route,
                      std::string_view suffix) {
    // Presence alone decides: a route is returned whole, with neither device id nor suffix added,
    // so devices sharing one route text also share the key.
    if (route) return *route;
    return device_base(device_id).append(suffix);
}

}  // namespace

std::string device_base(std::string_view device_id) {
    return std::string("vexel/devices/").append(device_id);
}

std::string status_key(std::string_view device_id, const std::optional<std::string>& route) {
    return fixed_key(device_id, route, "/status");
}
std::string logs_key(std::string_view device_id, const std::optional<std::string>& route) {
    return fixed_key(device_id, route, "/logs");
}
std::string inbox_key(std::string_view device_id, const std::optional<std::string>& route) {
    return fixed_key(device_id, route, "/commands/inbox");
}
std::string analytics_key(std::string_view device_id, const std::optional<std::string>& route) {
    return fixed_key(device_id, route, "/analytics");
}

std::string model_status_key(std::string_view device_id, std::string_view pipeline_id) {
    return device_base(device_id).append("/models/").append(pipeline_id).append("/status");
}
std::string deploy_progress_key(std::string_view device_id, std::string_view pipeline_id) {
    return device_base(device_id).append("/models/").append(pipeline_id).append("/deployment/progress");
}
std::string command_result_key(std::string_view device_id, std::string_view command_id) {
    return device_base(device_id).append("/commands/").append(command_id).append("/result");
}
std::string model_results_key(std::string_view device_id, std::string_view model) {
    return device_base(device_id).append("/models/").append(model).append("/results");
}
std::string metrics_key(std::string_view device_id, std::string_view time_suffix) {
    return device_base(device_id).append("/metrics/").append(time_suffix);
}

// Scans the route once from left to right and builds a new text, so an inserted value is not
// searched again, even if it contains the placeholder. With "{mid}" and "m1", "a/{mid}/b/{mid}"
// becomes "a/m1/b/m1".
std::string fill_route(std::string_view route, std::string_view placeholder, std::string_view value) {
    std::string out;
    // An empty placeholder matches at every position without advancing `pos`, so the loop below
    // would never end.
    if (placeholder.empty()) return std::string(route);
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = route.find(placeholder, pos);
        if (hit == std::string_view::npos) break;
        out.append(route.substr(pos, hit - pos)).append(value);
        pos = hit + placeholder.size();
    }
    out.append(route.substr(pos));
    return out;
}

// A route without "{mid}" comes back unchanged, which puts all pipelines of the device on one key.
std::string model_status_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                 std::string_view pipeline_id) {
    return route ? fill_route(*route, "{mid}", pipeline_id) : model_status_key(device_id, pipeline_id);
}
std::string deploy_progress_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                    std::string_view pipeline_id) {
    return route ? fill_route(*route, "{mid}", pipeline_id) : deploy_progress_key(device_id, pipeline_id);
}
std::string command_result_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                   std::string_view command_id) {
    return route ? fill_route(*route, "{cid}", command_id) : command_result_key(device_id, command_id);
}
std::string model_results_key_for(std::string_view device_id, const std::optional<std::string>& route,
                                  std::string_view model) {
    return route ? fill_route(*route, "{mid}", model) : model_results_key(device_id, model);
}
// Metrics routes have no placeholder; the suffix becomes one more level, so route "site/m" with
// suffix "1700" gives "site/m/1700".
std::string metrics_key_for(std::string_view device_id, const std::optional<std::string>& route,
                            std::string_view time_suffix) {
    return route ? join(*route, time_suffix) : metrics_key(device_id, time_suffix);
}

std::string time_suffix(std::chrono::system_clock::time_point now) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Clamping keeps a minus sign out of the key when the clock is set before the epoch.
    return ns < 0 ? std::string("0") : std::to_string(ns);
}

std::string time_suffix_now() { return time_suffix(std::chrono::system_clock::now()); }

}  // namespace strell_core::transport
