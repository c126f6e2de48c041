/*
 * Checks, case by case, how a base URL is read from an environment variable with a default to fall
 * back on.
 */
#include <gtest/gtest.h>

#include "core/store/base_url.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::store {
namespace {

using strell_test_support::ScopedEnv;

TEST(BaseUrlFromEnv, TakesTheVariableOrTheDefaultWithoutTrailingSlashes) {
    struct Case {
        std::optional<std::string> value;
        std::string base;
    };
    // Unset, empty and non-UTF-8 values give the default, but "/" is stripped to an empty base
    // without falling back, and a lone space is kept.
    const Case cases[] = {
        {std::nullopt, "https://default.example/v1"},
        {"", "https://default.example/v1"},
        {"\xff\xfe", "https://default.example/v1"},
        {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
        {"http://127.0.0.1:9000///", "http://127.0.0.1:9000"},
        {"/", ""},
        {" ", " "},
        {"http://h/api/v1", "http://h/api/v1"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("TARNWICK_TEST_BASE", c.value);
        // The default is passed with a trailing slash, so the first three cases also prove that it
        // gets stripped.
        EXPECT_EQ(base_url_from_env("TARNWICK_TEST_BASE", "https://default.example/v1/"), c.base)
            << c.value.value_or("(unset)");
    }
}

}  // namespace
}  // namespace strell_core::store
