/*
 * Checks the table of cloud providers and their base addresses. A lookup by id gives a pointer to
 * a row of the table. The row's base_url() reads the override variable at the time of the call,
 * while ProviderBases takes the addresses once, when it is made. The expected rows are written out
 * here in table order, so a change to a checked field or to the order has to be made in both
 * places.
 */
#include "core/routing/providers.hpp"

#include <gtest/gtest.h>

#include "core/routing/provider_addresses.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace rt = strell_core::routing;
using strell_test_support::ScopedEnv;

TEST(CloudProvider, KnowsExactlyTheSevenIds) {
    for (std::string_view id : {"gemini", "anthropic", "openai", "kimi", "qwen", "deepseek", "mistral"}) {
        const rt::ProviderEntry* e = rt::cloud_provider(id);
        ASSERT_NE(e, nullptr) << id;
        EXPECT_EQ(e->id, id);
    }
    // Ids match exactly: other case, a hyphen or a space at either end makes the lookup fail, and
    // so does another name for a provider.
    for (std::string_view id : {"", "OpenAI", "open-ai", "openai ", " openai", "moonshot", "google"}) {
        EXPECT_EQ(rt::cloud_provider(id), nullptr) << "'" << id << "'";
    }
}

TEST(CloudProvider, RowsInTableOrder) {
    struct Row {
        std::string_view id, display, key_var, max_tokens;
        bool anthropic, extra_content, stream_usage, responses;
        bool has_effort, has_header;
    };
    const std::vector<Row> want = {
        {"gemini", "Google", "GEMINI_API_KEY", "max_tokens", false, true, true, false, true, false},
        {"anthropic", "Anthropic", "ANTHROPIC_API_KEY", "max_tokens", true, false, true, false, false, true},
        {"openai", "OpenAI", "OPENAI_API_KEY", "max_completion_tokens", false, false, true, true, false, false},
        {"kimi", "Kimi", "MOONSHOT_API_KEY", "max_tokens", false, false, true, false, false, false},
        {"qwen", "Qwen", "DASHSCOPE_API_KEY", "max_tokens", false, false, true, false, false, false},
        {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY", "max_tokens", false, false, true, false, false, false},
        {"mistral", "Mistral", "MISTRAL_API_KEY", "max_tokens", false, false, false, false, false, false},
    };
    auto table = rt::provider_table();
    // Stops the test on a size mismatch, since the loop indexes the table by the length of want.
    ASSERT_EQ(table.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const rt::ProviderEntry& e = table[i];
        const Row& w = want[i];
        SCOPED_TRACE(w.id);
        EXPECT_EQ(e.id, w.id);
        EXPECT_EQ(e.display_name, w.display);
        EXPECT_EQ(e.key_var, w.key_var);
        EXPECT_EQ(e.max_token_field, w.max_tokens);
        EXPECT_EQ(e.native_anthropic, w.anthropic);
        EXPECT_EQ(e.extra_content, w.extra_content);
        EXPECT_EQ(e.stream_usage, w.stream_usage);
        EXPECT_EQ(e.native_responses, w.responses);
        EXPECT_EQ(e.default_effort.has_value(), w.has_effort);
        EXPECT_EQ(e.extra_header.has_value(), w.has_header);
    }
    // The loop compares just the presence of the optional fields; their values are checked here,
    // with row 0 being gemini and row 1 anthropic.
    EXPECT_EQ(table[0].default_effort, "low");
    // The header is dereferenced next, so its absence has to stop the test. Comparing an optional
    // with a value, as above, needs no such guard.
    ASSERT_TRUE(table[1].extra_header);
    EXPECT_EQ(table[1].extra_header->name, "anthropic-version");
    EXPECT_EQ(table[1].extra_header->value, "2023-06-01");
}

TEST(CloudProvider, EveryBaseAddressCanBeOverridden) {
    for (const rt::ProviderAddress& a : rt::kProviderAddresses) {
        SCOPED_TRACE(a.provider_id);
        // The entry is looked up once, before the variable changes, so the results below show that
        // base_url() reads the variable anew on each call.
        const rt::ProviderEntry* e = rt::cloud_provider(a.provider_id);
        ASSERT_NE(e, nullptr);
        {
            ScopedEnv unset(std::string(a.setting), std::nullopt);
            EXPECT_EQ(e->base_url(), a.default_base);
            EXPECT_EQ(e->base_url().rfind("https://", 0), 0u);
        }
        {
            ScopedEnv blank(std::string(a.setting), std::string(""));
            EXPECT_EQ(e->base_url(), a.default_base);
        }
        ScopedEnv set(std::string(a.setting), std::string("http://127.0.0.1:9/v1/"));
        // The slash at the end of the override is removed.
        EXPECT_EQ(e->base_url(), "http://127.0.0.1:9/v1");
    }
}

// A gateway's bases are the addresses as they read when it started: a later
// change of a variable reaches only the next one made.
TEST(CloudProvider, BasesHeldAreTheAddressesAtTheirMaking) {
    const rt::ProviderEntry* openai = rt::cloud_provider("openai");
    ASSERT_NE(openai, nullptr);
    ScopedEnv first("TARNWICK_OPENAI_BASE", std::string("http://127.0.0.1:9/v1/"));
    // Made between the two settings, so it holds the address with port 9, while the one made
    // further down reads port 10.
    const rt::ProviderBases held;
    ScopedEnv later("TARNWICK_OPENAI_BASE", std::string("http://127.0.0.1:10/v1"));
    ASSERT_NE(held.base_of(*openai), nullptr);
    EXPECT_EQ(*held.base_of(*openai), "http://127.0.0.1:9/v1");
    EXPECT_EQ(*rt::ProviderBases().base_of(*openai), "http://127.0.0.1:10/v1");
    const rt::ProviderEntry copy = *openai;  // not a row of the table
    // An entry is recognised by being a row of the table, not by its id, so an equal copy gets a
    // null pointer.
    EXPECT_EQ(held.base_of(copy), nullptr);
}

}  // namespace
