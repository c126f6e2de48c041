// The speech engine against the stand-in whisper-server, driven as the
// engine task drives it.

#include "core/engines/stt/engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>


#include "core/log/capture.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "core/runtime/runtime.hpp"
#include "core/state/pipeline_ops.hpp"
#include "tests/core/engines/llm/llm_engine_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/port_holder.hpp"

namespace {

namespace fs = std::filesystem;
namespace stt = strell_core::engines::stt;
namespace st = strell_core::state;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::InstallingStore;
using strell_test_support::PortHolder;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

// Members are built in declaration order, and the order matters: env_port must exist before
// port_var publishes it, and the variable and store must be in place before the engine is made.
// Destruction runs in reverse, so the engine goes before the temporary folder and the runtime it
// used.
struct SpeechEngineTest : ::testing::Test {
    strell_core::runtime::Runtime rt;
    TempDir root{"stt-engine"};
    std::uint16_t env_port = strell_test_support::free_tcp_port();
    ScopedEnv port_var{"TARNWICK_STT_BACKEND_PORT", std::to_string(env_port)};
    std::shared_ptr<InstallingStore> store = std::make_shared<InstallingStore>();
    std::unique_ptr<stt::SpeechEngine> engine = stt::make_speech_engine(stt::SpeechEngineContext{store, {}});

    // Runs even when an ASSERT ended the test early, so a child still running is stopped before
    // the folder with its log and model files is removed.
    void TearDown() override { rt.block_on(engine->stop()); }

    // One id yields every name the tests look for: "p1" gives the file ggml-p1.bin and the served
    // name talk-p1. Without a port the pipeline leaves the choice to the environment variable,
    // hence to env_port.
    st::Pipeline speech(const std::string& id, st::SttEngine settings = {},
                        std::optional<std::uint16_t> port = std::nullopt) {
        const std::string file = "ggml-" + id + ".bin";
        fs::create_directories(root.path() / "models");
        std::ofstream(root.path() / "models" / file) << "not a real model";
        return st::AudioTranscriber{id, file, std::move(settings), st::SttServing{"talk-" + id, {}, port}};
    }

    // The client only has to live as long as this call, because block_on returns once the engine's
    // run has finished.
    strell_core::Result<void> run(std::vector<st::Pipeline> pipelines) {
        auto client = strell_core::http::Client::create();
        return rt.block_on(engine->run(std::move(pipelines), root.path(), *client));
    }

    // The child's arguments once it has become whisper-server: just after
    // the spawn it may still show the test program's, or none.
    std::vector<std::string> args_of_child() const {
        // No child gives an empty list, the same as a child whose command line never became
        // readable, so a comparison with the expected arguments fails either way.
        const auto pid = engine->child_pid();
        if (!pid) return {};
        std::vector<std::string> args;
        strell_test_support::eventually([&] {
            auto line = strell_core::platform::procfs::read_cmdline(static_cast<pid_t>(*pid));
            // The program name tells the two states apart: before the exec it is the test
            // program's, afterwards it contains "whisper". Element 0 is then dropped, so index 0
            // of the result is the first real argument.
            if (!line || line->empty() || line->front().find("whisper") == std::string::npos) return false;
            args.assign(line->begin() + 1, line->end());
            return true;
        });
        return args;
    }

    fs::path model(const std::string& id) const { return root.path() / "models" / ("ggml-" + id + ".bin"); }

