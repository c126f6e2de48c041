// The cloud-key task against a scripted Control: which keys it asks for, what
// each answer does to the keys the forwarding reads, and that no key ever
// reaches the log.

#include "core/daemon/control/cloud_keys.hpp"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <thread>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/core/daemon/control/control_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

using namespace std::chrono_literals;
using log::Capture;
using log::Level;
using strell_test_support::ScriptedControl;
using Keys = std::map<std::string, std::string>;

class CloudKeysRun : public ::testing::Test {
protected:
    runtime::Runtime rt;
    ScriptedControl control;
    RouteWatch route{state::Route{}};
    ProviderListWatch providers{std::vector<std::string>{"anthropic", "a b"}};
    ClientWatch clients{nullptr};
    runtime::Notify rejected;
    engines::llm::UpstreamSettingsWatch upstream{engines::llm::UpstreamSettings{}};
    runtime::CancellationToken stop;

    ~CloudKeysRun() override { stop.cancel(); }

    void start(control::SharedControlClient client) {
        clients.send(std::move(client));
        // On a strand of its own, as the agent runs it: its races are not
        // safe on several threads at once.
        runtime::spawn(boost::asio::make_strand(rt.executor()), "cloud keys",
                       run_cloud_keys(route, providers, clients, rejected, upstream, stop));
    }

    template <class Test>
    bool upstream_reaches(Test test) {
        for (int i = 0; i < 1000; ++i) {
            if (test(upstream.get())) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool keys_are(const Keys& want) {
        return upstream_reaches([&](const auto& s) { return s.provider_keys == want; });
    }
};

TEST_F(CloudKeysRun, EachListedProvidersAnswerDecidesItsKeyAlone) {
    Capture logs;
    control.answer("/agent/d1/provider-keys/anthropic", R"({"api_key":"sk-secret-1","x":1})");
    control.answer("/agent/d1/provider-keys/a%20b", R"({"api_key":"sk-secret-2"})");
    start(control.client("d1", "device-secret"));
    ASSERT_TRUE(keys_are({{"anthropic", "sk-secret-1"}, {"a b", "sk-secret-2"}}));
    EXPECT_FALSE(upstream.get().env_keys_allowed) << "a device with an identity uses Control's keys only";
    const auto asked = control.server.requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, "/agent/d1/provider-keys/anthropic");
    EXPECT_EQ(asked[1].path, "/agent/d1/provider-keys/a%20b");
    EXPECT_EQ(*asked[0].header("authorization"), "Bearer device-secret");

    // A refused key brings one more pass: 404 removes that key, 503 keeps the other.
    control.answer("/agent/d1/provider-keys/anthropic", "{}", 404);
    control.answer("/agent/d1/provider-keys/a%20b", "{}", 503);
    rejected.notify_one();
    ASSERT_TRUE(keys_are({{"a b", "sk-secret-2"}}));
    ASSERT_TRUE(control.server.wait_for_requests(4, 10s));
    EXPECT_FALSE(logs.find(Level::Warn, "provider key fetch failed; keeping current key")) << logs.text();

    struct Kept {
        unsigned status;
        std::string body;
    };
    // The last: a key in a reply past the limit every Control reply is read to.
    const Kept kept[] = {{500, "{}"},
                         {402, "{}"},
                         {200, R"({"api_key":"a","api_key":"b"})"},
                         {200, "{}"},
                         {200, R"({"api_key":"big","pad":")" + std::string(control::kReplyBodyLimit, 'x') + R"("})"}};
    for (const Kept& k : kept) {
        control.answer("/agent/d1/provider-keys/a%20b", k.body, k.status);
        Capture warned{"strell_core::daemon::cloud_keys"};
        const std::size_t before = control.server.requests().size();
        rejected.notify_one();
        ASSERT_TRUE(control.server.wait_for_requests(before + 2, 10s));
        const std::string which = std::to_string(k.status) + " " + k.body.substr(0, 80);
        ASSERT_TRUE(warned.wait_for("provider key fetch failed; keeping current key")) << which;
        EXPECT_EQ(upstream.get().provider_keys, (Keys{{"a b", "sk-secret-2"}})) << which;
    }

    control.answer("/agent/d1/provider-keys/a%20b", R"({"api_key":""})");
    rejected.notify_one();
    ASSERT_TRUE(keys_are({{"a b", ""}})) << "an empty key is stored as given";

    for (const auto& e : logs.events()) {
        std::string seen = e.message;
        for (const auto& [name, value] : e.fields) seen += " " + value;
        EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
    }
}

TEST_F(CloudKeysRun, KeysFollowTheClientAndTheProviderList) {
    control.answer("/agent/d1/provider-keys/anthropic", R"({"api_key":"k1"})");
    control.answer("/agent/d1/provider-keys/a%20b", R"({"api_key":"k2"})");
    providers.send({"anthropic"});
    // Without an identity nothing is asked and the provider's variable may stand in.
    start(nullptr);
    ASSERT_TRUE(upstream_reaches([](const auto& s) { return s.env_keys_allowed; }));

    clients.send(control.client("d1"));
    ASSERT_TRUE(keys_are({{"anthropic", "k1"}}));
    EXPECT_EQ(control.paths(), (std::vector<std::string>{"/agent/d1/provider-keys/anthropic"}));
    providers.send({"a b"});
    ASSERT_TRUE(keys_are({{"a b", "k2"}})) << "the provider that left the list lost its key";

    // Even the same identity in a new client starts from no keys.
    control.answer("/agent/d1/provider-keys/a%20b", "{}", 503);
    clients.send(control.client("d1"));
    ASSERT_TRUE(keys_are({}));
    // A list change abandons a pass in flight and asks for the new list at once.
    providers.send({"anthropic"});
    ASSERT_TRUE(keys_are({{"anthropic", "k1"}}));
    const std::size_t asked = control.paths().size();
    providers.send({});
    ASSERT_TRUE(keys_are({}));
    EXPECT_EQ(control.paths().size(), asked) << "an empty list asks nothing";

    route.send(state::RouteCloud{"anthropic", "claude"});
    ASSERT_TRUE(upstream_reaches(
        [](const auto& s) { return s.route == state::Route(state::RouteCloud{"anthropic", "claude"}); }));
}

}  // namespace
}  // namespace strell_core::daemon
