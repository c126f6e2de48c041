// One agent run inside the test process: the start-up on a scratch data root,
// local requests sent as the pipe and the desktop send them, and the shutdown.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/daemon/agent.hpp"
#include "core/engines/llm/events.hpp"
#include "core/daemon/status_builder.hpp"
#include "core/json/record.hpp"
#include "core/log/capture.hpp"
#include "core/paths.hpp"
#include "core/platform/session_end.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "tests/core/daemon/engine_worker_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control_link.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace daemon = strell_core::daemon;
namespace runtime = strell_core::runtime;
namespace state = strell_core::state;
namespace sc = strell_core;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::FakeControlLink;
using strell_test_support::TempDir;
using namespace std::chrono_literals;

// Runs an agent inside the test process on a scratch data root and checks its status, log lines,
// files and the messages it sends to Control. A test first writes the session and desired state
// and adjusts the settings, since start() hands them to the run. It then drives the loop with
// send() or ask() and polls for results, because the run works on the runtime while the test
// thread waits. stop() asks for the shutdown and returns the run's result. FakeControl and
// EngineEvents stand at the two outer ends, recording what the agent does and feeding it commands
// or engine events.
state::PipelineEntry language_model(std::string id) {
    state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = lm.pipeline_id + ".gguf";
    return state::PipelineEntry{lm};
}

// The id is moved into pipeline_id first and the file name is built from there, since the
// parameter is no longer usable after the move. "ears" gives "ears.bin".
state::PipelineEntry transcriber(std::string id) {
    state::AudioTranscriber at;
    at.pipeline_id = std::move(id);
    at.model_name = at.pipeline_id + ".bin";
    return state::PipelineEntry{at};
}

// The routes keep their defaults, under which a device "d1" reports on "vexel/devices/d1/status".
// Tests that need other routes, or a Control that answers, change the returned session before
// saving it.
state::Session session_for(std::string device) {
    state::Session s;
    s.identity.device_id = std::move(device);
    s.identity.api_key = "key";
    s.identity.api_url = "https://control.example";
    s.transport.kind = "zenoh";
    s.created_unix = 1'700'000'000;
    return s;
}

// The control sessions the run opens: each attempt succeeds (a session
// double on one shared log, on the device id and routes of the session it
// was given, with an inbox the test can send on) unless `refuse` is set.
struct FakeControl {
    // Held through a shared pointer, so the opener inside the run and the test see the same
    // counters and inboxes. The mutex guards the inboxes; the counters and the flag are atomic and
    // need no lock.
    struct Shared {
        std::mutex mu;
        std::vector<daemon::CommandSender> inboxes;
        // Counts each call of the opener, also those that give no session; `opened` counts the
        // ones that did.
        std::atomic<int> attempts{0};
        std::atomic<int> opened{0};
        std::atomic<bool> refuse{false};
    };
    std::shared_ptr<FakeControlLink::Log> log = std::make_shared<FakeControlLink::Log>();
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    // The returned function holds its own shared pointers and not `this`. A test that leaves early
    // destroys its FakeControl before the fixture has shut the run down, and the opener must still
    // work then.
    daemon::ControlOpener opener() const {
        auto l = log;
        auto sh = shared;
        return [l, sh](std::optional<state::Session> s) -> asio::awaitable<std::optional<daemon::ControlChannel>> {
            std::optional<daemon::ControlChannel> out;
            ++sh->attempts;
            // Without a stored session, or while refusing, the caller gets an empty optional, and
            // the attempt has been counted all the same.
            if (!s || sh->refuse) co_return out;
            auto inbox = runtime::channel<daemon::CommandSample>(daemon::kCommandQueueCapacity);
            {
                std::lock_guard lk(sh->mu);
                // The channel is split here: the sending end is kept for the test to play
                // Control's commands, and the receiving end goes to the agent in the
                // ControlChannel.
                sh->inboxes.push_back(std::move(inbox.first));
            }
            ++sh->opened;
            out.emplace(daemon::ControlChannel{
                sc::transport::ZenohTransport{s->identity.device_id, s->routes, std::make_shared<FakeControlLink>(l)},
                std::move(inbox.second)});
            co_return out;
        };
    }
    // The inbox of the latest session.
    daemon::CommandSender inbox() const {
        // Needs at least one opened session, as back() on an empty vector is undefined; the
        // callers wait for a first put before asking. The sender is returned as a copy, so the
        // vector's own one still keeps the channel open.
        std::lock_guard lk(shared->mu);
        return shared->inboxes.back();
    }
    std::vector<FakeControlLink::Put> puts_on(const std::string& key) const {
        std::vector<FakeControlLink::Put> out;
        for (auto& p : log->all_puts())
            if (p.key == key) out.push_back(p);
        return out;
    }
    // Waits until `n` puts went to `key`.
    bool wait_for_puts(const std::string& key, std::size_t n, std::chrono::milliseconds limit = 5s) const {
        // Counts the puts since the log began, not since this call, so waiting for a session's
        // second online report means passing 2.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (puts_on(key).size() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

// Breaks the listening socket at `path` under the listener of this process
// (found by its folder: it was bound under a temporary name there): the
// descriptor number it accepts on comes to name the null device, while a
// copy keeps the socket itself listening, so a client that connects wakes the
// listener into an accept that fails. The copy is returned for the caller to
// close once the listener has failed (closing it at once could take the
// wake-up with it); -1 when there is no such listener.
// Only the client's connect orders the swap before the listener closes the
// descriptor, and a race detector cannot see through the kernel: `logs`,
// which the listener's failure is logged to before it closes, is locked in
// between, so that the order shows.
int break_listener(const fs::path& path, const Capture& logs) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        // Descriptors that aren't sockets fail the call, and sockets of other families are passed
        // over. What is left in addr is the address that this Unix socket was bound to.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) continue;
        // SO_ACCEPTCONN is set only on a listening socket, which leaves out connections that carry
        // the same address.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || !listening) continue;
        // Only the folders are compared, because the name the socket was bound under differs from
        // the file name in `path`.
        if (fs::path(addr.sun_path).parent_path() != path.parent_path()) continue;
        // The copy refers to the same open socket, so the dup3 below changes what the number `fd`
        // means without closing the listener.
        const int keep = ::dup(fd);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup3(null, fd, O_CLOEXEC);
        ::close(null);
        (void)logs.count("control socket failed");
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The family is still set from getsockname; only the path is replaced, by the public one
        // that clients connect to.
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        (void)::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ::close(client);
        return keep;
    }
    return -1;
}

