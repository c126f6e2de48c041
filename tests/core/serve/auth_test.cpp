// Browser origins, the Host check, CORS headers and the destination headers.

#include "core/serve/auth.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace {

namespace sv = strell_core::serve;
namespace routing = strell_core::routing;
using sv::Header;
using sv::HeaderList;

sv::OriginContext origin(std::optional<std::string> value, sv::OriginSet allowed = {"https://app.example", "null"}) {
    return sv::OriginContext{std::make_shared<const sv::OriginSet>(std::move(allowed)), std::move(value)};
}

TEST(LoopbackUrl, HostsThatCount) {
    const std::pair<std::string_view, bool> cases[] = {
        {"http://localhost:5173", true},   {"http://127.0.0.1/", true},         {"http://[::1]:8080", true},
        {"http://[::1]", true},            {"http://localhost", true},          {"http://LOCALHOST", false},
        {"http://[::1]/", false},          {"http://localhost.evil.example", false},
        {"https://localhost:3000", false}, {"http://", false},                  {"http://127.0.0.2", false},
        {"http://[::2]:80", false},        {"http://[::1", false},
    };
    for (const auto& [text, loopback] : cases) EXPECT_EQ(sv::is_loopback_url(text), loopback) << text;
}

TEST(OriginAllowed, SetMembersLoopbackAndNothingElse) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},
        {"https://app.example", true},
        {"null", true},
        {"http://localhost:3000", true},
        {"https://localhost:3000", false},
        {"https://APP.example", false},
        {"https://app.example/", false},
        {"https://app.example\x7f", false},
    };
    for (const auto& [value, allowed] : cases) EXPECT_EQ(sv::origin_allowed(origin(value)), allowed) << value.value_or("-");
    EXPECT_FALSE(sv::origin_allowed(origin("null", {})));
}

TEST(HostIsLoopback, NamesOfThisComputer) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},           {"LocalHost:8100", true},  {"127.1.2.3:8100", true},
        {"[::1]:8100", true},           {"localhost", true},       {"[::1]", true},
        {"localhost.:8100", false},     {"0.0.0.0:8100", false},   {"[::ffff:127.0.0.1]:8100", false},
        {"192.168.1.9:8100", false},    {"127.0.0.1.evil:80", false}, {"local\x01host", false},
    };
    for (const auto& [value, loopback] : cases) {
        HeaderList h;
        if (value) h.add("Host", *value);
        EXPECT_EQ(sv::host_is_loopback(h), loopback) << value.value_or("-");
    }
}

TEST(CorsHeaders, VaryAlwaysAllowOnlyForAcceptedOrigins) {
    HeaderList none;
    sv::cors_headers(origin(std::nullopt), none);
    EXPECT_EQ(none, (HeaderList{{"Vary", "Origin"}}));

    HeaderList local;
    sv::cors_headers(origin("http://localhost:3000"), local);
    EXPECT_EQ(local, (HeaderList{{"Vary", "Origin"},
                                 {"Access-Control-Allow-Origin", "http://localhost:3000"},
                                 {"Access-Control-Expose-Headers",
                                  "x-tarnwick-destination, x-tarnwick-model, x-tarnwick-name, x-tarnwick-step"}}));

    HeaderList foreign;
    sv::cors_headers(origin("https://other.example"), foreign);
    EXPECT_EQ(foreign, (HeaderList{{"Vary", "Origin"}}));
}

TEST(CorsPreflight, HeadersInOrderAndOnlyWhenAsked) {
    HeaderList asked{{"Access-Control-Request-Headers", "content-type, x-api-key"},
                     {"Access-Control-Request-Private-Network", "true"}};
    sv::Reply full = sv::cors_preflight_reply(asked, origin("https://app.example"));
    EXPECT_EQ(full.status, 204);
    EXPECT_EQ(full.body, "");
    EXPECT_EQ(full.headers, (HeaderList{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                        {"Access-Control-Allow-Headers", "content-type, x-api-key"},
                                        {"Access-Control-Allow-Private-Network", "true"},
                                        {"Access-Control-Max-Age", "86400"},
                                        {"Vary", "Origin"},
                                        {"Access-Control-Allow-Origin", "https://app.example"},
                                        {"Access-Control-Expose-Headers", sv::reply_header_names()}}));

    sv::Reply bare = sv::cors_preflight_reply(HeaderList{{"Access-Control-Request-Private-Network", "TRUE"}},
                                              origin(std::nullopt));
    EXPECT_EQ(bare.headers, (HeaderList{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                        {"Access-Control-Max-Age", "86400"},
                                        {"Vary", "Origin"}}));
}

TEST(DestinationHeaders, ClientTextIsEncodedSoItCannotSplitTheReply) {
    EXPECT_EQ(sv::encode_header_value("qwen 7b"), "qwen 7b");
    EXPECT_EQ(sv::encode_header_value("a%b\r\nSet-Cookie: x\xc3\xa9"), "a%25b%0D%0ASet-Cookie: x%C3%A9");

    const std::map<std::string, std::string> aliases{{"qwen.gguf", "Qwen 7B"}};
    const boost::json::value body = boost::json::parse(R"({"model":"evil\r\nx-injected: 1"})");
    routing::PlacedDestination local{std::nullopt, std::nullopt, std::nullopt, routing::LocalTarget{8150}, 1};
    HeaderList reply;
    sv::stamp_destination_headers(reply, aliases, local, &body);
    EXPECT_EQ(reply, (HeaderList{{"x-tarnwick-destination", "local"},
                                 {"x-tarnwick-model", "evil%0D%0Ax-injected: 1"},
                                 {"x-tarnwick-name", "evil%0D%0Ax-injected: 1"},
                                 {"x-tarnwick-step", "2"}}));

    routing::PlacedDestination aliased = local;
    aliased.model_override = "qwen.gguf";
    aliased.position.reset();
    HeaderList named;
    sv::stamp_destination_headers(named, aliases, aliased, &body);
    EXPECT_EQ(named, (HeaderList{{"x-tarnwick-destination", "local"},
                                 {"x-tarnwick-model", "qwen.gguf"},
                                 {"x-tarnwick-name", "Qwen 7B"}}));

    routing::PlacedDestination cloud{std::nullopt, std::nullopt, std::nullopt,
                                     routing::CloudTarget{"gpt-x", "k", routing::cloud_provider("openai")}, 0};
    HeaderList upstream;
    sv::stamp_destination_headers(upstream, aliases, cloud, &body);
    EXPECT_EQ(upstream, (HeaderList{{"x-tarnwick-destination", "openai"},
                                    {"x-tarnwick-model", "gpt-x"},
                                    {"x-tarnwick-step", "1"}}));
}

}  // namespace