    // The log file is filled by another process, so its text can arrive well after run has
    // returned. Hence the polling, every 20 ms for up to a minute, instead of a single read.
    bool log_shows(const std::string& text) const {
        return strell_test_support::eventually(
            [&] {
                return strell_test_support::read_text(root.path() / "logs" / "stt.log").find(text) !=
                       std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(20));
    }
};

// One long sequence on one engine: each step relies on the pid, the install count and the log
// lines left by the steps before it.
TEST_F(SpeechEngineTest, StartsWhisperServerAndRestartsItOnlyWhenItsLineChanges) {
    Capture logs{"strell_core::engines::stt", "strell_core::sidecar"};
    ASSERT_TRUE(run({speech("p1")}));
    ASSERT_TRUE(engine->is_running());
    const std::string port = std::to_string(env_port);
    EXPECT_EQ(args_of_child(),
              (std::vector<std::string>{"--model", model("p1").string(), "--host", "127.0.0.1", "--port", port}));
    // args_of_child drops the program path, so it is checked here. This has to follow that call,
    // which waited until the child had become whisper-server.
    EXPECT_EQ(*strell_core::platform::procfs::read_cmdline(static_cast<pid_t>(*engine->child_pid()))->begin(),
              (root.path() / "engines" / "stt" / "whisper" / "whisper-server").string());
    EXPECT_TRUE(log_shows("whisper-server stand-in listening on 127.0.0.1:" + port));
    EXPECT_TRUE(logs.contains(Level::Info, "starting sidecar", {{"engine", "stt"}}));
    EXPECT_TRUE(logs.contains(Level::Info, "serving talk-p1 (stt) on port " + port)) << logs.text();
    // Health is asked about a list of pipelines handed in at that moment, and names the served
    // model by its talk- name, not by its id or file.
    const auto health = engine->health({speech("p1")});
    EXPECT_EQ(health.kind, "stt");
    EXPECT_TRUE(health.running);
    EXPECT_EQ(health.models, std::vector<std::string>{"talk-p1"});

    // The same settings: no build check, no port check, no restart.
    const auto pid = *engine->child_pid();
    ASSERT_TRUE(run({speech("p1")}));
    EXPECT_EQ(*engine->child_pid(), pid);
    EXPECT_EQ(store->installs, 1u);
    EXPECT_EQ(logs.count("starting sidecar"), 1u);

    // Only the beam size changes: a restart without a build check, and the
    // port our own server holds isn't checked either.
    ASSERT_TRUE(run({speech("p1", st::SttEngine{"de", 4, 5})}));
    // A new pid proves the restart. Had the port been checked, the run would have failed, since
    // the old server was still listening on it when the run began.
    EXPECT_NE(*engine->child_pid(), pid);
    EXPECT_EQ(store->installs, 1u);
    EXPECT_EQ(args_of_child(),
              (std::vector<std::string>{"--model", model("p1").string(), "--host", "127.0.0.1", "--port", port,
                                        "--language", "de", "--threads", "4", "--beam-size", "5"}));
    // The line is the argument list joined by single spaces, without the program path.
    EXPECT_EQ(engine->argument_line(), "--model " + model("p1").string() + " --host 127.0.0.1 --port " + port +
                                           " --language de --threads 4 --beam-size 5");

    // Nothing left: stopped, the line forgotten; the same pipeline later
    // starts it again, with a build check.
    ASSERT_TRUE(run({}));
    EXPECT_TRUE(logs.contains(Level::Info, "nothing left to transcribe; whisper-server stopped"));
    EXPECT_FALSE(engine->is_running());
    // With the line forgotten, the next run has nothing to compare equal to, so p1 counts as a
    // fresh start and the install count below goes from 1 to 2.
    EXPECT_FALSE(engine->argument_line());
    const auto idle = engine->health({});
    EXPECT_TRUE(idle.models.empty());
    EXPECT_FALSE(idle.running);
    ASSERT_TRUE(run({speech("p1")}));
    EXPECT_TRUE(engine->is_running());
    EXPECT_EQ(store->installs, 2u);
}

TEST_F(SpeechEngineTest, TheLowestIdServesAndTheOneModelWarningComesOnce) {
    Capture logs{"strell_core::engines::stt"};
    // A language model handed along is passed over.
    st::LanguageModel lm{"0", "x.gguf", {}, std::nullopt};
    // Ids compare as text, so "ab" comes before "b" although it is listed later. The language
    // model's id "0" would sort before both, which shows that it is left out before the lowest id
    // is picked. It still counts in the warning's "requested" of 3.
    ASSERT_TRUE(run({speech("b"), lm, speech("ab")}));
    EXPECT_EQ(engine->health({speech("b"), speech("ab")}).models, std::vector<std::string>{"talk-ab"});
    EXPECT_TRUE(logs.contains(Level::Warn,
                              "whisper-server serves one speech-to-text model at a time; the others don't serve",
                              {{"requested", "3"}, {"serving", "talk-ab"}}))
        << logs.text();
    // Index 1 is the value that follows --model.
    EXPECT_EQ(args_of_child().at(1), model("ab").string());

    // "a" sorts before "ab", so the served model changes and the server restarts. Two models are
    // again asked for, yet the warning count stays at 1.
    ASSERT_TRUE(run({speech("ab"), speech("a")}));
    EXPECT_EQ(args_of_child().at(1), model("a").string());
    EXPECT_EQ(logs.count("whisper-server serves one speech-to-text model at a time; the others don't serve"), 1u);
    EXPECT_TRUE(logs.contains(Level::Info, "serving talk-a (stt) on port " + std::to_string(env_port)));
}

TEST_F(SpeechEngineTest, AHeldPortOrAFailedStoreStartsNothing) {
    PortHolder held;
    // The pipeline's own port wins over the variable, which names a different, free port. That
    // makes the held port the one that is checked.
    auto taken = run({speech("p1", {}, held.port())});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().to_string(),
              "whisper-server port " + std::to_string(held.port()) + " is already in use by another process");
    EXPECT_FALSE(engine->child_pid());

