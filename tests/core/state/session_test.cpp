/*
 * Checks how a session goes from JSON text to a Session and back, how it is kept in a file under a
 * data root, and how a new one is built from a config. read_session and write_session handle the
 * text, against golden bytes; save_session, load_session and remove_session add the file and
 * errors that have a kind. session_from_config takes identity, transport and routes from a config,
 * and apply_session_fields then stores the remainder as first_config. Errors are compared as whole
 * strings, so a change of wording or column fails a test.
 */
#include "core/state/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "core/settings/paths.hpp"
#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

// The record may be an object or an array of the member values in declared order. array_form
// derives the array from the golden object, so the golden file must list its members in that
// order.
TEST(SessionDocument, RoundTripsTheGoldenFileFromBothForms) {
    const std::string text = golden("session.json");
    auto object = read_session(text);
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_EQ(write_session(*object), text);

    auto array = read_session(array_form(text));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, *object);
    EXPECT_EQ(write_session(*array), text);

    // Numbers in first_config keep their kind.
    const auto& fc = object->first_config->as_object();
    EXPECT_TRUE(fc.at("ratio").is_double());
    EXPECT_TRUE(fc.at("offset").is_int64());
}

// The writer keeps the declared order although the input has schema_version near its end. Absence
// takes different forms: a null device_name is left out, a null first_config reads as unset, and
// missing routes read as Routes{} and are written as an empty object.
TEST(SessionDocument, LeavesOutWhatIsAbsentAndDropsUnknownMembers) {
    const char* text = R"({
        "created_unix": 5, "future": {"deep": [1, {"x": null}]},
        "identity": {"device_id": "d", "api_key": "k", "api_url": "u", "device_name": null, "extra": 1},
        "transport": {"kind": "zenoh", "endpoints": [], "username": "", "password": ""},
        "schema_version": 3, "first_config": null})";
    auto s = read_session(text);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_FALSE(s->first_config);
    EXPECT_EQ(s->routes, Routes{});
    EXPECT_EQ(write_session(*s),
              "{\n  \"schema_version\": 3,\n  \"identity\": {\n    \"device_id\": \"d\",\n    \"api_key\": \"k\",\n"
              "    \"api_url\": \"u\"\n  },\n  \"transport\": {\n    \"kind\": \"zenoh\",\n    \"endpoints\": [],\n"
              "    \"username\": \"\",\n    \"password\": \"\"\n  },\n  \"routes\": {},\n  \"created_unix\": 5\n}");
}

TEST(SessionDocument, Refusals) {
    const std::string identity = R"({"device_id":"d","api_key":"k","api_url":"u"})";
    const std::string transport = R"({"kind":"zenoh","endpoints":[],"username":"","password":""})";
    // The first case has three elements but reports length 4, the position counted from 0 of the
    // first required element that is absent: routes at 3 may be left out, created_unix at 4 may
    // not. Columns count from 1 to the last byte read: in the second case the first member and its
    // comma take 20 bytes and the repeated key 16, which gives 36.
    const std::pair<std::string, std::string> cases[] = {
        {"[3," + identity + "," + transport + "]", "invalid length 4, expected struct Session with 6 elements at line 1 column 109"},
        {R"({"schema_version":3,"schema_version":3})", "duplicate field `schema_version` at line 1 column 36"},
        {R"({"schema_version":3,"identity":"x"})", "invalid type: string \"x\", expected struct Identity at line 1 column 34"},
        {R"({"schema_version":3,"identity":{"device_id":"d"}})", "missing field `api_key` at line 1 column 48"},
        {R"({"schema_version":3,"identity":)" + identity + R"(,"transport":[]})",
         "invalid length 0, expected struct TransportConfig with 4 elements at line 1 column 91"},
        {R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"routes":null})", "invalid type: null, expected struct Routes at line 1 column 14"},
    };
    for (const auto& [text, error] : cases) {
        auto s = read_session(text);
        ASSERT_FALSE(s) << text;
        EXPECT_EQ(s.error().text(), error) << text;
    }
}

