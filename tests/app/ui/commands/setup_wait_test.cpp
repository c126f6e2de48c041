// The set-up window's wait step against the fake Control: approval, the key
// minted in the person's name, the registration and the session it writes,
// the agent told to reload, the replaced device deregistered; and what a
// newer sign-in or a closed window does to a wait under way.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <boost/json.hpp>

#include "app/ui/commands/sign_in.hpp"
#include "app/ui/windows.hpp"
#include "core/control/device_facts.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/write.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/executable.hpp"
#include "core/platform/service.hpp"
#include "core/state/session.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace sc = strell_core;
using namespace std::chrono_literals;
using strell_test_support::eventually;
using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInHandler;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::TempDir;
using strell_test_support::TestUi;

ShellSettings quick_sign_in(std::chrono::milliseconds check = 20ms) {
    ShellSettings s;
    s.commands.sign_in.interval_unit = 10ms;
    s.commands.sign_in_check = check;
    return s;
}

StandInReply pending_token() {
    return StandInReply::json(R"({"detail":{"error":"authorization_pending"}})", 400);
}

std::string grant_for(std::string_view code) {
    return R"({"device_code":")" + std::string(code) + R"(","user_code":"U","verification_uri":"https://c/d"})";
}

// Control for one sign-in: each code request hands out the next device code;
// tokens come once `approve` is set (pending until then). A test may replace
// the answers to the token, key and registration requests.
struct SignInControl {
    HttpStandIn http;
    ScopedEnv base{"TARNWICK_API_BASE", http.base_url()};
    std::atomic<int> codes{0};
    std::atomic<bool> approve{true};
    std::mutex mu;
    StandInHandler token, mint, reg;

