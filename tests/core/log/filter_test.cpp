#include <gtest/gtest.h>

#include "core/log/filter.hpp"
#include "core/base/text.hpp"

namespace {

using strell_core::log::Filter;
using strell_core::log::Level;

struct Case {
    const char* directives;  // nullptr: variable unset
    Level level;
    const char* target;
    bool passes;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << (c.directives ? c.directives : "<unset>") << "\" level " << static_cast<int>(c.level)
        << " target " << c.target;
}

class FilterCase : public testing::TestWithParam<Case> {};

TEST_P(FilterCase, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(Filter::from_env_value(c.directives).enabled(c.level, c.target), c.passes);
}

// Unset, empty and unparsable values all behave as "info".
INSTANTIATE_TEST_SUITE_P(Default, FilterCase, testing::Values(
    Case{nullptr, Level::Info, "strell_core::serve", true},
    Case{nullptr, Level::Warn, "tarnwick", true},
    Case{nullptr, Level::Debug, "strell_core::serve", false},
    Case{"", Level::Debug, "strell_core::serve", false},
    Case{" , ,", Level::Info, "strell_core::serve", true},
    Case{"strell_core=loud", Level::Info, "strell_core::serve", true},
    Case{"strell_core=loud", Level::Debug, "strell_core::serve", false},
    Case{"trace,=debug", Level::Debug, "x", false},
    Case{"trace,a=b=c", Level::Trace, "a", false},
    Case{"trace,strell core=debug", Level::Debug, "x", false},
    Case{"trace,strell_core:::x=debug", Level::Debug, "x", false},
    Case{"trace,strell_core::=debug", Level::Debug, "x", false},
    Case{"trace,strell_core[span]=debug", Level::Debug, "x", false},
    Case{"trace,verbose!", Level::Debug, "x", false},
    Case{"trace,caf\xc3\xa9=debug", Level::Debug, "x", false},
    Case{"\xff" "debug", Level::Debug, "x", false}));

INSTANTIATE_TEST_SUITE_P(ModuleLevel, FilterCase, testing::Values(
    Case{"strell_core::fsutil=debug", Level::Debug, "strell_core::fsutil", true},
    Case{"strell_core::fsutil=debug", Level::Debug, "strell_core::fsutil::atomic", true},
    Case{"strell_core::fsutil=debug", Level::Trace, "strell_core::fsutil", false},
    Case{"strell_core::fsutil=debug", Level::Debug, "strell_core::fsutils", false},
    Case{"strell_core::fsutil=debug", Level::Debug, "strell_core", false},
    Case{"strell_core::fsutil=debug", Level::Debug, "strell_core::serve", false},
    Case{"strell_core::fsutil=debug", Level::Info, "strell_core::serve", true},
    Case{"strell_core::fsutil=debug", Level::Info, "tarnwick", true}));

// The longest matching module path decides, whatever the order given.
INSTANTIATE_TEST_SUITE_P(LongestPrefix, FilterCase, testing::Values(
    Case{"strell_core::serve::forward=trace,warn,strell_core=debug,strell_core::serve=off",
         Level::Trace, "strell_core::serve::forward::relay", true},
    Case{"strell_core::serve::forward=trace,warn,strell_core=debug,strell_core::serve=off",
         Level::Error, "strell_core::serve::gate", false},
    Case{"strell_core::serve::forward=trace,warn,strell_core=debug,strell_core::serve=off",
         Level::Debug, "strell_core::fsutil", true},
    Case{"strell_core::serve::forward=trace,warn,strell_core=debug,strell_core::serve=off",
         Level::Info, "tarnwick::ui", false},
    Case{"strell_core::serve::forward=trace,warn,strell_core=debug,strell_core::serve=off",
         Level::Warn, "tarnwick::ui", true},
    Case{"strell_core::serve::forward=trace,warn,strell_core=debug,strell_core::serve=off",
         Level::Info, "strell_core_extra", false}));

INSTANTIATE_TEST_SUITE_P(Syntax, FilterCase, testing::Values(
    // Level names in any letter case; targets exactly as written.
    Case{"DEBUG", Level::Debug, "x", true},
    Case{"Strell_Core=Trace", Level::Trace, "Strell_Core", true},
    Case{"Strell_Core=Trace", Level::Trace, "strell_core", false},
    // Spaces around directives, and empty ones, are skipped.
    Case{" warn , , strell_core = debug ", Level::Debug, "strell_core::x", true},
    Case{" warn , , strell_core = debug ", Level::Info, "tarnwick", false},
    // A later directive for the same target replaces an earlier one.
    Case{"debug,info", Level::Debug, "x", false},
    Case{"a=trace,a=error", Level::Warn, "a", false},
    // A target alone takes every level.
    Case{"error,strell_core::serve", Level::Trace, "strell_core::serve::x", true},
    Case{"error,strell_core::serve", Level::Warn, "strell_core::fsutil", false},
    Case{"off", Level::Error, "x", false},
    Case{"off,tarnwick=error", Level::Error, "tarnwick", true},
    Case{"trace", Level::Trace, "anything", true}));

TEST(FilterParse, RejectsWhatDoesNotParse) {
    for (const char* bad : {"", ",", "=info", "x=", "x=verbose", "a b", "a::", "::a", "a:b=info", "info;debug"})
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    for (const char* good : {"info", "x", "a::b=warn", "a-b_c9=off,error"})
        EXPECT_TRUE(Filter::parse(good).has_value()) << good;
}

TEST(Utf8, Validity) {
    EXPECT_TRUE(strell_core::text::is_valid_utf8(""));
    EXPECT_TRUE(strell_core::text::is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                            "\xe2\x82", "a\x80"})
        EXPECT_FALSE(strell_core::text::is_valid_utf8(bad)) << testing::PrintToString(std::string(bad));
}

}  // namespace
