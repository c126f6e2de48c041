// The version check against the scriptable server as Control: the address
// (the setting that replaces it), no device key, the answer compared with
// the running version, and every kind of failure.

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/http/error.hpp"
#include "core/update/check.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::update {
namespace {

using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;

// With no setting, this is the whole target the server sees. The identity made in client() already
// ends in "/api/v1", so the check has to add just "/devices/agent/latest-version" to it.
constexpr std::string_view kPath = "/api/v1/devices/agent/latest-version";

class VersionCheck : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn control;
    // Held for the whole test, so that a value inherited from the environment of the run can't
    // send a check elsewhere. Tests that need a value set one over it in an inner scope.
    ScopedEnv no_override{std::string(kVersionCheckSetting), std::nullopt};

    // A client of a registered device: the check must still not send its key.
    control::SharedControlClient client() {
        // The address carries "/api/v1" as a registered device's would, and the key is a real
        // value: with none here, a missing Authorization header would prove nothing.
        state::Identity id{"d1", "device-key", control.base_url() + "/api/v1", std::nullopt, std::nullopt};
        return std::make_shared<const control::ControlClient>(control::control_client_new(id));
    }
    // Runs one check to its end on the test's own thread, with a new client each time. There are
    // three outcomes to tell apart: an error, a success holding no value (nothing newer), and a
    // success holding the newer version.
    Result<std::optional<std::string>> check() { return rt.block_on(check_latest_version(client())); }
};

TEST_F(VersionCheck, AsksTheDefaultAddressOrTheSettingWithoutTheDeviceKey) {
    control.on("GET", std::string(kPath), StandInReply::json(R"({"latest_version":"2.6.0"})"));
    control.on("GET", "/elsewhere/latest", StandInReply::json(R"({"latest_version":"2.7.0"})"));
    {
        // An empty setting counts as no setting. The two addresses offer different versions, so
        // the value that comes back shows which of them was asked.
        ScopedEnv empty{std::string(kVersionCheckSetting), ""};
        EXPECT_EQ(check().value(), "2.6.0");
    }
    {
        // The slashes at the end are dropped before the request: "/elsewhere/latest//" is asked
        // for as "/elsewhere/latest", which is the one path registered above.
        ScopedEnv set{std::string(kVersionCheckSetting), control.base_url() + "/elsewhere/latest//"};
        EXPECT_EQ(check().value(), "2.7.0");
    }
    const auto requests = control.requests();
    // Two checks, two requests: neither check tried again or asked both addresses. It also has to
    // hold before the list is indexed.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, kPath);
    EXPECT_EQ(requests[1].target, "/elsewhere/latest");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        // A null pointer means the header wasn't sent at all, which is stricter than an empty
        // value.
        EXPECT_EQ(r.header("Authorization"), nullptr);
        EXPECT_TRUE(r.body.empty());
    }
}

