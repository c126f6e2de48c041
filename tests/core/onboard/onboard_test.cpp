// The machine identity, the small enrolment helpers, and the enrolments by
// fleet key, registration key and activation against a fake Control.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "core/json/write.hpp"
#include "core/onboard/fleet.hpp"
#include "core/onboard/machine_id.hpp"
#include "core/onboard/registration.hpp"
#include "core/platform/os.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/base/text.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::onboard {
namespace {

namespace fs = std::filesystem;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The length is checked too, because find_first_not_of also gives npos for an empty or short
// string of valid digits.
bool is_lower_hex(const std::string& s, std::size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Walks machine_id_hash through a missing, a usable, an unusable and an unwritable id file,
// comparing the returned hash with what is on disk after each call.
TEST(MachineIdHash, KeepsAStoredIdAndReplacesAnUnusableOne) {
    TempDir dir{"machine-id"};
    const fs::path file = machine_id_file(dir.path());
    EXPECT_EQ(file, dir / "state" / "machine-id");

    // First call makes the folder and the id; the next one reads it back.
    const std::string first = machine_id_hash(dir.path());
    // The file holds the raw id, 32 hex digits, while callers get the SHA-256 of that text, which
    // is 64 digits long.
    const std::string id = read_text(file);
    EXPECT_TRUE(is_lower_hex(id, 32)) << id;
    EXPECT_EQ(first, sha256::sha256_hex(id));
    EXPECT_TRUE(is_lower_hex(first, 64));
    EXPECT_EQ(machine_id_hash(dir.path()), first);

    // A line end is trimmed for the hash and left in the file; a name is kept.
    for (const std::string& stored : {std::string("0123456789abcdef0123456789abcdef\n"), std::string("my laptop")}) {
        write_text(file, stored);
        // The first value is 33 bytes with its newline but hashes as its 32 digits. The second
        // shows that a stored id need not be hex to be kept.
        EXPECT_EQ(machine_id_hash(dir.path()), sha256::sha256_hex(text::trim_unicode_space(stored)));
        EXPECT_EQ(read_text(file), stored);
    }
    // Three ways to be unusable: empty, nothing but white space, and bytes that aren't valid
    // UTF-8.
    for (const std::string& unusable : {std::string(""), std::string("  \n\t"), std::string("\xff\xfe")}) {
        write_text(file, unusable);
        const std::string hash = machine_id_hash(dir.path());
        // Read after the call, so this is the replacement. The hash must match it, or the next
        // call would report a different machine.
        const std::string fresh = read_text(file);
        EXPECT_TRUE(is_lower_hex(fresh, 32)) << fresh;
        EXPECT_EQ(hash, sha256::sha256_hex(fresh));
    }

    // A state "folder" that is a file: each call draws a new id.
    TempDir blocked{"machine-id-blocked"};
    write_text(blocked / "state", "not a folder");
    // An id that can't be stored still gives a hash, but not a stable one, so two calls differ.
    EXPECT_NE(machine_id_hash(blocked.path()), machine_id_hash(blocked.path()));
}

// The bodies are compared as text, so key order counts. In the first case "os" is overwritten
// where it stands, second in the object, and the new keys follow it; values that aren't objects
// come back unchanged.
TEST(EnrollBody, MergesTheAgentFactsIntoObjectsOnly) {
    // STRELL_VERSION has to be a string literal, since it is joined to the raw strings on either
    // side of it by the compiler.
    const std::string facts = R"("arch":")" + platform::arch() + R"(","agent_version":")" STRELL_VERSION R"(")";
    const struct Case {
        const char* fields;
        std::string body;
    } cases[] = {
        {R"({"machine_id_hash":"h","os":"mine"})", R"({"machine_id_hash":"h","os":"Linux",)" + facts + "}"},
        {R"({})", R"({"os":"Linux",)" + facts + "}"},
        {"null", "null"},
        {R"("text")", R"("text")"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_text(enroll_body(boost::json::parse(c.fields))), c.body);
}

// The match on "unknown" is case-sensitive, so "Unknown" counts as a real name. White space
// decides whether a name is blank, but a kept name isn't trimmed: " lab " stays as it is.
TEST(PreferKnown, KeepsControlsNameOnlyWhenUsable) {
    using O = std::optional<std::string>;
    const struct Case {
        O from_control;
        const char* kept;
    } cases[] = {{std::nullopt, "local"}, {"", "local"},       {" \t", "local"},
                 {"unknown", "local"},    {"Unknown", "Unknown"}, {" lab ", " lab "}};
    for (const auto& c : cases) EXPECT_EQ(prefer_known(c.from_control, "local"), c.kept);
}

// Only the exact lower-case prefix "file:" makes the value a path. The text read from a file is
// trimmed, while a key given directly keeps its spaces.
TEST(ResolveFleetKey, ReadsFileFormsAndTakesOtherValuesAsTheyAre) {
    TempDir dir{"fleet-key"};
    write_text(dir / "key", "  fk-123\n");
    write_text(dir / "blank", " \n");
    write_text(dir / "bytes", "\xff");
    const std::string path = (dir / "key").string();
    const struct Case {
        std::string value;
        // Holds the key on success and the full error text otherwise, so one comparison serves
        // both outcomes.
        std::string key_or_error;
    } cases[] = {
        {"file:" + path, "fk-123"},
        {" fk raw ", " fk raw "},
        {"", ""},
        {"FILE:" + path, "FILE:" + path},
        {"file" + path, "file" + path},
        {"file:" + (dir / "blank").string(), "onboarding: fleet key file " + (dir / "blank").string() + " is empty"},
        {"file:" + (dir / "none").string(),
         "onboarding: could not read fleet key file " + (dir / "none").string() + ": No such file or directory"},
        {"file:", "onboarding: could not read fleet key file : No such file or directory"},
        {"file:" + (dir / "bytes").string(), "onboarding: could not read fleet key file " + (dir / "bytes").string() +
                                                 ": " + std::make_error_code(std::errc::illegal_byte_sequence).message()},
    };
    for (const auto& c : cases) {
        auto key = resolve_fleet_key(c.value);
        EXPECT_EQ(key ? *key : key.error().to_string(), c.key_or_error) << c.value;
    }
}

// Shared set-up for the enrolments: a local HTTP server plays Control, and the environment
// supplies the base address and the names. The server must be declared before the variable that
// holds its address, because members are initialised in order.
class Enrolments : public ::testing::Test {
protected:
    runtime::Runtime rt;
    HttpStandIn control;
    TempDir dir{"enrol"};
    // Ends in a slash that api() leaves out, so the api_url checks also show that the slash is
    // dropped.
    ScopedEnv base{"TARNWICK_API_BASE", control.base_url() + "/api/v1/"};
    // The whole value is sent as the hostname, but the default device name takes just the part
    // before the dot: "ada" and "box.lan" give "ada@box".
    ScopedEnv host{"COMPUTERNAME", std::string("box.lan")};
    ScopedEnv user{"USER", std::string("ada")};
    std::string api() const { return control.base_url() + "/api/v1"; }
};

TEST_F(Enrolments, FleetEnrolmentPresentsTheKeyAndTheMachineHash) {
    write_text(dir / "fleet.key", "fk-1\n");
    control.on("POST", "/api/v1/devices/enroll",
               StandInReply::json(strell_test_support::register_reply_json("d1", "k1", R"("device_name":"Lab 3",)")));
    // No name is passed, so the default one is sent; the name in Control's reply then replaces it
    // in the session.
    auto session = rt.block_on(enroll_device(dir.path(), "file:" + (dir / "fleet.key").string(), std::nullopt));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->identity.device_name, "Lab 3");
    EXPECT_EQ(session->identity.api_url, api());
    EXPECT_EQ(session->transport.password, "k1");

    const auto sent = control.requests().at(0);
    // The newline in the key file must not reach the header.
    EXPECT_EQ(*sent.header("authorization"), "Bearer fk-1");
    // Calling machine_id_hash again reads the id stored by the enrolment, so it gives the hash
    // that was sent.
    EXPECT_EQ(sent.body, R"({"machine_id_hash":")" + machine_id_hash(dir.path()) +
                             R"(","device_name":"ada@box","hostname":"box.lan","os":"Linux","arch":")" +
                             platform::arch() + R"(","agent_version":")" STRELL_VERSION R"("})");
}

