/*
 * Checks how the upstream settings follow from the route, the provider keys and the environment,
 * and that publishing them wakes a reader only when the result differs from what the watch holds.
 * The reader coroutine runs on an io_context that the test turns by hand with poll(), so each step
 * is finished before the next check. ScopedEnv sets the variables first, because the settings are
 * read from them when they are built.
 */
#include "core/engines/llm/upstream_settings.hpp"

#include <gtest/gtest.h>

#include "core/routing/providers.hpp"
#include "tests/core/runtime/harness.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace strell_core;
using namespace engines::llm;
using strell_test_support::ScopedEnv;

// Starts from the current version, so the value already in the watch isn't counted. The loop has
// no exit of its own and ends by cancellation; the counter is shared so that the test can read it
// meanwhile.
boost::asio::awaitable<void> count_wakeups(UpstreamSettingsWatch watch, std::shared_ptr<int> wakeups) {
    std::uint64_t seen = watch.version();
    for (;;) {
        auto snap = co_await watch.changed(seen);
        seen = snap.version;
        ++*wakeups;
    }
}

TEST(UpstreamSettings, EqualInputsPublishOnce) {
    ScopedEnv port("TARNWICK_LLM_BACKEND_PORT", "9100");
    ScopedEnv peer("TARNWICK_PEER_ROUTE", std::nullopt);
    boost::asio::io_context io;
    UpstreamSettingsWatch watch{UpstreamSettings{}};
    auto wakeups = std::make_shared<int>(0);
    boost::asio::cancellation_signal stop;
    auto reader = runtime_test::start(io, count_wakeups(watch, wakeups), &stop);
    // Lets the reader reach its wait first. If it began after the publish, it would take the new
    // version as already seen and count nothing.
    io.poll();

    ProviderKeys keys;
    EXPECT_TRUE(publish_upstream_settings(state::RouteLocal{}, keys, watch));
    io.poll();
    EXPECT_FALSE(publish_upstream_settings(state::RouteLocal{}, keys, watch));
    io.poll();
    EXPECT_EQ(*wakeups, 1);
    EXPECT_EQ(watch.get().local_port, 9100);

    // Route and port are unchanged, so the keys alone make this a change.
    keys = {{{"k1", "secret"}}, true};
    EXPECT_TRUE(publish_upstream_settings(state::RouteLocal{}, keys, watch));
    io.poll();
    EXPECT_EQ(*wakeups, 2);
    EXPECT_EQ(watch.get().provider_keys, keys.keys);

    stop.emit(boost::asio::cancellation_type::all);
    io.poll();
    EXPECT_TRUE(reader->done);
}

// With nobody waiting on the watch, the new value must still be stored for a later get().
TEST(UpstreamSettings, ChangesAreKeptWithoutReaders) {
    ScopedEnv port("TARNWICK_LLM_BACKEND_PORT", "9101");
    UpstreamSettingsWatch watch{UpstreamSettings{}};
    EXPECT_TRUE(publish_upstream_settings(state::RouteLocal{}, {}, watch));
    EXPECT_EQ(watch.get().local_port, 9101);
}

TEST(UpstreamSettings, TheProviderVariableServesOnlyUntilControlGivesKeys) {
    const routing::ProviderEntry* provider = routing::cloud_provider("anthropic");
    ASSERT_NE(provider, nullptr);
    ScopedEnv key(std::string(provider->key_var), "env-key");
    ScopedEnv peer("TARNWICK_PEER_ROUTE", std::nullopt);
    const state::Route cloud = state::RouteCloud{"anthropic", "claude"};

    UpstreamSettings none_fetched = build_upstream_settings(cloud, {});
    EXPECT_EQ(none_fetched.api_key, "env-key");
    EXPECT_TRUE(none_fetched.env_keys_allowed);
    ASSERT_TRUE(none_fetched.env_keys.has_value()) << "the key variables are read with the settings";
    EXPECT_EQ(none_fetched.env_keys->at(std::string(provider->key_var)), "env-key");

    // The key list is empty but marked as fetched, and that mark alone shuts out the environment
    // variable.
    UpstreamSettings fetched = build_upstream_settings(cloud, {{}, true});
    EXPECT_EQ(fetched.api_key, std::nullopt);
    EXPECT_FALSE(fetched.env_keys_allowed);
    EXPECT_FALSE(fetched.env_keys.has_value());

    EXPECT_EQ(build_upstream_settings(state::RouteCloud{"nobody", "m"}, {}).api_key, std::nullopt);
    {
        // A variable set to nothing counts as no key. The override ends with this block, so
        // "env-key" is back for the peer check.
        ScopedEnv empty(std::string(provider->key_var), "");
        EXPECT_EQ(build_upstream_settings(cloud, {}).api_key, std::nullopt);
    }
    // The peer route wins over the cloud route, and the provider's key is left out although its
    // variable is set.
    ScopedEnv override_route("TARNWICK_PEER_ROUTE", "http://10.0.0.2:8100");
    UpstreamSettings peered = build_upstream_settings(cloud, {});
    EXPECT_EQ(peered.peer_route, "http://10.0.0.2:8100");
    EXPECT_EQ(peered.api_key, std::nullopt);
}

}  // namespace
