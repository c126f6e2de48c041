#include "core/daemon/status/catalogue.hpp"

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_core::daemon::status {
namespace {

namespace asio = boost::asio;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

// Builds one listing entry, leaving out the member named by drop. Nothing is escaped, so ids and
// names must not hold quotes or backslashes.
std::string offer_json(const std::string& id, const std::string& name, const std::string& drop = "") {
    std::string out = "{";
    const std::pair<std::string, std::string> members[] = {
        {"model_id", "\"" + id + "\""},       {"display_name", "\"" + name + "\""},
        {"model_type", "\"llm\""},            {"size_bytes", "123"},
        {"filename_on_server", "\"m.gguf\""},
    };
    for (const auto& [key, value] : members) {
        if (key == drop) continue;
        // The comma depends on what is already written, not on the position, so dropping the first
        // member still gives valid JSON.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

TEST(ReadCatalogueNames, MapsIdsToNamesAndRefusesAnIncompleteListing) {
    // When an id comes twice the later name wins, and an empty name is kept as it is. White space
    // after the object is allowed.
    auto names = read_catalogue_names("{\"models\":[" + offer_json("a", "First") + "," + offer_json("b", "") + "," +
                                      offer_json("a", "Second") + "]} \n");
    ASSERT_TRUE(names) << names.error().to_string();
    EXPECT_EQ(*names, (std::map<std::string, std::string>{{"a", "Second"}, {"b", ""}}));

    // The map has no use for the size, yet one entry without it refuses the whole listing.
    auto missing = read_catalogue_names("{\"models\":[" + offer_json("a", "First", "size_bytes") + "]}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("missing field `size_bytes`"), std::string::npos)
        << missing.error().to_string();
    auto twice = read_catalogue_names(R"({"models":[],"models":[]})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().to_string().find("duplicate field `models`"), std::string::npos);
    // Text after the closing brace is refused even though the object itself is complete.
    EXPECT_FALSE(read_catalogue_names(R"({"models":[]} x)"));
}

class CatalogueFetchTest : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn control;

    // What one fetch hands the main loop, if anything.
    std::optional<std::map<std::string, std::string>> fetch(std::optional<std::string> device = "dev-1") {
        // Without a device the client is built with no identity at all.
        std::optional<state::Identity> id;
        if (device) id = state::Identity{*device, "device-key", control.base_url(), std::nullopt, std::nullopt};
        control::SharedControlClient client = std::make_shared<const control::ControlClient>(control::control_client_new(id));
        // Shared with the sink, so both see the same value. It stays empty if the sink is never
        // called, which differs from being handed an empty map.
        auto got = std::make_shared<std::optional<std::map<std::string, std::string>>>();
        rt.block_on(fetch_catalogue_names(client, keep_in(got, true)));
        return *got;
    }

    using Kept = std::shared_ptr<std::optional<std::map<std::string, std::string>>>;
    static CatalogueNamesSink keep_in(Kept kept, bool loop_running) {
        // The captures live in the lambda, not in the coroutine it starts, so the sink has to
        // outlive the awaitable it returns.
        return [kept, loop_running](std::map<std::string, std::string> names) -> asio::awaitable<bool> {
            // Stored before answering, so the names are kept even when the answer is that the loop
            // has stopped.
            kept->emplace(std::move(names));
            co_return loop_running;
        };
    }
};

TEST_F(CatalogueFetchTest, HandsTheNamesToTheLoopOrNothingAtAll) {
    control.on("GET", "/agent/dev-1/available-models",
               StandInReply::json("{\"models\":[" + offer_json("m1", "Model One") + "," + offer_json("m2", "") + "]}"));
    auto names = fetch();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::map<std::string, std::string>{{"m1", "Model One"}, {"m2", ""}}));
    // One fetch makes one request, signed with the device key from the identity.
    const auto requests = control.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].header("authorization"));
    EXPECT_EQ(*requests[0].header("authorization"), "Bearer device-key");
}

TEST_F(CatalogueFetchTest, RefusalsBrokenListingsAndAMissingIdentityDeliverNothing) {
    control.on("GET", "/agent/refused/available-models", StandInReply::json(R"({"detail":"unknown device"})", 401));
    control.on("GET", "/agent/broken/available-models",
               StandInReply::json("{\"models\":[" + offer_json("m1", "x", "size_bytes") + "]}"));
    EXPECT_FALSE(fetch("refused"));
    EXPECT_FALSE(fetch("broken"));
    EXPECT_FALSE(fetch(std::nullopt));
    EXPECT_EQ(control.requests().size(), 2u);  // nothing sent without an identity
}

TEST_F(CatalogueFetchTest, AStoppedLoopDropsTheNames) {
    control.on("GET", "/agent/dev-1/available-models", StandInReply::json("{\"models\":[" + offer_json("m1", "One") + "]}"));
    state::Identity id{"dev-1", "device-key", control.base_url(), std::nullopt, std::nullopt};
    auto client = std::make_shared<const control::ControlClient>(control::control_client_new(id));
    auto kept = std::make_shared<std::optional<std::map<std::string, std::string>>>();
    // The sink answers false, as a stopped loop would. The fetch must simply end, without asking
    // the server again.
    rt.block_on(fetch_catalogue_names(client, keep_in(kept, false)));
    EXPECT_EQ(control.requests().size(), 1u);
    // Shows that the names did reach the sink, so the false answer was really given.
    EXPECT_TRUE(kept->has_value());
}

}  // namespace
}  // namespace strell_core::daemon::status
