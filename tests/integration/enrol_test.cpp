// `tarnwick setup` and `tarnwick register` as users run them, against a fake
// Control at TARNWICK_API_BASE: what is sent, what is stored, what is shown.

#include "tests/integration/agent_harness.hpp"

#include <sys/stat.h>

#include <atomic>

#include "core/platform/os.hpp"
#include "core/base/sha256.hpp"
#include "tests/support/fake_control.hpp"
#include "tests/support/http_stand_in.hpp"

namespace {

using namespace agent_harness;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;
using strell_test_support::StandInRequest;
using strell_test_support::write_text;

class EnrolCommands : public AgentRun {
protected:
    // As a fixture member it outlives the test body, while some reply handlers capture locals of
    // that body by reference. Those handlers are safe to call only while a command of the test is
    // still running.
    HttpStandIn control;

    // The prefix is part of the base, so the paths given to on() and sent_to() have to start with
    // /api/v1 as well.
    std::string api() const { return control.base_url() + "/api/v1"; }
    fs::path session_path() const { return root / "session.json"; }

    // One command of the binary, its exit code and its two streams (standard
    // output in `stdout_to` instead when given).
    Ran command(std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> env = {},
                std::optional<platform::Stdio> stdout_to = std::nullopt) {
        std::vector<std::string> args{"--root", root.string()};
        args.insert(args.end(), words.begin(), words.end());
        platform::Command cmd(TARNWICK_BINARY, std::move(args));
        // Fixed values keep the machine's own environment out of the results: "box" and "ada" come
        // back as the hostname and as the device name "ada@box" in the registration body.
        cmd.env["NO_COLOR"] = "1";
        cmd.env["TARNWICK_API_BASE"] = api();
        cmd.env["COMPUTERNAME"] = "box";
        cmd.env["USER"] = "ada";
        // Without a value here, a key set in the shell that runs the tests could choose the way of
        // enrolling and change the outcome.
        cmd.env["TARNWICK_REGISTRATION_KEY"] = std::nullopt;
        cmd.env["TARNWICK_FLEET_KEY"] = std::nullopt;
        // Applied last, so that a test's own values win over the defaults above, such as a
        // registration key replacing the cleared one.
        for (auto& [name, value] : env) cmd.env[name] = value;
        return run_to_end(std::move(cmd), std::move(stdout_to));
    }

    // The permission bits of a file or folder; none when it isn't there.
    static std::optional<unsigned> mode_of(const fs::path& p) {
        // The word struct is needed, since the function stat has the same name and would hide the
        // type.
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) return std::nullopt;
        // st_mode also holds the file type: a regular file's 0100600 becomes 0600, which tests can
        // compare directly.
        return st.st_mode & 0777;
    }

    // Matches method and path exactly and keeps the recorded order, so the size of the result
    // tells how often a request was sent. Tests assert that size before they index into it.
    std::vector<StandInRequest> sent_to(const std::string& method, const std::string& path) const {
        std::vector<StandInRequest> found;
        for (auto& r : control.requests())
            if (r.method == method && r.path == path) found.push_back(r);
        return found;
    }

    // A stored session of another device, whose Control is at `api_url`.
    void store_session_of(const std::string& id, const std::string& api_url) {
        // The JSON is put together without escaping, so neither argument may contain quotes or
        // backslashes. For the id "d0" the stored key becomes "key-d0".
        write_text(session_path(),
                   R"({"schema_version":3,"identity":{"device_id":")" + id + R"(","api_key":"key-)" + id +
                       R"(","api_url":")" + api_url +
                       R"("},"transport":{"kind":"zenoh","endpoints":["tcp/127.0.0.1:9"],"username":"u","password":"p"},)"
                       R"("routes":{},"created_unix":1})");
    }
};

