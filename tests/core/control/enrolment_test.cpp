// Control's enrolment calls against the scriptable server: the registration
// request and its reply record, deregistration, and the device-code sign-in.

#include <gtest/gtest.h>

#include <mutex>

#include "core/control/deregister.hpp"
#include "core/control/enrolment.hpp"
#include "core/control/sign_in.hpp"
#include "core/log/capture.hpp"
#include "core/platform/os.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::control {
namespace {

namespace asio = boost::asio;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;

class EnrolmentCalls : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn control;
    ControlClient client_at(std::string base, std::optional<std::string> device_id = std::nullopt) {
        std::optional<state::Identity> identity;
        // Copies base, so this has to come before the move two lines below.
        if (device_id) identity = state::Identity{*device_id, "dev-key", base, std::nullopt, std::nullopt};
        ControlClient client = control_client_new(identity);
        client.base = std::move(base);
        return client;
    }
    ControlClient anonymous() { return client_at(control.base_url()); }
};

TEST(RegisterResponseReader, ReadsTheFiveMembersStrictly) {
    // The unknown member extra is ignored, whatever its value.
    auto full = read_register_response(strell_test_support::register_reply_json(
        "d1", "k1", R"("org_id":"o1","device_name":"named","extra":[1,2],)"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->device_id, "d1");
    EXPECT_EQ(full->org_id, "o1");
    EXPECT_EQ(full->device_name, "named");
    EXPECT_TRUE(full->config && full->config->is_object());

    // A config of null reads the same as no config at all.
    auto null_config = read_register_response(R"({"device_id":"d","api_key":"k","config":null})");
    ASSERT_TRUE(null_config);
    EXPECT_FALSE(null_config->config);
    // The members may also come as an array in fixed order, device_id first and api_key second.
    // The remaining ones may be left off, but one element alone is refused below.
    auto pair = read_register_response(R"(["d","k"])");
    ASSERT_TRUE(pair);
    EXPECT_FALSE(pair->org_id || pair->device_name || pair->config);

    // The second value is a part of the message, not the whole of it. A duplicate is refused and
    // does not overwrite the first value, and text after the closing brace fails the entire reply.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"device_id":"a","device_id":"b","api_key":"k"})", "duplicate field `device_id`"},
        {R"({})", "missing field `device_id`"},
        {R"({"device_id":"d"})", "missing field `api_key`"},
        {R"("text")", "struct RegisterResponse"},
        {R"(["d"])", "struct RegisterResponse with 5 elements"},
        {R"({"device_id":"d","api_key":"k"} x)", "trailing characters"},
    };
    for (const auto& [body, part] : refused) {
        auto r = read_register_response(body);
        ASSERT_FALSE(r) << body;
        // An unreadable reply counts as an HTTP error, not as an onboarding one.
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Http) << body;
        EXPECT_NE(r.error().to_string().find(part), std::string::npos) << r.error().to_string();
    }
    // The phrase passed in ends up inside the message, so the caller determines which step is
    // named.
    EXPECT_EQ(require_config_blob(std::nullopt, "on registration").error().to_string(),
              "onboarding: Control returned no config blob on registration; cannot derive zenoh credentials");
}

TEST_F(EnrolmentCalls, RegistrationSendsTheUsersTokenAndTheBodyInOrder) {
    // The reply comes with 201, so success is not limited to 200.
    control.on("POST", "/devices/register-with-key",
               StandInReply::json(strell_test_support::register_reply_json("d1", "k1"), 201));
    // The client has no identity; the bearer token comes from the argument alone.
    auto reply = rt.block_on(register_with_key(anonymous(), "user-jwt", "reg-1", "desk"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->device_id, "d1");
    const StandInRequest sent = control.requests().at(0);
    EXPECT_EQ(*sent.header("authorization"), "Bearer user-jwt");
    EXPECT_EQ(*sent.header("content-type"), "application/json");
    // An exact comparison, so a change in member order or in the device facts fails here.
    EXPECT_EQ(sent.body, R"({"registration_key":"reg-1","name":"desk","device_type":"other","metadata":{"os":"Linux","arch":")" +
                             platform::arch() + R"(","agent_version":")" STRELL_VERSION R"("}})");

    // The prefix gives the refusal a route of its own, next to the successful one above. The
    // client's base has to contain the same prefix.
    control.on("POST", "/refused/devices/register-with-key", StandInReply::text("bad key", 403));
    auto refused = rt.block_on(register_with_key(client_at(control.base_url() + "/refused"), "t", "k", "n"));
    EXPECT_EQ(refused.error().to_string(), "control api: 403 bad key");
}

