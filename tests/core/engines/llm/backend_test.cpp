/*
 * Checks how the model engine's port is picked when another program holds it. A default port that
 * is taken makes the engine move to another one with a warning, while a port set through the
 * environment variable is binding and a conflict stops the engine with a notice. The tests occupy
 * a real port through the holder and set or clear the variable for their own scope, so they depend
 * on neither the machine's port use nor its environment.
 */
#include "core/engines/llm/backend.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "tests/support/port_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

using namespace strell_core::engines::llm;
using strell_test_support::ScopedEnv;
using Level = strell_core::log::Level;

constexpr const char* kVar = "TARNWICK_LLM_BACKEND_PORT";
constexpr const char* kBackendTarget = "strell_core::engines::llm::backend";
constexpr const char* kMovedWarning = "another program is using the model engine's port; Strell's runs on another";

using Holder = strell_test_support::PortHolder;

TEST(EnginePorts, AHeldDefaultPortMovesTheEngineAndTheConfiguredPortMapsToIt) {
    Holder holder;
    // A value left in the environment would pin the port, and the engine would refuse instead of
    // moving.
    ScopedEnv unset(kVar, std::nullopt);
    // The held port plays the default, so the test doesn't need 8150 to be free or taken.
    const EnginePortSettings settings{holder.port()};
    EnginePort port;
    // Planted so the check below shows that a successful pick clears an old notice.
    port.set_notice("stale");
    strell_core::log::Capture logs{kBackendTarget};

    auto picked = port.pick(settings);
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_NE(*picked, holder.port());
    EXPECT_TRUE(logs.contains(Level::Warn, kMovedWarning,
                              {{"port", std::to_string(holder.port())}, {"using", std::to_string(*picked)}}))
        << logs.text();
    EXPECT_EQ(port.chosen(), *picked);
    EXPECT_EQ(port.notice(), std::nullopt);
    EXPECT_EQ(routed_engine_port(settings), holder.port()) << "routes still name the configured port";
}

TEST(EnginePorts, APinnedHeldPortStopsTheEngineUntilItsHolderGoes) {
    Holder holder;
    ScopedEnv pinned(kVar, std::to_string(holder.port()));
    EnginePort port;
    // A refused pick must leave the chosen port as it was, so the starting value is kept for
    // comparison.
    const std::uint16_t before = port.chosen();
    strell_core::log::Capture logs{kBackendTarget};
    const std::string message = "another program is using port " + std::to_string(holder.port()) +
                                ", which TARNWICK_LLM_BACKEND_PORT sets for Strell's model engine";

    auto refused = port.pick();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), message);
    EXPECT_EQ(port.notice(), message);
    EXPECT_EQ(port.chosen(), before);
    EXPECT_FALSE(logs.find(kMovedWarning)) << "no other port is tried";

    // The same EnginePort is asked again: a refusal isn't remembered, and the next pick clears the
    // notice.
    holder.release();
    auto picked = port.pick();
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, holder.port());
    EXPECT_EQ(port.chosen(), holder.port());
    EXPECT_EQ(port.notice(), std::nullopt);
}

// A value pins the port only if it reads as a number from 1 to 65535; spaces around it and a
// leading plus are allowed. Anything else warns and falls back to 8150 unpinned, so a mistyped
// value leaves the engine free to move.
TEST(EnginePorts, WhatPinsThePort) {
    struct Case {
        std::optional<std::string> value;
        bool pinned;
        std::uint16_t configured;
        bool warned;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false, 8150, false}, {" 9000 ", true, 9000, false}, {"+9000", true, 9000, false},
        {"x", false, 8150, true},           {"0", false, 8150, true},      {"65536", false, 8150, true},
        {"65535", true, 65535, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        ScopedEnv env(kVar, c.value);
        // Made anew for each case, so a warning from the case before can't satisfy this one.
        strell_core::log::Capture logs;
        EXPECT_EQ(backend_port_pinned(), c.pinned);
        EXPECT_EQ(configured_engine_port(), c.configured);
        EXPECT_EQ(logs.find(Level::Warn, "invalid port override, using default").has_value(), c.warned);
    }
}

// The program name passed in only goes into the error text; whether the port is free is found by
// looking at the port.
TEST(EnginePorts, PortCheckNamesTheProgram) {
    Holder holder;
    auto held = check_port_free(holder.port(), "whisper-server");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), "whisper-server port " + std::to_string(holder.port()) +
                                " is already in use by another process");
    holder.release();
    EXPECT_TRUE(check_port_free(holder.port(), "whisper-server"));
}

}  // namespace