// A client of the run's pipe that reads with a limit of its own.
class PipeClient {
public:
    // A failed connect doesn't throw; it leaves connected_ false for the test to check.
    explicit PipeClient(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~PipeClient() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    bool connected() const { return connected_; }
    // The result is dropped on purpose: a request that didn't get through shows up as a missing
    // reply.
    void send(std::string_view line) { (void)!::write(fd_, line.data(), line.size()); }

    // The reply line; none when the agent closed first or `limit` passed.
    std::optional<std::string> reply(std::chrono::milliseconds limit) {
        std::string got;
        // Reads until a line break has come, since a reply may arrive in pieces. The limit applies
        // to each wait and not to the whole reply. The returned text keeps its line break, so the
        // tests compare with "\"Ok\"\n".
        while (got.find('\n') == std::string::npos) {
            if (!readable(limit)) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    // True when the agent ends the connection within `limit`.
    bool ended_within(std::chrono::milliseconds limit) {
        // A read of 0 bytes is the end of the stream. A byte that arrives instead makes this
        // false, so it suits a connection that expects no reply.
        char c;
        return readable(limit) && ::read(fd_, &c, 1) == 0;
    }

private:
    bool readable(std::chrono::milliseconds limit) {
        // poll also returns 1 when the other side hangs up, so a closed connection counts as
        // readable and the read that follows tells which it was.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }
    int fd_;
    bool connected_ = false;
};

// Holds everything one run needs. A test that never calls start() can still use start_only(),
// which works on the same root, status cell and settings.
class AgentLoop : public ::testing::Test {
protected:
    // The run's gateway listens on a port of the system's choosing.
    strell_test_support::ScopedEnv serve_port{"TARNWICK_SERVE_PORT", "0"};
    TempDir dir{"agent-loop"};
    // Only named here, not created, so a start finds no data root unless the test has written into
    // it. The socket and lock files lie beside it in the scratch folder.
    fs::path root = dir / "root";
    runtime::Runtime rt;
    daemon::StatusWatch status{daemon::default_status_snapshot(true)};
    // The run's show-window signal, which the desktop side would wait on.
    runtime::Watch<std::uint64_t> show_window{0};
    daemon::RequestSender requests;
    // The receiving end of the request channel is moved into the run by start(), so a fixture can
    // start its loop once.
    std::optional<daemon::RequestReceiver> incoming;
    daemon::AgentSettings settings;
    // Valid from start() until its result is taken, which is how the destructor knows whether a
    // run is left to end.
    std::future<sc::Result<void>> run;

    // Delegates so that the two ends of one channel can be split into the members `requests` and
    // `incoming`.
    AgentLoop() : AgentLoop(daemon::request_channel()) {}
    explicit AgentLoop(std::pair<daemon::RequestSender, daemon::RequestReceiver> ch)
        : requests(std::move(ch.first)), incoming(std::move(ch.second)) {
        settings.pipe_path.dir = dir.path();
        settings.pipe_path.socket = dir / "agent.sock";
        settings.pipe_path.lock = dir / "agent.lock";
        settings.pipe.claim_retries = 0;
        // The stand-ins playing Control don't answer the offers call; a test
        // that wants the removal check sets its own.
        settings.refresh_model_offers = nullptr;
    }

    // A failed ASSERT leaves the test before stop(), and the run would then go on while the
    // fixture's members are destroyed. The shutdown is sent here for that case, with up to 20
    // seconds for it to end.
    ~AgentLoop() override {
        if (run.valid()) {
            send(daemon::local::Shutdown{});
            run.wait_for(20s);
        }
    }

    void start() {
        daemon::AgentEnv env{root, status, requests, true};
        env.show_window = show_window;
        // The settings go in at this point, so a test changes them before start(). use_future
        // carries the coroutine's result to `run`, where the test thread can wait for it.
        run = asio::co_spawn(rt.executor(), daemon::run_daemon(rt.blocking(), std::move(env), std::move(*incoming), settings),
                             asio::use_future);
    }

    // Blocks the test thread until the channel has taken the request, not until the loop has
    // handled it. Use ask() or eventually() to see the effect.
    void send(daemon::LocalRequest request) {
        auto sent = rt.block_on(requests.send(std::move(request)));
        EXPECT_TRUE(sent);
    }

    // Sends a change with an answer slot and returns the loop's answer.
    template <class Request>
    daemon::ChangeAnswer ask(Request request) {
        // The caller leaves the request's answer slot empty and it is filled here with the sending
        // end. An answer of nullopt means the change was accepted, and a text gives the reason for
        // a refusal.
        auto [tx, rx] = runtime::oneshot<daemon::ChangeAnswer>();
        request.answer.emplace(std::move(tx));
        send(std::move(request));
        auto got = rt.block_on(rx.recv());
        EXPECT_TRUE(got) << "the loop dropped the answer slot";
        // A dropped slot becomes the text "(no answer)", so a test that expects nullopt fails and
        // doesn't take silence for consent.
        return got ? *got : daemon::ChangeAnswer{"(no answer)"};
    }

    // Waits until the published status satisfies `holds`.
    template <class F>
    bool eventually(F holds, std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holds(status.get())) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One last look after the deadline, in case the status changed during the final sleep.
        return holds(status.get());
    }

    sc::Result<void> stop() {
        send(daemon::local::Shutdown{});
        EXPECT_EQ(run.wait_for(20s), std::future_status::ready);
        // Taking the result empties the future, so the destructor sees no run left to shut down.
        return run.get();
    }

    // Enrolled as dev-1 with `control` as Control, and the language model m1
    // desired.
    void enrol_with_m1_desired(const strell_test_support::HttpStandIn& control) {
        state::Session session = session_for("dev-1");
        session.identity.api_url = control.base_url();
        ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session));
        state::DesiredState desired;
        desired.pipelines.push_back(language_model("m1"));
        ASSERT_TRUE(state::save_desired_state(desired, root));
    }

    // Runs just the start-up and returns its context. No loop follows, so nothing takes requests,
    // and the running marker stays behind until the test removes it.
    sc::Result<daemon::DaemonContext> start_only() {
        daemon::AgentEnv env{root, status, requests, true};
        return rt.block_on(daemon::daemon_start(rt.blocking(), env, settings));
    }
};

TEST_F(AgentLoop, StartsOnAnEmptyRootPublishesAndShutsDownInOrder) {
    Capture logs{"strell_core::daemon"};
    start();
    // The loop's own record replaces the one the cell was made with.
    ASSERT_TRUE(eventually([&](const auto& s) { return status.version() > 0 && s.hostname.has_value(); }));
    // With no session stored, the device still has to be set up.
    EXPECT_EQ(status.get().phase, daemon::status::Phase::NeedsSetup);
    // The status cell and the file are filled separately, so the file is polled for on its own:
    // 500 rounds of 10 ms, about 5 seconds at most.
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);