    SignInControl() {
        token = [this](const StandInRequest&) {
            return approve ? StandInReply::json(R"({"access_token":"tok"})") : pending_token();
        };
        mint = [](const StandInRequest&) { return StandInReply::json(R"({"registration_key":"rk","expires_at":"x"})"); };
        reg = [](const StandInRequest&) {
            return StandInReply::json(strell_test_support::register_reply_json("d1", "key-d1"));
        };
        http.on("POST", "/auth/device/code",
                [this](const StandInRequest&) { return StandInReply::json(grant_for("dc-" + std::to_string(++codes))); });
        http.on("POST", "/auth/device/token", [this](const StandInRequest& r) { return answer(token, r); });
        http.on("POST", "/devices/registration-keys", [this](const StandInRequest& r) { return answer(mint, r); });
        http.on("POST", "/devices/register-with-key", [this](const StandInRequest& r) { return answer(reg, r); });
        http.on("DELETE", "/agent/*", StandInReply::status(204));
    }
    void set(StandInHandler& which, StandInHandler to) {
        std::lock_guard lock(mu);
        which = std::move(to);
    }
    StandInReply answer(StandInHandler& which, const StandInRequest& r) {
        StandInHandler h;
        {
            std::lock_guard lock(mu);
            h = which;
        }
        return h(r);
    }
    std::vector<StandInRequest> to(std::string_view path) const {
        std::vector<StandInRequest> out;
        for (auto& r : http.requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
};

bool queued_reload(TestUi& t) {
    while (auto r = t.agent().requests.try_recv())
        if (std::holds_alternative<sc::daemon::local::Reload>(*r)) return true;
    return false;
}

TEST(SetupWait, RegistersAfterApprovalWritesThePrivateSessionAndReloadsTheAgent) {
    SignInControl control;
    TempDir config("strell-xdg");
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    TestUi t(std::nullopt, false, quick_sign_in());
    // This computer was device d0 before.
    ASSERT_FALSE(sc::fsutil::write_file_creating_dirs(sc::paths::session_file(t.root()),
                                                       strell_test_support::session_json("d0", control.http.base_url())));
    EXPECT_EQ(t.call("setup", "setup_wait", "{}").error(), "no setup in progress");

    control.approve = false;
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    auto waiting = t.start_call("setup", "setup_wait", "{}");
    ASSERT_TRUE(control.http.wait_for_requests(3));  // the code, then two polls
    control.approve = true;
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    auto answer = waiting.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"("d1")");

    const auto poll = control.to("/auth/device/token").at(0);
    EXPECT_EQ(poll.body, R"({"device_code":"dc-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    const auto mint = control.to("/devices/registration-keys");
    ASSERT_EQ(mint.size(), 1u);
    EXPECT_EQ(mint[0].body, R"({"ttl_hours":1,"registration_source":"onboarding_wizard"})");
    EXPECT_EQ(*mint[0].header("Authorization"), "Bearer tok");
    const auto reg = control.to("/devices/register-with-key");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(*reg[0].header("Authorization"), "Bearer tok");
    const boost::json::value facts = sc::control::agent_facts();
    EXPECT_EQ(reg[0].body, R"({"registration_key":"rk","name":)" + boost::json::serialize(
                               boost::json::value(sc::control::default_device_name())) +
                               R"(,"device_type":"other","metadata":)" + boost::json::serialize(facts) + "}");

    auto session = sc::state::load_session(t.root());
    ASSERT_TRUE(session && *session);
    EXPECT_EQ((*session)->identity.device_id, "d1");
    EXPECT_EQ((*session)->identity.api_url, control.http.base_url());
    EXPECT_EQ((*session)->transport.username, "d1");
    struct stat st {};
    ASSERT_EQ(::stat(sc::paths::session_file(t.root()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_TRUE(queued_reload(t));
    // The replaced device leaves Control with its own key, in the background.
    ASSERT_TRUE(eventually([&] { return !control.to("/agent/d0").empty(); }));
    const auto gone = control.to("/agent/d0").at(0);
    EXPECT_EQ(gone.method, "DELETE");
    EXPECT_EQ(*gone.header("Authorization"), "Bearer key-d0");
    // Only the installed copy switches start at login on.
    EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));
    // The sign-in is over.
    EXPECT_EQ(t.call("setup", "setup_wait", "{}").error(), "no setup in progress");
}

TEST(SetupWait, ReplacesNoDeviceWhenTheStoredSessionIsTheSameOneOrMissing) {
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored);
        SignInControl control;
        TestUi t(std::nullopt, false, quick_sign_in());
        if (stored) {
            ASSERT_FALSE(sc::fsutil::write_file_creating_dirs(sc::paths::session_file(t.root()),
                                                               strell_test_support::session_json("d1", control.http.base_url())));
        }
        ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
        ASSERT_EQ(*t.call("setup", "setup_wait", "{}"), R"("d1")");
        std::this_thread::sleep_for(100ms);
        for (const auto& r : control.http.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
    }
}

TEST(SetupWait, SucceedsAfterWritingTheSessionWhenTheAgentHasStopped) {
    SignInControl control;
    TestUi t(std::nullopt, false, quick_sign_in());
    { auto gone = std::move(t.agent().requests); }
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    EXPECT_EQ(*t.call("setup", "setup_wait", "{}"), R"("d1")");
    EXPECT_TRUE(std::filesystem::exists(sc::paths::session_file(t.root())));
}

TEST(SetupWait, ANewerSignInTheClosedWindowOrACancelEndsAWaitThatPollsWithinASecond) {
    SignInControl control;
    control.approve = false;
    // The real once-a-second look: the wait must end "within about a second".
    TestUi t(std::nullopt, false, quick_sign_in(1s));
    // A wait that polls the code `n`, ended by `end`: within a second, as a
    // closed sign-in.
    auto ended_by = [&](int n, const std::function<void()>& end) {
        auto waiting = t.start_call("setup", "setup_wait", "{}");
        const std::string code = "\"dc-" + std::to_string(n) + "\"";
        ASSERT_TRUE(eventually([&] {
            for (const auto& r : control.to("/auth/device/token"))
                if (r.body.find(code) != std::string::npos) return true;
            return false;
        }));
        const auto begun = std::chrono::steady_clock::now();
        end();
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(3s));
        EXPECT_EQ(waiting.get().error(), "setup closed before the sign-in finished");
    };
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    // A newer sign-in; the next wait polls its code.
    ended_by(1, [&] { ASSERT_TRUE(t.call("setup", "setup_begin", "{}")); });
    ended_by(2, [&] { windows::on_setup_window_destroyed(*t.app); });
    // The person calls the sign-in off on the page: the approval that comes
    // later registers nothing.
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    ended_by(3, [&] { EXPECT_EQ(*t.call("setup", "setup_cancel", "{}"), "null"); });
    control.approve = true;
    EXPECT_EQ(t.call("setup", "setup_wait", "{}").error(), "no setup in progress");
    EXPECT_FALSE(std::filesystem::exists(sc::paths::session_file(t.root())));
}

// What an old sign-in learns after a newer one began must not land in the
// new one: its token or key would register the computer under the old grant
// without the new one's approval. And the old sign-in's end leaves the newer
// one in the slot.
TEST(SetupWait, AnOldSignInsTokenKeyAndEndStayOutOfANewerSignIn) {
    enum class Held { Token, Key, Registration };
    for (const Held held : {Held::Token, Held::Key, Held::Registration}) {
        SCOPED_TRACE(static_cast<int>(held));
        SignInControl control;
        Gate gate;
        // A reply that waits for the gate, after the old sign-in's request came.
        auto gated = [gate](std::string body) {
            return [gate, body](const StandInRequest&) {
                return StandInReply::status(200).header("Content-Type", "application/json").length(body.size()).wait(gate).send(
                    body);
            };
        };
        std::string_view path;
        switch (held) {
            case Held::Token:
                control.set(control.token, gated(R"({"access_token":"old"})"));
                path = "/auth/device/token";
                break;
            case Held::Key:
                control.set(control.mint, gated(R"({"registration_key":"k"})"));
                path = "/devices/registration-keys";
                break;
            case Held::Registration:
                control.set(control.reg, gated(strell_test_support::register_reply_json("d1", "key-d1")));
                path = "/devices/register-with-key";
                break;
        }
        // The once-a-second look comes late, so the held token arrives first.
        TestUi t(std::nullopt, false, quick_sign_in(held == Held::Token ? 30s : 20ms));
        ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
        auto old_wait = t.start_call("setup", "setup_wait", "{}");
        ASSERT_TRUE(eventually([&] { return !control.to(path).empty(); }));
        control.approve = false;
        ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
        gate.open();
        ASSERT_EQ(old_wait.wait_for(10s), std::future_status::ready);
        auto ended = old_wait.get();
        if (held == Held::Registration) {
            // Past its last check: it registers, and the newer sign-in stays.
            EXPECT_EQ(ended ? *ended : ended.error(), R"("d1")");
        } else {
            EXPECT_EQ(ended ? *ended : ended.error(), "setup closed before the sign-in finished");
            EXPECT_TRUE(control.to("/devices/register-with-key").empty());
        }
        auto pending = t.ui().pending_sign_in.get();
        ASSERT_TRUE(pending);
        EXPECT_EQ(pending->device_code, "dc-2");
        EXPECT_FALSE(pending->access_token);
        EXPECT_FALSE(pending->registration_key);
    }
}

// Only the installed copy starts at login, and only through an entry that is
// there: set-up switches it on and never writes one.
TEST(SetupWait, TheInstalledCopyTurnsAnExistingLoginEntryOnAndMakesNone) {
    SignInControl control;
    TempDir config("strell-xdg");
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const auto entry = *sc::platform::logon_entry_path();
    TestUi t(std::nullopt, false, quick_sign_in());
    // The installed program's place names this very program.
    const auto self = sc::platform::current_exe_path();
    ASSERT_TRUE(self);
    std::filesystem::create_directories(t.root());
    std::filesystem::create_symlink(*self, sc::paths::installed_exe_path(t.root()));
    ASSERT_TRUE(sc::paths::is_installed_copy(t.root()));

    sc::log::Capture logs{"tarnwick::ui::commands"};
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    EXPECT_EQ(*t.call("setup", "setup_wait", "{}"), R"("d1")");
    EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "start at login not turned on",
                              {{"error", std::string(sc::platform::kNoLogonEntry)}}))
        << logs.text();
    EXPECT_FALSE(std::filesystem::exists(entry));

    ASSERT_FALSE(sc::fsutil::write_file_creating_dirs(
        entry, *sc::platform::logon_entry_text(sc::paths::installed_exe_path(t.root()), t.root(), /*hidden=*/true)));
    logs.clear();
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    EXPECT_EQ(*t.call("setup", "setup_wait", "{}"), R"("d1")");
    EXPECT_EQ(sc::platform::logon_task_enabled().value_or(false), true);
    EXPECT_FALSE(logs.contains(sc::log::Level::Warn, "start at login not turned on")) << logs.text();
}