TEST_F(VersionCheck, AnswersAndFailures) {
    struct Case {
        std::string body;
        unsigned status;
        std::optional<std::string> newer;  // for a success
        std::string error;                 // the start of the failure's text
    };
    // One character past the longest version taken, which is 64.
    const std::string long_version(65, '1');
    // The rows rest on 2.5.3 being the running version: the same version, an older one, and the
    // same with a "v" and a build all give no value, while 2.6.0 gives itself. A new running
    // version means new rows. The refused versions are quoted in the error just as they were
    // offered, so a space at the end can be seen.
    const std::vector<Case> cases{
        {R"({"latest_version":"2.5.3"})", 200, std::nullopt, ""},
        {R"({"latest_version":"2.5.2"})", 200, std::nullopt, ""},
        {R"({"latest_version":"v2.5.3+build.9"})", 200, std::nullopt, ""},
        {R"({"notes":"x","latest_version":"2.6.0","channel":"prod"})", 200, "2.6.0", ""},
        // One form whatever the offer's: no leading "v", no build.
        {R"({"latest_version":"v2.6.0"})", 200, "2.6.0", ""},
        {R"({"latest_version":"vv2.6.0+b7"})", 200, "2.6.0", ""},
        {R"({"latest_version":"2.6.0-rc.1+b7"})", 200, "2.6.0-rc.1", ""},
        {R"({"latest_version":"v"})", 200, std::nullopt, R"(Control offered an unusable version "v")"},
        {R"({"latest_version":"+7"})", 200, std::nullopt, R"(Control offered an unusable version "+7")"},
        {"{}", 200, std::nullopt, "http: failed to decode the reply body: missing field `latest_version`"},
        {R"({"latest_version":2})", 200, std::nullopt, "http: failed to decode the reply body: "},
        {R"({"latest_version":"2.6.0"} x)", 200, std::nullopt, "http: failed to decode the reply body: "},
        {"busy", 503, std::nullopt, "control api: 503 busy"},
        {R"({"latest_version":"2.6.0/../x"})", 200, std::nullopt,
         R"(Control offered an unusable version "2.6.0/../x")"},
        {R"({"latest_version":"2.6.0?a"})", 200, std::nullopt, R"(Control offered an unusable version "2.6.0?a")"},
        {R"({"latest_version":"2.6.0#a"})", 200, std::nullopt, R"(Control offered an unusable version "2.6.0#a")"},
        {R"({"latest_version":"2.6%2e0"})", 200, std::nullopt, R"(Control offered an unusable version "2.6%2e0")"},
        {R"({"latest_version":"2.6.0 "})", 200, std::nullopt, R"(Control offered an unusable version "2.6.0 ")"},
        {R"({"latest_version":"3..0"})", 200, std::nullopt, R"(Control offered an unusable version "3..0")"},
        {R"({"latest_version":""})", 200, std::nullopt, R"(Control offered an unusable version "")"},
        {R"({"latest_version":")" + long_version + R"("})", 200, std::nullopt,
         "Control offered an unusable version \"" + long_version + "\""},
    };
    for (const auto& c : cases) {
        // A new server for each row, so the answer of an earlier row can't be given to a later
        // one.
        HttpStandIn one;
        const std::string body = c.body;
        const unsigned status = c.status;
        // The handler keeps its own copies of the body and status, so it doesn't depend on the
        // loop's row while the server answers.
        one.on("GET", std::string(kPath), [body, status](const auto&) { return StandInReply::text(body, status); });
        // The setting replaces the whole address, path included, so the path is added here. It
        // also draws the request away from the fixture's server, which client() still names.
        ScopedEnv set{std::string(kVersionCheckSetting), one.base_url() + std::string(kPath)};
        auto got = check();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.body << ": " << got.error();
            EXPECT_EQ(*got, c.newer) << c.body;
        } else {
            ASSERT_FALSE(got) << c.body;
            // Searching backwards from position 0 can match at the start or nowhere, so this tests
            // a prefix. The decode rows need that, because they give just the fixed part of the
            // text and leave out the parser's own detail.
            EXPECT_EQ(got.error().to_string().rfind(c.error, 0), 0u) << c.body << ": " << got.error();
        }
    }
    // 64 characters are still taken.
    EXPECT_TRUE(check_version_text(std::string(64, '9')));
}

TEST_F(VersionCheck, AnUnreachableControlIsAnHttpError) {
    // Port 1 of this computer, where no server of the test listens, so the connection itself fails
    // and there is no reply to judge.
    ScopedEnv set{std::string(kVersionCheckSetting), "http://127.0.0.1:1/latest"};
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Http) << got.error();
}

// A failure where nothing answered says what to look at and how to try again;
// one where something answered says only what it said.
TEST(UpdateFailureText, NamesTheNextStepWhereNothingAnswered) {
    ScopedEnv no_dev_marker("TARNWICK_DEV_INVOCATION", std::nullopt);
    // Goes through the client's own conversion, because the advice depends on the kind of failure
    // being kept in the CoreError. An error made from text alone, as in the loop below, has no
    // such kind.
    const auto client_error = [](http::ClientErrorKind kind, std::string url) {
        return http::ClientError{kind, "", std::move(url), {}}.to_core_error();
    };
    // The second argument is the command's words after the program's name. They end up in the
    // advice, so "update --check" tells the person to run that again and not a plain update.
    EXPECT_EQ(update_failure_text(client_error(http::ClientErrorKind::ConnectRefused, "http://127.0.0.1:9/"), "update"),
              "http: connection refused for http://127.0.0.1:9/; nothing answered there: check this computer's "
              "network connection (and its proxy, if it needs one), then run `tarnwick update` again");
    EXPECT_NE(update_failure_text(client_error(http::ClientErrorKind::Dns, "https://x.test/"), "update --check")
                  .find("then run `tarnwick update --check` again"),
              std::string::npos);
    // What is told apart is the client's kind, not the words: a reply whose
    // own text starts like a refusal reached a server.
    for (const CoreError& answered : {CoreError::http("failed to decode the reply body: x"),
                                      CoreError::http("connection refused for http://127.0.0.1:9/"),
                                      client_error(http::ClientErrorKind::Timeout, "https://x.test/"),
                                      CoreError::control_api(503, "down"), CoreError::other("rolled back")})
        EXPECT_EQ(update_failure_text(answered, "update"), answered.to_string());
}

}  // namespace
}  // namespace strell_core::update
