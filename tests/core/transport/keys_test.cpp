/*
 * Checks the text the transport derives before any session is used: channel keys from a device id
 * and an optional route, the validity and overlap of key expressions, and the session settings
 * made from endpoints and a login. Most tests walk a table of inputs and expected results.
 * Expected keys and messages are written out in full, so a change in wording or layout shows up
 * here.
 */
#include <gtest/gtest.h>

#include "core/transport/keys.hpp"
#include "core/transport/session_config.hpp"
#include "core/transport/zenoh/keyexpr.hpp"

namespace strell_core::transport {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// Without a route, the item id goes in the middle of the key for models and commands, but at the
// end for metrics.
TEST(ChannelKeys, DefaultKeysSitUnderTheDeviceBase) {
    EXPECT_EQ(status_key("d1", nullopt), "vexel/devices/d1/status");
    EXPECT_EQ(inbox_key("d1", nullopt), "vexel/devices/d1/commands/inbox");
    EXPECT_EQ(logs_key("d1", nullopt), "vexel/devices/d1/logs");
    EXPECT_EQ(analytics_key("d1", nullopt), "vexel/devices/d1/analytics");
    EXPECT_EQ(deploy_progress_key_for("d1", nullopt, "p7"), "vexel/devices/d1/models/p7/deployment/progress");
    EXPECT_EQ(model_status_key_for("d1", nullopt, "p7"), "vexel/devices/d1/models/p7/status");
    EXPECT_EQ(command_result_key_for("d1", nullopt, "c9"), "vexel/devices/d1/commands/c9/result");
    EXPECT_EQ(model_results_key_for("d1", nullopt, "m.gguf"), "vexel/devices/d1/models/m.gguf/results");
    EXPECT_EQ(metrics_key_for("d1", nullopt, "42"), "vexel/devices/d1/metrics/42");
}

// A route replaces the entire key, device base included, so "d1" appears in none of the results.
// Every occurrence of the channel's own placeholder is filled: "r/{cid}/x/{cid}" with c9 gives
// "r/c9/x/c9". A model or command route without a placeholder is used as it stands, so different
// ids then share one key. Metrics differ: the suffix is appended to the route, as in "org/x/m"
// plus "123".
TEST(ChannelKeys, RoutesReplaceTheDefaultAndFillTheirPlaceholders) {
    struct Case {
        string got;
        string want;
    };
    const Case cases[] = {
        {status_key("d1", string("org/x/alive")), "org/x/alive"},
        {inbox_key("d1", string("org/x/in")), "org/x/in"},
        {model_status_key_for("d1", string("org/x/models/{mid}/state"), "p7"), "org/x/models/p7/state"},
        {model_status_key_for("d1", string("org/x/state"), "p7"), "org/x/state"},
        {command_result_key_for("d1", string("r/{cid}/x/{cid}"), "c9"), "r/c9/x/c9"},
        {deploy_progress_key_for("d1", string("p/{mid}"), "p7"), "p/p7"},
        // "{cid}" means nothing on a model channel, "{mid}" nothing on a command one.
        {model_status_key_for("d1", string("s/{cid}"), "p7"), "s/{cid}"},
        {command_result_key_for("d1", string("s/{mid}"), "c9"), "s/{mid}"},
        {model_results_key_for("d1", string("org/r/{mid}/x/{mid}"), "m"), "org/r/m/x/m"},
        {model_results_key_for("d1", string("org/r"), "m"), "org/r"},
        {metrics_key_for("d1", string("org/x/m"), "123"), "org/x/m/123"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ChannelKeys, TimeSuffixIsWholeNanosecondsSinceTheEpoch) {
    using namespace std::chrono;
    // Building a time_point straight from nanoseconds compiles only where system_clock ticks at
    // least that finely, as it does in libstdc++.
    EXPECT_EQ(time_suffix(system_clock::time_point(nanoseconds(1'700'000'000'123'456'789))), "1700000000123456789");
    // Times before the epoch are clamped to zero, so the suffix never carries a minus sign.
    EXPECT_EQ(time_suffix(system_clock::time_point(nanoseconds(-5))), "0");
    // Read before the suffix is made, this is its lower bound, provided the wall clock is not set
    // back in between.
    auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    auto now = std::stoll(time_suffix_now());
    EXPECT_GE(now, before);
}

TEST(KeyExpressions, ZenohCanonRulesWithZenohTexts) {
    struct Case {
        const char* key;
        const char* error;  // nullptr when valid
    };
    const Case cases[] = {
        {"vexel/devices/d1/status", nullptr},
        {"demo/*", nullptr},
        {"demo/**", nullptr},
        {"demo/*/**/test", nullptr},
        {"demo/example$*-$*/test", nullptr},
        {"demo/example$*", nullptr},
        {"", "empty chunks are forbidden, as well as leading and trailing slashes"},
        {"/demo/example", "empty chunks are forbidden, as well as leading and trailing slashes"},
        {"demo/example/", "empty chunks are forbidden, as well as leading and trailing slashes"},
        {"vexel//status", "empty chunks are forbidden, as well as leading and trailing slashes"},
        {"demo/$*/test", "lone `$*`s must be replaced by `*` to reach canon-form"},
        {"demo/$*", "lone `$*`s must be replaced by `*` to reach canon-form"},
        {"demo/**/*/test", "`**/*` must be replaced by `*/**` to reach canon-form"},
        {"demo/**/**/test", "`**/**` must be replaced by `**` to reach canon-form"},
        {"demo/exam*ple/test", "`*` may only be preceded by `/` or `$`"},
        {"demo/***", "`*` may only be preceded by `/` or `$`"},
        {"demo/example$*$/test", "`$` is not allowed after `$*`"},
        {"demo/example#/test", "`#` and `?` are forbidden characters"},
        {"demo/example?/test", "`#` and `?` are forbidden characters"},
        {"demo/$/test", "`$` is only allowed in `$*`"},
    };
    for (const auto& c : cases) {
        auto e = zenoh::keyexpr_error(c.key);
        if (!c.error) {
            // The streamed part is evaluated only when the expectation fails, so *e is not read
            // while e is empty.
            EXPECT_FALSE(e) << c.key << ": " << *e;
        } else {
            // Must be an ASSERT, because the next line dereferences e.
            ASSERT_TRUE(e) << c.key;
            EXPECT_EQ(*e, string("Invalid Key Expr `") + c.key + "`: " + c.error);
        }
    }
}

TEST(KeyExpressions, IntersectionOfWholeChunkWildcards) {
    struct Case {
        const char* a;
        const char* b;
        bool meet;
    };
    const Case cases[] = {
        {"vexel/devices/d1/commands/inbox", "vexel/devices/d1/commands/inbox", true},
        {"vexel/devices/*/commands/inbox", "vexel/devices/d1/commands/inbox", true},
        {"vexel/devices/*", "vexel/devices/d1/commands/inbox", false},
        {"vexel/**", "vexel/devices/d1/commands/inbox", true},
        {"vexel/**", "vexel", true},
        {"vexel/**/inbox", "vexel/devices/d1/commands/outbox", false},
        // Wildcards on both sides, as between an interest and a subscriber.
        {"vexel/devices/*/commands/**", "vexel/*/d1/commands/inbox", true},
        {"vexel/*/status", "vexel/devices/**", true},
        {"vexel/*/status", "vexel/*/*/status", false},
        {"**", "a/b/c", true},
        {"a/**/c/**", "**/b/**/d", true},  // both meet in a/b/c/d
        {"a/**/c", "**/b/**/d", false},
        {"**/**/x", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zenoh::keyexpr_intersects(c.a, c.b), c.meet) << c.a << " & " << c.b;
        // Intersection is symmetric; the swapped call catches a matcher that handles wildcards
        // properly on one side only.
        EXPECT_EQ(zenoh::keyexpr_intersects(c.b, c.a), c.meet) << c.b << " & " << c.a;
    }
}

// zenoh_session_config accepts this local type, so it depends on the three member names and not on
// a particular class. Two empty strings mean that no login is wanted.
struct Transport {
    std::vector<string> endpoints;
    string username;
    string password;
};

TEST(SessionConfiguration, ClientModeEndpointsInOrderNoScoutingNoCredentials) {
    auto cfg = zenoh_session_config(Transport{{"tcp/10.0.0.1:7447", "tls/ctl.example:7448"}, "", ""});
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->mode, "client");
    EXPECT_FALSE(cfg->multicast_scouting);
    EXPECT_FALSE(cfg->usrpwd);
    // Each entry pairs a configuration path with JSON text, which is why the mode carries its own
    // quotes and false has none. The comparison covers the order of the entries too.
    const std::vector<std::pair<string, string>> want = {
        {"mode", "\"client\""},
        {"connect/endpoints", "[\"tcp/10.0.0.1:7447\",\"tls/ctl.example:7448\"]"},
        {"scouting/multicast/enabled", "false"},
    };
    EXPECT_EQ(cfg->inserted, want);
    EXPECT_EQ(cfg->endpoints, (std::vector<string>{"tcp/10.0.0.1:7447", "tls/ctl.example:7448"}));
}

TEST(SessionConfiguration, CredentialsAreInsertedAsJsonStrings) {
    // The user name is dev"ice\1, whose quote and backslash both need escaping to stay inside a
    // JSON string.
    auto cfg = zenoh_session_config(Transport{{"tcp/h:1"}, "dev\"ice\\1", "pw"});
    ASSERT_TRUE(cfg) << cfg.error();
    // Three base entries plus user and password. The size is asserted first because indexes 3 and
    // 4 are read next.
    ASSERT_EQ(cfg->inserted.size(), 5u);
    EXPECT_EQ(cfg->inserted[3], (std::pair<string, string>{"transport/auth/usrpwd/user", "\"dev\\\"ice\\\\1\""}));
    EXPECT_EQ(cfg->inserted[4], (std::pair<string, string>{"transport/auth/usrpwd/password", "\"pw\""}));
    // The parsed credentials keep the raw text; only the inserted entries are escaped.
    EXPECT_EQ(cfg->usrpwd, (UsrPwd{"dev\"ice\\1", "pw"}));
}

// Half a login is an error in either direction and is not treated as an anonymous session.
TEST(SessionConfiguration, Refusals) {
    struct Case {
        Transport t;
        const char* text;
    };
    const Case cases[] = {
        {{{}, "", ""}, "zenoh: no router endpoints configured"},
        // The endpoint check comes first, even with incomplete credentials.
        {{{}, "u", ""}, "zenoh: no router endpoints configured"},
        {{{"tcp/h:1"}, "u", ""}, "zenoh: incomplete usrpwd credentials: both username and password are required"},
        {{{"tcp/h:1"}, "", "p"}, "zenoh: incomplete usrpwd credentials: both username and password are required"},
    };
    for (const auto& c : cases) {
        auto cfg = zenoh_session_config(c.t);
        // error() may be read only on a failed result, so the test stops here if a configuration
        // was produced.
        ASSERT_FALSE(cfg);
        EXPECT_EQ(cfg.error().kind(), CoreErrorKind::Zenoh);
        EXPECT_EQ(cfg.error().to_string(), c.text);
    }
}

}  // namespace
}  // namespace strell_core::transport
