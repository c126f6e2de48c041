// How `tarnwick models serve --wait` shows its progress as a shell runs it:
// on a terminal one line redrawn in place, never wider than the terminal;
// into a pipe each changed line once. A scripted agent on the pipe plays the
// load through.

#include "tests/integration/agent_harness.hpp"

#include <poll.h>

#include <regex>

#include "core/daemon/api/status_cell.hpp"
#include "core/daemon/ipc/messages.hpp"
#include "core/settings/paths.hpp"
#include "core/state/session.hpp"
#include "tests/support/agent_stand_in.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/terminal_pair.hpp"

namespace {

using namespace agent_harness;
namespace ipc = strell_core::daemon::ipc;
namespace st = strell_core::daemon::status;
using strell_test_support::AgentStandIn;
using strell_test_support::StandInReply;

double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ModelsWaitOutput : public ConsoleRun {
protected:
    // Starting twice, loading at about 25% twice, at about 50%, then loaded;
    // each answer given once, the last for good. The load's percentage is
    // the elapsed share of a long estimate, so it holds for the test's
    // length.
    AgentStandIn scripted_load() {
        const double now = wall_now();
        st::ModelView m;
        m.pipeline_id = "p1";
        m.model_name = "qwen.gguf";
        m.display_name = "Qwen";
        m.alias = "qwen";
        m.installed = true;
        m.serving = true;
        m.port = 8201;
        m.settings = strell_core::state::ModelSettings{};
        auto in = [&](std::optional<st::LoadState> state, double since_ago, double expected) {
            st::StatusSnapshot s = strell_core::daemon::default_status_snapshot(true);
            strell_core::engines::EngineHealth llm;
            llm.kind = "llm";
            llm.running = true;
            llm.models = {"qwen"};
            s.engines.push_back(llm);
            st::ModelView v = m;
            v.state = state;
            v.state_since = now - since_ago;
            v.load_expected_secs = expected;
            s.models.push_back(v);
            return s;
        };
        std::vector<st::StatusSnapshot> script{in(st::LoadState::Starting, 0, 0),
                                               in(st::LoadState::Starting, 0, 0),
                                               in(st::LoadState::Loading, 1e6, 4e6),
                                               in(st::LoadState::Loading, 1e6, 4e6),
                                               in(st::LoadState::Loading, 2e6, 4e6),
                                               in(st::LoadState::Loaded, 0, 0)};
        auto given = std::make_shared<std::atomic<std::size_t>>(0);
        return AgentStandIn([script, given](const ipc::Request& r) -> std::optional<ipc::Reply> {
            if (!std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Ok{};
            const std::size_t i = std::min(given->fetch_add(1), script.size() - 1);
            return ipc::reply::Status{script[i]};
        });
    }
};

const std::string kStarting = "Qwen (qwen) [p1]: starting";
const std::string kQuarter = "Qwen (qwen) [p1]: serving on 8201, loading into memory, about 25%";
const std::string kHalf = "Qwen (qwen) [p1]: serving on 8201, loading into memory, about 50%";

const std::string kPlainLines =
    "Serving Qwen.\n" + kStarting + "\n" + kQuarter + "\n" + kHalf + "\nQwen is loaded and answering.\n";

TEST_F(ModelsWaitOutput, IntoAPipeEachChangedLineIsPrintedOnce) {
    AgentStandIn agent = scripted_load();
    const Ran ran = run({"models", "serve", "p1", "--wait"});
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(ran.out, kPlainLines);
}

constexpr unsigned kColumns = 60;

// What a command (`models serve p1 --wait` unless told) showed on a
// terminal kColumns wide of the given type, each line feed as the program
// wrote it.
class OnATerminal : public ModelsWaitOutput {
protected:
    std::string shown(const std::string& term,
                      std::vector<std::string> words = {"models", "serve", "p1", "--wait"}) {
        const auto pair = strell_test_support::open_terminal_pair(kColumns);
        EXPECT_TRUE(pair);
        if (!pair) return {};
        std::optional<platform::Child> child;
        {
            auto cmd = command_of(std::move(words));
            cmd.env["TERM"] = term;
            cmd.stdout_stream = platform::Stdio{platform::Stdio::Kind::File,
                                                std::make_shared<const platform::UniqueFd>(pair->terminal)};
            cmd.stderr_stream = platform::Stdio::append_to(dir / "tty.err");
            auto spawned = platform::spawn(cmd);
            EXPECT_TRUE(spawned);
            if (!spawned) return {};
            child.emplace(std::move(*spawned));
        }  // the terminal's last descriptor here goes with the command

        std::string text;
        char buf[4096];
        for (;;) {
            pollfd p{pair->master, POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0) break;
            const ssize_t n = ::read(pair->master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the program's end of the terminal has closed
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pair->master);
        EXPECT_EQ(wait_exit(*child, 60s), std::optional<int>(0)) << slurp(dir / "tty.err");
        // The terminal turns each line feed into a carriage return and a line feed.
        return std::regex_replace(text, std::regex("\r\n"), "\n");
    }
};

TEST_F(OnATerminal, OneLineIsRedrawnWithTheStateFirstAndLeftWhole) {
    AgentStandIn agent = scripted_load();
    const std::string text = shown("xterm");
    const std::string erase = "\r\x1b[K";
    // Redrawn in place within the width, what is happening first (behind a
    // bar while there is a percentage) and what it happens to after it; no
    // line feed until the load ends, then the last state once more as the
    // whole line, however wide, and the answer.
    EXPECT_EQ(text, "Serving Qwen.\n" + erase + "starting \u00b7 Qwen (qwen) [p1]" + erase +
                        "[#####---------------] loading into memory, about 25% \u00b7 Qwe" + erase +
                        "[##########----------] loading into memory, about 50% \u00b7 Qwe" + erase + kHalf +
                        "\nQwen is loaded and answering.\n");
    EXPECT_GT(kHalf.size(), kColumns);
}

TEST_F(OnATerminal, OfTheDumbKindEachChangedLineIsPrintedWhole) {
    AgentStandIn agent = scripted_load();
    EXPECT_EQ(shown("dumb"), kPlainLines);
}

TEST_F(OnATerminal, TheDeploysDownloadIsRedrawnWithItsBarUntilInstalled) {
    strell_test_support::HttpStandIn control;
    control.on("GET", "/agent/d1/available-models",
               StandInReply::json(R"({"models":[{"model_id":"w1","display_name":"Whisper","model_type":"audio_transcription",)"
                                  R"("size_bytes":150000000,"filename_on_server":"w.bin"}]})"));
    control.on("POST", "/agent/d1/models/w1/request-deploy", StandInReply::json("{}"));
    strell_core::state::Session session;
    session.identity = {"d1", "device-key", control.base_url(), std::string("Desk"), std::nullopt};
    session.transport.kind = "zenoh";
    ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(root), session));
    // At 30% twice, at 60%, then installed; each answer given once, the last
    // for good.
    const auto with = [](std::optional<std::uint8_t> pct) {
        st::StatusSnapshot s = strell_core::daemon::default_status_snapshot(true);
        st::ModelView w;
        w.pipeline_id = "w";
        w.model_name = "w.bin";
        w.installed = !pct;
        if (pct) w.progress = st::ProgressView{"downloading", *pct, std::nullopt, std::nullopt};
        s.models.push_back(w);
        return s;
    };
    const std::vector<st::StatusSnapshot> script{with(std::uint8_t{30}), with(std::uint8_t{30}), with(std::uint8_t{60}), with(std::nullopt)};
    auto given = std::make_shared<std::atomic<std::size_t>>(0);
    AgentStandIn agent([script, given](const ipc::Request& r) -> std::optional<ipc::Reply> {
        if (!std::holds_alternative<ipc::request::Status>(r)) return ipc::reply::Ok{};
        return ipc::reply::Status{script[std::min(given->fetch_add(1), script.size() - 1)]};
    });

    const std::string text = shown("xterm", {"models", "deploy", "whisper", "--wait"});
    const std::string erase = "\r\x1b[K";
    EXPECT_EQ(text, "Asked Control to deploy Whisper (150.0 MB).\n" + erase +
                        "[######--------------] downloading 30% \u00b7 Whisper [w]" + erase +
                        "[############--------] downloading 60% \u00b7 Whisper [w]" + erase + "Whisper [w]: installed\n");
}

}  // namespace
