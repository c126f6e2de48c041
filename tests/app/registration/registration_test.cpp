// The set-up flow and the finishing step in-process, against a fake Control,
// with no agent on the pipe and sign-in times shrunk.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <sstream>

#include "app/registration/register_device.hpp"
#include "app/registration/setup.hpp"
#include "core/control/device_facts.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::registration {
namespace {

namespace fs = std::filesystem;
namespace sc = strell_core;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// Runs enrolment against a local HTTP server and checks what was printed, what was requested and
// what stayed on disk. SetupFlow goes through run_setup, which picks a way to enrol and then
// finishes the registration; FinishStep calls that finishing step directly, with a session made by
// hand. Both share one server, one state root and two output streams, so a test with several
// rounds has to clear the streams and count requests from where the last round ended. Members are
// built in declaration order, so control and dir must stay above the members made from them.
class SetupFlow : public ::testing::Test {
protected:
    sc::runtime::Runtime rt;
    HttpStandIn control;
    TempDir dir{"setup-flow"};
    fs::path root = dir / "root";
    ScopedEnv base{"TARNWICK_API_BASE", control.base_url() + "/api/v1"};
    ScopedEnv runtime_dir{"XDG_RUNTIME_DIR", (dir / "run").string()};
    ScopedEnv host{"COMPUTERNAME", std::string("box")};
    ScopedEnv user{"USER", std::string("ada")};
    std::ostringstream out, err;

