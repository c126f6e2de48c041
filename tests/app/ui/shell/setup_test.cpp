// The set-up window on the real web view against the fake Control: the
// sign-in approved at once registers this computer and moves the page on; and
// how a set-up run ends when its agent fails.

#include <gtest/gtest.h>

#include "core/settings/paths.hpp"
#include "core/state/session.hpp"
#include "tests/app/ui/shell/shell_fixture.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"

namespace {

using namespace shell_fixture;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

// Drives the set-up page in a running shell and checks the result from outside it: the page's
// text, the stored session, the requests recorded and the exit code. The page changes in its own
// time, so its text is read again and again until the expected words appear. A script that throws
// counts as empty text here, which lets such a wait go on instead of ending the test.
std::string page_text(ShellRun& shell) {
    try {
        return std::string(shell.eval("setup", "return document.querySelector('main')?.innerText ?? '';").as_string());
    } catch (const std::exception&) {
        return "";
    }
}

TEST(ShellSetup, AnApprovedSignInRegistersThisComputerAndMovesOnToTheChoice) {
    HttpStandIn control;
    control.on("POST", "/auth/device/code",
               StandInReply::json(R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://c/d","interval":1})"));
    // The first request for a token already succeeds, so the sign-in has no waiting round to go
    // through.
    control.on("POST", "/auth/device/token", StandInReply::json(R"({"access_token":"tok"})"));
    control.on("POST", "/devices/registration-keys", StandInReply::json(R"({"registration_key":"rk"})"));
    control.on("POST", "/devices/register-with-key",
               StandInReply::json(strell_test_support::register_reply_json("d7", "key-d7")));
    ShellOptions o = without_session();
    o.env["TARNWICK_API_BASE"] = control.base_url();
    ShellRun shell(o);
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    ASSERT_TRUE(shell.eventually([&] { return contains(page_text(shell), "This computer · Linux"); })) << page_text(shell);
    EXPECT_TRUE(contains(page_text(shell), "Connect this computer"));

    // The button is matched by its whole text: with another label, find returns undefined and the
    // click throws.
    shell.eval("setup", "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Sign in with Tarnwick').click();");
    ASSERT_TRUE(shell.eventually([&] { return contains(page_text(shell), "Where would you like to run AI?"); }))
        << page_text(shell);
    auto session = strell_core::state::load_session(shell.root());
    ASSERT_TRUE(session && *session);
    // The id comes from the registration reply above, so "d7" here shows that the reply reached
    // the stored session.
    EXPECT_EQ((*session)->identity.device_id, "d7");
    // Other requests may be recorded before the Reload, and it may come after the page has moved
    // on, so the whole list is searched until it turns up.
    EXPECT_TRUE(shell.eventually([&] {
        for (const auto& e : shell.events("request"))
            if (e.at("name").as_string() == "Reload") return true;
        return false;
    }));
}

TEST(ShellSetup, ASetupRunWhoseAgentFailsShowsWhyFinishesAndEndsWithZero) {
    ShellRun shell(without_session({"--setup-run", "--finish-fails"}));
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    shell.call({{"op", "end"}, {"error", "the disk is full"}});
    auto box = shell.wait_event("error_box");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->at("text").as_string(), "Tarnwick Strell stopped during setup.\n\nthe disk is full");
    // The same agent error without --setup-run ends the process with 1, as startup_test.cpp
    // checks; a set-up run reports it in the box and still ends with 0.
    EXPECT_EQ(shell.wait_exit(), 0);
    // The second failure, in finishing, shows up in the log alone: the box text above names only
    // the agent's error.
    EXPECT_TRUE(contains(shell.log_text(), "finishing the setup run failed")) << shell.log_text();
}

}  // namespace
