#pragma once
// A private data root per test and the golden files of this folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_state_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) { return strell_test_support::read_text(p); }

inline void write_file(const fs::path& p, const std::string& bytes) { strell_test_support::write_text(p, bytes); }

inline std::string golden(const std::string& name) {
    return read_file(fs::path(STRELL_SOURCE_DIR) / "tests/core/state/golden" / name);
}

inline boost::json::value value_of(std::string_view text) {
    auto v = strell_core::json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value();
}

// The object's member values in their order: the array form of a record
// whose members the object gives in declared order.
inline std::string array_form(const std::string& object_text, std::size_t keep = SIZE_MAX) {
    boost::json::array a;
    const boost::json::value object = value_of(object_text);
    for (const auto& kv : object.as_object()) {
        if (a.size() == keep) break;
        a.push_back(kv.value());
    }
    return strell_core::json::to_text(a);
}

class DataRoot : public ::testing::Test {
protected:
    strell_test_support::TempDir dir_{"state"};
    fs::path root_ = dir_.path();
};

}  // namespace strell_state_test