// Covers the case with no agent running: the output tells the user how to start one, and the
// command itself reports the device as offline to Control.
TEST_F(EnrolCommands, RegisterWithARegistrationKeyStoresTheSessionAndMarksTheDeviceOffline) {
    control.on("POST", "/api/v1/devices/headless/register-with-reg-key",
               StandInReply::json(strell_test_support::register_reply_json("d1", "k1", R"("org_id":"o1",)")));
    control.on("PUT", "/api/v1/agent/d1/status", StandInReply::status(204));
    Ran ran = command({"register", "--registration-key", "K"});
    ASSERT_EQ(ran.code, 0) << ran.out << ran.err;
    EXPECT_EQ(ran.out, "onboarded as device d1\nstart the agent with: tarnwick run   (or: tarnwick service install)\n");

    auto registered = sent_to("POST", "/api/v1/devices/headless/register-with-reg-key");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(*registered[0].header("authorization"), "Bearer K");
    const std::string machine_id = slurp(root / "state" / "machine-id");
    // The length is exact, so the file holds no trailing newline. That matters below, where the
    // hash is taken over the file's whole content.
    EXPECT_EQ(machine_id.size(), 32u);
    // The whole body is compared as text, so a new, renamed or reordered field fails here.
    // STRELL_VERSION sits between two literals and is joined to them at compile time, so it must
    // itself be a string literal.
    EXPECT_EQ(registered[0].body, R"({"machine_id_hash":")" + strell_core::sha256::sha256_hex(machine_id) +
                                      R"(","hostname":"box","device_type":"other","os":"Linux","arch":")" +
                                      platform::arch() + R"(","agent_version":")" STRELL_VERSION
                                      R"(","device_name":"ada@box"})");

    // The command made the data root; it is private as the agent makes it.
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(session_path()), 0600u);
    const std::string session = slurp(session_path());
    EXPECT_NE(session.find(R"("device_id": "d1")"), std::string::npos) << session;
    EXPECT_NE(session.find(R"("api_url": ")" + api() + R"(")"), std::string::npos) << session;
    EXPECT_NE(session.find(R"("password": "k1")"), std::string::npos) << session;

    auto offline = sent_to("PUT", "/api/v1/agent/d1/status");
    ASSERT_EQ(offline.size(), 1u);
    // The version is written out here, unlike in the registration body above, so this text must be
    // changed by hand when the version sent changes.
    EXPECT_EQ(offline[0].body, R"({"status":"offline","agent_version":"2.5.3"})");
    EXPECT_EQ(*offline[0].header("authorization"), "Bearer k1");
}

TEST_F(EnrolCommands, WithTheAgentRunningItReloadsAndThePreviousDeviceIsRetired) {
    std::uint16_t nobody = strell_test_support::free_tcp_port();
    // The stored device points at a port picked as free, so the attempt to deregister d0 fails at
    // the connection and not with an HTTP status.
    store_session_of("d0", "http://127.0.0.1:" + std::to_string(nobody) + "/api/v1");
    agent = start({"--root", root.string(), "run"}, dir / "agent.out");
    // The agent has to be up before the first command, or that command would take the path for no
    // running agent: no reload, and an offline report.
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(dir / "agent.out");
    int registrations = 0;
    control.on("POST", "/api/v1/devices/headless/register-with-reg-key", [&](const StandInRequest&) {
        // The first registration yields d1 with key "k-d1", a later one d2 with "k-d2". Different
        // ids make the second command see a previous device to replace.
        const std::string id = ++registrations == 1 ? "d1" : "d2";
        return StandInReply::json(strell_test_support::register_reply_json(id, "k-" + id));
    });
    control.on("DELETE", "/api/v1/agent/d1", StandInReply::status(204));

    // The previous device's Control can't be reached: one retry, a warning.
    Ran first = command({"register", "--registration-key", "K"});
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    // The retry is a log record: it goes to the log the agent keeps, not to
    // the command's standard error.
    EXPECT_NE(first.out.find("onboarded as device d1 (running agent reloaded)\n"), std::string::npos) << first.out;
    EXPECT_EQ((first.out + first.err).find("retrying once"), std::string::npos) << first.err;
    // One record means one retry; a second attempt at retrying would raise the count.
    EXPECT_EQ(log_count("deregister failed; retrying once"), 1u) << agent_log();
    EXPECT_NE(first.err.find("warning: could not deregister the previous device d0 (http: "), std::string::npos)
        << first.err;
    EXPECT_NE(first.err.find("); remove it in Control\n"), std::string::npos) << first.err;

    Ran second = command({"register", "--registration-key", "K"});
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_EQ(second.out, "onboarded as device d2 (running agent reloaded)\n"
                          "replaced the previous device d1: its deployments were cleared and it was deregistered\n");
    auto deleted = sent_to("DELETE", "/api/v1/agent/d1");
    ASSERT_EQ(deleted.size(), 1u);
    // The deletion is authorized with the previous device's own key, not the new one, so that key
    // is still needed after the new registration has come back.
    EXPECT_EQ(*deleted[0].header("authorization"), "Bearer k-d1");
    // With a running agent the command leaves the status alone: neither device gets the offline
    // report that the test without an agent expects.
    EXPECT_TRUE(sent_to("PUT", "/api/v1/agent/d1/status").empty());
    EXPECT_TRUE(sent_to("PUT", "/api/v1/agent/d2/status").empty());
}