    for (const char* folder : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / folder));
    EXPECT_TRUE(fs::exists(root / "state" / "running"));
    // The marker is empty because its presence alone carries the meaning: a start that finds it
    // takes the previous run as cut short.
    EXPECT_EQ(fs::file_size(root / "state" / "running"), 0u);
    EXPECT_TRUE(fs::exists(root / "state" / "desired.json"));
    const std::string written = strell_test_support::read_text(root / "state" / "status.json");
    EXPECT_NE(written.find("\"phase\": \"needs_setup\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"edition\": \"headless\""), std::string::npos) << written;

    auto started = logs.find(Level::Info, "tarnwick daemon starting");
    ASSERT_TRUE(started) << logs.text();
    // An ASSERT, since the lines below index the fields directly.
    ASSERT_EQ(started->fields.size(), 4u);
    EXPECT_EQ(started->fields[0], (std::pair<std::string, std::string>{"version", daemon::agent_version()}));
    EXPECT_EQ(started->fields[1], (std::pair<std::string, std::string>{"root", root.string()}));
    EXPECT_EQ(started->fields[2], (std::pair<std::string, std::string>{"edition", "headless"}));
    EXPECT_EQ(started->fields[3], (std::pair<std::string, std::string>{"channel", "prod"}));
    EXPECT_TRUE(logs.contains(Level::Info, "not onboarded; run: tarnwick register --registration-key <key>"));

    auto ended = stop();
    EXPECT_TRUE(ended) << ended.error().to_string();
    // An orderly end removes the marker, so the next start won't report a cut-short run.
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

// The fake speech engine holds its stop until told otherwise. The run has to give up on it after
// the limit, log a warning and still end without an error.
TEST_F(AgentLoop, AnEngineThatDoesNotStopIsLeftBehindAfterTheLimit) {
    Capture logs{"strell_core::daemon"};
    auto hanging = std::make_shared<strell_test_support::FakeEngineState>();
    hanging->hold_stop = true;
    settings.engines.speech = [hanging] {
        return std::make_unique<strell_test_support::FakeEngine>("stt", "audio_transcriber", hanging);
    };
    settings.engines_stop_limit = 200ms;
    start();
    ASSERT_TRUE(eventually([&](const auto&) { return status.version() > 0; }));
    auto ended = stop();
    EXPECT_TRUE(ended) << ended.error().to_string();
    // The engine was asked to stop once, so the warning is about waiting for it and not about a
    // stop that was never sent.
    EXPECT_EQ(hanging->read(&strell_test_support::FakeEngineState::stops), 1u);
    EXPECT_TRUE(logs.contains(Level::Warn, "engines did not stop in time; exiting anyway")) << logs.text();
    // Lets the held stop finish now that the run has ended without it.
    hanging->release_stop.notify_one();
}

// The marker refuses the start when its text, less the white space around it, equals the agent's
// version. A longer text that merely contains the version, or an empty file, doesn't.
TEST_F(AgentLoop, TestCrashMarkerHoldingThisVersionFailsTheStart) {
    const std::string version(daemon::agent_version());
    struct Case {
        std::string text;
        bool fails;
    } cases[] = {{version, true},           {version + "\n", true}, {"  " + version + " \r\n", true},
                 {version + ".1", false},   {"0." + version, false}, {"", false}};
    for (const auto& c : cases) {
        strell_test_support::write_text(root / "state" / "test-crash", c.text);
        auto started = start_only();
        EXPECT_EQ(!started, c.fails) << "marker: " << c.text;
        if (!started) {
            EXPECT_EQ(started.error().to_string(), "test-crash marker");
            // No desired state has been written yet when the marker refuses the start.
            EXPECT_FALSE(fs::exists(root / "state" / "desired.json"));
        }
        // Gives the next case an empty root, free of the marker and of the files a successful
        // start makes.
        fs::remove_all(root);
    }
}

// Made while the caller's values live, run once they are gone.
TEST_F(AgentLoop, AStartKeepsItsOwnArgumentsWhenTheCallersAreGone) {
    std::optional<asio::awaitable<sc::Result<daemon::DaemonContext>>> start;
    {
        daemon::AgentEnv env{root, status, requests, true};
        daemon::AgentSettings own = settings;
        // This only creates the coroutine; its body first runs when it is awaited below. By then
        // env and own are gone, so the start must have taken copies.
        start.emplace(daemon::daemon_start(rt.blocking(), env, own));
    }
    std::optional<sc::Result<daemon::DaemonContext>> ctx;
    // The lambda captures nothing and gets the task by value, which puts the task in the
    // coroutine's frame for as long as it runs. `out` is a reference, valid because block_on
    // returns only when the coroutine is done.
    auto keep = [](asio::awaitable<sc::Result<daemon::DaemonContext>> task,
                   std::optional<sc::Result<daemon::DaemonContext>>& out) -> asio::awaitable<void> {
        auto started = co_await std::move(task);
        out.emplace(std::move(started));
    };
    rt.block_on(keep(std::move(*start), ctx));
    ASSERT_TRUE(ctx && *ctx) << (ctx ? ctx->error().to_string() : "");
    EXPECT_TRUE(fs::exists(root / "state" / "running"));
    // The control pipe is already bound when daemon_start returns, before a loop exists.
    EXPECT_TRUE(fs::is_socket(settings.pipe_path.socket));
    (*ctx)->pipe_stop.cancel();
}

