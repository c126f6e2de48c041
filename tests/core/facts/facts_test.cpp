/*
 * Sets environment variables, calls the functions that turn them into ports, sizes, flags and a
 * host, and compares the result with the expected value or default. The port and size tests also
 * capture the log, because a value that is set but unusable must be reported while an absent or
 * blank one must not. The capture has to exist before the call under test, or the warning would be
 * missed. Variable names are spelled out here instead of taken from the constants, so a changed
 * constant makes a test fail.
 */
#include "core/facts.hpp"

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

// Both texts are compared with what is logged, so rewording a message means changing it here as
// well.
constexpr const char* kPortWarning = "invalid port override, using default";
constexpr const char* kSizeWarning = "invalid request size override, using default";

TEST(PortFromEnv, OverridesAndFallbacks) {
    struct Case {
        Opt value;
        std::uint16_t expected;
        bool warns;
    };
    // Surrounding blanks, Unicode ones included, are removed first; then one plus sign and any
    // leading zeros are allowed. The number has to fit 16 bits: 65535 is taken, 65536 gives the
    // default with a warning. Zero is a valid port here, but "-0" is refused for its sign.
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
        // Some values hold control characters or bytes that are not text, so they are printed
        // escaped.
        SCOPED_TRACE(::testing::PrintToString(c.value.value_or("<unset>")));
        ScopedEnv v("TARNWICK_SERVE_PORT", c.value);
        Capture logs{"strell_core::facts"};

        EXPECT_EQ(port_from_env(kServePortVar, kDefaultServePort), c.expected);

        if (c.warns) {
            // Exactly one event: the bad value is reported once and nothing else is logged.
            // Dereferencing the value below is fine because no row that warns has an unset one.
            EXPECT_EQ(logs.events().size(), 1u) << logs.text();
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
    // The value is trimmed for parsing but logged with its blanks, so the message shows what was
    // really set.
    EXPECT_TRUE(logs.contains(Level::Warn, kPortWarning, {{"value", " -1 "}, {"default", "8003"}})) << logs.text();
}

// Guards against caching: the second read, after the variable changed within the same process,
// must give the new port.
TEST(PortFromEnv, ReadsTheVariableAfreshEachCall) {
    ScopedEnv v("TARNWICK_LLM_BACKEND_PORT", "9100");
    EXPECT_EQ(port_from_env(kLlmBackendPortVar, kDefaultLlmBackendPort), 9100);
    ::setenv("TARNWICK_LLM_BACKEND_PORT", "9101", 1);
    EXPECT_EQ(port_from_env(kLlmBackendPortVar, kDefaultLlmBackendPort), 9101);
}

TEST(MaxRequestBytes, MebibytesWithDefaultAndSaturation) {
    struct Case {
        Opt value;
        std::uint64_t expected;
        bool warns;
    };
    // The value counts mebibytes, so the default of 64 gives 67108864 bytes. 17592186044415 is the
    // largest count whose product fits 64 bits; one more makes exactly 2^64 and is capped at the
    // maximum without a warning. A number that itself exceeds 64 bits is unusable and gives the
    // default with a warning. Unlike a port, zero is refused, signed or not.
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
            // The logged default is in mebibytes like the variable, not in bytes like the result.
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
    // Four words switch a flag on: 1, on, yes and true, in any letter case and with blanks around
    // them. Everything else is off, other nonzero numbers and longer words that begin with an
    // accepted one included.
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

// The spellings are covered by the test above; these few rows show that the function reads this
// variable and applies the same rule.
TEST(CompactToolOutput, ReadsItsFlag) {
    const std::vector<std::pair<Opt, bool>> cases = {
        {std::nullopt, false}, {"", false}, {" Yes ", true}, {"enabled", false}, {"2", false}, {"1", true}};
    for (const auto& [value, on] : cases) {
        ScopedEnv v("TARNWICK_COMPACT_TOOL_OUTPUT", value);
        EXPECT_EQ(compact_tool_output_enabled(), on) << value.value_or("<unset>");
    }
}

TEST(ServeHost, ValueAsSetOrLoopback) {
    // The host is not trimmed, unlike the ports and flags: " box.local " comes back with its
    // blanks. Unset, empty and bytes that are not valid text all give loopback.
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
