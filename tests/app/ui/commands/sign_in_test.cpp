// The set-up window's begin step: what the page gets, what the slot keeps,
// and what a failure leaves.

#include <gtest/gtest.h>

#include "app/ui/commands/sign_in.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::ui::commands {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;

// Runs the begin step twice with one slot: the first reply is complete, the second lacks
// `user_code`. The slot must come out of the second run exactly as the first left it.
TEST(SetupBegin, KeepsTheDeviceCodeForTheWaitStepAndShowsThePageTheRest) {
    strell_core::runtime::Runtime rt;
    HttpStandIn control;
    ScopedEnv base("TARNWICK_API_BASE", control.base_url());
    // The handler captures this by reference, and the count alone picks the reply: request 1 gets
    // dc-1, any later one gets dc-2.
    int calls = 0;
    control.on("POST", "/auth/device/code", [&calls](const StandInRequest&) {
        return ++calls == 1 ? StandInReply::json(R"({"device_code":"dc-1","user_code":"U1","verification_uri":"https://c/d"})")
                            : StandInReply::json(R"({"device_code":"dc-2","verification_uri":"https://c/d"})");
    });
    PendingSignInSlot slot;
    auto code = rt.block_on(setup_begin(slot));
    ASSERT_TRUE(code) << code.error();
    // The whole string is compared, so a device code leaking to the page would fail here. The
    // reply had no `verification_uri_complete`, and the page still gets that member, as null.
    EXPECT_EQ(sign_in_code_json(*code), R"({"user_code":"U1","verification_uri":"https://c/d","verification_uri_complete":null})");
    ASSERT_TRUE(slot.get());
    EXPECT_EQ(slot.get()->device_code, "dc-1");
    // The reply names no interval, so 5 is the default filled in for the wait step.
    EXPECT_EQ(slot.get()->interval, 5u);
    EXPECT_NE(control.requests().at(0).body.find(R"("client":"desktop")"), std::string::npos);

    // A grant without user_code: the page gets the error, the slot keeps the first sign-in.
    strell_core::log::Capture logs{"tarnwick::ui::commands"};
    // Same slot as before, now holding dc-1. The log capture starts just ahead of this call, so
    // the warning checked below can't come from the first run.
    auto failed = rt.block_on(setup_begin(slot));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("http: failed to decode the reply body: missing field `user_code`"), std::string::npos)
        << failed.error();
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Warn, "sign-in failed", {{"step", "device code"}, {"error", failed.error()}}));
    // dc-2 did arrive in the failed reply. Finding dc-1 shows that a grant which can't be fully
    // decoded replaces nothing.
    EXPECT_EQ(slot.get()->device_code, "dc-1");
}

TEST(SetupBegin, AControlThatNeverAnswersEndsTheStepAtItsOwnLimitInPlainWords) {
    strell_core::runtime::Runtime rt;
    HttpStandIn control;
    ScopedEnv base("TARNWICK_API_BASE", control.base_url());
    control.on("POST", "/auth/device/code", [](const StandInRequest&) { return StandInReply::nothing().silence(); });
    PendingSignInSlot slot;
    strell_core::log::Capture logs{"tarnwick::ui::commands"};
    const auto begun = std::chrono::steady_clock::now();
    // The third argument is the step's own limit, cut to 200 ms so the test needn't wait long for
    // a reply that never comes.
    auto failed = rt.block_on(setup_begin(slot, {}, std::chrono::milliseconds(200)));
    ASSERT_FALSE(failed);
    // The bound is loose on purpose: 200 ms is expected, and 10 s leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << "not the request's own limits";
    EXPECT_EQ(failed.error(), "Control didn't answer in time");
    EXPECT_TRUE(logs.contains(strell_core::log::Level::Warn, "sign-in failed", {{"step", "device code"}, {"error", failed.error()}}));
    // The slot started empty and a timed-out step leaves it so.
    EXPECT_FALSE(slot.get());
}

}  // namespace
}  // namespace tarnwick::ui::commands