TEST_F(EnrolmentCalls, DeregistrationJudgesTheStatusAndRetriesOnlyWithoutAReply) {
    // 401 and 404 count as success just like 200 and 204. 403 and 500 are errors that carry the
    // status and the body.
    const struct Case {
        unsigned status;
        const char* error;  // empty: success
    } cases[] = {{204, ""}, {200, ""}, {404, ""}, {401, ""}, {403, "control api: 403 gone?"}, {500, "control api: 500 gone?"}};
    for (const auto& c : cases) {
        // A separate id for each status keeps the routes apart: 404 is answered at /agent/d404.
        const std::string id = "d" + std::to_string(c.status);
        // A 204 reply has no body, so it is built without the text.
        control.on("DELETE", "/agent/" + id,
                   c.status == 204 ? StandInReply::status(204) : StandInReply::text("gone?", c.status));
        log::Capture logs{"strell_core::control"};
        auto removed = rt.block_on(deregister(client_at(control.base_url(), id)));
        EXPECT_EQ(removed ? std::string() : removed.error().to_string(), c.error) << c.status;
        // A retry would log a warning, so no events means that the first reply was final.
        EXPECT_EQ(logs.events().size(), 0u) << c.status;
    }
    const auto sent = control.requests();
    ASSERT_EQ(sent.size(), std::size(cases));  // one request each, refusals included
    EXPECT_EQ(*sent[0].header("authorization"), "Bearer dev-key");

    // An id outside the unreserved set is encoded; without identity nothing goes out.
    control.on("DELETE", "/agent/a%2Fb", StandInReply::status(204));
    // The slash in the id must go out as %2F, or it would split the path and miss the route
    // registered above.
    EXPECT_TRUE(rt.block_on(deregister(client_at(control.base_url(), "a/b"))));
    EXPECT_EQ(rt.block_on(deregister(anonymous())).error().to_string(), "not onboarded");
    // One request more than the table has rows: the encoded id was sent, the call without identity
    // was not.
    EXPECT_EQ(control.requests().size(), std::size(cases) + 1);
}

