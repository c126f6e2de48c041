#pragma once
// One agent run inside the test process: the start-up on a scratch data root,
// local requests sent as the pipe and the desktop send them, control sessions
// the test steers, and the shutdown.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/agent.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_control_link.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace agent_loop {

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

inline state::PipelineEntry language_model(std::string id) {
    state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = lm.pipeline_id + ".gguf";
    return state::PipelineEntry{lm};
}

inline state::PipelineEntry transcriber(std::string id) {
    state::AudioTranscriber at;
    at.pipeline_id = std::move(id);
    at.model_name = at.pipeline_id + ".bin";
    return state::PipelineEntry{at};
}

inline state::Session session_for(std::string device) {
    state::Session s;
    s.identity.device_id = std::move(device);
    s.identity.api_key = "key";
    s.identity.api_url = "https://control.example";
    s.transport.kind = "zenoh";
    s.created_unix = 1'700'000'000;
    return s;
}

// Waits until another thread has written `path`.
inline bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 5s) {
    return strell_test_support::eventually([&] { return fs::exists(path); }, limit, 10ms);
}

// The control sessions the run opens: each attempt with a session succeeds
// (a session double on one shared log, on the device id and routes of the
// session it was given, with an inbox the test can send on).
struct FakeControl {
    struct Shared {
        std::mutex mu;
        std::vector<daemon::CommandSender> inboxes;
        std::atomic<int> attempts{0};
        std::atomic<int> opened{0};
    };
    std::shared_ptr<FakeControlLink::Log> log = std::make_shared<FakeControlLink::Log>();
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    daemon::ControlOpener opener() const {
        auto l = log;
        auto sh = shared;
        return [l, sh](std::optional<state::Session> s) -> asio::awaitable<std::optional<daemon::ControlChannel>> {
            std::optional<daemon::ControlChannel> out;
            ++sh->attempts;
            if (!s) co_return out;
            auto inbox = runtime::channel<daemon::CommandSample>(daemon::kCommandQueueCapacity);
            {
                std::lock_guard lk(sh->mu);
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
        return strell_test_support::eventually([&] { return puts_on(key).size() >= n; }, limit, 10ms);
    }
};

class AgentLoop : public ::testing::Test {
protected:
    // The run's gateway listens on a port of the system's choosing.
    strell_test_support::ScopedEnv serve_port{"TARNWICK_SERVE_PORT", "0"};
    // The run's version check at start goes where nobody listens, so that a
    // stand-in Control counts only the calls its test is about.
    strell_test_support::ScopedEnv version_check{"TARNWICK_VERSION_CHECK_URL", "http://127.0.0.1:9/latest-version"};
    TempDir dir{"agent-loop"};
    fs::path root = dir / "root";
    runtime::Runtime rt;
    daemon::StatusWatch status{daemon::default_status_snapshot(true)};
    // The run's show-window signal, which the desktop side would wait on.
    runtime::Watch<std::uint64_t> show_window{0};
    daemon::RequestSender requests;
    std::optional<daemon::RequestReceiver> incoming;
    daemon::AgentSettings settings;
    // The run's edition: headless as `run` is, else inside the desktop.
    bool headless = true;
    std::future<sc::Result<void>> run;
    // The restarts the run asked for (a rollback, a committed update); none
    // ends this process.
    std::shared_ptr<std::atomic<int>> restarts = std::make_shared<std::atomic<int>>(0);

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
        settings.restart_agent = [n = restarts](const fs::path&) -> sc::Result<void> {
            ++*n;
            return {};
        };
    }

    ~AgentLoop() override {
        if (run.valid()) {
            send(daemon::local::Shutdown{});
            run.wait_for(20s);
        }
    }

    void start() {
        daemon::AgentEnv env{root, status, requests, headless};
        env.show_window = show_window;
        run = asio::co_spawn(rt.executor(), daemon::run_daemon(rt.blocking(), std::move(env), std::move(*incoming), settings),
                             asio::use_future);
    }

    void send(daemon::LocalRequest request) {
        auto sent = rt.block_on(requests.send(std::move(request)));
        EXPECT_TRUE(sent);
    }

    // Sends a request with an answer slot and returns the loop's answer
    // (`none` when it dropped the slot).
    template <class Answer, class Request>
    Answer answer_to(Request request, Answer none) {
        auto [tx, rx] = runtime::oneshot<Answer>();
        request.answer.emplace(std::move(tx));
        send(std::move(request));
        auto got = rt.block_on(rx.recv());
        EXPECT_TRUE(got) << "the loop dropped the answer slot";
        return got ? *got : none;
    }
    // A change's answer.
    template <class Request>
    daemon::ChangeAnswer ask(Request request) {
        return answer_to(std::move(request), daemon::ChangeAnswer{"(no answer)"});
    }

    // Waits until the published status satisfies `holds`.
    template <class F>
    bool eventually(F holds, std::chrono::milliseconds limit = 5s) {
        return strell_test_support::eventually([&] { return holds(status.get()); }, limit, 10ms);
    }

    // Waits until the loop has written its first status file: it then
    // watches its sources.
    bool wait_for_first_status() { return wait_for_file(root / "state" / "status.json"); }

    sc::Result<void> stop() {
        send(daemon::local::Shutdown{});
        EXPECT_EQ(run.wait_for(20s), std::future_status::ready);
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

    sc::Result<daemon::DaemonContext> start_only() {
        daemon::AgentEnv env{root, status, requests, true};
        return rt.block_on(daemon::daemon_start(rt.blocking(), env, settings));
    }
};

}  // namespace agent_loop
