/*
 * Reads provider keys from Control and publishes them, together with the device's own route, into
 * the upstream settings. run_cloud_keys holds the key set in its coroutine frame and lends it by
 * reference to one pass at a time. Its loop publishes what it has, races a pass against changes
 * and the stop token, publishes the result, then sleeps until something calls for another pass. A
 * failed request ends in a log line, so one provider's trouble doesn't stop the pass.
 */
#include "core/daemon/control/cloud_keys.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/control/device_call.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/runtime/interval.hpp"

namespace strell_core::daemon {
namespace {

struct Key {
    std::string api_key;
};

}  // namespace
}  // namespace strell_core::daemon

namespace strell_core::json {
template <>
struct Record<daemon::Key> {
    static constexpr std::string_view name = "Key";
    static constexpr auto members = std::make_tuple(req("api_key", &daemon::Key::api_key));
};
}  // namespace strell_core::json

namespace strell_core::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Drops the keys of providers that are no longer listed and adds nothing: with keys for a and b
// and the list b, c, only b remains and c waits for its fetch. An empty list clears the set.
void keep_listed(engines::llm::ProviderKeys& keys, const std::vector<std::string>& providers) {
    std::erase_if(keys.keys, [&](const auto& entry) {
        return std::find(providers.begin(), providers.end(), entry.first) == providers.end();
    });
}

// One provider's key into `keys`, as Control answers.
asio::awaitable<void> fetch_one_key(const control::ControlClient& client, const std::string& provider,
                                          engines::llm::ProviderKeys& keys) {
    // An id has to stay one path segment: a/b goes out as a%2Fb.
    const std::string suffix = "/provider-keys/" + control::percent_encode_path_segment(provider);
    auto sent = co_await control::send_device_request(client, http::Method::Get, suffix);
    // Every failure below lands here and falls through to the one warning at the end. The other
    // outcomes leave early, so it is set whenever that line is reached.
    std::optional<CoreError> failed;
    if (!sent) {
        failed = std::move(sent.error());
    } else {
        const unsigned status = sent->status();
        if (status == 401 || status == 403 || status == 404) {
            keys.keys.erase(provider);
            co_return;
        }
        // Control is briefly away: nothing to say about that.
        if (status == 503) co_return;
        if (status != 200) {
            CoreError refused = co_await control::control_api_error(std::move(*sent));
            failed = std::move(refused);
        } else {
            auto body = co_await control::read_reply_text(std::move(*sent));
            if (!body) {
                failed = std::move(body.error());
            } else {
                auto key = json::read_text<Key>(*body);
                if (!key) {
                    failed = control::undecodable_reply(key.error().text());
                } else {
                    // Stored once the whole reply has been decoded, so a failure at an earlier
                    // step leaves the current key in place.
                    keys.keys.insert_or_assign(provider, std::move(key->api_key));
                    co_return;
                }
            }
        }
    }
    LOG_WARN(kCloudKeysTarget, "provider key fetch failed; keeping current key", {"error", failed->to_string()});
}

// The own route and the keys as the forwarding reads them. A provider's key
// variable stands in only on a device without identity.
void publish(const RouteWatch& route, engines::llm::ProviderKeys& keys, const control::SharedControlClient& client,
             const engines::llm::UpstreamSettingsWatch& upstream) {
    // Follows the identity and not the progress of a pass: with an identity it is true even in the
    // first publish, when the set is still empty.
    keys.fetched = client_has_identity(client);
    const state::Route own = route.get();
    (void)engines::llm::publish_upstream_settings(own, keys, upstream);
}

}  // namespace

void publish_route_before_keys(const RouteWatch& route, const control::SharedControlClient& client,
                               const engines::llm::UpstreamSettingsWatch& upstream) {
    engines::llm::ProviderKeys none;
    publish(route, none, client, upstream);
}

// The client and list are held by value across the awaits, but `keys` is the caller's and must
// outlive the pass. Answers go in one by one, so an abandoned pass leaves those already received.
asio::awaitable<void> fetch_provider_keys(control::SharedControlClient client, std::vector<std::string> providers,
                                          engines::llm::ProviderKeys& keys) {
    if (!client_has_identity(client)) co_return;
    keep_listed(keys, providers);
    for (const std::string& provider : providers) co_await fetch_one_key(*client, provider, keys);
}

asio::awaitable<void> run_cloud_keys(RouteWatch route, ProviderListWatch providers, ClientWatch clients,
                                     runtime::Notify key_rejected, engines::llm::UpstreamSettingsWatch upstream,
                                     runtime::CancellationToken stop, CloudKeySettings settings) {
    const auto ex = co_await asio::this_coro::executor;
    runtime::IntervalOptions ticks;
    // The loop fetches on entry anyway; an immediate first tick would start a second pass right
    // after it.
    ticks.first = runtime::FirstTick::after_period;
    runtime::Interval ticker(ex, settings.refresh, ticks);
    engines::llm::ProviderKeys keys;
    control::SharedControlClient last = clients.get();
    // Versions are noted before the loop reads the values, so a change in between costs an extra
    // pass and isn't missed.
    std::uint64_t seen_route = route.version();
    std::uint64_t seen_list = providers.version();
    std::uint64_t seen_client = clients.version();
    for (;;) {
        const control::SharedControlClient client = clients.get();
        if (client != last) {
            // A new identity never keeps the previous one's keys.
            keys.keys.clear();
            last = client;
            publish(route, keys, last, upstream);
        }
        const std::vector<std::string> list = providers.get();
        if (client_has_identity(client)) keep_listed(keys, list);
        // Sent before the pass so that a new route or a shortened list takes effect without
        // waiting for Control's replies.
        publish(route, keys, last, upstream);

        auto pass = fetch_provider_keys(client, list, keys);
        auto route_changed = route.changed(seen_route);
        auto list_changed = providers.changed(seen_list);
        auto client_changed = clients.changed(seen_client);
        auto stopped = stop.cancelled();
        // The first to finish cancels the others, and the await returns after they have wound
        // down, so an abandoned pass no longer touches `keys` when the next begins. The index
        // below follows the operands' order, stop being 4.
        auto first = co_await (std::move(pass) || std::move(route_changed) || std::move(list_changed) ||
                               std::move(client_changed) || std::move(stopped));
        switch (first.index()) {
            case 0: break;
            // A change abandons the pass (what it stored stays) and starts another.
            case 1: seen_route = std::get<1>(first).version; continue;
            case 2: seen_list = std::get<2>(first).version; continue;
            case 3: seen_client = std::get<3>(first).version; continue;
            default: co_return;
        }
        // A client that came as the pass ended: the next pass is for it, and
        // the change it made is not taken for a later one.
        if (clients.get() != client) {
            seen_client = clients.version();
            continue;
        }
        publish(route, keys, last, upstream);

        auto route_moved = route.changed(seen_route);
        auto list_moved = providers.changed(seen_list);
        auto client_moved = clients.changed(seen_client);
        auto rejected = key_rejected.notified();
        auto tick = ticker.tick();
        auto ended = stop.cancelled();
        auto woke = co_await (std::move(route_moved) || std::move(list_moved) || std::move(client_moved) ||
                              std::move(rejected) || std::move(tick) || std::move(ended));
        switch (woke.index()) {
            case 0: seen_route = std::get<0>(woke).version; break;
            case 1: seen_list = std::get<1>(woke).version; break;
            case 2: seen_client = std::get<2>(woke).version; break;
            // A refused key and a tick carry no version; both lead to a full pass over the list,
            // not just the provider concerned.
            case 3:
            case 4: break;
            default: co_return;
        }
    }
}

}  // namespace strell_core::daemon
