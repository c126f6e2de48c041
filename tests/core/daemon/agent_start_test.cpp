// The agent run's start-up: the folders and files it makes on an empty data
// root, the crash marker that refuses a start, and what it reads of the
// previous run.

#include "tests/core/daemon/agent_loop_fixture.hpp"

#include <algorithm>

#include "core/engines/llm/sizing.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/patience.hpp"

namespace agent_loop {
namespace {

// Starts the agent on a scratch data root and checks the files, log lines, status and context that
// come of it. Tests that use start() run the whole loop and read its status while it works, then
// take its result from stop(). Those that use start_only(), or call daemon_start themselves, stop
// after start-up and look at the returned DaemonContext or its error. What a previous run left is
// played by writing files under the root before the start. Where log lines are checked, the
// Capture is made before the start it watches.
TEST_F(AgentLoop, StartsOnAnEmptyRootPublishesAndShutsDownInOrder) {
    Capture logs{"strell_core::daemon"};
    start();
    // The loop's own record replaces the one the cell was made with.
    ASSERT_TRUE(eventually([&](const auto& s) { return status.version() > 0 && s.hostname.has_value(); }));
    EXPECT_EQ(status.get().phase, daemon::status::Phase::NeedsSetup);
    ASSERT_TRUE(wait_for_first_status());

    for (const char* folder : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / folder));
    EXPECT_TRUE(fs::exists(root / "state" / "running"));
    EXPECT_EQ(fs::file_size(root / "state" / "running"), 0u);
    EXPECT_TRUE(fs::exists(root / "state" / "desired.json"));
    const std::string written = strell_test_support::read_text(root / "state" / "status.json");
    EXPECT_NE(written.find("\"phase\": \"needs_setup\""), std::string::npos) << written;
    EXPECT_NE(written.find("\"edition\": \"headless\""), std::string::npos) << written;

    auto started = logs.find(Level::Info, "tarnwick daemon starting");
    ASSERT_TRUE(started) << logs.text();
    ASSERT_EQ(started->fields.size(), 4u);
    EXPECT_EQ(started->fields[0], (std::pair<std::string, std::string>{"version", daemon::agent_version()}));
    EXPECT_EQ(started->fields[1], (std::pair<std::string, std::string>{"root", root.string()}));
    EXPECT_EQ(started->fields[2], (std::pair<std::string, std::string>{"edition", "headless"}));
    EXPECT_EQ(started->fields[3], (std::pair<std::string, std::string>{"channel", "prod"}));
    EXPECT_TRUE(logs.contains(Level::Info, "not onboarded; run: tarnwick register --registration-key <key>"));

    auto ended = stop();
    EXPECT_TRUE(ended) << ended.error().to_string();
    EXPECT_FALSE(fs::exists(root / "state" / "running"));
}

// Writes a marker, starts and wipes the root for each case. With V for this version, "  V \r\n"
// refuses the start because surrounding white space doesn't count, while "V.1" and "0.V" start
// normally: the whole text has to match, not a part of it.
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
            // The refusal comes before the start has written its desired state, so a refused
            // version leaves that file unmade.
            EXPECT_FALSE(fs::exists(root / "state" / "desired.json"));
        }
        // Without the wipe, a desired.json or running marker from one case would still be there
        // for the next.
        fs::remove_all(root);
    }
}

// Standard error may lead nowhere: the log and the status file say why.
TEST_F(AgentLoop, WhyAStartFailedIsLoggedAndKeptInTheStatusFile) {
    Capture logs{"strell_core::daemon"};
    // The root is kept between the two rounds, so the second start finds the status file that the
    // first one wrote.
    for (int start = 1; start <= 2; ++start) {
        // Written again in each round, so the second start is refused whether or not the marker
        // outlives the first.
        strell_test_support::write_text(root / "state" / "test-crash", std::string(daemon::agent_version()));
        ASSERT_FALSE(start_only());
        EXPECT_TRUE(logs.contains(Level::Error, "agent didn't start", {{"error", "test-crash marker"}})) << logs.text();
        auto kept = daemon::status::read_status_snapshot(strell_test_support::read_text(root / "state" / "status.json"));
        ASSERT_TRUE(kept) << kept.error().text();
        EXPECT_EQ(kept->health.verdict, daemon::status::Verdict::Errors);
        // One entry after the first start and two after the second: a failure is added to the
        // errors already in the file and doesn't replace them.
        ASSERT_EQ(kept->health.recent.size(), static_cast<std::size_t>(start));
        EXPECT_EQ(kept->health.recent[0].message, "agent didn't start: test-crash marker");
        EXPECT_EQ(kept->health.recent[0].severity, daemon::status::Severity::Error);
    }
}