TEST(SetupWait, FailuresKeepWhatSucceededAndReportTheirStep) {
    SignInControl control;
    TestUi t(std::nullopt, false, quick_sign_in());
    sc::log::Capture logs{"tarnwick::ui::commands"};

    // Refused in the browser.
    control.set(control.token, [](const StandInRequest&) {
        return StandInReply::json(R"({"detail":{"error":"access_denied"}})", 400);
    });
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    EXPECT_EQ(t.call("setup", "setup_wait", "{}").error(), "onboarding: authorization denied");
    EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "sign-in failed",
                              {{"step", "authorization"}, {"error", "onboarding: authorization denied"}}));

    // A registration without configuration blob: no session, and the next
    // wait registers again with the stored token and key.
    control.set(control.token, [](const StandInRequest&) { return StandInReply::json(R"({"access_token":"tok"})"); });
    control.set(control.reg, [](const StandInRequest&) { return StandInReply::json(R"({"device_id":"d1","api_key":"key-d1"})"); });
    ASSERT_TRUE(t.call("setup", "setup_begin", "{}"));
    const std::string no_blob =
        "onboarding: Control returned no config blob on registration; cannot derive zenoh credentials";
    EXPECT_EQ(t.call("setup", "setup_wait", "{}").error(), no_blob);
    EXPECT_TRUE(logs.contains(sc::log::Level::Warn, "sign-in failed", {{"step", "register"}, {"error", no_blob}}));
    EXPECT_FALSE(std::filesystem::exists(sc::paths::session_file(t.root())));
    const auto tokens = control.to("/auth/device/token").size();

    control.set(control.reg, [](const StandInRequest&) {
        return StandInReply::json(strell_test_support::register_reply_json("d1", "key-d1"));
    });
    EXPECT_EQ(*t.call("setup", "setup_wait", "{}"), R"("d1")");
    EXPECT_EQ(control.to("/auth/device/token").size(), tokens);
    EXPECT_EQ(control.to("/devices/registration-keys").size(), 1u);
    EXPECT_EQ(control.to("/devices/register-with-key").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::ui::commands
