/*
 * Applies agent config documents to the desired state and to the device session, and checks what
 * changes, what stays and what is reported. fold_agent_config changes a DesiredState in memory,
 * and apply_command_and_persist also writes it to disk. on_agent_config_update rewrites the
 * session and says whether to reconnect, while apply_registration_settings uses up the
 * first_config a session carries. The tests start from configured() or current_session(), whose
 * fields are filled so that a value lost or wrongly kept shows, and compare file texts to prove
 * that a failed change left the disk alone.
 */
#include "core/daemon/deploy/agent_config.hpp"

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/core/daemon/deploy/fold_fixture.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

using namespace builder_fixture;
using namespace fold_fixture;
namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::write_text;

// The captures below listen to this target only, so their counts don't include what other parts
// log.
constexpr std::string_view kAgentConfigTarget = "strell_core::daemon::agent_config";

// A text that doesn't parse marks the test as failed and yields JSON null, since a function that
// returns a value can't use ASSERT. The text "null" gives the same value without a failure.
boost::json::value parsed(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : boost::json::value();
}

// Routing to a cloud model, policy pol-1, an earlier refusal, and the other
// settings all set.
state::DesiredState configured() {
    state::DesiredState d;
    d.routing = state::RouteCloud{"anthropic", "m0"};
    d.routing_policy = status_policy(state::DestinationDevice{});
    // The revision comes first, then the reason.
    d.routing_refused = state::RoutingRefusal{"old", "earlier"};
    // These values differ from what an empty document leads to, so the tests can tell a setting
    // that was kept from one that was reset.
    d.telemetry_interval_secs = 30;
    d.peer_serving_enabled = true;
    d.analytics_enabled = true;
    d.analytics_generation = 3;
    return d;
}

// `valid` false: a rule without conditions, which the policy check refuses.
std::string policy_json(std::string id, std::string revision, bool valid) {
    state::RoutingPolicyDocument p = status_policy(state::DestinationDevice{});
    p.policy_id = std::move(id);
    p.revision = std::move(revision);
    // The document still reads without error, so it gets past the reader and is stopped only by
    // the policy check.
    if (!valid) p.rules = {some_rule()};
    return json::write_compact(p);
}