TEST_F(EnrolmentCalls, DeregistrationTriesOnceMoreAfterNoReply) {
    // First attempt runs past its limit, the second is answered.
    int calls = 0;
    // The handler holds a reference to the local counter, so no request may reach it after the
    // test has ended.
    control.on("DELETE", "/agent/slow", [&calls](const StandInRequest&) {
        return ++calls == 1 ? StandInReply::nothing().silence() : StandInReply::status(200);
    });
    log::Capture logs{"strell_core::control"};
    // The short limit of 300 ms lets the silent first attempt run out quickly.
    auto removed = rt.block_on(deregister(client_at(control.base_url(), "slow"), DeregisterSettings{std::chrono::milliseconds(300)}));
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_EQ(logs.count("deregister failed; retrying once"), 1u);

    // Drops the warning of the first half, so that the count and the first event below belong to
    // the second call.
    logs.clear();
    // Nothing listens on a port that was just found free, so both attempts fail without any reply.
    auto unreachable = rt.block_on(
        deregister(client_at("http://127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port()), "d0")));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), CoreError::Kind::Http);
    // Still one warning although the second attempt failed too: there is no third. ASSERT guards
    // the access to the first event below.
    ASSERT_EQ(logs.count("deregister failed; retrying once"), 1u);
    EXPECT_EQ(logs.events().at(0).level, log::Level::Warn);
    EXPECT_TRUE(logs.events().at(0).field("error"));
}

TEST_F(EnrolmentCalls, TheCodeRequestIsRepeatedOnceWhenControlIsSlow) {
    // Leaves out interval and verification_uri_complete, which must then read as absent.
    const std::string grant = R"({"device_code":"dc","user_code":"UC-1","verification_uri":"https://c/approve"})";
    int code_calls = 0;
    control.on("POST", "/auth/device/code", [&](const StandInRequest&) {
        return ++code_calls == 1 ? StandInReply::text("warming up", 503) : StandInReply::json(grant);
    });
    log::Capture logs{"strell_core::control"};
    auto got = rt.block_on(request_device_code(anonymous(), "pc", ClientKind::Cli));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->user_code, "UC-1");
    EXPECT_FALSE(got->interval);
    EXPECT_FALSE(got->verification_uri_complete);
    EXPECT_EQ(logs.count("Control was slow to start the sign-in; asking once more"), 1u);
    const auto sent = control.requests();
    ASSERT_EQ(sent.size(), 2u);
    // The repeat has to send the same body as the first request.
    EXPECT_EQ(sent[1].body, sent[0].body);
    // rfind from position 0 tests for a prefix, which leaves the version and host name open.
    EXPECT_EQ(sent[0].body.rfind(R"({"client_metadata":{"device_name":"pc","os":"Linux",)", 0), 0u) << sent[0].body;
    // Sign-in happens before the device has an identity, so no authorization may be sent.
    EXPECT_FALSE(sent[0].header("authorization"));

    // 500 is final at once; 503 twice is the second refusal; a grant without
    // user_code doesn't decode.
    const struct Case {
        const char* path;
        std::vector<StandInReply> replies;
        // How often the path must have been asked: one request means the refusal was final, two
        // that it was repeated.
        std::size_t requests;
        const char* error;
    } cases[] = {
        {"/a", {StandInReply::text("boom", 500)}, 1, "control api: 500 boom"},
        {"/b", {StandInReply::text("one", 503), StandInReply::text("two", 503)}, 2, "control api: 503 two"},
        {"/c", {StandInReply::json(R"({"device_code":"d","verification_uri":"u"})")}, 1, "missing field `user_code`"},
        {"/d", {StandInReply::json(R"({"device_code":"d","user_code":"u","verification_uri":"u","interval":-1})")}, 1,
         "failed to decode the reply body"},
    };
    for (const auto& c : cases) {
        // The handler stays registered after this round of the loop, so it shares ownership of its
        // counter and keeps its own copy of the replies.
        auto next = std::make_shared<std::size_t>(0);
        auto replies = c.replies;
        control.on("POST", std::string(c.path) + "/auth/device/code", [next, replies](const StandInRequest&) {
            // The index stops at the last reply. With two replies the calls get 0, 1, 1, so an
            // unexpected extra request is answered and then shows up in the count below.
            return replies.at(std::min((*next)++, replies.size() - 1));
        });
        // The path doubles as a prefix of the base, so each row talks to its own handler.
        auto failed = rt.block_on(request_device_code(client_at(control.base_url() + c.path), "pc", ClientKind::Cli));
        ASSERT_FALSE(failed) << c.path;
        EXPECT_NE(failed.error().to_string().find(c.error), std::string::npos) << failed.error().to_string();
        EXPECT_EQ(*next, c.requests) << c.path;
    }
}

// The one repeat has a minute, not the client's own limit: a Control that
// was still starting may take longer than an ordinary request.
TEST_F(EnrolmentCalls, TheRepeatedCodeRequestWaitsLongerThanTheClientsOwnLimit) {
    EXPECT_EQ(SignInSettings{}.repeat_deadline, std::chrono::seconds(60));
    const std::string grant = R"({"device_code":"dc","user_code":"UC-2","verification_uri":"https://c/approve"})";
    int code_calls = 0;
    control.on("POST", "/auth/device/code", [&](const StandInRequest&) {
        // The first one outlasts the client's limit; the repeat comes slower still.
        if (++code_calls == 1) return StandInReply::nothing().silence();
        // The 800 ms exceed the client's limit of 200 ms but not the 5 s set for the repeat, so
        // the call can succeed only if the repeat uses its own deadline. The length and type are
        // given by hand because the reply is assembled step by step.
        return StandInReply::status(200).header("Content-Type", "application/json").length(grant.size())
            .delay(std::chrono::milliseconds(800)).send(grant);
    });
    ControlClientSettings quick;
    quick.deadline = std::chrono::milliseconds(200);
    ControlClient client = control_client_new(std::nullopt, quick);
    client.base = control.base_url();
    SignInSettings settings;
    // Shorter than the default minute, so that a repeat left unanswered ends the test soon.
    settings.repeat_deadline = std::chrono::seconds(5);
    auto got = rt.block_on(request_device_code(client, "pc", ClientKind::Desktop, settings));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->user_code, "UC-2");
    EXPECT_EQ(code_calls, 2);
}

// Token polling with a manual clock: every pause moves it on by its length.
class TokenPolling : public EnrolmentCalls {
protected:
    // Moved on by the pauses and by the server's answers, so ten minutes of polling pass without
    // waiting.
    runtime::ManualClock clock;
    std::vector<std::chrono::milliseconds> pauses;
    // Settings that point at this fixture's clock and record into its pauses, so they must not
    // outlive the fixture.
    SignInSettings settings() {
        SignInSettings s;
        s.clock = &clock;
        // Stands in for the real wait. It notes the length and moves the clock by the same amount;
        // without the advance the polling window would not close.
        s.pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            pauses.push_back(d);
            clock.advance(d);
            co_return;
        };
        return s;
    }
    // Guards replies and next, which both the server's handler and script() use.
    std::mutex mu;
    std::vector<StandInReply> replies;
    std::size_t next = 0;
    // The token requests are answered with `replies` in turn (the last
    // repeats); each answer takes Control a millisecond.
    void SetUp() override {
        control.on("POST", "/auth/device/token", [this](const StandInRequest&) {
            // This millisecond is part of the arithmetic in the window test, where one cycle takes
            // 5.001 s.
            clock.advance(std::chrono::milliseconds(1));
            std::lock_guard lock(mu);
            // script() must have run before the first request, because an empty list makes this
            // index meaningless.
            return replies.at(std::min(next++, replies.size() - 1));
        });
    }
    // Starts a new list from its first reply. Without resetting next, a second script in the same
    // test would begin where the last one stopped.
    void script(std::vector<StandInReply> answers) {
        std::lock_guard lock(mu);
        replies = std::move(answers);
        next = 0;
    }
    Result<std::string> poll(std::uint64_t interval) {
        return rt.block_on(poll_device_token(anonymous(), "dc-9", interval, settings()));
    }
};