    void SetUp() override {
        fs::create_directories(dir / "run");
        // A successful registration ends with a PUT to the device's status address. Answering it
        // here for whatever device id comes up keeps err empty in tests that aren't about that
        // notice.
        control.on("PUT", "/api/v1/agent/*", StandInReply::status(204));
    }
    sc::Result<CommandEnd> setup(tarnwick::registration::SetupArgs args) {
        SetupSettings settings;
        // The polling interval is counted in this unit, so a wait between two token requests is
        // measured in milliseconds and not in seconds.
        settings.sign_in.interval_unit = std::chrono::milliseconds(1);
        // block_on returns once the whole flow has ended, so root, out and err outlive the
        // references handed to it and can be read right after.
        return rt.block_on(run_setup(std::move(args), root, Console{out, err}, std::move(settings)));
    }
    // Gives each request as "METHOD path" in order of arrival, so one comparison checks the calls,
    // their number and their order.
    std::vector<std::string> paths_sent() const {
        std::vector<std::string> paths;
        for (const auto& r : control.requests()) paths.push_back(r.method + " " + r.path);
        return paths;
    }
};

// Only a registration key is given, which leads to the browser sign-in. The replies make both
// kinds of repetition happen: a slow start that is asked again, and an approval that is still
// pending.
TEST_F(SetupFlow, TheSignInShowsWhereToApproveThenRegistersWithThePersonsToken) {
    int code_calls = 0;
    control.on("POST", "/api/v1/auth/device/code", [&code_calls](const StandInRequest&) {
        // The first call fails with 503 and the second one succeeds, so the flow has to ask again
        // without telling the user. The retry shows up in the log only, which is why err is
        // expected to be empty further down.
        if (++code_calls == 1) return StandInReply::text("starting", 503);
        return StandInReply::json(R"({"device_code":"dc","user_code":"WXYZ","verification_uri":"https://c/dev",)"
                                  R"("verification_uri_complete":"https://c/dev?code=WXYZ","interval":0})");
    });
    int token_calls = 0;
    control.on("POST", "/api/v1/auth/device/token", [&token_calls](const StandInRequest&) {
        // Calls 1 and 2 answer that approval is pending, and call 3 brings the token. Pending
        // arrives with status 400, so the flow has to read the error word in the body and can't
        // give up on the status alone.
        if (++token_calls <= 2) return StandInReply::json(R"({"detail":{"error":"authorization_pending"}})", 400);
        return StandInReply::json(R"({"access_token":"person-jwt"})");
    });
    control.on("POST", "/api/v1/devices/register-with-key",
               StandInReply::json(strell_test_support::register_reply_json("d1", "k1")));
    // Has to exist before setup runs, since the retry message is logged during the sign-in.
    sc::log::Capture logs{"strell_core::control"};

    tarnwick::registration::SetupArgs args;
    args.registration_key = "K";
    auto ended = setup(args);
    ASSERT_TRUE(ended) << ended.error() << err.str();
    EXPECT_EQ(*ended, CommandEnd::Done);
    EXPECT_EQ(logs.count("Control was slow to start the sign-in; asking once more"), 1u);
    EXPECT_EQ(out.str(),
              "To authorize this device, open:\n\n    https://c/dev?code=WXYZ\n\n"
              "and approve the request (it should show code WXYZ).\n\n"
              "Waiting for authorization...\n"
              "onboarded as device d1\n"
              "start the agent with: tarnwick run   (or: tarnwick service install)\n");
    EXPECT_EQ(err.str(), "");
    // Two code requests, three token requests, the registration and the offline notice make seven,
    // so index 5 below is the registration and index 6 the notice. A change in the number of
    // retries moves both.
    EXPECT_EQ(paths_sent(), (std::vector<std::string>{
                                "POST /api/v1/auth/device/code", "POST /api/v1/auth/device/code",
                                "POST /api/v1/auth/device/token", "POST /api/v1/auth/device/token",
                                "POST /api/v1/auth/device/token", "POST /api/v1/devices/register-with-key",
                                "PUT /api/v1/agent/d1/status"}));
    const auto sent = control.requests();
    // Two different credentials are in play: the token of the person who approved authorizes the
    // registration, and from then on the device uses the key it got in the reply, k1.
    EXPECT_EQ(*sent[5].header("authorization"), "Bearer person-jwt");
    // No device name was given, so it is put together from the USER and COMPUTERNAME values of the
    // fixture: ada and box become ada@box. The same name goes out with the sign-in request and is
    // stored in the session.
    EXPECT_NE(sent[5].body.find(R"("registration_key":"K","name":"ada@box")"), std::string::npos);
    EXPECT_NE(sent[0].body.find(R"("device_name":"ada@box")"), std::string::npos);
    EXPECT_EQ(*sent[6].header("authorization"), "Bearer k1");
    auto stored = sc::state::load_session(root);
    // Two checks in one: the load itself worked, and it found a session. A missing file would pass
    // the first and fail the second.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->identity.device_name, "ada@box");
}

// Without verification_uri_complete the printed address doesn't carry the code, so the text has to
// ask for it to be typed in. The registration is then refused, and the session file must not
// exist, since it is written only after Control has accepted the device.
TEST_F(SetupFlow, AGrantWithoutTheCompleteAddressAsksForTheCodeAndARefusalStoresNothing) {
    control.on("POST", "/api/v1/auth/device/code",
               StandInReply::json(R"({"device_code":"dc","user_code":"AB-12","verification_uri":"https://c/dev","interval":0})"));
    control.on("POST", "/api/v1/auth/device/token", StandInReply::json(R"({"access_token":"t"})"));
    control.on("POST", "/api/v1/devices/register-with-key", StandInReply::text("key used up", 409));
    tarnwick::registration::SetupArgs args;
    args.registration_key = "K";
    args.device_name = "pc";
    auto ended = setup(args);
    EXPECT_EQ(ended.error().to_string(), "control api: 409 key used up");
    EXPECT_EQ(out.str(), "To authorize this device, open:\n\n    https://c/dev\n\nand enter the code: AB-12\n\n"
                         "Waiting for authorization...\n");
    EXPECT_FALSE(fs::exists(sc::paths::session_file(root)));
}

// Pins which option wins when several are given. A fleet key comes first, then a registration key
// with a device id, then a registration key with a token. A token and a device id without either
// key aren't enough, and neither is an empty command line: both show the usage text.
TEST_F(SetupFlow, TheOptionsChooseOneWay) {
    // One route serves the three enrolment calls. Activation gets a reply of another shape, with
    // the API key and the configuration but no device id, because the caller already named the
    // device.
    control.on("POST", "/api/v1/*", [](const StandInRequest& r) {
        return StandInReply::json(r.path == "/api/v1/agent/activate-with-key"
                                      ? R"({"api_key":"ka","config":)" + strell_test_support::config_blob_json() + "}"
                                      : strell_test_support::register_reply_json("dx", "kx"));
    });
    using O = std::optional<std::string>;
    const struct Case {
        O registration_key, token, device_id, fleet_key, device_name;
        const char* request;  // the one enrolment call, or none
        const char* bearer;
    } cases[] = {
        {"K", "T", "D", "F", "N", "POST /api/v1/devices/enroll", "Bearer F"},
        {"K", "T", "D", std::nullopt, "N", "POST /api/v1/agent/activate-with-key", nullptr},
        {"K", "T", std::nullopt, std::nullopt, "N", "POST /api/v1/devices/register-with-key", "Bearer T"},
        {std::nullopt, "T", "D", std::nullopt, "N", nullptr, nullptr},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request ? c.request : "usage");
        // Each round has to start as a new device. With the session of the round before still
        // there, going from dx to D would count as a replacement and add a DELETE to the two
        // requests expected below.
        fs::remove(sc::paths::session_file(root));
        // The server keeps the requests of all rounds, so this round's first request is at index
        // before. The first round starts at 0, the second at 2 and the third at 4.
        const std::size_t before = control.requests().size();
        out.str("");
        err.str("");
        auto ended = setup(tarnwick::registration::SetupArgs{c.registration_key, c.token, c.device_id, c.fleet_key, c.device_name});
        // Showing the usage text is a normal ending and not an error, so this holds for the rounds
        // without a request too.
        ASSERT_TRUE(ended) << ended.error();
        const auto sent = control.requests();
        if (!c.request) {
            EXPECT_EQ(*ended, CommandEnd::UsageShown);
            EXPECT_EQ(err.str(), kSetupUsage);
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        EXPECT_EQ(*ended, CommandEnd::Done);
        ASSERT_EQ(sent.size(), before + 2);  // the enrolment, then the offline notice
        const StandInRequest& enrolment = sent[before];
        EXPECT_EQ(enrolment.method + " " + enrolment.path, c.request);
        const std::string* bearer = enrolment.header("authorization");
        // A missing header and a null bearer both count as an empty string, so the activation
        // round proves that no authorization header with content was sent, although a token was
        // given.
        EXPECT_EQ(bearer ? *bearer : "", c.bearer ? c.bearer : "");
        // The registration key has to be in the body for both ways that use it, and must be absent
        // when the fleet key wins. For "/devices/enroll" both sides are false, for the other two
        // both are true.
        EXPECT_EQ(enrolment.body.find(R"("K")") != std::string::npos, std::string(c.request).find("enroll") == std::string::npos);
        // None of these ways may start the browser sign-in, even though a registration key is
        // present in all of them.
        EXPECT_EQ(out.str().find("To authorize"), std::string::npos);
        auto stored = sc::state::load_session(root);
        ASSERT_TRUE(stored && *stored);
        if (enrolment.path == "/api/v1/agent/activate-with-key") {
            // The device id is kept, and no name is saved whatever --device-name said.
            EXPECT_EQ((*stored)->identity.device_id, "D");
            EXPECT_FALSE((*stored)->identity.device_name);
            EXPECT_EQ(enrolment.body.find(R"("N")"), std::string::npos);
        }
    }
}

// Covers what happens once Control has accepted a device: storing its session, sending the offline
// notice and retiring the device that was here before.
class FinishStep : public SetupFlow {
protected:
    // The API key is made from the id, so a test can tell from the authorization header which
    // device a request was sent for: d0 gives "Bearer key-d0". The base address is stored with the
    // session, so an old and a new device can point to different routes on the same server.
    sc::state::Session session_of(const std::string& id, const std::string& base) {
        auto blob = boost::json::parse(strell_test_support::config_blob_json());
        auto s = sc::control::save_identity(std::move(blob), id, "key-" + id, std::nullopt, std::nullopt, base);
        EXPECT_TRUE(s) << s.error();
        return std::move(*s);
    }
    // The default api matches the status route of the fixture. Another value leads the new
    // device's requests to routes the test sets up itself.
    sc::Result<void> finish(const std::string& id, const std::string& api = "/api/v1") {
        return rt.block_on(register_device(session_of(id, control.base_url() + api), root, Console{out, err}));
    }
};

// The old device lives under /old and the new one under /api/v1, so the paths show that the old
// one is deregistered at its own address and with its own key, not with those of its successor.
TEST_F(FinishStep, ReplacingADeviceWithoutAnAgentClearsItsStateAndRetiresIt) {
    ASSERT_TRUE(sc::state::save_session(sc::paths::session_file(root), session_of("d0", control.base_url() + "/old")));
    write_text(sc::paths::desired_file(root), "{}");
    write_text(sc::paths::status_file(root), "{}");
    control.on("DELETE", "/old/agent/d0", StandInReply::status(204));
    ASSERT_TRUE(finish("d1"));
    EXPECT_EQ(out.str(), "onboarded as device d1\nstart the agent with: tarnwick run   (or: tarnwick service install)\n"
                         "replaced the previous device d0: its deployments were cleared and it was deregistered\n");
    EXPECT_FALSE(fs::exists(sc::paths::desired_file(root)));
    EXPECT_FALSE(fs::exists(sc::paths::status_file(root)));
    // The order matters: the new device is reported first, and the old one is removed after that.
    EXPECT_EQ(paths_sent(), (std::vector<std::string>{"PUT /api/v1/agent/d1/status", "DELETE /old/agent/d0"}));
    const auto sent = control.requests();
    EXPECT_EQ(sent[0].body, R"({"status":"offline","agent_version":")" STRELL_VERSION R"("})");
    EXPECT_EQ(*sent[1].header("authorization"), "Bearer key-d0");
    EXPECT_EQ((*sc::state::load_session(root))->identity.device_id, "d1");
}

// In the first round the stored id equals the new one, in the second no id can be read. Either way
// there is no other device to retire, so the desired state stays and only the offline notice goes
// out.
TEST_F(FinishStep, TheSameDeviceOrAnUnreadableSessionRetiresNothing) {
    for (const char* before : {"same", "unreadable"}) {
        SCOPED_TRACE(before);
        if (std::string(before) == "same")
            ASSERT_TRUE(sc::state::save_session(sc::paths::session_file(root), session_of("d1", "http://old.invalid")));
        else
            write_text(sc::paths::session_file(root), "{ not json");
        write_text(sc::paths::desired_file(root), "{}");
        out.str("");
        ASSERT_TRUE(finish("d1"));
        EXPECT_TRUE(fs::exists(sc::paths::desired_file(root)));
        EXPECT_EQ(out.str().find("replaced"), std::string::npos);
        // The old session of the first round points to a host name that can't be resolved. An
        // attempt to deregister there would fail and leave a warning here.
        EXPECT_EQ(err.str(), "");
    }
    EXPECT_EQ(paths_sent(), (std::vector<std::string>{"PUT /api/v1/agent/d1/status", "PUT /api/v1/agent/d1/status"}));
}

// The variable replaces the command name in the hint: "scripts/run" gives "scripts/run run". The
// service alternative is left out as well.
TEST_F(FinishStep, ADeveloperBuildIsToldToStartTheAgentFromItsSourceTree) {
    strell_test_support::ScopedEnv dev{"TARNWICK_DEV_INVOCATION", "scripts/run"};
    control.on("PUT", "/api/v1/agent/d1/status", StandInReply::status(204));
    ASSERT_TRUE(finish("d1"));
    EXPECT_EQ(out.str(), "onboarded as device d1\nstart the agent with: scripts/run run\n");
}

// Once the new session is stored the registration counts as done, so later failures are reported
// and the result is still a success. If the session can't be stored, the step fails and undoes the
// registration on Control.
TEST_F(FinishStep, LaterTroubleOnlyWarnsAndASessionThatCantBeWrittenFails) {
    // Control refuses the offline notice and the previous device's key.
    control.on("PUT", "/trouble/agent/d1/status", StandInReply::text("busy", 503));
    control.on("DELETE", "/trouble/agent/d0", StandInReply::text("bad key", 403));
    ASSERT_TRUE(sc::state::save_session(sc::paths::session_file(root), session_of("d0", control.base_url() + "/trouble")));
    fs::create_directories(sc::paths::desired_file(root) / "inside");  // a folder where a file should be
    ASSERT_TRUE(finish("d1", "/trouble"));
    const std::string desired = sc::paths::desired_file(root).string();
    // rfind with position 0 matches only at the very start, so this warning must come first. The
    // system's reason follows the colon and isn't compared.
    EXPECT_EQ(err.str().rfind("warning: could not remove " + desired + ": ", 0), 0u) << err.str();
    EXPECT_NE(err.str().find("\nnote: could not mark the device offline on Control: control api: 503 busy\n"
                             "warning: could not deregister the previous device d0 (control api: 403 bad key); "
                             "remove it in Control\n"),
              std::string::npos)
        << err.str();

    // session.json as a folder: the new device is taken back, and nothing
    // else happens.
    TempDir other{"finish-blocked"};
    // Moves the rest of the test to an empty root, so there is no previous device and a DELETE can
    // only be for d2.
    root = other.path();
    fs::create_directories(sc::paths::session_file(root) / "inside");
    control.on("DELETE", "/api/v1/agent/d2", StandInReply::status(204));
    err.str("");
    const std::size_t sent = control.requests().size();
    auto failed = finish("d2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              "io: couldn't write " + sc::paths::session_file(root).string() + ": Is a directory");
    EXPECT_EQ(err.str(), "note: the new device d2 was deregistered again, since this computer couldn't keep its session\n");
    // Exactly one more request: the new device is deregistered, and no offline notice is sent for
    // it.
    ASSERT_EQ(control.requests().size(), sent + 1);
    EXPECT_EQ(paths_sent().back(), "DELETE /api/v1/agent/d2");
}

}  // namespace
}  // namespace tarnwick::registration