// Covers the two things a start forgives: a session file it can't read, which leaves the device
// unonboarded, and a stored policy that doesn't compile, which leaves the plain route in force.
TEST_F(AgentLoop, StartUpReadsWhatThePreviousRunLeft) {
    // A marker left behind: the previous run was cut short.
    strell_test_support::write_text(root / "state" / "running", "");
    strell_test_support::write_text(root / "session.json", R"({"schema_version":2})");
    Capture logs{"strell_core::daemon"};
    {
        auto started = start_only();
        ASSERT_TRUE(started) << started.error().to_string();
        EXPECT_TRUE(started->previous_run_cut_short);
        EXPECT_FALSE(started->session);
    }
    EXPECT_TRUE(logs.find(Level::Warn, "session unreadable; starting unonboarded")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Info, "not onboarded; run: tarnwick register --registration-key <key>"));

    // A stored session and a policy that does not compile.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-1")));
    // start_only() put the marker back and no shutdown removed it, so it is taken away by hand to
    // make the next start follow a clean end.
    fs::remove(root / "state" / "running");
    state::DesiredState refused;
    state::RoutingPolicyDocument policy;
    policy.revision = "r1";
    state::Rule rule;
    rule.id = "a";
    // Two rules with the id "a" are what the policy compiler turns down here.
    policy.rules = {rule, rule};
    refused.routing_policy = policy;
    ASSERT_TRUE(state::save_desired_state(refused, root));
    // A second capture, so the checks below concern the second start.
    Capture again{"strell_core::daemon"};
    auto started = start_only();
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_FALSE(started->previous_run_cut_short);
    ASSERT_TRUE(started->session);
    EXPECT_TRUE(again.contains(Level::Info, "session loaded", {{"device", "dev-1"}, {"api", "https://control.example"}}));
    EXPECT_TRUE(again.find(Level::Warn, "stored routing policy rejected; running the route")) << again.text();
    // The route is shared state and is read under its mutex. It must hold no policy document,
    // since the stored one was rejected.
    std::lock_guard lk(started->routing->mutex);
    EXPECT_FALSE(started->routing->route.document);
}

TEST_F(AgentLoop, ModelSettingsAreStoredShownOrRefusedWithTheirReason) {
    state::DesiredState desired;
    desired.pipelines = {language_model("chat"), transcriber("ears")};
    ASSERT_TRUE(state::save_desired_state(desired, root));
    Capture logs{"strell_core::daemon"};
    start();

    state::ModelSettings big;
    big.context = 8192;
    // nullopt is the accepting answer. The change must then show in two places, the published
    // status and model-settings.json.
    EXPECT_EQ(ask(daemon::local::SetModelSettings{big, "chat", {}}), std::nullopt);
    EXPECT_TRUE(eventually([&](const auto& s) {
        for (const auto& m : s.models)
            if (m.pipeline_id == "chat" && m.settings && *m.settings == big) return true;
        return false;
    }));
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-settings.json").find("8192"), std::string::npos);

    state::ModelSettings tiny;
    // 512 lies below the lower bound of 1K, which is 1024, so the answer names the value and the
    // range.
    tiny.context = 512;
    EXPECT_EQ(ask(daemon::local::SetModelSettings{tiny, "chat", {}}),
              daemon::ChangeAnswer{"context size 512 is outside 1K to 1024K"});
    EXPECT_TRUE(logs.contains(Level::Warn, "model settings not saved", {{"pipeline_id", "chat"}}));
    // A refused change leaves the stored one alone: 8192 is still in the file.
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-settings.json").find("8192"), std::string::npos);

    // "ears" exists but is a transcriber, and "nope" doesn't exist. Both are refused with the same
    // log line, because settings apply to language models only.
    for (const char* id : {"ears", "nope"}) {
        auto answer = ask(daemon::local::SetModelSettings{big, id, {}});
        EXPECT_TRUE(answer) << id;
        EXPECT_TRUE(logs.contains(Level::Warn, "model settings for a model that isn't a language model on this device",
                                  {{"pipeline_id", id}}));
    }

    // The empty record takes the entry out again.
    EXPECT_EQ(ask(daemon::local::SetModelSettings{state::ModelSettings{}, "chat", {}}), std::nullopt);
    EXPECT_EQ(strell_test_support::read_text(root / "state" / "model-settings.json").find("chat"), std::string::npos);
    EXPECT_TRUE(stop());
}

// Sends one local request after another to a single run and waits for each effect in the status
// before relying on it.
TEST_F(AgentLoop, LocalRequestsChangeTheStatus) {
    Capture logs{"strell_core::daemon"};
    start();

    auto refusal = ask(daemon::local::SetServing{true, "missing", {}});
    EXPECT_TRUE(refusal);
    EXPECT_TRUE(logs.contains(Level::Warn, "serve toggle for unknown pipeline", {{"pipeline_id", "missing"}}));

    send(daemon::local::UpdateAvailable{"2.6.0"});
    EXPECT_TRUE(eventually([](const auto& s) { return s.update_available == std::optional<std::string>("2.6.0"); }));
    EXPECT_TRUE(logs.contains(Level::Info, "update available", {{"version", "2.6.0"}}));
    // An empty version withdraws the notice that the request before it put up.
    send(daemon::local::UpdateAvailable{std::nullopt});
    EXPECT_TRUE(eventually([](const auto& s) { return !s.update_available; }));

    send(daemon::local::ConnectChanged{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.connect_revision == 1; }));

    // A session written by set-up is taken in on Reload, and dropped again
    // after a deregistration.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-7")));
    // The session file is written first and the request sent after, as it is the Reload that makes
    // the loop read the file.
    send(daemon::local::Reload{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.device && s.device->device_id == "dev-7"; }));
    ASSERT_TRUE(state::remove_session(root));
    send(daemon::local::Reload{});
    EXPECT_TRUE(eventually([](const auto& s) { return !s.device; }));

    // Taken in order: once the later change shows, the window was asked for.
    send(daemon::local::ShowWindow{});
    send(daemon::local::ConnectChanged{});
    EXPECT_TRUE(eventually([](const auto& s) { return s.connect_revision == 2; }));
    // One request gives version 1 and value 1, so the signal counts requests and a waiter can tell
    // a new one from the last.
    EXPECT_EQ(show_window.version(), 1u);
    EXPECT_EQ(show_window.get(), 1u);
    EXPECT_TRUE(stop());
}

// The catalogue's " Model One " must reach the status and the names file without the spaces around
// it.
TEST_F(AgentLoop, WhileControlIsReachableMissingDisplayNamesAreAskedOfItsCatalogue) {
    strell_test_support::HttpStandIn control;
    control.on("GET", "/agent/dev-1/available-models",
               strell_test_support::StandInReply::json(
                   R"({"models":[{"model_id":"m1","display_name":" Model One ","model_type":"llm",)"
                   R"("size_bytes":1,"filename_on_server":"m1.gguf"}]})"));
    enrol_with_m1_desired(control);
    // The model is on disk: Control is asked for names only.
    strell_test_support::write_text(sc::paths::models_dir(root) / "m1.gguf", "weights");
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    start();

    ASSERT_TRUE(eventually([](const auto& s) {
        return !s.models.empty() && s.models[0].display_name == std::optional<std::string>("Model One");
    }));
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "model-names.json"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(strell_test_support::read_text(root / "state" / "model-names.json").find("\"Model One\""),
              std::string::npos);
    const auto asked = control.requests();
    // One request in all: the catalogue call. With the model file in place there is no download to
    // add a second.
    ASSERT_EQ(asked.size(), 1u);
    // "key" is the api_key that session_for() stores.
    EXPECT_EQ(*asked[0].header("authorization"), "Bearer key");
    EXPECT_TRUE(stop());
}