TEST_F(Enrolments, FleetEnrolmentFailuresWriteNothingButTheMachineId) {
    control.on("POST", "/api/v1/devices/enroll", [](const strell_test_support::StandInRequest& r) {
        // The key presented picks the reply: "no-config" gets a well-formed answer with a null
        // config, any other key gets a 401.
        if (*r.header("authorization") == "Bearer no-config")
            return StandInReply::json(R"({"device_id":"d","api_key":"k","device_name":"unknown","config":null})");
        return StandInReply::text("fleet key revoked", 401);
    });
    // An empty name is a name given, unlike nullopt, so it is sent as it is and "ada@box" doesn't
    // take its place.
    auto no_config = rt.block_on(enroll_device(dir.path(), "no-config", std::string("")));
    EXPECT_EQ(no_config.error().to_string(),
              "onboarding: Control returned no config blob on enrollment; cannot derive zenoh credentials");
    EXPECT_NE(control.requests().at(0).body.find(R"("device_name":"",)"), std::string::npos);
    auto revoked = rt.block_on(enroll_device(dir.path(), "old", std::nullopt));
    EXPECT_EQ(revoked.error().to_string(), "control api: 401 fleet key revoked");
    // The id outlives the failure, so a later attempt from the same folder presents the same
    // machine hash.
    EXPECT_TRUE(fs::exists(machine_id_file(dir.path())));

    // A key file that can't be read fails before anything is made or sent.
    TempDir other{"enrol-nokey"};
    auto unread = rt.block_on(enroll_device(other.path(), "file:" + (other / "missing").string(), std::nullopt));
    EXPECT_EQ(unread.error().kind(), CoreError::Kind::Onboarding);
    EXPECT_FALSE(fs::exists(other / "state"));
    // Still the two requests from the calls above; the unreadable key sent none.
    EXPECT_EQ(control.requests().size(), 2u);
}

