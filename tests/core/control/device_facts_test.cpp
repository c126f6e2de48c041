// What the device says about itself, the name it proposes, and how Control's
// blob and granted identity become a session.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/control/device_facts.hpp"
#include "core/json/write.hpp"
#include "core/platform/os.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::control {
namespace {

using strell_test_support::ScopedEnv;

TEST(DefaultDeviceName, JoinsOrFallsBackByWhatIsKnown) {
    using O = std::optional<std::string>;
    // The computer name is cut at its first full stop, so lab-7.example.org gives lab-7. Without a
    // user, the two letters of ab get the suffix while the three of abc stand alone. Without a
    // computer, al gives way to the fixed name and ada is kept.
    const struct Case {
        O user, computer;
        const char* name;
    } cases[] = {
        {"ada", "lab-7.example.org", "ada@lab-7"},
        {"ada", ".hidden", "ada@.hidden"},  // nothing before the full stop: the whole name
        {std::nullopt, "ab", "ab-strell"},
        {std::nullopt, "abc", "abc"},
        {std::nullopt, "ab.example", "ab-strell"},
        {"al", std::nullopt, "strell-device"},
        {"ada", std::nullopt, "ada"},
        {std::nullopt, std::nullopt, "strell-device"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_device_name_from(c.user, c.computer), c.name) << c.name;
}

TEST(DefaultDeviceName, TakesTheFirstUserVariableThatIsSetAndNotEmpty) {
    // All four variables are pinned, because a USER or LOGNAME from the environment of the test
    // run would win over USERNAME.
    ScopedEnv host("COMPUTERNAME", std::string("box.example"));
    ScopedEnv user("USER", std::nullopt);
    ScopedEnv logname("LOGNAME", std::string(""));
    ScopedEnv username("USERNAME", std::string("grace"));
    // USER is unset and LOGNAME is empty, so both are passed over; box.example is cut to box.
    EXPECT_EQ(default_device_name(), "grace@box");
}

TEST(DeviceFacts, DescribeTheDeviceInOrder) {
    ScopedEnv host("COMPUTERNAME", std::string("box"));
    const boost::json::value agent = agent_facts();
    // Comparing the text rather than the members also pins their order.
    EXPECT_EQ(json::to_text(agent), R"({"os":"Linux","arch":")" + platform::arch() + R"(","agent_version":")" +
                                        STRELL_VERSION + R"("})");
    // The host name is taken from COMPUTERNAME set above, while the device name is passed through
    // with its space.
    const boost::json::value cli = device_facts("my pc", ClientKind::Cli);
    EXPECT_EQ(json::to_text(cli), R"({"device_name":"my pc","os":"Linux","strell_version":")" STRELL_VERSION
                                  R"(","client":"cli","hostname":"box"})");
    EXPECT_EQ(device_facts("x", ClientKind::Desktop).at("client").as_string(), "desktop");
}

// Calls save_identity with a fixed device id of d-1 and defaults that succeed, so a test names
// just what it varies. The blob must be valid JSON, because boost::json::parse throws on anything
// else.
Result<state::Session> saved(std::string blob, std::optional<std::string> name = "pc",
                             std::optional<std::string> org = "org-1", std::string api_key = "k-1",
                             std::string base = "https://control.example/api/v1") {
    return save_identity(boost::json::parse(blob), "d-1", std::move(api_key), std::move(name), std::move(org), base);
}

TEST(SaveIdentity, FillsTheIdentityIntoTheBlobAndKeepsTheRestAsFirstConfig) {
    auto session = saved(strell_test_support::config_blob_json());
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->identity, (state::Identity{"d-1", "k-1", "https://control.example/api/v1", "pc", "org-1"}));
    // The transport signs in with the granted identity: the device id is the user name and the API
    // key the password.
    EXPECT_EQ(session->transport.username, "d-1");
    EXPECT_EQ(session->transport.password, "k-1");
    // The route carries the granted device id.
    EXPECT_EQ(session->routes.inbox, "devices/d-1/inbox");
    ASSERT_TRUE(session->first_config);
    // What is left once identity, transport and routes have been taken out, with the remaining
    // members in their order.
    EXPECT_EQ(json::to_text(*session->first_config), R"({"schema_version":3,"agent":{"serve":true}})");

    // Control's own identity member is replaced; "unknown", empty and no
    // name all end without a name, and an empty organisation as none.
    const std::string with_identity =
        R"({"identity":{"device_id":"other","api_key":"x","api_url":"y"},"schema_version":3,)"
        R"("transport":{"kind":"zenoh","endpoints":[],"username":"","password":""}})";
    // Three different inputs, one outcome: the loop body expects no name for each of them.
    for (std::optional<std::string> name : {std::optional<std::string>("unknown"), std::optional<std::string>(""),
                                            std::optional<std::string>()}) {
        auto s = saved(with_identity, name, std::string(""));
        ASSERT_TRUE(s) << s.error();
        // The blob says other here, so this shows that the granted id wins.
        EXPECT_EQ(s->identity.device_id, "d-1");
        EXPECT_FALSE(s->identity.device_name);
        EXPECT_FALSE(s->identity.org_id);
        // The blob has no routes member, which is accepted and gives empty routes.
        EXPECT_EQ(json::write_compact(s->routes), "{}");
        // Neither Control's identity nor the transport may remain in the first config.
        EXPECT_EQ(json::to_text(*s->first_config), R"({"schema_version":3})");
    }
}

// The rows follow the order of the checks: schema, API key, API URL, transport, its kind, its
// credentials. A blob of null lacks a transport as well, yet the schema is what gets reported. The
// mqtt row has empty credentials too, but its kind is named first.
TEST(SaveIdentity, RefusesBlobsWithoutAUsableSessionInOrder) {
    const std::string transport = R"("transport":{"kind":"zenoh","endpoints":[],"username":"u","password":"p"})";
    const struct Case {
        // A blob that is no object counts as having no schema. The version must be the number 3;
        // the string "3" is refused, and the message keeps its quotes to show the difference. A
        // user name without a password is refused, while the test above passes with both left
        // empty.
        std::string blob;
        std::string api_key;
        std::string base;
        const char* error;
    } cases[] = {
        {"null", "k", "b", "unsupported session schema: none"},
        {"[3]", "k", "b", "unsupported session schema: none"},
        {R"({"schema_version":2,)" + transport + "}", "k", "b", "unsupported session schema: 2"},
        {R"({"schema_version":"3",)" + transport + "}", "k", "b", R"(unsupported session schema: "3")"},
        {R"({"schema_version":3,)" + transport + "}", "", "b", "onboarding: missing identity.api_key"},
        {R"({"schema_version":3,)" + transport + "}", "k", "", "onboarding: missing identity.api_url"},
        {R"({"schema_version":3})", "k", "b", "onboarding: missing transport"},
        {R"({"schema_version":3,"transport":{"kind":"mqtt","endpoints":[],"username":"","password":""}})", "k",
         "b", "onboarding: unsupported transport kind: mqtt"},
        {R"({"schema_version":3,"transport":{"kind":"zenoh","endpoints":[],"username":"u","password":""}})", "k",
         "b", "onboarding: incomplete transport credentials: both username and password are required"},
    };
    for (const auto& c : cases) {
        auto s = saved(c.blob, "pc", std::nullopt, c.api_key, c.base);
        // error() may be read only on a failed result, so a blob that is accepted by mistake has
        // to stop the test here.
        ASSERT_FALSE(s) << c.blob;
        EXPECT_EQ(s.error().to_string(), c.error) << c.blob;
    }
}

}  // namespace
}  // namespace strell_core::control
