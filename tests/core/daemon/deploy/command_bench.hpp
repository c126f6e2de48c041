/*
 * Drives command and job-outcome handling one step at a time: a test calls command() or outcome(),
 * each of which blocks until that step is done, and then reads what was published or queued. Both
 * work on the same desired state, downloads, waiters and session, so a row of calls acts like
 * successive turns of one loop. Engine changes stay in their queue until changes() takes them. The
 * end of a background job stays in the outcome channel until a test receives it and passes it to
 * outcome() itself.
 */
#pragma once
// Command execution and the deploy flow on a one-thread runtime: the main
// loop's state, a recording control link for the publications, an engine
// worker queue the test reads, and the job-outcome channel the model
// downloads report on.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/daemon/deploy/commands.hpp"
#include "core/daemon/deploy/deploy_flow.hpp"
#include "core/json/node.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/context.hpp"
#include "core/transport/keys.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/fake_control_link.hpp"
#include "tests/support/scoped_env.hpp"

namespace command_bench {

namespace fs = std::filesystem;
namespace daemon = strell_core::daemon;
namespace md = strell_core::daemon::model_downloads;
namespace state = strell_core::state;
namespace transport = strell_core::transport;
namespace runtime = strell_core::runtime;
using strell_test_support::FakeControlLink;

class CommandBench : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the runtime, declared first, outlives all that is
    // declared below it.
    runtime::Runtime rt;
    strell_test_support::TempDir dir{"commands"};
    fs::path root = dir / "root";
    std::shared_ptr<FakeControlLink::Log> log = std::make_shared<FakeControlLink::Log>();
    state::DesiredState desired;
    md::DownloadRegistry downloads;
    daemon::LocalWaiters waiters;
    std::optional<state::Session> session;
    std::vector<strell_core::engines::EngineHealth> engines;
    // Nothing but the test takes from the receiving end, so changes pile up here. The channel has
    // no bound of its own; the worker's permits limit how many changes wait.
    std::pair<runtime::UnboundedSender<daemon::EngineChange>, runtime::Receiver<daemon::EngineChange>> queue =
        runtime::unbounded_channel<daemon::EngineChange>();
    std::pair<daemon::JobOutcomeSender, daemon::JobOutcomeReceiver> outcomes =
        runtime::channel<daemon::ModelJobOutcome>(daemon::kJobOutcomeCapacity);
    // The worker handle and the store are built from the senders above, so they must stay declared
    // after both channels. They share one outcome sender, which brings the end of either's jobs to
    // outcomes.second.
    daemon::EngineWorkerHandle worker{queue.first, runtime::Semaphore(daemon::kEngineChangePermits), outcomes.first};
    std::shared_ptr<md::ModelStore> store = std::make_shared<md::ModelStore>(root, outcomes.first);
    runtime::Watch<std::optional<strell_core::serve::SpeechServing>> speech{std::nullopt};
    // The apply_policy flag of each routing application.
    std::vector<bool> routing_applied;

    // Opening a file for writing doesn't create its directory, so both must exist before a test
    // writes a model file.
    CommandBench() { fs::create_directories(root / "state"); fs::create_directories(root / "models"); }

    // Built afresh for each call, yet every context shares the log, worker and store, so results
    // add up across calls. The routing callback captures this, so a context must not outlive the
    // fixture.
    daemon::CommandContext context() {
        daemon::CommandContext c;
        c.root = root;
        c.publishers = transport::ZenohTransport{"d1", {}, std::make_shared<FakeControlLink>(log)};
        c.engine_worker = worker;
        c.launch = md::DownloadContext{rt.executor(), store, nullptr, &rt.blocking(), {}};
        c.apply_routing = [this](bool apply_policy) -> boost::asio::awaitable<void> {
            routing_applied.push_back(apply_policy);
            co_return;
        };
        return c;
    }
    daemon::CommandState command_state() { return {desired, downloads, waiters, session}; }

    // Carries out one inbox message.
    bool command(std::optional<std::string> id, std::string_view text) {
        auto value = strell_core::json::parse_value(text);
        EXPECT_TRUE(value) << text;
        state::ParsedCommand parsed = state::parse_command(*value);
        EXPECT_TRUE(parsed.payload) << text;
        // Named locals, because they have to stay alive until block_on returns.
        const daemon::CommandContext c = context();
        daemon::CommandState st = command_state();
        state::CommandPayload payload = *parsed.payload;
        return rt.block_on(daemon::handle_command(std::move(id), std::move(payload), st, c));
    }
    void outcome(daemon::ModelJobOutcome o) {
        const daemon::CommandContext c = context();
        daemon::DeployScope scope{command_state(), engines, c, &speech, {}};
        rt.block_on(daemon::run_deploy(scope, std::move(o)));
    }

    // The changes handed to the engine worker so far.
    std::vector<daemon::EngineChange> changes() {
        // Takes everything out of the queue, so a second call returns only newer changes. Each
        // permit moves out with its change and is given back when the returned vector drops it.
        std::vector<daemon::EngineChange> out;
        while (auto c = queue.second.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    std::vector<FakeControlLink::Put> puts() const { return log->all_puts(); }
    // Command results as (id, payload), in the order published.
    std::vector<std::pair<std::string, std::string>> results() const {
        std::vector<std::pair<std::string, std::string>> out;
        const std::string prefix = transport::device_base("d1") + "/commands/";
        const std::string suffix = "/result";
        for (const auto& p : log->all_puts()) {
            // The length check keeps the subtraction below from wrapping round on a short key. A
            // key ending in "/commands/c1/result" yields "c1"; the suffix is judged by length
            // alone.
            if (p.key.rfind(prefix, 0) != 0 || p.key.size() < prefix.size() + suffix.size()) continue;
            out.emplace_back(p.key.substr(prefix.size(), p.key.size() - prefix.size() - suffix.size()), p.payload);
        }
        return out;
    }
    std::vector<std::string> payloads_on(const std::string& key) const {
        std::vector<std::string> out;
        for (const auto& p : log->all_puts())
            if (p.key == key) out.push_back(p.payload);
        return out;
    }

};

// Joined as plain text without escaping, so neither argument may hold a quote or backslash. Tests
// compare whole strings, which makes the order of the fields matter.
inline std::string result(std::string_view status, std::string_view output) {
    return R"({"status":")" + std::string(status) + R"(","output":")" + std::string(output) + "\"}";
}

}  // namespace command_bench