// Made while the caller's values live, run once they are gone.
TEST_F(AgentLoop, AStartKeepsItsOwnArgumentsWhenTheCallersAreGone) {
    // The optional lets the coroutine be made in the inner scope and awaited after it.
    std::optional<asio::awaitable<sc::Result<daemon::DaemonContext>>> start;
    {
        daemon::AgentEnv env{root, status, requests, true};
        daemon::AgentSettings own = settings;
        // An asio awaitable doesn't run until it is awaited, so nothing of the start has happened
        // when env and own are destroyed. A start that kept references to them would read dead
        // objects later.
        start.emplace(daemon::daemon_start(rt.blocking(), env, own));
    }
    std::optional<sc::Result<daemon::DaemonContext>> ctx;
    // Takes the task and the output as parameters and captures nothing, because a coroutine
    // lambda's captures live in the lambda object and not in the coroutine's frame.
    auto keep = [](asio::awaitable<sc::Result<daemon::DaemonContext>> task,
                   std::optional<sc::Result<daemon::DaemonContext>>& out) -> asio::awaitable<void> {
        auto started = co_await std::move(task);
        out.emplace(std::move(started));
    };
    rt.block_on(keep(std::move(*start), ctx));
    // Two things are checked: that the coroutine filled ctx at all, and that the result in it is a
    // success.
    ASSERT_TRUE(ctx && *ctx) << (ctx ? ctx->error().to_string() : "");
    EXPECT_TRUE(fs::exists(root / "state" / "running"));
    EXPECT_TRUE(fs::is_socket(settings.pipe_path.socket));
    (*ctx)->pipe_stop.cancel();
}

// Makes two starts on one root, the first after a cut-short run with an unreadable session, the
// second after a clean end with a good session and a bad policy. Neither the bad session nor the
// bad policy fails the start.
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
    // The first start made the marker again and, with no loop to end it, left it there. Removing
    // it plays a clean end, which previous_run_cut_short must then report as false.
    fs::remove(root / "state" / "running");
    state::DesiredState refused;
    state::RoutingPolicyDocument policy;
    policy.revision = "r1";
    state::Rule rule;
    rule.id = "a";
    // The same rule twice gives two rules with the id "a", which is what makes this policy fail to
    // compile.
    policy.rules = {rule, rule};
    refused.routing_policy = policy;
    ASSERT_TRUE(state::save_desired_state(refused, root));
    Capture again{"strell_core::daemon"};
    auto started = start_only();
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_FALSE(started->previous_run_cut_short);
    ASSERT_TRUE(started->session);
    EXPECT_TRUE(again.contains(Level::Info, "session loaded", {{"device", "dev-1"}, {"api", "https://control.example"}}));
    EXPECT_TRUE(again.find(Level::Warn, "stored routing policy rejected; running the route")) << again.text();
    // The routing state is shared and guarded by its own mutex, so the route is read under the
    // lock.
    std::lock_guard lk(started->routing->mutex);
    EXPECT_FALSE(started->routing->route.document);
}

