#include "core/serve/stall.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"

namespace {

namespace serve = strell_core::serve;
using strell_core::log::Level;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

constexpr std::string_view kNotUnloaded = "stalled model not unloaded";

TEST(StalledModelUnload, OnlyAFailureIsToldAndWithWhatWentWrong) {
    strell_core::runtime::Runtime rt;
    auto client = strell_core::http::Client::create();
    ASSERT_TRUE(client);
    struct Case {
        std::optional<unsigned> status;  // none: nothing listens
        std::vector<std::pair<std::string_view, std::string_view>> fields;
    };
    const Case cases[] = {{200, {}}, {404, {{"model", "qwen"}, {"status", "404"}}}, {std::nullopt, {{"model", "qwen"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? std::to_string(*c.status) : "nothing listens");
        std::optional<HttpStandIn> swap;
        std::string address = "http://127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port()) +
                              "/api/models/unload";
        if (c.status) {
            swap.emplace();
            swap->on("POST", "/api/models/unload", StandInReply::json(R"({"msg":"ok"})", *c.status));
            address = swap->base_url() + "/api/models/unload";
        }
        strell_core::log::Capture logs{serve::kStallTarget};
        rt.block_on(serve::unload_stalled_model(address, "qwen", "engine-key", &*client));
        if (swap) {
            // An assertion rather than an expectation, because the lines below index the first
            // request.
            ASSERT_EQ(swap->requests().size(), 1u);
            EXPECT_TRUE(swap->requests()[0].body.empty());
            ASSERT_NE(swap->requests()[0].header("authorization"), nullptr);
            EXPECT_EQ(*swap->requests()[0].header("authorization"), "Bearer engine-key");
        }
        // Success ends here: the checks further down all require a warning.
        if (c.status == 200u) {
            EXPECT_EQ(logs.events().size(), 0u) << logs.text();
            continue;
        }
        ASSERT_EQ(logs.count(kNotUnloaded), 1u) << logs.text();
        const auto event = logs.find(Level::Warn, kNotUnloaded);
        ASSERT_TRUE(event);
        for (const auto& [name, value] : c.fields)
            EXPECT_TRUE(logs.contains(Level::Warn, kNotUnloaded, {{name, value}})) << logs.text();
        // Without a reply there is no status to report, so the second field, after the model, is
        // the error. Only its name is checked, not its text.
        if (!c.status) {
            ASSERT_EQ(event->fields.size(), 2u);
            EXPECT_EQ(event->fields[1].first, "error");
        }
    }
}

}  // namespace