// Breaks the pipe's listener under a running agent. The run must end by itself, with the error as
// its result, and still do its orderly clean-up.
TEST_F(AgentLoop, AFailedControlPipeEndsTheRunWithAnError) {
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(logs.wait_for("tarnwick daemon starting"));
    // The listener has to be bound before break_listener() can find it, and the first status file
    // shows the run has come that far.
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);
    const int kept = break_listener(settings.pipe_path.socket, logs);
    ASSERT_GE(kept, 0);
    // The copy stays open during this wait, since closing it earlier could lose the wake-up that
    // makes the accept fail.
    const auto ending = run.wait_for(10s);
    ::close(kept);
    ASSERT_EQ(ending, std::future_status::ready) << logs.text();
    auto ended = run.get();
    ASSERT_FALSE(ended);
    // rfind with position 0 tests for a prefix; the system's own error text follows it and isn't
    // compared.
    EXPECT_EQ(ended.error().to_string().rfind("the control pipe server failed: io: ", 0), 0u) << ended.error();
    EXPECT_TRUE(logs.find(Level::Error, "control socket failed")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Error, "a task the agent can't run without has ended; shutting down",
                              {{"task", "control pipe server"}}))
        << logs.text();
    // Ended in order all the same.
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

TEST_F(AgentLoop, DuringTheShutdownRequestsAreRefusedAtOnceAndConnectionsEndWithTheRun) {
    // A control session that never goes offline keeps the shutdown going for
    // two close limits.
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-1")));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    // Applies once to the offline report and once to the close, so about two seconds remain in
    // which to look at the shutdown.
    settings.control_close_limit = 1s;
    start();
    for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);
    // Holds back puts whose text contains "offline", so the online report isn't affected.
    control_sessions.log->hang_puts_with("\"offline\"");
    control_sessions.log->hang_close = true;
    // Connected before the shutdown and never sends anything, to show later that an open
    // connection doesn't outlive the run.
    PipeClient idle(settings.pipe_path.socket);
    ASSERT_TRUE(idle.connected());

    send(daemon::local::Shutdown{});
    std::optional<std::string> answer;
    // Requests that arrive before the loop takes the Shutdown are still answered "Ok". The loop
    // asks again until another answer comes, at most 50 times.
    for (int i = 0; i < 50; ++i) {
        PipeClient client(settings.pipe_path.socket);
        client.send("\"ConnectChanged\"\n");
        answer = client.reply(500ms);
        // Queued while the loop had not taken the Shutdown yet; never held.
        ASSERT_TRUE(answer) << "a request waited during the shutdown";
        if (*answer != "\"Ok\"\n") break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(answer, std::optional<std::string>("{\"Err\":\"channel closed\"}\n"));
    // Shows that the refusal came during the shutdown and not from an agent that had already
    // ended.
    EXPECT_NE(run.wait_for(0s), std::future_status::ready) << "the shutdown ended before the test could look";
    // The status is still answered while the shutdown runs.
    PipeClient asking(settings.pipe_path.socket);
    asking.send("\"Status\"\n");
    auto shown = asking.reply(2s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("{\"Status\":", 0), 0u) << *shown;

    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get());
    // The connection that never asked ends with the run, not after its read limit.
    EXPECT_TRUE(idle.ended_within(3s));
}

TEST_F(AgentLoop, LocalRemovalIdsCountUpPerProcess) {
    const std::string first = daemon::next_local_removal_id();
    const std::string second = daemon::next_local_removal_id();
    ASSERT_EQ(first.rfind("local-remove-", 0), 0u);
    // "local-remove-" is 13 characters long, so substr(13) leaves the number. The counter belongs
    // to the process and other tests may have moved it, so only the step of one is checked.
    EXPECT_EQ(std::stoull(second.substr(13)), std::stoull(first.substr(13)) + 1);
}

// The session-end notice reaches the first agent run of a process only, so
// this runs in a process of its own.
TEST_F(AgentLoop, SessionEndNoticeShutsDownAndReleasesTheWaiter) {
    // In this style the child process runs the test binary afresh up to the EXPECT_EXIT. It thus
    // builds its own fixture and runtime threads, which a plain fork wouldn't carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
        Capture logs{"strell_core::daemon"};
        start();
        // The first status is published once the loop watches its sources.
        for (int i = 0; i < 500 && !fs::exists(root / "state" / "status.json"); ++i) std::this_thread::sleep_for(10ms);
        const auto begun = std::chrono::steady_clock::now();
        strell_core::platform::on_session_end(4s);
        // The notice may hold its caller for 4 seconds. Returning in under 3 shows that the run
        // released it and that the time didn't simply run out.
        const bool released_early = std::chrono::steady_clock::now() - begun < 3s;
        const bool ended = run.wait_for(10s) == std::future_status::ready && run.get();
        const bool logged = logs.contains(Level::Info, "the OS session is ending; shutting down");
        const bool marker_gone = !fs::exists(root / "state" / "running");
        // EXPECT_EXIT matches its pattern against the child's standard error, so the four findings
        // are printed there, and a failure shows which one was 0.
        std::fprintf(stderr, "released=%d ended=%d logged=%d marker_gone=%d\n", released_early, ended, logged,
                     marker_gone);
        // Ends the child at once with the verdict as exit code, without running destructors while
        // the runtime's threads are still there.
        std::_Exit(released_early && ended && logged && marker_gone ? 0 : 1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "released=1 ended=1 logged=1 marker_gone=1");
}

