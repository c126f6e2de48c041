#pragma once
// An enrolled data root for the real agent: the Zenoh test router's login,
// the session that points the agent at it, and the puts the router received
// on one key.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings/paths.hpp"
#include "core/state/session.hpp"
#include "tests/support/zenoh_router.hpp"

namespace agent_harness {

inline strell_test_support::ZenohRouterOptions login_router(std::uint16_t port = 0) {
    strell_test_support::ZenohRouterOptions o;
    o.usrpwd = std::make_pair(std::string("dev"), std::string("s3cret"));
    o.tcp_port = port;
    return o;
}

// Device "d1" with the router's login, on the default keys.
inline void enrol(const std::filesystem::path& root, const std::string& endpoint) {
    namespace state = strell_core::state;
    state::Session s;
    s.identity = {"d1", "key", "http://127.0.0.1:9", std::string("Desk"), std::nullopt};
    s.transport = {"zenoh", {endpoint}, "dev", "s3cret"};
    s.created_unix = 1'700'000'000;
    ASSERT_TRUE(state::save_session(strell_core::paths::session_file(root), s));
}

// The puts the router received on `key`, in order.
inline std::vector<std::string> payloads_on(const strell_test_support::ZenohRouter& router, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& p : router.puts())
        if (p.key == key) out.push_back(p.payload);
    return out;
}

}  // namespace agent_harness
