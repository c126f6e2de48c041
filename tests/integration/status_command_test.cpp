// `tarnwick status` as a shell runs it: the running agent's status, the last
// known one the agent left behind once it has gone, and what is shown when
// nothing is known, as text, as JSON and as a diagnostics file.

#include "tests/integration/agent_harness.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/daemon/ipc/messages.hpp"
#include "core/settings/paths.hpp"
#include "tests/integration/enrolled_device.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/port_holder.hpp"

namespace {

using namespace agent_harness;
namespace ipc = strell_core::daemon::ipc;
using strell_test_support::AgentStandIn;
using strell_test_support::write_text;

class StatusCommand : public ConsoleRun {
protected:
    fs::path status_file() const { return strell_core::paths::status_file(root); }

    // The busy golden record, stored while the agent was linked to Control.
    void store_busy_status(std::chrono::seconds age) {
        strell_test_support::write_text(
            status_file(), slurp(fs::path(STRELL_SOURCE_DIR) / "tests/core/daemon/status/golden/busy.pretty.json"));
        fs::last_write_time(status_file(), fs::file_time_type::clock::now() - age);
    }
};

// A script that starts the agent and acts on the phase at once must never read
// a registered device as one that needs setting up: the first Status the pipe
// answers at all already carries the session the start read.
TEST_F(StatusCommand, AnEnrolledAgentsFirstStatusAlreadyShowsItsDevice) {
    enrol(root, "tcp/127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port()));
    agent = start({"--root", root.string(), "run"}, dir / "agent.out", /*supervised=*/true);
    std::optional<std::string> first;
    const strell_test_support::Deadline deadline(kAgentStart);
    while (!first && !deadline.passed()) {
        if (auto r = ask(socket(), "\"Status\"\n"); r && !r->empty()) first = r;
        else std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(first) << slurp(dir / "agent.out");
    EXPECT_EQ(first->find("needs_setup"), std::string::npos) << *first;
    EXPECT_NE(first->find(R"("device":{"device_id":"d1")"), std::string::npos) << *first;
}

// The members of a JSON object text in order, and the object.
std::pair<std::vector<std::string>, boost::json::object> members_of(const std::string& text) {
    boost::json::object object = boost::json::parse(text).as_object();
    std::vector<std::string> keys;
    for (const auto& m : object) keys.emplace_back(m.key());
    return {keys, object};
}

TEST_F(StatusCommand, ShowsTheRunningAgentAndItsLastKnownStateOnceItHasGone) {
    // Enrolled against a router that never answers: idle, with no link.
    enrol(root, "tcp/127.0.0.1:" + std::to_string(strell_test_support::free_tcp_port()));
    start_gateway_agent(dir / "agent.out");

    const Ran text = run({"status"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out.rfind("tarnwick 2.5.3 headless (Idle)\n", 0), 0u) << text.out;
    // Nobody answers at Control's address either, and the report says so.
    const std::string lines[] = {"  device: Desk (d1)\n", "  control link: disconnected\n  control API: unreachable (http: ",
                                 "  control: http://127.0.0.1:9\n",
                                 "  local API: http://localhost:" + std::to_string(serve_port) + "/v1\n"};
    for (const std::string& line : lines)
        EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;

    const Ran json = run({"status", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    ASSERT_TRUE(json.out.ends_with("\n}\n")) << json.out;
    const auto [keys, object] = members_of(json.out);
    EXPECT_EQ(keys.front(), "version");
    EXPECT_EQ(keys.back(), "running");
    EXPECT_EQ(object.at("running"), true);
    EXPECT_EQ(object.at("phase"), "idle");

    ::kill(static_cast<pid_t>(agent->pid()), SIGTERM);
    ASSERT_TRUE(wait_exit(*agent, 60s)) << slurp(dir / "agent.out");
    agent.reset();
    const Ran gone = run({"status"});
    EXPECT_EQ(gone.code, 0) << gone.err;
    EXPECT_TRUE(std::regex_search(gone.out, std::regex("^tarnwick 2\\.5\\.3 headless \\(not running\\)\n"
                                                       "  last known state \\(\\d+s ago\\): Idle\n")))
        << gone.out;
}

TEST_F(StatusCommand, ALastKnownStatusNeverShowsALiveLink) {
    store_busy_status(12s);
    const Ran text = run({"status"});
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    std::smatch age;
    ASSERT_TRUE(std::regex_search(text.out, age,
                                  std::regex("^tarnwick 2\\.5\\.3 desktop \\(not running\\)\n"
                                             "  last known state \\((\\d+)s ago\\): Deploying\n"
                                             "  device: Studio PC \\(dev-7f3a\\)\n"
                                             "  control link: disconnected\n")))
        << text.out;
    // However slowly the command started.
    EXPECT_GE(std::stoi(age[1]), 12);
    EXPECT_LT(std::stoi(age[1]), 60);

    const Ran json = run({"status", "--json"});
    EXPECT_EQ(json.code, 0) << json.err;
    const auto [keys, object] = members_of(json.out);
    EXPECT_EQ(keys.back(), "running");
    EXPECT_EQ(object.at("running"), false);
    EXPECT_EQ(object.at("transport_connected"), false);

    // A file written "in the future" (a clock set back since) has no age.
    store_busy_status(-3600s);
    const Ran future = run({"status"});
    EXPECT_EQ(future.out.rfind("tarnwick 2.5.3 desktop (not running)\n  last known state (age unknown): Deploying\n", 0),
              0u)
        << future.out;
}

TEST_F(StatusCommand, AnAgentThatAnswersWithoutAStatusSendsItToTheFile) {
    AgentStandIn agent_in_trouble(AgentStandIn::always(ipc::reply::Err{"busy"}));
    store_busy_status(5s);
    const Ran ran = run({"status"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out.rfind("tarnwick 2.5.3 desktop (not running)\n", 0), 0u) << ran.out;
    EXPECT_EQ(agent_in_trouble.requests(), std::vector<ipc::Request>{ipc::request::Status{}});
}

TEST_F(StatusCommand, WithNothingKnownSaysSoAndWritesNoFile) {
    const struct {
        const char* what;
        std::optional<std::string> stored;
    } situations[] = {{"no status file", std::nullopt}, {"not a status record", "{\"version\": 3}"}};
    for (const auto& s : situations) {
        if (s.stored) strell_test_support::write_text(status_file(), *s.stored);
        const Ran text = run({"status"});
        EXPECT_EQ(text.code, 0) << s.what;
        EXPECT_EQ(text.out, "tarnwick not running\n") << s.what;
        EXPECT_EQ(text.err, "") << s.what;
        const Ran json = run({"status", "--json"});
        EXPECT_EQ(json.code, 0) << s.what;
        EXPECT_EQ(json.out, "{\"running\":false}\n") << s.what;
        const Ran diagnostics = run({"status", "--diagnostics", (dir / "diag.txt").string()});
        EXPECT_EQ(diagnostics.out, "tarnwick not running\n") << s.what;
        EXPECT_FALSE(fs::exists(dir / "diag.txt")) << s.what;
    }
}

TEST_F(StatusCommand, DiagnosticsGoWhereTheUserSaysAndOnlyThere) {
    store_busy_status(5s);
    strell_test_support::write_text(strell_core::paths::logs_dir(root) / "agent.log", "started with password=pw1\n");
    auto in_cwd = command_of({"status", "--json", "--diagnostics", "new/folders/diag.txt"});
    in_cwd.cwd = dir.path();
    const Ran written = run_to_end(std::move(in_cwd));
    EXPECT_EQ(written.code, 0) << written.err;
    EXPECT_EQ(written.out, "diagnostics written to new/folders/diag.txt\n");
    EXPECT_EQ(written.err, "");
    const fs::path file = dir / "new/folders/diag.txt";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string content = slurp(file);
    EXPECT_EQ(content.rfind("Tarnwick Strell diagnostics\nversion 2.5.3 on linux ", 0), 0u) << content;
    EXPECT_NE(content.find("  \"transport_connected\": false,\n"), std::string::npos);
    EXPECT_NE(content.find("  \"running\": false\n}\n\n== logs ==\n"), std::string::npos);
    EXPECT_NE(content.find("\n--- agent.log (last 300 lines) ---\nstarted with password=***\n"), std::string::npos)
        << content;

    const fs::path folder = dir / "a-folder";
    strell_test_support::write_text(folder / "inside.txt", "kept");
    const Ran refused = run({"status", "--diagnostics", folder.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err.rfind("error: io: ", 0), 0u) << refused.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"inside.txt"});
    EXPECT_EQ(slurp(folder / "inside.txt"), "kept");
}

// A path the user names is written as the user's own tools write one: "-"
// is standard output, a link is written through, a FIFO or a device is
// written in place, a file there keeps its mode, a new one is private, and a
// failure names the path.
TEST_F(StatusCommand, DiagnosticsGoToAPathTheWayAUsersToolWritesIt) {
    store_busy_status(5s);
    const fs::path real = dir / "kept.txt";
    write_text(real, "earlier");
    fs::permissions(real, static_cast<fs::perms>(0640));
    const fs::path link = dir / "link.txt";
    fs::create_symlink(real, link);
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Its reader, as a user's `cat` would be.
    std::string through_fifo;
    std::thread reader([&] { through_fifo = slurp(fifo); });
    const Ran to_fifo = run({"status", "--diagnostics", fifo.string()});
    // Lets the reader go even when the command never opened the FIFO.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    reader.join();
    EXPECT_EQ(to_fifo.code, 0) << to_fifo.err;
    EXPECT_TRUE(through_fifo.starts_with("Tarnwick Strell diagnostics\n")) << through_fifo;
    EXPECT_TRUE(fs::is_fifo(fifo));

    const Ran to_link = run({"status", "--diagnostics", link.string()});
    EXPECT_EQ(to_link.code, 0) << to_link.err;
    EXPECT_EQ(to_link.out, "diagnostics written to " + link.string() + "\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(slurp(real).starts_with("Tarnwick Strell diagnostics\n"));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::mask, static_cast<fs::perms>(0640));

    const fs::path fresh = dir / "fresh.txt";
    const Ran to_fresh = run({"status", "--diagnostics", fresh.string()});
    EXPECT_EQ(to_fresh.code, 0) << to_fresh.err;
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::mask, static_cast<fs::perms>(0600));

    const Ran to_stdout = run({"status", "--diagnostics", "-"});
    EXPECT_EQ(to_stdout.code, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out.starts_with("Tarnwick Strell diagnostics\n")) << to_stdout.out;
    EXPECT_EQ(to_stdout.out.find("diagnostics written to"), std::string::npos);
    EXPECT_FALSE(fs::exists(fs::current_path() / "-"));

    // A path that is standard output itself, through a link or by the name
    // of the file it goes to, is written as "-" is: the file comes whole,
    // never overwritten at its start by the line that says it was written.
    const fs::path selfout = dir / "selfout";
    fs::create_symlink("/proc/self/fd/1", selfout);
    const fs::path same = dir / "same.txt";
    for (const fs::path& named : {selfout, same}) {
        fs::remove(same);
        const Ran itself = run({"status", "--diagnostics", named.string()}, platform::Stdio::append_to(same));
        EXPECT_EQ(itself.code, 0) << itself.err;
        const std::string written = slurp(same);
        EXPECT_TRUE(written.starts_with("Tarnwick Strell diagnostics\n")) << named << ": " << written.substr(0, 80);
        EXPECT_EQ(written.find("diagnostics written to"), std::string::npos) << named;
    }
    EXPECT_TRUE(fs::is_symlink(selfout));

    // /dev/full takes the open and refuses the bytes; it stays the device.
    const Ran to_full = run({"status", "--diagnostics", "/dev/full"});
    EXPECT_EQ(to_full.code, 1);
    EXPECT_EQ(to_full.out, "");
    EXPECT_EQ(to_full.err, "error: io: couldn't write /dev/full: No space left on device\n");
    EXPECT_TRUE(fs::is_character_file("/dev/full"));

    // A folder nobody may add to, whoever runs the test.
    const Ran refused = run({"status", "--diagnostics", "/sys/diagnostics.txt"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.err.starts_with("error: io: couldn't write /sys/diagnostics.txt: ")) << refused.err;
}

TEST_F(StatusCommand, AGatewayThatCouldNotListenIsShownSo) {
    // Another program has the gateway's port before the agent starts.
    strell_test_support::PortHolder taken(serve_port);
    agent = start({"--root", root.string(), "run"}, dir / "agent.out", /*supervised=*/true);
    ASSERT_TRUE(wait_for_status(kAgentStart)) << slurp(dir / "agent.out");
    const std::string line =
        "  local API: not listening (serving port " + std::to_string(serve_port) + " is already in use by another process)\n";
    Ran shown;
    EXPECT_TRUE(strell_test_support::eventually(
        [&] {
            shown = run({"status"});
            return shown.out.find(line) != std::string::npos;
        },
        60s, 200ms))
        << shown.out;
    EXPECT_EQ(shown.out.find("http://localhost:"), std::string::npos) << shown.out;
}

}  // namespace