// Here the name sent wins over the one in the reply, the reverse of fleet enrolment, where
// Control's usable name is taken.
TEST_F(Enrolments, RegistrationKeepsTheNameItSentAndTheBaseItSentTo) {
    control.on("POST", "/api/v1/devices/register-with-key",
               StandInReply::json(strell_test_support::register_reply_json("d2", "k2", R"("device_name":"theirs",)")));
    auto named = rt.block_on(register_with_key("jwt", "rk", std::string("mine")));
    ASSERT_TRUE(named) << named.error();
    EXPECT_EQ(named->identity.device_name, "mine");
    EXPECT_EQ(named->identity.api_url, api());
    EXPECT_FALSE(named->identity.org_id);
    // Without a name, the default is both sent and kept, though the reply says "theirs" again.
    auto unnamed = rt.block_on(register_with_key("jwt", "rk", std::nullopt));
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->identity.device_name, "ada@box");
    EXPECT_NE(control.requests().at(1).body.find(R"("name":"ada@box")"), std::string::npos);
}

TEST_F(Enrolments, ActivationKeepsTheDeviceIdAndNeedsABlob) {
    // Counts the requests to choose the reply, so the activations below must stay in the order of
    // the cases: complete, no config, no api_key, then 404.
    int calls = 0;
    control.on("POST", "/api/v1/agent/activate-with-key", [&calls](const strell_test_support::StandInRequest&) {
        switch (++calls) {
            case 1: return StandInReply::json(R"({"api_key":"k3","org_id":"o3","config":)" +
                                              strell_test_support::config_blob_json() + "}");
            case 2: return StandInReply::json(R"({"api_key":"k3"})");
            case 3: return StandInReply::json(R"({"org_id":"o3"})");
            default: return StandInReply::text("no such device", 404);
        }
    });
    auto session = rt.block_on(activate_with_key("rk", "dev-9"));
    ASSERT_TRUE(session) << session.error();
    // The reply has no device id, so "dev-9" is the one passed in, while the key and the
    // organisation come from Control.
    EXPECT_EQ(session->identity, (state::Identity{"dev-9", "k3", api(), std::nullopt, "o3"}));
    const auto sent = control.requests().at(0);
    EXPECT_EQ(sent.body, R"({"device_id":"dev-9","registration_key":"rk","device_type":"edge_device"})");
    // The registration key travels in the body, and no bearer token goes with it.
    EXPECT_FALSE(sent.header("authorization"));

    EXPECT_EQ(rt.block_on(activate_with_key("rk", "dev-9")).error().to_string(),
              "onboarding: Control returned no config blob on activation; cannot derive zenoh credentials");
    // This reply lacks the config as well, yet the error names api_key: the missing field is
    // reported ahead of the missing blob.
    auto no_key = rt.block_on(activate_with_key("rk", "dev-9"));
    EXPECT_EQ(no_key.error().kind(), CoreError::Kind::Http);
    EXPECT_NE(no_key.error().to_string().find("missing field `api_key`"), std::string::npos);
    EXPECT_EQ(rt.block_on(activate_with_key("rk", "dev-9")).error().to_string(), "control api: 404 no such device");
}

}  // namespace
}  // namespace strell_core::onboard
