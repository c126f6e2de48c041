#include "core/daemon/telemetry/reachability.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

#include "core/daemon/telemetry/telemetry_step.hpp"
#include "core/http/tcp_probe.hpp"
#include "core/log/log.hpp"
#include "core/routing/policy.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/spawn.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;

namespace {

// The keys that share one probe target, in the order they were listed.
struct TargetKeys {
    ProbeTarget target;
    std::vector<std::string> keys;
    bool reachable = false;
};

std::vector<TargetKeys> group_by_target(const std::vector<std::string>& keys, const http::ProxyConfig& proxies) {
    std::vector<TargetKeys> groups;
    for (const std::string& key : keys) {
        std::optional<ProbeTarget> target = probe_target(key, proxies);
        if (!target) continue;
        auto same = std::find_if(groups.begin(), groups.end(), [&](const TargetKeys& g) { return g.target == *target; });
        if (same == groups.end()) groups.push_back(TargetKeys{std::move(*target), {key}, false});
        else same->keys.push_back(key);
    }
    return groups;
}

// Every probe at once; returns when all have ended.
asio::awaitable<void> probe_all(std::vector<TargetKeys>& groups, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    struct Pending {
        std::size_t left = 0;
        runtime::Notify done;
    };
    auto pending = std::make_shared<Pending>();
    pending->left = groups.size();
    for (TargetKeys& g : groups) {
        // Each probe runs on the watch's own executor, so the results and the
        // count need no lock; `groups` outlives them, as this waits for all.
        auto probe = [](TargetKeys& group, std::chrono::milliseconds within,
                        std::shared_ptr<Pending> p) -> asio::awaitable<void> {
            group.reachable = co_await probe_reachable(group.target.host, group.target.port, within);
            if (--p->left == 0) p->done.notify_one();
        };
        asio::co_spawn(ex, probe(g, limit, pending), [pending](std::exception_ptr e) {
            if (!e) return;
            LOG_ERROR(kMetricsTarget, "reachability probe failed", {"error", runtime::describe_exception(e)});
            if (--pending->left == 0) pending->done.notify_one();
        });
    }
    if (pending->left > 0) co_await pending->done.notified();
}

// Clears the running flag when the watch ends, also by an exception or by
// its frame being destroyed with the runtime.
struct RunningFlagClear {
    std::shared_ptr<std::atomic<bool>> running;
    ~RunningFlagClear() { running->store(false); }
};

}  // namespace

std::optional<ProbeTarget> probe_target(std::string_view key, const http::ProxyConfig& proxies) {
    std::optional<routing::DestinationAddress> address = routing::destination_address(key);
    if (!address) return std::nullopt;
    ProbeTarget target{std::move(address->at.host), address->at.port};
    const http::ProxySetting* proxy = http::proxy_for(proxies, address->scheme, target.host, target.port);
    if (!proxy) return target;
    auto via = http::parse_proxy_address(proxy->value);
    if (!via) return std::nullopt;
    return ProbeTarget{std::move(via->host), via->port};
}

bool start_reachability_watch(const asio::any_io_executor& ex, const ReachabilityWatch& watch) {
    if (!watch.breaker || serve::breaker_list(*watch.breaker).empty()) return false;
    if (watch.running->exchange(true)) return false;
    runtime::spawn(ex, "reachability watch", watch_reachability(watch));
    return true;
}

asio::awaitable<void> watch_reachability(ReachabilityWatch watch) {
    RunningFlagClear clear{watch.running};
    // The proxies as the cloud requests' client takes them, from the environment.
    std::vector<TargetKeys> groups = group_by_target(serve::breaker_list(*watch.breaker), http::proxy_config_from_env());
    co_await probe_all(groups, watch.probe_limit);
    for (const TargetKeys& g : groups) {
        if (!g.reachable) continue;
        for (const std::string& key : g.keys)
            if (serve::breaker_reset_after_offline(*watch.breaker, key))
                LOG_INFO(kMetricsTarget, "reachable again after being offline", {"destination", key});
    }
}

asio::awaitable<bool> probe_reachable(std::string host, std::uint16_t port, std::chrono::milliseconds limit) {
    const boost::system::error_code ec = co_await http::probe_tcp(std::move(host), port, limit);
    co_return !ec || ec == asio::error::connection_refused;
}

}  // namespace strell_core::daemon