TEST_F(EnrolCommands, ALineThatCannotBeWrittenEndsTheRegistrationThere) {
    // Another device is stored: after the new one is announced, it would be
    // deregistered.
    store_session_of("d0", api());
    control.on("POST", "/api/v1/devices/headless/register-with-reg-key",
               StandInReply::json(strell_test_support::register_reply_json("d1", "k1")));
    control.on("PUT", "/api/v1/agent/d1/status", StandInReply::status(204));
    control.on("DELETE", "/api/v1/agent/d0", StandInReply::status(204));
    // Linux's /dev/full accepts being opened but fails writes with "No space left on device", so
    // the first line that reaches it fails. Standard error is still captured.
    Ran ran = command({"register", "--registration-key", "K"}, {}, platform::Stdio::append_to("/dev/full"));
    EXPECT_EQ(ran.code, 101);
    const std::string failed = "failed printing to stdout: No space left on device\n";
    // Only the end of standard error is compared, as other lines may precede it. Without this
    // check a shorter text would make the subtraction wrap around and substr throw.
    ASSERT_GE(ran.err.size(), failed.size()) << ran.err;
    EXPECT_EQ(ran.err.substr(ran.err.size() - failed.size()), failed) << ran.err;
    // What came before the line is done; nothing after it runs.
    EXPECT_NE(slurp(session_path()).find(R"("device_id": "d1")"), std::string::npos);
    // These two checks fix the order of steps: the session is saved and the offline status sent
    // before the line is printed, and the previous device is deregistered after it.
    EXPECT_EQ(sent_to("PUT", "/api/v1/agent/d1/status").size(), 1u);
    EXPECT_TRUE(sent_to("DELETE", "/api/v1/agent/d0").empty());
}