class SessionFile : public DataRoot {};

// A missing file is no error: loading succeeds with an empty optional and removal succeeds too.
// Callers must therefore check the outer result for failure before they ask the inner optional for
// a session.
TEST_F(SessionFile, SaveLoadRemove) {
    auto none = load_session(root_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(remove_session(root_));

    auto golden_session = read_session(golden("session.json"));
    ASSERT_TRUE(golden_session);
    // save_session takes the path of the file itself, while load_session and remove_session take
    // the root.
    ASSERT_TRUE(save_session(paths::session_file(root_), *golden_session));
    EXPECT_EQ(read_file(paths::session_file(root_)), golden("session.json"));
    struct stat st{};
    ASSERT_EQ(::stat(paths::session_file(root_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the device key";

    auto loaded = load_session(root_);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, *golden_session);

    ASSERT_TRUE(remove_session(root_));
    EXPECT_FALSE(fs::exists(paths::session_file(root_)));
}

TEST_F(SessionFile, LoadErrors) {
    std::string text = golden("session.json");
    // Both strings have 19 characters, so the JSON stays valid and just the version changes. The
    // golden file must have this exact spacing, or find returns npos and replace throws.
    text.replace(text.find("\"schema_version\": 3"), 19, "\"schema_version\": 2");
    write_file(paths::session_file(root_), text);
    auto old = load_session(root_);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().to_string(), "unsupported session schema: 2");

    write_file(paths::session_file(root_), "{\"schema_version\": 3");
    auto broken = load_session(root_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), CoreErrorKind::Json);
    EXPECT_EQ(broken.error().to_string(),
              "json: " + paths::session_file(root_).string() + ": EOF while parsing an object at line 1 column 20");

    fs::remove(paths::session_file(root_));
    fs::create_directory(paths::session_file(root_));
    // A folder at the path must give an Io error and not the empty success of a missing file.
    auto folder = load_session(root_);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(folder.error().to_string(), "io: couldn't read " + paths::session_file(root_).string() + ": Is a directory");
}

// The pointer must lead to an existing value, since find_pointer adds no members. A failed ASSERT
// returns from this function alone, so the caller goes on with the config unchanged.
void set(boost::json::value& v, std::string_view pointer, const boost::json::value& to) {
    std::error_code ec;
    boost::json::value* at = v.find_pointer(pointer, ec);
    ASSERT_TRUE(at) << pointer;
    *at = to;
}

boost::json::value config_with(std::string_view patch_path, const char* json_value) {
    boost::json::value config = value_of(R"({
        "schema_version": 3,
        "identity": {"device_id": "dev-1", "device_name": "box", "api_key": "key", "api_url": "https://c", "org_id": "o"},
        "transport": {"kind": "zenoh", "endpoints": ["tcp/r:7447"], "username": "u", "password": "p"},
        "routes": {"inbox": "in"},
        "telemetry": {"interval_seconds": 10}})");
    if (!patch_path.empty()) {
        // substr(1) drops the slash, so /routes erases the key routes. With a null json_value,
        // /identity/api_key would look for a top-level key identity/api_key, find none and change
        // nothing.
        if (json_value) set(config, patch_path, value_of(json_value));
        else config.as_object().erase(patch_path.substr(1));  // a top-level member only
    }
    return config;
}