// Wraps the code the way the polling reads it, as an error inside detail. The same code at the top
// level is not treated as pending.
StandInReply refusal(const char* code, unsigned status = 400) {
    return StandInReply::json(std::string(R"({"detail":{"error":")") + code + R"("}})", status);
}

TEST_F(TokenPolling, PendingAndSlowDownPollAgainUntilTheToken) {
    // The 429 has an empty body and still means slow down, so it must be judged by its status
    // alone.
    script({refusal("authorization_pending"), StandInReply::text("", 429), refusal("slow_down"),
            refusal("authorization_pending"), StandInReply::json(R"({"access_token":"tok","scope":"x"})")});
    auto token = poll(5);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "tok");
    using std::chrono::seconds;
    // A pause comes before every request, the first included. The interval starts at 5 s; the 429
    // raises it to 10 and slow_down to 15, where it stays through the pending reply that follows.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{seconds(5), seconds(5), seconds(10), seconds(15),
                                                              seconds(15)}));
    const auto sent = control.requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].body, R"({"device_code":"dc-9","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
}

TEST_F(TokenPolling, DecisionsAndUnknownRefusalsEndThePolling) {
    // authorization_pending outside detail ends the polling: its text goes into the message, but
    // it isn't obeyed. A 200 reply without access_token is a decoding error, not a reason to ask
    // again.
    const struct Case {
        StandInReply reply;
        const char* error;
    } cases[] = {
        {refusal("access_denied"), "onboarding: authorization denied"},
        {refusal("expired_token"), "onboarding: device code expired"},
        {StandInReply::json(R"({"error":"authorization_pending"})", 400), "control api: 400 authorization_pending"},
        {StandInReply::text("not json", 400), "control api: 400 not json"},
        {refusal("invalid_grant", 500), "control api: 500 invalid_grant"},
        {StandInReply::json(R"({"token":"x"})"), "missing field `access_token`"},
    };
    for (const auto& c : cases) {
        // One reply per row, which would repeat if polling went on; the request count after the
        // loop would reveal that.
        script({c.reply});
        auto token = poll(0);
        ASSERT_FALSE(token) << c.error;
        EXPECT_NE(token.error().to_string().find(c.error), std::string::npos) << token.error().to_string();
    }
    EXPECT_EQ(control.requests().size(), std::size(cases));
    EXPECT_TRUE(pauses.empty());  // an interval of 0 never pauses
}

TEST_F(TokenPolling, TheWindowClosesPollingAndBoundsEveryPause) {
    // A single pending reply that repeats, so that nothing but the window can end the polling.
    script({refusal("authorization_pending")});
    auto timed_out = poll(5);
    EXPECT_EQ(timed_out.error().to_string(), "onboarding: authorization timed out");
    // Cycles start about every 5 s; the last one that starts within 600 s
    // (at 595.119 s) pauses only until the window ends, and still asks.
    EXPECT_EQ(control.requests().size(), 120u);
    // 119 full cycles of 5.001 s reach 595.119 s, which leaves 4.881 s of the 600. The shortened
    // pause leads to request number 120, and after that the window is closed.
    EXPECT_EQ(pauses.back(), std::chrono::milliseconds(4881));

    // Control's interval can't outgrow the window: the pause ends with it.
    pauses.clear();
    // The server's list keeps growing through the test, so the second poll is judged by the
    // difference.
    const std::size_t before = control.requests().size();
    // The largest 64-bit number of seconds would overflow when turned into milliseconds, so it has
    // to be limited before it becomes a pause.
    auto huge = poll(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(huge.error().to_string(), "onboarding: authorization timed out");
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(600)}));
    // One request is still made at the end of the window, after the single long pause.
    EXPECT_EQ(control.requests().size(), before + 1);

    // No reply at all ends polling at once.
    auto nobody = rt.block_on(poll_device_token(
        client_at("http://127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port())), "dc", 0, settings()));
    // A missing reply is not treated like a pending one: the error comes back as an HTTP failure
    // and not as a timeout.
    EXPECT_EQ(nobody.error().kind(), CoreError::Kind::Http);
}

}  // namespace
}  // namespace strell_core::control