TEST_F(EnrolCommands, SetupPicksItsWayFromTheOptions) {
    control.on("POST", "/api/v1/*", [](const StandInRequest& r) {
        // The activation reply carries no device id, since the caller named it with --device-id.
        // The other paths get a full registration reply, with the same id d5, so the commands in
        // this test don't replace one device with another.
        return StandInReply::json(r.path == "/api/v1/agent/activate-with-key"
                                      ? R"({"api_key":"ka","config":)" + strell_test_support::config_blob_json() + "}"
                                      : strell_test_support::register_reply_json("d5", "k5"));
    });
    control.on("PUT", "/api/v1/agent/*", StandInReply::status(204));

    // A key in the environment alone isn't enough for setup: it prints its usage and sends
    // nothing. The register command does accept one that way.
    Ran usage = command({"setup"}, {{"TARNWICK_REGISTRATION_KEY", "from-env"}});
    EXPECT_EQ(usage.code, 2);
    EXPECT_EQ(usage.err,
              "usage: tarnwick setup --registration-key <key> [--token <jwt>] [--device-name <n>] |  "
              "--registration-key <key> --device-id <id>  |  --fleet-key <key|file:path>\n");
    EXPECT_TRUE(control.requests().empty());

    // The spaces and the newline around the key must be gone from the header checked below.
    write_text(dir / "fleet.key", "  fleet-secret\n");
    Ran fleet = command({"setup", "--fleet-key", "file:" + (dir / "fleet.key").string(), "--name", "rack 4"});
    ASSERT_EQ(fleet.code, 0) << fleet.out << fleet.err;
    auto enrolled = sent_to("POST", "/api/v1/devices/enroll");
    ASSERT_EQ(enrolled.size(), 1u);
    EXPECT_EQ(*enrolled[0].header("authorization"), "Bearer fleet-secret");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The hash and the architecture differ between machines and are left out of the comparison.
    EXPECT_EQ(enrolled[0].body.rfind(R"({"machine_id_hash":")", 0), 0u);
    EXPECT_NE(enrolled[0].body.find(R"(","device_name":"rack 4","hostname":"box","os":"Linux","arch":")"),
              std::string::npos)
        << enrolled[0].body;

    Ran activated = command({"setup", "--registration-key", "K", "--device-id", "d5"});
    ASSERT_EQ(activated.code, 0) << activated.err;
    ASSERT_EQ(sent_to("POST", "/api/v1/agent/activate-with-key").size(), 1u);

    Ran token = command({"setup", "--registration-key", "K", "--token", "T"});
    ASSERT_EQ(token.code, 0) << token.err;
    auto registered = sent_to("POST", "/api/v1/devices/register-with-key");
    ASSERT_EQ(registered.size(), 1u);
    // With --token the bearer is the token, not the registration key, and the sign-in that would
    // ask the user to authorize a device code is skipped.
    EXPECT_EQ(*registered[0].header("authorization"), "Bearer T");
    EXPECT_EQ(token.out.find("To authorize"), std::string::npos);
    EXPECT_TRUE(sent_to("POST", "/api/v1/auth/device/code").empty());

    // The parser refuses mixed keys before anything runs.
    const std::size_t before = control.requests().size();
    // The middle case mixes nothing: it gives a token without the registration key it belongs to.
    for (std::vector<std::string> words : {std::vector<std::string>{"setup", "--fleet-key", "F", "--registration-key", "K"},
                                           std::vector<std::string>{"setup", "--token", "T"},
                                           std::vector<std::string>{"register", "--registration-key", "K", "--fleet-key", "F"}}) {
        Ran refused = command(words);
        EXPECT_EQ(refused.code, 2) << words[1];
        EXPECT_EQ(refused.err.rfind("error: ", 0), 0u) << refused.err;
    }
    EXPECT_EQ(control.requests().size(), before);
}

TEST_F(EnrolCommands, SetupMakesTheDataRootItIsTheFirstToGoIntoPrivate) {
    control.on("POST", "/api/v1/agent/activate-with-key",
               StandInReply::json(R"({"api_key":"ka","config":)" + strell_test_support::config_blob_json() + "}"));
    control.on("PUT", "/api/v1/agent/*", StandInReply::status(204));
    // If the folder were there already, its mode would say nothing about how setup creates it.
    ASSERT_FALSE(fs::exists(root));
    Ran activated = command({"setup", "--registration-key", "K", "--device-id", "d5"});
    ASSERT_EQ(activated.code, 0) << activated.err;
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(session_path()), 0600u);
}

