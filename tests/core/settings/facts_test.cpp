/*
 * Checks how settings are read from environment variables: ports, a size limit, flags, hosts and
 * base addresses. Most tests set one variable for the length of a loop pass, call the reader and
 * compare the result. For ports and sizes a log capture also shows whether a bad value was
 * reported, since falling back in silence is right only for a variable that is absent or blank.
 * The advertised address has further sources, network probes and interfaces, which are replaced by
 * functions answering from globals that the test sets.
 */
#include "core/settings/facts.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/log/capture.hpp"

namespace strell_core::facts {
namespace {

using log::Capture;
using log::Level;
using Opt = std::optional<std::string>;

using strell_test_support::ScopedEnv;

// These must match the logged messages exactly, as the captures look events up by them.
constexpr const char* kPortWarning = "invalid port override, using default";
constexpr const char* kSizeWarning = "invalid request size override, using default";

TEST(PortFromEnv, OverridesAndFallbacks) {
    struct Case {
        Opt value;
        std::uint16_t expected;
        bool warns;
    };
    // There are three outcomes: a number in range is used, a blank or absent value gives 8100
    // silently, and anything else gives 8100 with a warning. Zero is accepted as a port, 65535 is
    // the last that fits and 65536 is refused. One plus sign is allowed, but a minus never is, not
    // even in "-0". Some literals are split in two because a hex escape takes in every hex digit
    // after it, so "\xff80" would not be the byte followed by "80".
    const std::vector<Case> cases = {
        {std::nullopt, 8100, false},
        {"", 8100, false},
        {"   ", 8100, false},
        {"\t\n", 8100, false},
        {"\xe2\x80\x83\xc2\xa0", 8100, false},  // Unicode blanks only (em space, no-break space)
        {"9000", 9000, false},
        {"  9000 \t", 9000, false},
        {"\xe3\x80\x80" "9000\xe2\x80\xa8", 9000, false},  // ideographic space, line separator
        {"+9000", 9000, false},
        {"0", 0, false},
        {"65535", 65535, false},
        {"0009000", 9000, false},
        {"+80", 80, false},
        {"65536", 8100, true},
        {"99999999999999999999999", 8100, true},
        {"-1", 8100, true},
        {"-0", 8100, true},
        {"+", 8100, true},
        {"-", 8100, true},
        {"++80", 8100, true},
        {"9000x", 8100, true},
        {"90 00", 8100, true},
        {"0x1F", 8100, true},
        {"\xd9\xa3", 8100, true},  // a non-ASCII digit
        {"\xff" "80", 8100, false},  // not text: counts as absent
    };
    for (const auto& c : cases) {
        // Several values are blanks or bytes that aren't text; PrintToString escapes them so that
        // a failure can be read.
        SCOPED_TRACE(::testing::PrintToString(c.value.value_or("<unset>")));
        ScopedEnv v("TARNWICK_SERVE_PORT", c.value);
        // Made anew on each pass, so one case's warning isn't counted in the next.
        Capture logs{"strell_core::facts"};

        EXPECT_EQ(port_from_env(kServePortVar, kDefaultServePort), c.expected);

        if (c.warns) {
            EXPECT_EQ(logs.events().size(), 1u) << logs.text();
            // Reading the optional is fine here, because the cases that warn all have a value. The
            // value is logged as it was set.
            EXPECT_TRUE(logs.contains(Level::Warn, kPortWarning, {{"value", *c.value}, {"default", "8100"}}))
                << logs.text();
            const auto ev = logs.find(kPortWarning);
            ASSERT_TRUE(ev);
            EXPECT_EQ(ev->target, "strell_core::facts");
        } else {
            EXPECT_TRUE(logs.events().empty()) << logs.text();
        }
    }
}

TEST(PortFromEnv, WarningCarriesTheValueAsSetAndTheCallersDefault) {
    ScopedEnv v("TARNWICK_STT_BACKEND_PORT", " -1 ");
    Capture logs{"strell_core::facts"};
    EXPECT_EQ(port_from_env(kSttBackendPortVar, kDefaultSttBackendPort), 8003);
    // The spaces around "-1" are trimmed for parsing but kept in the warning, and the default
    // named is the caller's 8003, not the 8100 of the serve port.
    EXPECT_TRUE(logs.contains(Level::Warn, kPortWarning, {{"value", " -1 "}, {"default", "8003"}})) << logs.text();
}

TEST(PortFromEnv, ReadsTheVariableAfreshEachCall) {
    ScopedEnv v("TARNWICK_LLM_BACKEND_PORT", "9100");
    EXPECT_EQ(port_from_env(kLlmBackendPortVar, kDefaultLlmBackendPort), 9100);
    ::setenv("TARNWICK_LLM_BACKEND_PORT", "9101", 1);
    // The new value has to show at once, so the reader mustn't keep the first result.
    EXPECT_EQ(port_from_env(kLlmBackendPortVar, kDefaultLlmBackendPort), 9101);
}

TEST(MaxRequestBytes, MebibytesWithDefaultAndSaturation) {
    struct Case {
        Opt value;
        std::uint64_t expected;
        bool warns;
    };
    // The variable is in mebibytes and the result in bytes: the default 64 gives 64 * 1048576 =
    // 67108864. 17592186044415 is the largest value whose product fits in 64 bits; one more would
    // make exactly 2^64, so the result stays at the maximum, without a warning. A value that
    // itself doesn't fit in 64 bits is invalid instead and gives the default. Zero is refused
    // here, unlike for a port.
    const std::vector<Case> cases = {
        {std::nullopt, 67108864, false},
        {"", 67108864, false},
        {"  ", 67108864, false},
        {"1", 1048576, false},
        {" +2 ", 2097152, false},
        {"17592186044415", 17592186044415ull * 1048576ull, false},
        {"17592186044416", 18446744073709551615ull, false},
        {"18446744073709551615", 18446744073709551615ull, false},
        {"0", 67108864, true},
        {"+0", 67108864, true},
        {"18446744073709551616", 67108864, true},
        {"-5", 67108864, true},
        {"1.5", 67108864, true},
        {"64M", 67108864, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv v("TARNWICK_MAX_REQUEST_MIB", c.value);
        Capture logs{"strell_core::facts"};

        EXPECT_EQ(max_request_bytes(), c.expected);

        if (c.warns) {
            EXPECT_EQ(logs.events().size(), 1u) << logs.text();
            // The default is logged in the variable's own unit, 64 mebibytes, not as the byte
            // count returned.
            EXPECT_TRUE(logs.contains(Level::Warn, kSizeWarning, {{"value", *c.value}, {"default", "64"}}))
                << logs.text();
        } else {
            EXPECT_TRUE(logs.events().empty()) << logs.text();
        }
    }
}

TEST(EnvFlagOn, AcceptedSpellings) {
    struct Case {
        std::optional<std::string_view> value;
        bool on;
    };
    // Four words turn a flag on, in any letter case and with blanks around them, Unicode ones
    // included. Anything else is off, even "enabled", "y" or "2". The last value starts with a
    // non-ASCII letter, which must not be skipped to leave "1".
    const std::vector<Case> cases = {
        {std::nullopt, false}, {"", false},     {"1", true},       {"on", true},     {"yes", true},
        {"true", true},        {"TRUE", true},  {" Yes\t", true},  {"oN", true},     {"\xe2\x80\x83on\n", true},
        {"enabled", false},    {"2", false},    {"y", false},      {"0", false},     {"off", false},
        {"false", false},      {"1 1", false},  {"truee", false},  {"\xc4\xb0" "1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(env_flag_on(c.value), c.on) << ::testing::PrintToString(std::string(c.value.value_or("<none>")));
    }
}

TEST(CompactToolOutput, ReadsItsFlag) {
    const std::vector<std::pair<Opt, bool>> cases = {
        {std::nullopt, false}, {"", false}, {" Yes ", true}, {"enabled", false}, {"2", false}, {"1", true}};
    for (const auto& [value, on] : cases) {
        ScopedEnv v("TARNWICK_COMPACT_TOOL_OUTPUT", value);
        EXPECT_EQ(compact_tool_output_enabled(), on) << value.value_or("<unset>");
    }
}

TEST(ServeHost, ValueAsSetOrLoopback) {
    // Unlike ports and flags, a host isn't trimmed: " box.local " comes back with its spaces. A
    // value that isn't valid text counts as unset and gives the loopback address.
    const std::vector<std::pair<Opt, std::string>> cases = {
        {std::nullopt, "127.0.0.1"},
        {"", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {" box.local ", " box.local "},
        {std::string("\xff"), "127.0.0.1"},
    };
    for (const auto& [value, host] : cases) {
        ScopedEnv v("TARNWICK_SERVE_HOST", value);
        EXPECT_EQ(serve_host(), host) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace strell_core::facts

namespace strell_core::facts {
namespace {

using strell_test_support::ScopedEnv;

namespace advertised {

using strell_core::platform::InterfaceAddress;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// probe and interfaces are plain functions without state of their own, so the test passes their
// answers in, and gets the probed addresses out, through these globals.
std::optional<std::uint32_t> g_probe_answer;
std::vector<InterfaceAddress> g_interfaces;
std::vector<std::string> g_probed;

// Gives the same answer whatever the host, so a case can't let one probe fail and the next
// succeed.
std::optional<std::uint32_t> probe(std::string_view host, std::uint16_t port) {
    g_probed.push_back(std::string(host) + ":" + std::to_string(port));
    return g_probe_answer;
}
std::vector<InterfaceAddress> interfaces() { return g_interfaces; }

}  // namespace advertised

TEST(AdvertisedAddress, OverrideThenProbesThenThePrivateInterfaces) {
    using namespace advertised;
    const facts::AddressSources sources{probe, interfaces};
    struct Case {
        std::optional<std::string> override_value;
        std::optional<std::uint32_t> probe_answer;
        std::vector<InterfaceAddress> interfaces;
        std::optional<std::string> expected;
        std::size_t probes;
    };
    const Case cases[] = {
        {"fe80::1", ip(10, 1, 1, 1), {}, "fe80::1", 0},         // the override as set, unchecked
        {" lan ", std::nullopt, {}, " lan ", 0},
        {"", ip(192, 168, 4, 2), {}, "192.168.4.2", 1},          // empty counts as unset
        {std::nullopt, ip(127, 0, 1, 1), {{"eth0", ip(192, 168, 1, 20)}, {"wlan0", ip(10, 0, 0, 7)}}, "10.0.0.7", 2},
        {std::nullopt, std::nullopt, {{"lo", ip(127, 0, 0, 1)}, {"docker0", ip(172, 17, 0, 1)}}, std::nullopt, 2},
        {std::nullopt, std::nullopt,
         {{"br-1", ip(10, 9, 9, 9)}, {"veth2", ip(10, 0, 0, 1)}, {"eth1", ip(8, 8, 8, 8)}, {"eth2", ip(172, 31, 0, 2)},
          {"eth3", ip(172, 32, 0, 1)}},
         "172.31.0.2", 2},
    };
    for (const Case& c : cases) {
        ScopedEnv v("TARNWICK_SERVE_ADVERTISE", c.override_value);
        g_probe_answer = c.probe_answer;
        g_interfaces = c.interfaces;
        // The list grows with each probe, so it is emptied before the call whose probes are
        // counted.
        g_probed.clear();
        EXPECT_EQ(facts::advertised_address(sources), c.expected) << c.override_value.value_or("-");
        EXPECT_EQ(g_probed.size(), c.probes);
    }
    // With no answer both probes are made, which lets the last check see their targets and order.
    // The override has to be unset here, or nothing would be probed.
    g_probe_answer.reset();
    g_probed.clear();
    (void)facts::advertised_address(sources);
    EXPECT_EQ(g_probed, (std::vector<std::string>{"192.0.2.1:80", "1.1.1.1:80"}));
}

TEST(AdvertisedAddress, InterfaceNamesLeftOut) {
    for (std::string_view name : {"lo", "lo0", "br-abc", "cni0", "tun0", "tap1", "veth9", "utun3", "virbr0", "vmnet8", "docker0"})
        EXPECT_FALSE(facts::interface_name_allowed(name)) << name;
    // Names are matched by prefix and by letter case: "Docker0" is allowed where "docker0" is not,
    // and "bridge0" doesn't begin with "br-".
    for (std::string_view name : {"eth0", "wlan0", "enp3s0", "Docker0", "bridge0"})
        EXPECT_TRUE(facts::interface_name_allowed(name)) << name;
}

TEST(BaseUrlFromEnv, TakesTheVariableOrTheDefaultWithoutTrailingSlashes) {
    struct Case {
        std::optional<std::string> value;
        std::string base;
    };
    // All slashes at the end are removed, so "/" alone leaves an empty base, not the default. A
    // single space is neither trimmed nor taken as unset. The default itself is passed with a
    // slash below and comes back without it.
    const Case cases[] = {
        {std::nullopt, "https://default.example/v1"},
        {"", "https://default.example/v1"},
        {"\xff\xfe", "https://default.example/v1"},
        {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
        {"http://127.0.0.1:9/store//", "http://127.0.0.1:9/store"},
        {"/", ""},
        {" ", " "},
        {"http://h/api/v1", "http://h/api/v1"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TARNWICK_ARTIFACT_BASE", c.value);
        EXPECT_EQ(facts::base_url_from_env(facts::kArtifactBaseVar, "https://default.example/v1/"), c.base)
            << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace strell_core::facts