// Two faulty commands are queued and then the stream is closed. The agent must log both, report
// the closed stream once, and still shut down quickly with a session that hangs.
TEST_F(AgentLoop, AClosedCommandStreamWarnsOnceAndAStuckSessionCannotHoldTheShutdown) {
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("dev-1")));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    settings.control_close_limit = 200ms;
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/dev-1/status", 1));
    // A copy of the sender. The stored one is cleared next, which makes this the last one held by
    // the test.
    daemon::CommandSender tx = control_sessions.inbox();
    {
        std::lock_guard lk(control_sessions.shared->mu);
        control_sessions.shared->inboxes.clear();
    }
    control_sessions.log->hang_puts_with("\"offline\"");
    control_sessions.log->hang_close = true;
    // Valid JSON, but not an object: it has no id, type or fields, so the log shows "-" for the
    // first two and an empty field list.
    ASSERT_TRUE(rt.block_on(tx.send(daemon::CommandSample{"[]"})));
    ASSERT_TRUE(rt.block_on(tx.send(daemon::CommandSample{R"({"id":"c1","type":"NOPE","config":{"a":1,"b":2}})"})));
    {
        // Moving the last sender into a scope that ends at once closes the channel behind the two
        // queued samples.
        auto gone = std::move(tx);
    }
    auto stream_errors = [&] {
        std::size_t n = 0;
        for (const auto& e : logs.events()) n += e.message == "command stream error";
        return n;
    };
    for (int i = 0; i < 1000 && stream_errors() == 0; ++i) std::this_thread::sleep_for(10ms);
    // A dead subscription would keep warning; a quiet source says nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stream_errors(), 1u) << logs.text();
    auto empty = logs.find_if([](const auto& e) { return e.message == "invalid command" && *e.field("cid") == "-"; });
    ASSERT_TRUE(empty) << logs.text();
    EXPECT_EQ(*empty->field("kind"), "-");
    EXPECT_EQ(*empty->field("fields"), "");
    // The field is left out altogether when the command has no config, so the lookup gives a null
    // pointer.
    EXPECT_EQ(empty->field("config_fields"), nullptr);
    EXPECT_TRUE(logs.contains(Level::Warn, "invalid command",
                              {{"cid", "c1"}, {"kind", "NOPE"}, {"fields", "id,type,config"}, {"config_fields", "a,b"}}))
        << logs.text();

    const auto begun = std::chrono::steady_clock::now();
    auto ended = stop();
    EXPECT_TRUE(ended);
    // The hanging report and the hanging close cost up to 200 ms each, well inside 3 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

// ---- the control session ----

std::string online_record() { return std::string(R"({"status":"online","agent_version":")") + std::string(daemon::agent_version()) + "\"}"; }
// Built as exact text, since the tests compare whole payloads, including the order of the fields.
std::string offline_record() { return std::string(R"({"status":"offline","agent_version":")") + std::string(daemon::agent_version()) + "\"}"; }

TEST_F(AgentLoop, AnEnrolledStartComesOnlineAndEveryCommandGetsAResult) {
    state::Session session = session_for("d1");
    // The placeholder stands here twice and both are filled in: the result for c10 goes to
    // "org/r/c10/again/c10".
    session.routes.command_result = "org/r/{cid}/again/{cid}";
    // Control's catalogue is asked for the models' names: nobody listens there.
    session.identity.api_url = "http://127.0.0.1:9";
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session));
    state::DesiredState desired;
    // Stored as p2 before p1, so the reports below show that the stored order is kept and the ids
    // aren't sorted.
    desired.pipelines = {language_model("p2"), language_model("p1")};
    ASSERT_TRUE(state::save_desired_state(desired, root));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    start();

    // p1 is reported last, so its put means that the device's own record and p2's are in the log
    // too.
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/models/p1/status", 1));
    const auto first = control_sessions.log->all_puts();
    ASSERT_GE(first.size(), 3u);
    const std::vector<FakeControlLink::Put> online = {
        {"vexel/devices/d1/status", online_record()},
        {"vexel/devices/d1/models/p2/status", R"({"installed":false,"running":false,"serving":false})"},
        {"vexel/devices/d1/models/p1/status", R"({"installed":false,"running":false,"serving":false})"},
    };
    EXPECT_EQ(std::vector<FakeControlLink::Put>(first.begin(), first.begin() + 3), online);
    EXPECT_TRUE(eventually([](const auto& s) { return s.transport_connected; }));

    daemon::CommandSender inbox = control_sessions.inbox();
    // An unknown type, a command without an id, and a valid one. The valid one is last and
    // commands are taken in order, so its result shows that the others have been dealt with.
    const char* commands[] = {R"({"id":"c9","type":"NOPE"})", R"({"type":"NOPE"})", R"({"id":"c10","type":"STATUS"})"};
    for (const char* c : commands) {
        daemon::CommandSample sample{c};
        ASSERT_TRUE(rt.block_on(inbox.send(std::move(sample))));
    }
    ASSERT_TRUE(control_sessions.wait_for_puts("org/r/c10/again/c10", 1));
    EXPECT_EQ(control_sessions.puts_on("org/r/c9/again/c9"),
              (std::vector<FakeControlLink::Put>{
                  {"org/r/c9/again/c9", R"({"status":"failed","output":"Invalid command payload"})"}}));
    EXPECT_EQ(control_sessions.puts_on("org/r/c10/again/c10")[0].payload,
              R"({"status":"completed","output":"status reported"})");

    auto ended = stop();
    EXPECT_TRUE(ended);
    // Offline goes out before the session is closed.
    const auto events = control_sessions.log->all_events();
    ASSERT_GE(events.size(), 2u);
    // The last two events are checked from the end, as the number of events before them isn't
    // fixed.
    EXPECT_EQ(events[events.size() - 2], "put vexel/devices/d1/status");
    EXPECT_EQ(events.back(), "close");
    EXPECT_EQ(control_sessions.log->all_puts().back().payload, offline_record());
}