TEST_F(EnrolCommands, RefusedConfigurationsLeaveTheStoredSessionAlone) {
    store_session_of("d0", "http://127.0.0.1:9/api/v1");
    const std::string stored = slurp(session_path());
    // A complete transport shared by the two schema cases, so that the version is the one thing
    // wrong in them: the number 2, and then 3 given as a string.
    const std::string t = R"("transport":{"kind":"zenoh","endpoints":[],"username":"u","password":"p"})";
    const struct Case {
        std::string reply;
        const char* error;
    } cases[] = {
        {R"({"device_id":"d1","api_key":"k","config":null})",
         "error: onboarding: Control returned no config blob on registration; cannot derive zenoh credentials\n"},
        {R"({"device_id":"d1","api_key":"k","config":{"schema_version":2,)" + t + "}}",
         "error: unsupported session schema: 2\n"},
        {R"({"device_id":"d1","api_key":"k","config":{"schema_version":"3",)" + t + "}}",
         "error: unsupported session schema: \"3\"\n"},
        {R"({"device_id":"d1","api_key":"k","config":{"schema_version":3,"transport":{"kind":"zenoh","endpoints":[],"username":"","password":"p"}}})",
         "error: onboarding: incomplete transport credentials: both username and password are required\n"},
        {R"({"device_id":"d1","config":{}})", nullptr},
    };
    // Each registration request takes the next case, so a command must send exactly one. A retry
    // would shift the later replies against their expected errors and finally read past the end of
    // the array. Atomic, so the handler may run on another thread than the test.
    std::atomic<std::size_t> next{0};
    control.on("POST", "/api/v1/devices/headless/register-with-reg-key",
               [&](const StandInRequest&) { return StandInReply::json(cases[next++].reply); });
    for (const auto& c : cases) {
        Ran ran = command({"register"}, {{"TARNWICK_REGISTRATION_KEY", "  K  "}});
        EXPECT_EQ(ran.code, 1) << c.reply;
        if (c.error) {
            EXPECT_EQ(ran.err, c.error);
        } else {
            EXPECT_EQ(ran.err.rfind("error: http: failed to decode the reply body: missing field `api_key`", 0), 0u)
                << ran.err;
        }
        // Compared byte for byte after each case, so a refused reply may not even rewrite the file
        // with equal content in another layout.
        EXPECT_EQ(slurp(session_path()), stored);
    }
    // The key from the environment went out trimmed.
    EXPECT_EQ(*control.requests().at(0).header("authorization"), "Bearer K");
}

// A computer that can't keep a session learns so before Control is asked;
// one whose save fails after all takes the new device back from Control.
TEST_F(EnrolCommands, ADeviceIsNeverLeftAtControlWithNothingOnThisComputer) {
    // The replies would let a registration succeed, so the failures below come from this
    // computer's side and not from Control.
    control.on("POST", "/api/v1/devices/headless/register-with-reg-key",
               StandInReply::json(strell_test_support::register_reply_json("d1", "k1")));
    control.on("DELETE", "/api/v1/agent/d1", StandInReply::status(204));
    control.on("PUT", "/api/v1/agent/d1/status", StandInReply::status(204));

    // A file where the data root belongs.
    write_text(root, "not a folder");
    for (const auto& words : {std::vector<std::string>{"register", "--registration-key", "K"},
                              std::vector<std::string>{"setup", "--registration-key", "K", "--device-id", "d1"}}) {
        const Ran refused = command(words);
        EXPECT_EQ(refused.code, 1) << words[0];
        EXPECT_EQ(refused.out, "") << words[0];
        EXPECT_TRUE(refused.err.starts_with("error: io: couldn't make the data folder " + root.string() + ": "))
            << refused.err;
    }
    // Checked after both commands: the data folder is tried before the first request goes out.
    EXPECT_TRUE(control.requests().empty());
    // The file has to go first, since create_directories can't make a folder beneath a regular
    // file.
    fs::remove(root);

    // A folder where the session file belongs: the root takes files, the
    // session can't go in.
    fs::create_directories(session_path());
    // The early check passes here because the root is a usable folder. The save fails after
    // Control has already answered with d1, which is what brings on the deregistration.
    const Ran unsaved = command({"register", "--registration-key", "K"});
    EXPECT_EQ(unsaved.code, 1);
    EXPECT_EQ(unsaved.out, "");
    EXPECT_EQ(unsaved.err, "note: the new device d1 was deregistered again, since this computer couldn't keep its "
                           "session\nerror: io: couldn't write " +
                               session_path().string() + ": Is a directory\n");
    EXPECT_EQ(sent_to("DELETE", "/api/v1/agent/d1").size(), 1u);
    // The offline report comes after a successful save, so a device taken back doesn't get one.
    EXPECT_TRUE(sent_to("PUT", "/api/v1/agent/d1/status").empty());
}

}  // namespace