    store->whisper_failure = strell_core::CoreError::artifact_missing("no whisper-cpp build for linux-x64");
    // This pipeline names no port, so env_port applies and the port is no longer the obstacle. The
    // store's error comes back with its text unchanged.
    auto missing = run({speech("p1")});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), store->whisper_failure->to_string());
    EXPECT_FALSE(engine->child_pid());
}

TEST_F(SpeechEngineTest, AServerThatEndedIsStartedAgain) {
    ASSERT_TRUE(run({speech("p1")}));
    const auto pid = *engine->child_pid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The kill takes effect asynchronously, so the engine is asked repeatedly until it notices the
    // exit.
    EXPECT_TRUE(strell_test_support::eventually([&] { return !engine->is_running(); }));
    EXPECT_FALSE(engine->health({speech("p1")}).running);
    // The settings are the same as before, but an unchanged line spares a restart only while the
    // child lives. The dead one is replaced, with a second build check.
    ASSERT_TRUE(run({speech("p1")}));
    EXPECT_TRUE(engine->is_running());
    EXPECT_NE(*engine->child_pid(), pid);
    EXPECT_EQ(store->installs, 2u);
}

// A port of 0 counts as not given in both places: serving 0 falls through to the variable's 9200,
// and a variable of "0" falls through to 8003.
TEST(WhisperServerPort, TheServingPortElseTheVariableElse8003) {
    struct Case {
        std::optional<std::uint16_t> serving;
        std::optional<std::string> variable;
        std::uint16_t port;
    };
    const Case cases[] = {
        {9100, "9200", 9100}, {std::nullopt, "9200", 9200}, {0, "9200", 9200},
        {std::nullopt, "0", 8003}, {std::nullopt, "junk", 8003}, {std::nullopt, std::nullopt, 8003},
    };
    for (const Case& c : cases) {
        ScopedEnv var{"TARNWICK_STT_BACKEND_PORT", c.variable};
        st::AudioTranscriber p{"p", "m.bin", {}, st::SttServing{"a", {}, c.serving}};
        EXPECT_EQ(stt::whisper_server_port(p), c.port) << c.variable.value_or("-");
        // The server's arguments and the port that others look up must agree, or requests would go
        // where nothing listens.
        EXPECT_EQ(st::serving_port(st::Pipeline(p)), c.port);
        // Index 5 is the value after --port: --model, its path, --host, the address and --port
        // take 0 to 4.
        EXPECT_EQ(stt::whisper_server_args(p, "/r").at(5), std::to_string(c.port));
    }
}

}  // namespace