TEST_F(AgentLoop, ASilentRouterIsDroppedAndReopenedAndARemovedDeviceWaitsForReload) {
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("d1")));
    // The status tells of a removal only for an installed agent.
    strell_test_support::write_text(root / "tarnwick", "");
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    settings.housekeeping_period = 50ms;
    // Cuts the silence limit to 300 ms for the test. The "30 seconds" in the log line is fixed
    // text and doesn't follow this setting.
    settings.connection.silence_limit = 300ms;
    settings.connection.retry_first = 100ms;
    settings.connection.retry_max = 200ms;
    settings.connection.ticker_period = 200ms;
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto checks = std::make_shared<std::atomic<int>>(0);
    // Stands in for the call that tells whether Control has removed the device: true means
    // removed. It counts its calls, and its shared pointers keep both values alive for as long as
    // the run holds the function.
    settings.refresh_model_offers = [removed, checks](sc::control::SharedControlClient, bool) -> asio::awaitable<bool> {
        ++*checks;
        co_return removed->load();
    };
    Capture logs{"strell_core::daemon"};
    start();
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/status", 1));
    EXPECT_EQ(*checks, 0) << "with a session open at start, Control is not asked";

    // The router goes quiet: the session is dropped without an offline
    // report, Control is asked about the device, and the session reopens.
    control_sessions.log->router = false;
    // Waits for the drop before the router comes back; with the router back too soon the silence
    // would end unnoticed.
    ASSERT_TRUE(logs.wait_for("no connection to Control's router for 30 seconds; reconnecting"));
    EXPECT_TRUE(logs.find(Level::Warn, "no connection to Control's router for 30 seconds; reconnecting"));
    control_sessions.log->router = true;
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/status", 2));
    EXPECT_GE(control_sessions.shared->opened, 2);
    EXPECT_GE(*checks, 1);
    // Both reports say online: a session dropped for silence sends no offline record, as nothing
    // would carry it.
    for (const auto& p : control_sessions.puts_on("vexel/devices/d1/status")) EXPECT_EQ(p.payload, online_record());

    // Now Control no longer knows the device: nothing reopens on the ticker
    // while it keeps saying so.
    removed->store(true);
    control_sessions.log->router = false;
    ASSERT_TRUE(eventually([](const auto& s) { return s.removed_from_control; }));
    EXPECT_FALSE(status.get().transport_connected);
    const int opened = control_sessions.shared->opened;
    const int asked = *checks;
    // Three ticker periods of 200 ms, time enough for a reopening that shouldn't happen.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(control_sessions.shared->opened, opened);
    EXPECT_GT(*checks, asked) << "the ticker keeps asking Control while the device is marked removed";

    // A reload clears the mark and reopens at once.
    control_sessions.log->router = true;
    // The check still answers "removed" here, so it is the request itself that clears the mark and
    // opens one session more. The router is back first, or the new session would fall silent as
    // well.
    send(daemon::local::Reload{});
    ASSERT_TRUE(eventually([](const auto& s) { return !s.removed_from_control && s.transport_connected; }));
    EXPECT_EQ(control_sessions.shared->opened, opened + 1);

    // Marked removed again; an answer that no longer says so clears the
    // mark on the ticker, which then reopens.
    control_sessions.log->router = false;
    ASSERT_TRUE(eventually([](const auto& s) { return s.removed_from_control; }));
    control_sessions.log->router = true;
    // From here on it is the ticker's next question to Control, and no request from the test, that
    // brings the session back.
    removed->store(false);
    ASSERT_TRUE(eventually([](const auto& s) { return !s.removed_from_control && s.transport_connected; }));
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, AReloadWithNewRoutesGoesOfflineOnTheOldSessionAndOnlineOnTheNewKey) {
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), session_for("d1")));
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    start();
    ASSERT_TRUE(control_sessions.wait_for_puts("vexel/devices/d1/status", 1));

    state::Session moved = session_for("d1");
    // Only the lifecycle route changes. The agent must say goodbye on the old key, close, and
    // report online on the new one.
    moved.routes.lifecycle = "org/x/alive";
    ASSERT_TRUE(state::save_session(sc::paths::session_file(root), moved));
    send(daemon::local::Reload{});
    ASSERT_TRUE(control_sessions.wait_for_puts("org/x/alive", 1));

    // A telemetry tick may put a metrics sample in between; the lifecycle
    // order is what counts here.
    const std::vector<std::string> want = {"put vexel/devices/d1/status", "put vexel/devices/d1/status", "close",
                                           "put org/x/alive"};
    std::vector<std::string> lifecycle;
    for (const std::string& e : control_sessions.log->all_events())
        if (e.find("/metrics/") == std::string::npos) lifecycle.push_back(e);
    EXPECT_EQ(lifecycle, want);
    std::vector<std::string> payloads;
    for (const auto& p : control_sessions.log->all_puts())
        if (p.key.find("/metrics/") == std::string::npos) payloads.push_back(p.payload);
    ASSERT_EQ(payloads.size(), 3u);
    EXPECT_EQ(payloads[1], offline_record());
    EXPECT_EQ(payloads[2], online_record());
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, ADeviceThatIsNotEnrolledNeverOpensASession) {
    FakeControl control_sessions;
    settings.open_control = control_sessions.opener();
    settings.housekeeping_period = 50ms;
    settings.connection.ticker_period = 100ms;
    settings.connection.retry_first = 50ms;
    Capture logs{"strell_core::daemon"};
    start();
    // Four ticker periods of 100 ms in which a session could wrongly be opened.
    std::this_thread::sleep_for(400ms);
    // Checks the sessions opened and not the attempts, since the opener gives nothing when there
    // is no stored session.
    EXPECT_EQ(control_sessions.shared->opened, 0);
    EXPECT_TRUE(control_sessions.log->all_puts().empty());
    EXPECT_FALSE(logs.find("no connection to Control's router for 30 seconds; reconnecting"));
    EXPECT_TRUE(stop());
}

}  // namespace

namespace {

TEST_F(AgentLoop, HeldBackDownloadsRestartAtTheirDeadlineAndEndInstalled) {
    strell_test_support::HttpStandIn control;
    control.on("GET", "/models/*", strell_test_support::StandInReply::text("the model's bytes"));
    enrol_with_m1_desired(control);
    // The previous run crashed, after three counted restarts just now.
    const std::string now = std::to_string(runtime::unix_seconds_now());
    strell_test_support::write_text(root / "state" / "running", "");
    // Three restarts stamped with the present second fall inside the window, which is what makes
    // the agent hold the download back.
    strell_test_support::write_text(root / "state" / "downloads-resumed", now + "\n" + now + "\n" + now);
    // The stamps leave the window after 2 seconds, and the held download becomes due within the
    // test.
    settings.resume.window_secs = 2;
    Capture logs{"strell_core::daemon"};
    start();

    ASSERT_TRUE(logs.wait_for("interrupted downloads held back after repeated crashes; restarting them later"))
        << logs.text();
    ASSERT_TRUE(eventually([](const auto& s) { return !s.models.empty() && s.models[0].retry_at.has_value(); }));
    EXPECT_TRUE(control.requests().empty());

    // The next housekeeping pass after the deadline restarts it, counted.
    ASSERT_TRUE(eventually([](const auto& s) { return !s.models.empty() && s.models[0].installed; }, 15s))
        << logs.text();
    // The one request is the restart itself; none was made while the download was held.
    ASSERT_EQ(control.requests().size(), 1u);
    EXPECT_EQ(control.requests()[0].path, "/models/m1.gguf/download/dev-1/agent");
    EXPECT_EQ(strell_test_support::read_text(sc::paths::models_dir(root) / "m1.gguf"), "the model's bytes");
    EXPECT_TRUE(logs.contains(Level::Info, "restarting interrupted download: m1.gguf"));
    EXPECT_TRUE(logs.contains(Level::Info, "model installed: m1.gguf"));
    EXPECT_FALSE(status.get().models[0].retry_at.has_value());
    const std::string marker = strell_test_support::read_text(root / "state" / "downloads-resumed");
    // Three stamps would leave two line breaks and a single stamp none, so 0 means just the new
    // restart remains.
    EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 0) << marker;  // the old times have left the window
    EXPECT_TRUE(stop());
}

