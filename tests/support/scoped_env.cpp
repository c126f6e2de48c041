#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

namespace strell_test_support {

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace strell_test_support
