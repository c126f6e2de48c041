// Browser origins, the Host check, CORS headers and the encoding of header values.

#include "core/serve/auth.hpp"

#include <gtest/gtest.h>

namespace {

namespace sv = strell_core::serve;
using sv::Header;
using sv::HeaderList;

// The allowed set sits behind a shared pointer to const, as the context expects. The default set
// holds one web origin and the literal text "null", so a test that wants nothing allowed has to
// pass {} itself. A std::nullopt value is a request without an Origin.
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
    // A loopback origin passes without being in the set. Set members are compared as whole
    // strings, so a different case, a trailing slash or one extra byte is refused.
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
    // "null" gets no special treatment: it passes above through the default set and fails once the
    // set is empty.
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
    // Vary is needed even without an Origin, because a cache must not hand this reply to a page
    // whose origin would have got other headers.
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

    // "TRUE" is not "true", so the private-network header stays out, and with no requested headers
    // there is no list to echo.
    sv::Reply bare = sv::cors_preflight_reply(HeaderList{{"Access-Control-Request-Private-Network", "TRUE"}},
                                              origin(std::nullopt));
    EXPECT_EQ(bare.headers, (HeaderList{{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                                        {"Access-Control-Max-Age", "86400"},
                                        {"Vary", "Origin"}}));
}

TEST(DestinationHeaders, ClientTextIsEncodedSoItCannotSplitTheReply) {
    EXPECT_EQ(sv::encode_header_value("qwen 7b"), "qwen 7b");
    // The percent sign is encoded too, so a literal %0D in the input can't be confused with an
    // encoded carriage return. The two UTF-8 bytes of the accented letter are encoded one by one,
    // while spaces and colons stay readable.
    EXPECT_EQ(sv::encode_header_value("a%b\r\nSet-Cookie: x\xc3\xa9\t"), "a%25b%0D%0ASet-Cookie: x%C3%A9%09");
}

}  // namespace
