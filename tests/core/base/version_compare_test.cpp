/*
 * Checks which of two version strings counts as newer, and how one string splits into three
 * numbers and an optional pre-release.
 */
#include <gtest/gtest.h>

#include "core/base/version_compare.hpp"

namespace strell_core::version_compare {
namespace {

TEST(VersionIsNewer, ComparesLeniently) {
    struct Case {
        const char* a;
        const char* b;
        bool newer;
    };
    const Case cases[] = {
        {"v1.4.3", "1.4.2", true},
        {"1.4.2", "v1.4.2", false},
        {"v1.4.2", "1.4.2", false},
        {"vv1.4", "1.4.0", false},
        {"1.4.0", "vv1.4", false},
        {"1.5", "1.4.9", true},
        {"1.2.3.4", "1.2.3", false},
        {"1.2.3", "1.2.3.4", false},
        {"1.4.2", "1.4.2-beta.1", true},
        {"1.4.2-beta.1", "1.4.2", false},
        {"1.4.2-beta.2", "1.4.2-beta.1", true},
        {"1.4.2-beta.10", "1.4.2-beta.9", true},
        {"1.4.2-beta", "1.4.2-1", true},
        {"1.4.2-1", "1.4.2-beta", false},
        {"1.4.2-rc.1.1", "1.4.2-rc.1", true},
        {"1.4.2-rc.1", "1.4.2-rc.1.1", false},
        {"1.4.2-01", "1.4.2-1", true},
        {"1.4.2+20", "1.4.2", false},
        {"1.4.2", "1.4.2+20", false},
        {" 1.4.3\n", "1.4.2", true},
        {"V1.4.3", "1.4.2", false},
        {"release", "0.0.1", false},
        {"0.0.1", "release", true},
        {"1.4.3rc1", "1.4.2", true},
        {"1.4.2rc1", "1.4.2", false},
        {"1.4.2", "1.4.2rc1", false},
        {"1.4.2", "1.4.2-", true},
        {"1.4.2-", "1.4.2", false},
        {"99999999999999999999.1", "0.2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(ParseVersion, TakesThePiecesApart) {
    // The build after '+' is dropped, while the pre-release stays whole as text.
    EXPECT_EQ(parse_version("v2.5.3-rc.1+build"), (VersionParts{2, 5, 3, "rc.1"}));
    EXPECT_EQ(parse_version("1.2.3.4"), (VersionParts{1, 2, 3, std::nullopt}));
    EXPECT_EQ(parse_version(""), (VersionParts{0, 0, 0, std::nullopt}));
}

}  // namespace
}  // namespace strell_core::version_compare