// ---- the engine's word on its models ----

namespace sev = strell_core::engines::llm::swap_event;
using strell_core::engines::llm::SwapModelState;

// The worker drives a fake language-model engine; the test feeds the events
// its watcher would send on the channel the engine was given.
struct EngineEvents : AgentLoop {
    // Guards `events` while the factory sets it, as the agent makes its engine away from the test
    // thread.
    std::mutex mu;
    std::optional<strell_core::engines::llm::EngineEventSender> events;
    // Shared by the test and the engines made for it, so the count of stops goes on across
    // restarts.
    std::shared_ptr<strell_test_support::FakeEngineState> llm = std::make_shared<strell_test_support::FakeEngineState>();

    EngineEvents() {
        settings.housekeeping_period = 20ms;
        settings.engines.make_llm = [this](strell_core::engines::llm::LlmEngineContext ctx) {
            std::lock_guard lk(mu);
            // A restarted engine brings a new context, and emplace then replaces the old sender.
            events.emplace(std::move(ctx.events));
            return std::make_unique<strell_test_support::FakeEngine>("llm", "language_model", llm);
        };
    }

    // m1 installed and served as "qwen".
    void serve_m1() {
        state::DesiredState desired;
        auto m1 = language_model("m1");
        // The engine's events name the model by its served name "qwen", while the status and the
        // load times use the pipeline id "m1".
        std::get<state::LanguageModel>(m1.pipeline).serving = state::Serving{"qwen", {}};
        desired.pipelines.push_back(m1);
        ASSERT_TRUE(state::save_desired_state(desired, root));
        fs::create_directories(root / "models");
        strell_test_support::write_text(root / "models" / "m1.gguf", "gguf");
        // "gguf" is 4 bytes long, and the size recorded beside the file has to agree with it for
        // the model to count as installed.
        strell_test_support::write_text(root / "models" / "m1.gguf.size", "4");
    }
    void feed(strell_core::engines::llm::SwapEvent e) { EXPECT_TRUE(rt.block_on(events->send(std::move(e)))); }
    bool m1_is(daemon::status::LoadState state) {
        return eventually(
            [&](const daemon::status::StatusSnapshot& s) { return !s.models.empty() && s.models[0].state == state; },
            20s);
    }
    // Every stop before the run's own at shutdown is a restart.
    std::size_t restart_count() { return llm->read(&strell_test_support::FakeEngineState::stops); }
};

TEST_F(EngineEvents, AServedModelGoesFromStartingThroughLoadedToIdleAndItsLoadTimeIsKept) {
    using daemon::status::LoadState;
    serve_m1();
    start();
    // The events sender is set when the engine is made, so the test waits for the engine to run
    // before it feeds anything.
    ASSERT_TRUE(m1_is(LoadState::Idle)) << "the engine runs with the model";
    ASSERT_TRUE(events);
    feed(sev::ModelStates{{{"qwen", SwapModelState::Starting}}});
    ASSERT_TRUE(m1_is(LoadState::Loading));
    feed(sev::ModelStates{{{"qwen", SwapModelState::Ready}}});
    feed(sev::ToolSupport{"qwen", true});
    ASSERT_TRUE(m1_is(LoadState::Loaded));
    ASSERT_TRUE(eventually([](const auto& s) { return s.models[0].tools == true; }));
    const fs::path times = root / "state" / "load-times.json";
    for (int i = 0; i < 500 && !fs::exists(times); ++i) std::this_thread::sleep_for(10ms);
    // The time is kept under the pipeline id, and the value isn't checked because it depends on
    // the machine.
    EXPECT_NE(strell_test_support::read_text(times).find("\"m1\": "), std::string::npos);
    feed(sev::ModelStates{{{"qwen", SwapModelState::Stopped}}});
    EXPECT_TRUE(m1_is(LoadState::Idle));
    EXPECT_TRUE(stop());
}

TEST_F(EngineEvents, ALoadFailureIsWarnedOncePerTextAndATakenPortRestartsTheEngineAtMostOnceIn30s) {
    using daemon::status::LoadState;
    serve_m1();
    Capture logs{"strell_core::daemon"};
    start();
    // The engine's health comes on another channel than its events: it is
    // in before the events that follow it here.
    ASSERT_TRUE(m1_is(LoadState::Idle));
    const std::string taken = "Another program was using port 8201, which this model's server needs";
    feed(sev::ModelStates{{{"qwen", SwapModelState::Starting}}});
    // The failure comes between Starting and Stopped, and the Stopped after it must not turn
    // Failed back into Idle.
    feed(sev::LoadFailed{"qwen", taken});
    feed(sev::ModelStates{{{"qwen", SwapModelState::Stopped}}});
    ASSERT_TRUE(m1_is(LoadState::Failed));
    EXPECT_EQ(status.get().models[0].load_error, taken);
    // The same text again adds neither a warning nor a restart; the different text after it adds a
    // warning only.
    feed(sev::LoadFailed{"qwen", taken});
    feed(sev::LoadFailed{"qwen", "out of memory"});
    // Events are handled in order, so once "out of memory" shows, the repeated failure before it
    // has been dealt with and the counts below are final. Two warnings stand for two distinct
    // texts.
    ASSERT_TRUE(eventually([](const auto& s) { return s.models[0].load_error == "out of memory"; }));
    EXPECT_EQ(logs.count("model failed to load"), 2u) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Warn, "model failed to load", {{"model", "qwen"}, {"error", taken}}));
    EXPECT_EQ(logs.count("starting the model engine again on free ports"), 1u) << logs.text();
    // The worker stops the engine on its own time.
    EXPECT_TRUE(strell_test_support::eventually([&] { return restart_count() == 1u; }));

    // A build that can't run restarts whenever it's told; a partial load warns.
    feed(sev::GpuBuildFailed{"qwen", "ErrorDeviceLost", "llm"});
    // 20 of 33 on the GPU is a partial load, which is logged as a warning with both numbers.
    feed(sev::Offload{"qwen", 20, 33});
    ASSERT_TRUE(logs.wait_for("model loaded partly on the CPU"));
    EXPECT_TRUE(logs.contains(Level::Warn, "model loaded partly on the CPU",
                              {{"model", "qwen"}, {"on_gpu", "20"}, {"total", "33"}}));
    EXPECT_TRUE(strell_test_support::eventually([&] { return restart_count() == 2u; })) << restart_count();
    EXPECT_TRUE(stop());
}

}  // namespace