// The gateway binds only once the stored route is in place, so a request in
// its first moment goes where desired.json says.
TEST_F(AgentLoop, TheGatewayBindsWithTheStoredRouteInPlace) {
    strell_test_support::HttpStandIn provider;
    provider.on("POST", "/v1/chat/completions", strell_test_support::StandInReply::json(R"({"choices":[]})"));
    strell_test_support::ScopedEnv base{"TARNWICK_OPENAI_BASE", provider.base_url() + "/v1"};
    strell_test_support::ScopedEnv key{"OPENAI_API_KEY", "sk-env"};
    state::DesiredState desired;
    desired.routing = state::RouteCloud{"openai", "gpt"};
    ASSERT_TRUE(state::save_desired_state(desired, root));
    Capture logs{"strell_core::serve"};
    // The routing state's first application sizes the peer offer: the
    // gateway must not be listening yet while it does.
    std::atomic<int> sized{0};
    std::atomic<bool> first_sized{false};
    std::atomic<bool> bound_meanwhile{false};
    settings.memory = [&] {
        // The counter picks out the first call, so later sizings return at once and don't hold up
        // the run.
        if (sized++ == 0) {
            // Holds the first sizing for up to 500 ms while watching for the bind. A gateway that
            // bound too early shows up here as true; in the right order the wait runs out and
            // gives false.
            bound_meanwhile = strell_test_support::eventually([&] { return logs.count("serving proxy bound") > 0; },
                                                              500ms, 5ms);
            first_sized = true;
        }
        return sc::engines::llm::MemoryFigures{};
    };
    start();
    ASSERT_TRUE(logs.wait_for("serving proxy bound")) << logs.text();
    // bound_meanwhile starts as false, so reading it before the first sizing has finished would
    // pass without having tested anything.
    ASSERT_TRUE(strell_test_support::eventually([&] { return first_sized.load(); }));
    EXPECT_FALSE(bound_meanwhile);
    const auto bound = logs.find(Level::Info, "serving proxy bound");
    strell_test_support::GatewayClient client(static_cast<std::uint16_t>(std::stoul(*bound->field("port"))));
    auto reply = client.request("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                                R"({"model":"any","messages":[{"role":"user","content":"hi"}]})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(*reply->header("x-tarnwick-destination"), "openai");
    ASSERT_EQ(provider.requests().size(), 1u);
    EXPECT_EQ(*provider.requests()[0].header("authorization"), "Bearer sk-env");
    EXPECT_TRUE(stop());
}

TEST_F(AgentLoop, HeldBackDownloadsRestartAtTheirDeadlineAndEndInstalled) {
    strell_test_support::HttpStandIn control;
    control.on("GET", "/models/*", strell_test_support::StandInReply::text("the model's bytes"));
    enrol_with_m1_desired(control);
    // The previous run crashed, after three counted restarts just now.
    const std::string now = std::to_string(runtime::unix_seconds_now());
    strell_test_support::write_text(root / "state" / "running", "");
    // Three stamps of the present second, one a line, count as three restarts inside the window,
    // enough to hold the next one back.
    strell_test_support::write_text(root / "state" / "downloads-resumed", now + "\n" + now + "\n" + now);
    // Long enough that the restarts are still recent when the run starts on
    // a loaded machine, short enough to leave the window during the test.
    settings.resume.window_secs =
        static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(strell_test_support::patience(2s)).count());
    Capture logs{"strell_core::daemon"};
    start();

    ASSERT_TRUE(logs.wait_for("interrupted downloads held back after repeated crashes; restarting them later"))
        << logs.text();
    ASSERT_TRUE(eventually([](const auto& s) { return !s.models.empty() && s.models[0].retry_at.has_value(); }));
    EXPECT_TRUE(control.requests().empty());

    // The next housekeeping pass after the deadline restarts it, counted.
    ASSERT_TRUE(eventually([](const auto& s) { return !s.models.empty() && s.models[0].installed; }, 15s))
        << logs.text();
    // Exactly one request over the whole test: nothing was fetched while the download was held,
    // and the restart happened once.
    ASSERT_EQ(control.requests().size(), 1u);
    EXPECT_EQ(control.requests()[0].path, "/models/m1.gguf/download/dev-1/agent");
    EXPECT_EQ(strell_test_support::read_text(sc::paths::models_dir(root) / "m1.gguf"), "the model's bytes");
    EXPECT_TRUE(logs.contains(Level::Info, "restarting interrupted download: m1.gguf"));
    EXPECT_TRUE(logs.contains(Level::Info, "model installed: m1.gguf"));
    EXPECT_FALSE(status.get().models[0].retry_at.has_value());
    const std::string marker = strell_test_support::read_text(root / "state" / "downloads-resumed");
    // Three stamps hold two line breaks. Once those have expired, the one new stamp stands alone
    // with none, so a count of 0 shows they were dropped.
    EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 0) << marker;  // the old times have left the window
    EXPECT_TRUE(stop());
}

}  // namespace
}  // namespace agent_loop