TEST(FoldAgentConfig, RoutingAndPolicyChangeTogetherOrNotAtAll) {
    const std::string peer = R"({"kind":"peer","addr":"http://10.0.0.9:8100"})";
    // A member that is absent and one that is null differ: without routing_policy the policy and
    // the earlier refusal stay, with null both go. A routing or a policy that is accepted also
    // clears the refusal. In the last case the routing is good and the policy isn't, so the
    // routing stays on the cloud model, pol-1 stays, and the refusal now names revision r9.
    const struct Case {
        const char* name;
        std::string config;
        bool routing_replaced;
        std::optional<std::string> policy_id;
        std::optional<state::RoutingRefusal> refused;  // what routing_refused holds after
        bool refusal = false;                          // the result reports it
    } cases[] = {
        {"neither member keeps all three", "{}", false, "pol-1", state::RoutingRefusal{"old", "earlier"}},
        {"a null policy clears it and the refusal", R"({"routing_policy":null})", false, std::nullopt, std::nullopt},
        {"a routing alone", R"({"routing":)" + peer + "}", true, "pol-1", std::nullopt},
        {"a new policy", R"({"routing_policy":)" + policy_json("pol-2", "8", true) + "}", false, "pol-2",
         std::nullopt},
        {"a valid routing with a policy that fails its check",
         R"({"routing":)" + peer + R"(,"routing_policy":)" + policy_json("pol-3", "r9", false) + "}", false, "pol-1",
         state::RoutingRefusal{"r9", "invalid routing_policy: routing policy rule r1 has an empty condition group"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state::DesiredState d = configured();
        const boost::json::value config = parsed(c.config);
        auto folded = fold_agent_config(d, config);
        ASSERT_TRUE(folded);
        EXPECT_EQ(folded->text, "agent config updated");
        // The document comes back whole in the result, in the refused case too.
        EXPECT_EQ(folded->agent_config, std::optional<boost::json::value>(config));
        EXPECT_EQ(d.routing, c.routing_replaced ? state::Route(state::RoutePeer{"http://10.0.0.9:8100"})
                                                : state::Route(state::RouteCloud{"anthropic", "m0"}));
        EXPECT_EQ(d.routing_policy ? std::optional<std::string>(d.routing_policy->policy_id) : std::nullopt,
                  c.policy_id);
        EXPECT_EQ(d.routing_refused, c.refused);
        // The first case tells the two refusals apart: the state still holds the earlier one, yet
        // the result reports none, because this document caused none.
        EXPECT_EQ(folded->refusal, c.refusal ? std::optional<std::string>(c.refused->reason) : std::nullopt);
    }
}

TEST(FoldAgentConfig, DocumentsThatDontReadAreRefusedWithTheReadersWords) {
    const struct Case {
        const char* config;
        const char* reason_begins;
        // The revision is taken from the policy document even when the rest of it can't be read,
        // as with "r4". A policy that is only a string has none to give, and neither has a bad
        // routing.
        std::optional<std::string> revision;
    } cases[] = {
        {R"({"routing":{"kind":"warp"}})", "invalid routing: ", std::nullopt},
        {R"({"routing_policy":{"policy_id":5,"revision":"r4"}})", "invalid routing_policy: ", "r4"},
        {R"({"routing_policy":"pinned"})", "invalid routing_policy: ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        state::DesiredState d = configured();
        auto folded = fold_agent_config(d, parsed(c.config));
        ASSERT_TRUE(folded);
        ASSERT_TRUE(folded->refusal);
        // rfind with position 0 tests for a prefix. The next check makes sure that the reader's
        // own words follow it.
        EXPECT_EQ(folded->refusal->rfind(c.reason_begins, 0), 0u) << *folded->refusal;
        EXPECT_GT(folded->refusal->size(), std::string_view(c.reason_begins).size());
        ASSERT_TRUE(d.routing_refused);
        EXPECT_EQ(d.routing_refused->reason, *folded->refusal);
        EXPECT_EQ(d.routing_refused->revision, c.revision);
        // The policy in force survives a document that couldn't be read.
        EXPECT_EQ(d.routing_policy->policy_id, "pol-1");
    }
}

// Unlike an unreadable routing, which is noted as a refusal inside a successful result, a bad
// interval makes the fold itself fail.
TEST(FoldAgentConfig, AnIntervalThatIsNoCountRefusesTheWholeCommand) {
    strell_test_support::TempDir dir{"agent-config"};
    const state::DesiredState live = configured();
    ASSERT_TRUE(state::save_desired_state(live, dir.path()));
    const std::string before = read_text(paths::desired_file(dir.path()));
    // Null isn't among these values: it counts as no interval given and is accepted.
    for (const char* value : {"-1", "1.5", "\"60\"", "true", "{}"}) {
        SCOPED_TRACE(value);
        // The routing and the peer setting are valid and differ from the live state, so a fold
        // that applied them before it reached the interval would be noticed.
        const std::string config = std::string(R"({"routing":{"kind":"local"},"peer_serving":{"enabled":false},)") +
                                   R"("telemetry":{"interval_seconds":)" + value + "}}";
        state::DesiredState d = live;
        auto folded = fold_agent_config(d, parsed(config));
        ASSERT_FALSE(folded);
        EXPECT_EQ(folded.error().to_string(),
                  "invalid command: telemetry.interval_seconds must be a non-negative integer");
        EXPECT_EQ(d, live);
        // The same refusal by way of the command: nothing is written, so the file keeps its text.
        auto persisted = apply_command_and_persist(live, agent_config(parsed(config)), dir.path());
        ASSERT_FALSE(persisted);
        EXPECT_EQ(read_text(paths::desired_file(dir.path())), before);
    }
}

TEST(FoldAgentConfig, PeerAndAnalyticsFollowTheDocumentAndTheIntervalStaysUnlessGiven) {
    const struct Case {
        // An absent or null interval keeps the 30 from configured(), and 0 is a count like any
        // other, up to the largest 64-bit value. Peer serving and analytics work the other way:
        // what the document doesn't turn on is off, although configured() had both on. Wrong types
        // there are read as off or as no generation, such as "yes", 1, -1 or 2.0, and don't refuse
        // the command.
        const char* config;
        std::optional<std::uint64_t> interval;
        bool peer;
        bool analytics;
        std::optional<std::uint64_t> generation;
    } cases[] = {
        {"{}", 30, false, false, std::nullopt},
        {"null", 30, false, false, std::nullopt},
        {R"({"telemetry":{"interval_seconds":null}})", 30, false, false, std::nullopt},
        {R"({"telemetry":{"interval_seconds":0},"peer_serving":{"enabled":true},"analytics":{"enabled":true,"generation":4}})",
         0, true, true, 4},
        {R"({"telemetry":{"interval_seconds":18446744073709551615}})", 18446744073709551615u, false, false,
         std::nullopt},
        {R"({"peer_serving":{"enabled":"yes"},"analytics":{"enabled":1,"generation":-1}})", 30, false, false,
         std::nullopt},
        {R"({"peer_serving":[true],"analytics":{"generation":2.0}})", 30, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        state::DesiredState d = configured();
        ASSERT_TRUE(fold_agent_config(d, parsed(c.config)));
        EXPECT_EQ(d.telemetry_interval_secs, c.interval);
        EXPECT_EQ(d.peer_serving_enabled, c.peer);
        EXPECT_EQ(d.analytics_enabled, c.analytics);
        EXPECT_EQ(d.analytics_generation, c.generation);
    }
}

// ---- the device session ----

state::Session current_session() {
    state::Session s;
    s.identity = state::Identity{"d1", "k-secret", "https://c.example/api", std::string("desk"), std::string("org-1")};
    // The password equals the API key because that is what ${identity.api_key} resolves to. A
    // document with the placeholder therefore describes this same transport and counts as no
    // change.
    s.transport = state::TransportConfig{"zenoh", {"tcp/127.0.0.1:7447"}, "u", "k-secret"};
    // This is the route from config_with once the device id has been filled in.
    s.routes.inbox = "org/d1/inbox";
    s.created_unix = 1;
    return s;
}

// What Control sends: the same transport (the password as the key's
// placeholder) and routes, plus `extra` members.
std::string config_with(const std::string& extra, const std::string& endpoint = "tcp/127.0.0.1:7447",
                        const std::string& inbox = "org/${identity.device_id}/inbox") {
    // `extra` is placed right before the closing brace, so it has to be empty or begin with a
    // comma.
    return R"({"schema_version":3,"created_unix":5,)"
           R"("transport":{"kind":"zenoh","endpoints":[")" + endpoint +
           R"("],"username":"u","password":"${identity.api_key}"},)"
           R"("routes":{"inbox":")" + inbox + R"("})" + extra + "}";
}

