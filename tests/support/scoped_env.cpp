/*
 * Creates and removes scratch folders, reads and writes whole files, and makes chosen file writes
 * fail by occupying their temporary names.
 */
#include "tests/support/scoped_env.hpp"

#include <sstream>

#include <fstream>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/files/fsutil.hpp"

namespace strell_test_support {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::filesystem::path& p, std::string_view text) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void block_writes_of(const std::filesystem::path& file) {
    const std::uint64_t first = strell_core::fsutil::next_temp_counter();
    // The upper bound is included: starting at 7 with a retry limit of 3, the names for 7, 8, 9
    // and 10 are taken.
    for (std::uint64_t c = first; c <= first + strell_core::fsutil::kTempNameRetries; ++c)
        write_text(file.parent_path() / (file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                         std::to_string(c) + ".tmp"),
                   "");
}

}  // namespace strell_test_support
