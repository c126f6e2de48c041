// Two people on one computer, each with an agent of their own: the second
// person's agent, finding the gateway port held by the first person's, serves
// on a port of its own and says so, and each person's tools reach only their
// own agent. The second person is another user of the machine: the test (run
// as root, as CI runs) starts that agent and its tools as that user.

#include <sys/wait.h>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "tests/integration/agent_harness.hpp"

namespace {

using namespace agent_harness;

constexpr uid_t kSecondPerson = 65534;
constexpr const char* kAsSecondPerson[] = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};

// The reply's bytes to a GET of `target` on loopback at `port`, sent by a
// process of `user`; empty when it couldn't connect. The child uses nothing
// but system calls: it is forked from a process that may run threads.
std::string get_as(uid_t user, std::uint16_t port, const std::string& target) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(3);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(4);
        if (::write(s, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(5);
        static char buffer[65536];
        for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;)
            if (::write(out[1], buffer, static_cast<std::size_t>(n)) != n) ::_exit(6);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return reply;
}

int status_of(const std::string& reply) { return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0; }

class TwoUsers : public AgentRun {
protected:
    fs::path out = dir / "agent.out";
    // The second person's own folders, theirs to write.
    fs::path home = dir / "second";
    fs::path their_runtime = home / "run";
    fs::path their_root = home / "root";

    void SetUp() override {
        AgentRun::SetUp();
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const fs::path& p : {home, their_runtime}) {
            fs::create_directories(p);
            ASSERT_EQ(::chown(p.c_str(), kSecondPerson, kSecondPerson), 0);
            fs::permissions(p, fs::perms::owner_all);
        }
    }

    // `words` of the program, run as the second person with their folders.
    platform::Command as_second_person(std::vector<std::string> words) const {
        std::vector<std::string> args(std::begin(kAsSecondPerson), std::end(kAsSecondPerson));
        args.push_back(TARNWICK_BINARY);
        args.insert(args.end(), words.begin(), words.end());
        platform::Command cmd("/usr/bin/setpriv", std::move(args));
        cmd.env["HOME"] = home.string();
        cmd.env["XDG_RUNTIME_DIR"] = their_runtime.string();
        cmd.env["XDG_CONFIG_HOME"] = (home / "config").string();
        cmd.env["XDG_DATA_HOME"] = (home / "data").string();
        cmd.env["TARNWICK_SERVE_PORT"] = std::to_string(serve_port);
        cmd.env["TARNWICK_VERSION_CHECK_URL"] = "http://127.0.0.1:9/latest-version";
        cmd.env["NO_COLOR"] = "1";
        cmd.env["DISPLAY"] = std::nullopt;
        cmd.env["WAYLAND_DISPLAY"] = std::nullopt;
        return cmd;
    }

    // The second person's `tarnwick status --json`, once their agent answers.
    std::optional<boost::json::object> their_status() {
        const strell_test_support::Deadline deadline(kAgentStart);
        while (!deadline.passed()) {
            Ran ran = run_to_end(as_second_person({"--root", their_root.string(), "status", "--json"}));
            auto read = strell_core::json::parse_value(ran.out);
            if (read && read->is_object() && read->as_object().contains("running") &&
                read->as_object().at("running").as_bool())
                return read->as_object();
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
};

TEST_F(TwoUsers, EachPersonsToolsReachOnlyTheirOwnAgent) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    Ran runs_there = run_to_end(as_second_person({"--version"}));
    if (runs_there.code != 0) GTEST_SKIP() << "the program can't run as another user here: " << runs_there.err;

    // The first person's agent, on the port every agent asks for.
    start_gateway_agent(out);
    platform::Command second = as_second_person({"--root", their_root.string(), "run"});
    second.env["TARNWICK_SUPERVISED"] = "1";
    second.stdout_stream = platform::Stdio::append_to(dir / "second.out");
    second.stderr_stream = platform::Stdio::append_to(dir / "second.out");
    auto their_agent = platform::spawn(second);
    ASSERT_TRUE(their_agent);
    struct Stop {
        platform::Child& child;
        ~Stop() {
            ::kill(static_cast<pid_t>(child.pid()), SIGTERM);
            (void)child.wait();
        }
    } stop{*their_agent};

    auto status = their_status();
    ASSERT_TRUE(status) << slurp(dir / "second.out");
    const auto their_port = static_cast<std::uint16_t>(status->at("serve_port").to_number<std::uint64_t>());
    EXPECT_NE(their_port, serve_port);
    EXPECT_FALSE(status->contains("serve_error")) << *status;
    const std::string conditions = strell_core::json::to_text(status->at("health"));
    EXPECT_NE(conditions.find("serving on port " + std::to_string(their_port) + ": port " +
                              std::to_string(serve_port) + " is another user's"),
              std::string::npos)
        << conditions;
    EXPECT_NE(slurp(their_root / "logs" / "agent.log").find("gateway port held by another user"), std::string::npos);

    // Each person's tools: answered by their own agent, refused by the other's.
    EXPECT_EQ(status_of(get_as(0, serve_port, "/v1/models")), 200);
    EXPECT_EQ(status_of(get_as(kSecondPerson, their_port, "/v1/models")), 200);
    const std::string refused = get_as(kSecondPerson, serve_port, "/v1/models");
    EXPECT_EQ(status_of(refused), 403) << refused;
    EXPECT_NE(refused.find("belongs to another user of this computer"), std::string::npos) << refused;
    EXPECT_EQ(status_of(get_as(0, their_port, "/v1/messages")), 403);

    // The port stays theirs at their next start.
    EXPECT_NE(slurp(their_root / "state" / "gateway-ports.json").find(std::to_string(their_port)), std::string::npos);
}

}  // namespace
