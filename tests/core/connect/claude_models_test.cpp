/*
 * Checks how serving models are paired with a fixed list of five Claude ids, and the JSON that
 * comes of it for the gateway and for the desktop app. Each test builds its models with
 * slot_model, hands them to an entries function and compares ids, labels and token limits. The
 * first model in catalogue order takes the first id, and models past the fifth get no entry. The
 * last test asks claude_gateway_models for one id by path and holds the answer against those same
 * entries.
 */
#include "core/connect/claude_models.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/json/write.hpp"
#include "core/serve/anthropic/gateway.hpp"

namespace strell_core::connect {
namespace {

// The gateway answers with the slots.
using serve::anthropic::claude_gateway_model_entries;
using serve::anthropic::claude_gateway_models;

// Sets these four members and leaves the rest at their defaults, so the labels in these tests are
// made from name.
ServingModel slot_model(std::string name, std::optional<std::uint32_t> window, ServedFrom from = served_from::ThisDevice{}) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = window;
    m.served_from = std::move(from);
    m.calls_tools = CallsTools::Yes;
    return m;
}

// Seven models whose catalogue order is m1 .. m7 (larger windows first).
std::vector<ServingModel> seven_models() {
    std::vector<ServingModel> out;
    // i counts down while the name counts up: i = 7 gives m1 with 72536 tokens, i = 1 gives m7
    // with 66536. No two windows are equal, so the order has no ties to break.
    for (int i = 7; i >= 1; --i) out.push_back(slot_model("m" + std::to_string(8 - i), 1000u * i + 65536));
    return out;
}

TEST(ClaudeModelSlots, GatewayEntries) {
    const auto one = claude_gateway_model_entries(std::vector{slot_model("qwen", 131072)});
    ASSERT_EQ(one.size(), 1u);
    // The whole text is compared, so the order of the members counts too. The one window of 131072
    // appears as both max_tokens and max_input_tokens.
    EXPECT_EQ(json::to_text(one[0]),
              R"({"type":"model","id":"claude-sonnet-5","display_name":"qwen via Tarnwick",)"
              R"("created_at":"2026-01-01T00:00:00Z","max_tokens":131072,"max_input_tokens":131072,)"
              R"("supports_1m":false,"anthropic_family_tier":"sonnet","is_family_default":true})");

    // Only five slots; the pairing follows the catalogue order, not the caller's.
    auto models = seven_models();
    // m7 now comes first, yet m1 is still expected on the first id; m6 and m7 are the two left
    // without a slot.
    std::reverse(models.begin(), models.end());
    const auto five = claude_gateway_model_entries(models);
    ASSERT_EQ(five.size(), 5u);
    const char* ids[] = {"claude-sonnet-5", "claude-opus-5", "claude-haiku-4-5-20251001", "claude-fable-5",
                         "claude-sonnet-4-6"};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(five[k].at("id").as_string(), ids[k]);
        EXPECT_EQ(five[k].at("display_name").as_string(), "m" + std::to_string(k + 1) + " via Tarnwick");
    }
    // The fifth id is the second of the sonnet tier, after claude-sonnet-5, which is already the
    // family default.
    EXPECT_EQ(five[4].at("anthropic_family_tier").as_string(), "sonnet");
    EXPECT_FALSE(five[4].at("is_family_default").as_bool());

    // A model whose window isn't known is listed with 32768 for both limits.
    const auto unknown = claude_gateway_model_entries(std::vector{slot_model("tiny", std::nullopt)});
    EXPECT_EQ(unknown[0].at("max_tokens").to_number<std::int64_t>(), 32768);
    EXPECT_EQ(unknown[0].at("max_input_tokens").to_number<std::int64_t>(), 32768);

    const auto routed = claude_gateway_model_entries(std::vector{slot_model("route", 8192, served_from::Policy{})});
    EXPECT_EQ(routed[0].at("display_name").as_string(), "route via Tarnwick (routed by policy)");

    EXPECT_TRUE(claude_gateway_model_entries({}).empty());
}

TEST(ClaudeModelSlots, DesktopEntries) {
    const auto five = claude_desktop_model_entries(seven_models());
    ASSERT_EQ(five.size(), 5u);
    EXPECT_EQ(json::to_text(five[0]),
              R"({"name":"claude-sonnet-5","labelOverride":"m1 via Tarnwick","anthropicFamilyTier":"sonnet",)"
              R"("isFamilyDefault":true})");
    EXPECT_EQ(json::to_text(five[4]),
              R"({"name":"claude-sonnet-4-6","labelOverride":"m5 via Tarnwick","anthropicFamilyTier":"sonnet",)"
              R"("isFamilyDefault":false})");
    // A model served by policy gets the same suffix in the desktop label as in the gateway's
    // display_name.
    const auto routed = claude_desktop_model_entries(std::vector{slot_model("r", 1, served_from::Policy{})});
    EXPECT_EQ(routed[0].at("labelOverride").as_string(), "r via Tarnwick (routed by policy)");
}

TEST(ClaudeModelSlots, SingleModelReply) {
    // One model fills just the first slot, so claude-sonnet-5 is the one id that can be found.
    const std::vector<ServingModel> one = {slot_model("qwen", 65536)};
    struct Case {
        std::string path;
        std::uint16_t status;
        std::string missing;  // the id the 404 names
    };
    const Case cases[] = {
        {"/v1/models/claude-sonnet-5", 200, ""},
        {"/v1/models/claude-opus-5", 404, "claude-opus-5"},  // a slot no model holds
        {"/v1/models/", 404, ""},
        {"/v1/models/CLAUDE-SONNET-5", 404, "CLAUDE-SONNET-5"},
        {"/v1/models/claude-sonnet-5%20", 404, "claude-sonnet-5%20"},  // taken as it stands
    };
    for (const Case& c : cases) {
        // What follows /v1/models/ is matched exactly: neither letter case nor %20 is normalised,
        // and an empty id is answered with a message that names nothing.
        const auto reply = claude_gateway_models(c.path, one);
        EXPECT_EQ(reply.status, c.status) << c.path;
        // Stops the test on any other count, as the next line dereferences the header it looks up.
        ASSERT_EQ(reply.headers.size(), 1u);
        EXPECT_EQ(*reply.headers.first("content-type"), "application/json");
        if (c.status == 200) {
            EXPECT_EQ(reply.body, json::to_text(claude_gateway_model_entries(one)[0])) << c.path;
        } else {
            // Both sides are parsed, so spacing and member order don't matter. The message goes
            // through to_text to be quoted and escaped before it is pasted into the expected JSON.
            EXPECT_EQ(boost::json::parse(reply.body),
                      boost::json::parse(R"({"type":"error","error":{"type":"not_found_error","message":)" +
                                         json::to_text(boost::json::value("Tarnwick Strell lists no model named " +
                                                                          c.missing)) +
                                         "}}"))
                << c.path;
        }
    }
    // With no models even the first slot is empty, so its id isn't found either.
    EXPECT_EQ(claude_gateway_models("/v1/models/claude-sonnet-5", {}).status, 404);
}

}  // namespace
}  // namespace strell_core::connect
