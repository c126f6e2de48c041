#pragma once
// connect.lock taken the way an entry point takes it, for a test that calls
// what needs it held: `write_config_journalled(hold_connect_lock(dir), dir, ...)`
// holds it for that call alone, until the end of the full expression.

#include <filesystem>
#include <stdexcept>

#include "core/connect/connect_lock.hpp"

namespace strell_test_support {

inline strell_core::connect::ConnectRecordsLock hold_connect_lock(const std::filesystem::path& connect_dir) {
    auto held = strell_core::connect::ConnectRecordsLock::take(connect_dir);
    if (!held) throw std::runtime_error("connect.lock not taken: " + held.error().to_string());
    return std::move(*held);
}

}  // namespace strell_test_support