class SessionUpdate : public ::testing::Test {
protected:
    strell_test_support::TempDir dir_{"agent-config"};
    // Initialised from dir_, so it must stay declared after it.
    fs::path root_ = dir_.path();
    fs::path session_file() const { return paths::session_file(root_); }
};

TEST_F(SessionUpdate, TheSessionIsRewrittenWithTheCurrentIdentityAndReconnectsOnlyOnAChange) {
    // Only the transport and the routes decide on a reconnect. New routing or analytics settings
    // don't, and neither does an identity in the document, which is ignored in favour of the
    // device's own.
    const struct Case {
        const char* name;
        std::string config;
        bool reconnect;
    } cases[] = {
        {"the same transport and routes with new routing",
         config_with(R"(,"routing":{"kind":"local"},"analytics":{"enabled":true})"), false},
        {"another device's identity is replaced by this one's",
         config_with(R"(,"identity":{"device_id":"d2","api_key":"other","api_url":"https://evil.example"})"), false},
        {"another endpoint", config_with("", "tcp/127.0.0.1:7448"), true},
        {"another route", config_with("", "tcp/127.0.0.1:7447", "org/d1/other"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture logs{kAgentConfigTarget};
        // Each case starts again from the same session in memory, while the file still holds what
        // the case before it wrote.
        std::optional<state::Session> session = current_session();
        boost::json::value config = parsed(c.config);
        EXPECT_EQ(on_agent_config_update(root_, config, session), c.reconnect);
        EXPECT_TRUE(logs.contains(log::Level::Info, "agent config applied", {{"reconnect", c.reconnect ? "true" : "false"}}));
        auto saved = state::load_session(root_);
        ASSERT_TRUE(saved && *saved);
        EXPECT_EQ((*saved)->identity, current_session().identity);
        EXPECT_EQ((*saved)->transport.password, "k-secret");
        // The session in memory and the one on disk have to agree, or the device would come back
        // from a restart with other settings.
        EXPECT_EQ(**saved, *session);
    }
}

TEST_F(SessionUpdate, TheDeviceKeyGoesOnlyIntoTheTransportsCredentials) {
    std::optional<state::Session> session = current_session();
    // The placeholder for the key stands in the endpoint and the route here as well as in the
    // password. Only the password is filled in; elsewhere the text stays literal, so the key can't
    // end up in an address or a topic. The device id, by contrast, is filled in within routes.
    boost::json::value config = parsed(config_with("", "tcp/${identity.api_key}.example:7447", "org/${identity.api_key}"));
    EXPECT_TRUE(on_agent_config_update(root_, config, session));
    EXPECT_EQ(session->transport.password, "k-secret");
    EXPECT_EQ(session->transport.endpoints, std::vector<std::string>{"tcp/${identity.api_key}.example:7447"});
    EXPECT_EQ(session->routes.inbox, "org/${identity.api_key}");
}

TEST_F(SessionUpdate, WithoutASessionOrWithoutOneInTheDocumentNothingChanges) {
    log::Capture logs{kAgentConfigTarget};
    std::optional<state::Session> none;
    boost::json::value config = parsed(config_with(""));
    EXPECT_FALSE(on_agent_config_update(root_, config, none));
    EXPECT_TRUE(logs.find(log::Level::Warn, "agent config update without a session; ignored"));
    // Without a session in memory there is no identity to write, so no file is made either.
    EXPECT_FALSE(fs::exists(session_file()));

    const std::string before = state::write_session(current_session());
    // An object with settings but no session members, a null and an array: none of them describes
    // a session, and each is rejected without touching the current one.
    for (const char* settings_only : {R"({"telemetry":{"interval_seconds":60}})", "null", "[1]"}) {
        SCOPED_TRACE(settings_only);
        // Written afresh for each document, so that every comparison starts from the same text.
        write_text(session_file(), before);
        std::optional<state::Session> session = current_session();
        boost::json::value settings = parsed(settings_only);
        EXPECT_FALSE(on_agent_config_update(root_, settings, session));
        EXPECT_EQ(session, current_session());
        EXPECT_EQ(read_text(session_file()), before);
    }
    // One rejection for each of the three documents. The call without a session is in the same
    // capture but logged a different message.
    EXPECT_EQ(logs.count("agent config rejected"), 3u);
}

TEST_F(SessionUpdate, ASessionThatCantBeWrittenStaysAsItWas) {
    log::Capture logs{kAgentConfigTarget};
    // A directory in the file's place makes the save fail whatever the user's rights, which a
    // read-only file wouldn't do for root.
    fs::create_directories(session_file());
    std::optional<state::Session> session = current_session();
    boost::json::value config = parsed(config_with("", "tcp/127.0.0.1:7448"));
    // The document names another endpoint, which would otherwise ask for a reconnect; with nothing
    // saved, the answer is no.
    EXPECT_FALSE(on_agent_config_update(root_, config, session));
    // The session in memory must not run ahead of the file, so it keeps the old endpoint too.
    EXPECT_EQ(session, current_session());
    EXPECT_TRUE(logs.find(log::Level::Error, "session save failed"));
}

// ---- the settings sent at registration ----

TEST_F(SessionUpdate, RegistrationSettingsApplyOnceUnlessOnlyTheirSaveFailed) {
    // The settings are used up whether they are applied or refused, as trying the same document
    // again would give the same result. They are kept only when the desired state couldn't be
    // written, since that may work at the next start. A refused routing doesn't hold back the
    // rest: the interval of 45 still applies.
    const struct Case {
        const char* name;
        const char* settings;
        bool desired_unwritable;
        bool applied;
        bool kept_for_next_start;
        const char* warning;  // besides "settings sent at registration applied"
    } cases[] = {
        {"applied", R"({"telemetry":{"interval_seconds":45}})", false, true, false, nullptr},
        {"applied with the routing refused", R"({"telemetry":{"interval_seconds":45},"routing":{"kind":"warp"}})",
         false, true, false, "the routing sent at registration was refused"},
        {"refused", R"({"telemetry":{"interval_seconds":"45"}})", false, false, false,
         "settings sent at registration not applied"},
        {"not saved", R"({"telemetry":{"interval_seconds":45}})", true, false, true,
         "settings sent at registration not applied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This removes the directory itself, so no desired or session file is left from the case
        // before.
        fs::remove_all(root_);
        // A directory where the desired file belongs makes just that save fail; the session file
        // can still be written.
        if (c.desired_unwritable) fs::create_directories(paths::desired_file(root_));
        log::Capture logs{kAgentConfigTarget};
        state::Session session = current_session();
        session.first_config = parsed(c.settings);
        ASSERT_TRUE(state::save_session(session_file(), session));
        // This text includes the registration settings, so an unchanged file means that they are
        // still there for the next start.
        const std::string before = read_text(session_file());

        auto applied = apply_registration_settings(root_, session, state::DesiredState{});
        EXPECT_EQ(applied.has_value(), c.applied);
        if (applied) {
            EXPECT_EQ(applied->telemetry_interval_secs, 45u);
            // What is returned and what is on disk must be the same state.
            EXPECT_EQ(read_text(paths::desired_file(root_)), state::write_desired(*applied));
            EXPECT_TRUE(logs.find(log::Level::Info, "settings sent at registration applied"));
        }
        if (c.warning) {
            EXPECT_TRUE(logs.find(log::Level::Warn, c.warning)) << c.warning;
        }
        EXPECT_EQ(session.first_config.has_value(), c.kept_for_next_start);
        if (c.kept_for_next_start) {
            EXPECT_EQ(read_text(session_file()), before);
        } else {
            // current_session() carries no registration settings, so equal texts show that they
            // were removed from the file and that nothing else in it changed.
            EXPECT_EQ(read_text(session_file()), state::write_session(current_session()));
        }
    }
    // A session that brought no settings yields no state, so the caller keeps the one it has.
    state::Session plain = current_session();
    EXPECT_FALSE(apply_registration_settings(root_, plain, state::DesiredState{}));
}

}  // namespace
}  // namespace strell_core::daemon