// Each case changes one member of an otherwise accepted config. Absent and null differ: an absent
// identity is reported as missing itself, a null one fails on its device_id. A value of the wrong
// type, such as 5 for api_url, counts as missing, and the version must be the integer 3, not 3.0.
TEST(SessionFromConfig, Refusals) {
    struct Case {
        const char* pointer;
        const char* value;  // nullptr: remove the member
        const char* error;
    };
    const Case cases[] = {
        {"/schema_version", nullptr, "unsupported session schema: none"},
        {"/schema_version", "2", "unsupported session schema: 2"},
        {"/schema_version", "3.0", "unsupported session schema: 3.0"},
        {"/schema_version", "\"3\"", "unsupported session schema: \"3\""},
        {"/schema_version", "null", "unsupported session schema: null"},
        {"/identity", nullptr, "onboarding: missing identity"},
        {"/identity", "null", "onboarding: missing identity.device_id"},
        {"/identity/api_key", "\"\"", "onboarding: missing identity.api_key"},
        {"/identity/api_url", "5", "onboarding: missing identity.api_url"},
        {"/transport", nullptr, "onboarding: missing transport"},
        {"/transport/endpoints", "\"tcp/r\"", "onboarding: invalid transport: invalid type: string \"tcp/r\", expected a sequence"},
        {"/transport/kind", "\"Zenoh\"", "onboarding: unsupported transport kind: Zenoh"},
        {"/transport/password", "\"\"",
         "onboarding: incomplete transport credentials: both username and password are required"},
        {"/routes", "null", "onboarding: invalid routes: invalid type: null, expected struct Routes"},
        {"/routes/inbox", "7", "onboarding: invalid routes: invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto s = session_from_config(config_with(c.pointer, c.value));
        ASSERT_FALSE(s) << c.pointer;
        EXPECT_EQ(s.error().to_string(), c.error) << c.pointer;
    }
    auto not_object = session_from_config(value_of("[3]"));
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().to_string(), "unsupported session schema: none");
}

TEST(SessionFromConfig, BuildsANewSession) {
    // Cut to whole seconds because created_unix has no fraction: 100.9 kept here would be greater
    // than a created_unix of 100 taken in the same second.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    auto s = session_from_config(config_with("", nullptr));
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->schema_version, 3u);
    // The struct has device_name after api_url, while identity_json writes it second. The outer
    // parentheses keep the commas in the braces from splitting the macro arguments.
    EXPECT_EQ(s->identity, (Identity{"dev-1", "key", "https://c", "box", "o"}));
    EXPECT_EQ(s->transport, (TransportConfig{"zenoh", {"tcp/r:7447"}, "u", "p"}));
    EXPECT_EQ(s->routes.inbox, "in");
    EXPECT_GE(s->created_unix, static_cast<std::uint64_t>(before));
    EXPECT_FALSE(s->first_config);

    // Blank credentials together are fine; a name of "unknown" is no name.
    auto c = config_with("/transport/username", "\"\"");
    set(c, "/transport/password", "");
    set(c, "/identity/device_name", "unknown");
    set(c, "/identity/org_id", "");
    c.as_object().erase("routes");
    auto blank = session_from_config(c);
    ASSERT_TRUE(blank) << blank.error().to_string();
    EXPECT_FALSE(blank->identity.device_name);
    EXPECT_FALSE(blank->identity.org_id);
    EXPECT_EQ(blank->routes, Routes{});
}

TEST(SessionFromConfig, FirstConfigAndIdentityJson) {
    const auto config = config_with("", nullptr);
    auto s = session_from_config(config);
    ASSERT_TRUE(s);
    // first_config leaves out identity, transport and routes, which the session holds as fields,
    // and keeps schema_version. A config that isn't an object is stored whole.
    Session applied = apply_session_fields(*s, config);
    ASSERT_TRUE(applied.first_config);
    EXPECT_EQ(json::to_text(*applied.first_config), R"({"schema_version":3,"telemetry":{"interval_seconds":10}})");
    EXPECT_EQ(json::to_text(*apply_session_fields(*s, value_of("[1]")).first_config), "[1]");

    EXPECT_EQ(json::to_text(identity_json(s->identity)),
              R"({"device_id":"dev-1","device_name":"box","api_key":"key","api_url":"https://c","org_id":"o"})");
    const Identity bare{"d", "k", "u", std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_text(identity_json(bare)),
              R"({"device_id":"d","device_name":"unknown","api_key":"k","api_url":"u","org_id":null})");

    // identity_json feeds session_from_config back: the same identity.
    boost::json::value round = config;
    round.as_object()["identity"] = identity_json(bare);
    auto again = session_from_config(round);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity, bare);
}

}  // namespace
}  // namespace strell_core::state
