#include "core/engines/llm/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/shared.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_procfs_linux.hpp"
#include "tests/core/engines/llm/llm_engine_fixture.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/port_holder.hpp"

namespace {

namespace fs = std::filesystem;
namespace ellm = strell_core::engines::llm;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::LlmEngineFixture;
using strell_test_support::PortHolder;
using strell_test_support::ScopedEnv;

// Reads the environment the process was started with. The entries in /proc end in NUL bytes, so
// the split is made there and not at line ends. A file that can't be opened gives an empty list.
std::vector<std::string> environ_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string item;
    while (std::getline(in, item, '\0')) out.push_back(item);
    return out;
}

// A file that can't be read counts as empty, so a search in it fails as an ordinary expectation.
std::string whole(const fs::path& p) { return strell_core::fsutil::read_whole_file(p).value_or(""); }

using Engine = LlmEngineFixture;

TEST_F(Engine, RunStartsLlamaSwapWithItsCommandLineAndKeyAndRestartsOnlyForChanges) {
    Capture logs{"strell_core::engines::llm", "strell_core::sidecar"};
    ASSERT_TRUE(run({model("p1", "alpha"), model("p2", "beta")}));
    ASSERT_TRUE(engine->is_running());

    const std::uint32_t pid = *engine->child_pid();
    const fs::path config = root.path() / "engines" / "llm" / "swap_config.json";
    // The whole argument list is compared, so an extra argument, such as the key, would fail here.
    // The key travels in the environment, which is read next.
    EXPECT_EQ(*strell_core::platform::procfs::read_cmdline(static_cast<pid_t>(pid)),
              (std::vector<std::string>{(root.path() / "engines" / "llm" / "llama-swap").string(), "--config",
                                        config.string(), "--listen", "127.0.0.1:" + std::to_string(engine_port)}));
    std::optional<std::string> key;
    // The prefix is 20 characters long with its equals sign, so substr(20) leaves just the value.
    for (const auto& e : environ_of(pid))
        if (e.rfind("TARNWICK_ENGINE_KEY=", 0) == 0) key = e.substr(20);
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{64}")));
    // The child must hold the same key this process uses, or keyed requests to it would be
    // refused.
    EXPECT_EQ(*key, ellm::engine_key());
    EXPECT_NE(whole(llm_log()).find("llama-swap stand-in listening on 127.0.0.1:" + std::to_string(engine_port)),
              std::string::npos);
    EXPECT_TRUE(logs.contains(Level::Info, "serving alpha, beta on port 8100")) << logs.text();
    EXPECT_TRUE(logs.contains(Level::Info, "starting sidecar", {{"engine", "llm"}}));
    EXPECT_EQ(watchers_started, 1u);

    const auto health = engine->health({model("p1", "alpha"), model("p2", "beta")});
    EXPECT_TRUE(health.running);
    EXPECT_EQ(health.models, (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(health.left_out.empty());
    EXPECT_EQ(health.build, "linux-x64");
    // The gateway is told the port routes name, the one llama-swap runs on
    // and each model's planned context by its alias.
    const auto told = last_told();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->configured_port, engine_port);
    EXPECT_EQ(told->port, engine_port);
    EXPECT_EQ(told->port_notice, std::nullopt);
    std::map<std::string, std::uint32_t> contexts;
    // health() keys the contexts by pipeline id and the facts key them by alias, so the ids are
    // translated before the two are compared.
    for (const auto& [id, tokens] : health.contexts) contexts.insert_or_assign(id == "p1" ? "alpha" : "beta", tokens);
    EXPECT_EQ(told->context_of_alias, contexts);

    // The same pipelines: nothing is written or started.
    const auto first_ports = ellm::swap_config_models(root.path());
    EXPECT_EQ(first_ports, (std::map<std::string, std::uint16_t>{{"alpha", engine->ports().at("alpha")},
                                                                 {"beta", engine->ports().at("beta")}}));
    // Deleting the file makes a rewrite visible: a run without changes must leave it missing, keep
    // the process and log no second start.
    fs::remove(config);
    ASSERT_TRUE(run({model("p1", "alpha"), model("p2", "beta")}));
    EXPECT_EQ(*engine->child_pid(), pid);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(logs.count("starting sidecar"), 1u);

    // A third model: llama-swap starts again on the same port; the old
    // models keep theirs.
    ASSERT_TRUE(run({model("p1", "alpha"), model("p2", "beta"), model("p3", "gamma")}));
    const std::uint32_t second = *engine->child_pid();
    EXPECT_NE(second, pid);
    EXPECT_EQ(strell_core::platform::procfs::read_cmdline(static_cast<pid_t>(second))->back(),
              "127.0.0.1:" + std::to_string(engine_port));
    // The configuration was deleted above, so the ports alpha and beta keep can't have been read
    // back from that file.
    const auto after = ellm::swap_config_models(root.path());
    EXPECT_EQ(after.at("alpha"), first_ports.at("alpha"));
    EXPECT_EQ(after.at("beta"), first_ports.at("beta"));
    EXPECT_EQ(after.size(), 3u);
    // The watcher carries on over the restart; a second llama-swap process doesn't bring a second
    // watcher.
    EXPECT_EQ(watchers_started, 1u);

    // Stop: the tree ends, the watcher is cancelled and EngineGone goes out;
    // the build shows only while running.
    rt.block_on(engine->stop());
    EXPECT_FALSE(engine->is_running());
    // With no executable to read for that pid, the program has really ended and wasn't merely
    // asked to.
    EXPECT_FALSE(strell_core::platform::procfs::read_exe(static_cast<pid_t>(second)));
    ASSERT_TRUE(last_watcher);
    // The engine got a copy of this watcher. Its cancelling is visible here because the copies
    // share the token's state.
    EXPECT_TRUE(last_watcher->token.is_cancelled());
    auto gone = events.second.try_recv();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(std::holds_alternative<ellm::swap_event::EngineGone>(*gone));
    EXPECT_FALSE(engine->health({model("p1", "alpha")}).build);
    // Ports outlive the stop.
    EXPECT_EQ(engine->ports().at("alpha"), first_ports.at("alpha"));
}

TEST_F(Engine, ModelsThisComputerCantServeAreLeftOutWithTheirReason) {
    // A model that is a folder with a config.json instead of a single .gguf file.
    strell_core::state::LanguageModel folder;
    folder.pipeline_id = "p-mlx";
    folder.model_name = "mlx-model";
    folder.serving = strell_core::state::Serving{"mlx", {}};
    fs::create_directories(root.path() / "models" / "mlx-model");
    std::ofstream(root.path() / "models" / "mlx-model" / "config.json") << "{}";

    // Two models that can't be served don't fail the run: the third still starts. The quote in the
    // second alias is what rules that one out.
    ASSERT_TRUE(run({folder, model("p-bad", "bad\"name"), model("p-ok", "ok")}));
    EXPECT_TRUE(engine->is_running());
    EXPECT_FALSE(engine->is_idle());
    auto health = engine->health({folder, model("p-bad", "bad\"name"), model("p-ok", "ok")});
    EXPECT_EQ(health.models, std::vector<std::string>{"ok"});
    // The reasons are keyed by alias, not by pipeline id.
    ASSERT_EQ(health.left_out.size(), 2u);
    EXPECT_EQ(health.left_out.at("mlx"), ellm::kMlxLeftOut);
    EXPECT_NE(health.left_out.at("bad\"name").find("has characters Strell can't pass to the engine"),
              std::string::npos);

    // Only the folder model: llama-swap stops and the engine is idle.
    ASSERT_TRUE(run({folder}));
    EXPECT_FALSE(engine->is_running());
    EXPECT_TRUE(engine->is_idle());
    health = engine->health({folder});
    EXPECT_TRUE(health.models.empty());
    EXPECT_EQ(health.left_out.at("mlx"), ellm::kMlxLeftOut);
}

TEST_F(Engine, NothingLeftToServeStopsLlamaSwapOnce) {
    Capture logs{"strell_core::engines::llm"};
    ASSERT_TRUE(run({model("p1", "alpha")}));
    // The first empty run stops llama-swap and says so; the second finds it stopped already and
    // must stay quiet, hence a count of one.
    ASSERT_TRUE(run({}));
    EXPECT_FALSE(engine->is_running());
    ASSERT_TRUE(run({}));
    EXPECT_EQ(logs.count("nothing left to serve; llama-swap stopped"), 1u);
}

struct FailedStart {
    const char* variable;
    const char* value;
    std::string error;  // empty: the start succeeds
};

TEST_F(Engine, FailedStartsSayWhatHappened) {
    const std::string port = std::to_string(engine_port);
    // For the cases that expect this text it is compared twice, as the returned error and as the
    // notice for the gateway, so both must carry the same words.
    const std::string other = "another program answers on port " + port + ", where Strell's model engine should run";
    // With a text in STAND_IN_SWAP_EXIT, the error quotes what llama-swap said last. With the
    // variable set but empty there is nothing to quote, and the error points to llm.log instead.
    const FailedStart cases[] = {
        {"STAND_IN_SWAP_EXIT", "fatal: the configuration has no models",
         "llama-swap stopped as it started: fatal: the configuration has no models"},
        {"STAND_IN_SWAP_EXIT", "", "llama-swap stopped as it started: see llm.log"},
        {"STAND_IN_SWAP_PLAIN", "1", other},
        {"STAND_IN_SWAP_NOSRC", "1", other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        // Removed so that the second case can't quote the line the first one left. On the first
        // round there is no file, which remove accepts.
        fs::remove(llm_log());
        ScopedEnv scripted(c.variable, std::string(c.value));
        auto started = run({model("p1", "alpha")});
        if (c.error.empty()) {
            EXPECT_TRUE(started) << started.error().to_string();
            EXPECT_TRUE(engine->is_running());
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().to_string(), c.error);
            EXPECT_FALSE(engine->is_running());
        }
        if (c.error == other) {
            ASSERT_TRUE(last_told());
            EXPECT_EQ(last_told()->port_notice, other) << "the gateway is told why";
        }
        // Stopping between the cases makes the next run() start afresh, under its own variable.
        rt.block_on(engine->stop());
    }

    // Running but silent through the probe window: the start counts, and
    // the watcher reports later.
    make_engine(std::chrono::milliseconds(500));
    ScopedEnv mute("STAND_IN_SWAP_MUTE", std::string("1"));
    auto silent = run({model("p1", "alpha")});
    EXPECT_TRUE(silent) << silent.error().to_string();
    EXPECT_TRUE(engine->is_running());
}

// The probe against a stand-in llama-swap on loopback: a keyed answer slower
// than one request's limit is waited for while the window lasts; only an
// answer makes another program.
TEST(LlamaSwapProbe, ASlowKeyedAnswerIsTriedAgainWithinTheWindow) {
    using namespace std::chrono_literals;
    using strell_test_support::HttpStandIn;
    using strell_test_support::StandInReply;
    strell_core::runtime::Runtime rt;
    const std::string ok = R"({"running":[]})";
    // A complete response written by hand, because it is sent raw after a delay. The length is
    // taken from the 14-byte body.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(ok.size()) + "\r\n\r\n" + ok;
    // Atomic because the handler may run on another thread than the test.
    std::atomic<int> keyed{0};
    std::atomic<unsigned> keyed_status{200};
    HttpStandIn swap;
    // A request without the right key gets a 401 that names llama-swap as its source and isn't
    // counted; keyed counts the others.
    swap.on("GET", "/running", [&](const strell_test_support::StandInRequest& r) {
        const std::string* key = r.header("authorization");
        if (!key || *key != "Bearer " + ellm::engine_key())
            return StandInReply::json(R"({"error":"unauthorized","src":"llama-swap"})", 401);
        // The first keyed answer takes 1500 ms, five times the limit of 300 ms set below for one
        // request; later ones come at once.
        if (keyed++ == 0) return StandInReply::nothing().delay(1500ms).raw(answer);
        return StandInReply::json(ok, keyed_status.load());
    });
    ellm::LlmEngineSettings settings;
    settings.probe_request = 300ms;
    // Far longer than two requests need, so a busy machine doesn't run into the end of the window.
    settings.probe_window = 60s;
    EXPECT_EQ(rt.block_on(ellm::probe_llama_swap(swap.port(), settings, {})), ellm::ProbeOutcome::Ours);
    // The first keyed request ran out of time, so the good answer must have come from a later one.
    EXPECT_GE(keyed.load(), 2);

    // A keyed answer that isn't a success is final.
    keyed_status = 403;
    // The counter is above zero by now, so the 403 comes without the delay.
    EXPECT_EQ(rt.block_on(ellm::probe_llama_swap(swap.port(), settings, {})), ellm::ProbeOutcome::Other);
    // Past the window, a keyed request without an answer finds nobody
    // answering, which a start still running takes as started.
    settings.probe_window = 0ms;
    keyed_status = 200;
    // Back at zero, the next keyed answer is the slow one again: the request gives up after 300
    // ms, and a window of 0 ms leaves no second try. With the status at 200 again, a refusal can't
    // be what decides this case.
    keyed = 0;
    EXPECT_EQ(rt.block_on(ellm::probe_llama_swap(swap.port(), settings, {})), ellm::ProbeOutcome::Silent);
}

// Where a child's standard stream points: a file's path, "/dev/null", or the
// pipe or terminal it shares with this process.
std::string stream_of(std::uint32_t pid, int fd) {
    // With an error code, a process that is gone gives an empty string instead of an exception.
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST_F(Engine, LlamaSwapsOutputFollowsTheFreeSpaceAndTheLogsSize) {
    enum class Goes { Log, Nowhere, OwnStreams };
    const struct {
        const char* name;
        // The limit is 500 MiB, which is 524,288,000 bytes. One byte less sends the output to
        // /dev/null, exactly that much still logs, and a reading that isn't there counts as enough
        // room.
        std::optional<std::uint64_t> free;
        // A log of exactly 10 MiB, 10,485,760 bytes, is still appended to; at one byte more it is
        // moved to llm.log.1 and a new one begun.
        std::optional<std::uint64_t> log_bytes;  // an earlier llm.log of this size
        // A folder can't be opened as a log file, so the child is left with this process's own
        // streams.
        bool log_is_folder;
        Goes goes;
        bool rotated;
    } cases[] = {
        {"nearly full", 524'287'999, std::nullopt, false, Goes::Nowhere, false},
        {"just enough room", 524'288'000, std::nullopt, false, Goes::Log, false},
        {"never measured", std::nullopt, std::nullopt, false, Goes::Log, false},
        {"a log of 10 MiB", std::nullopt, 10'485'760, false, Goes::Log, false},
        {"a log one byte longer", std::nullopt, 10'485'761, false, Goes::Log, true},
        {"a folder where the log goes", std::nullopt, std::nullopt, true, Goes::OwnStreams, false},
    };
    const fs::path older = llm_log().string() + ".1";
    const std::string own_stdout = stream_of(static_cast<std::uint32_t>(::getpid()), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each start on a port of its own: the one the last case's llama-swap
        // let go of is anybody's again.
        ScopedEnv own_port("TARNWICK_LLM_BACKEND_PORT", std::to_string(strell_test_support::free_tcp_port()));
        Capture logs{"strell_core::engines"};
        // Clears what the last case left, the moved log and the folder in the log's place
        // included.
        fs::remove_all(llm_log().parent_path());
        fs::create_directories(llm_log().parent_path());
        if (c.log_is_folder) fs::create_directory(llm_log());
        if (c.log_bytes) {
            // Five bytes, which show later whether this file was left alone or replaced by the
            // moved log.
            std::ofstream(older) << "older";
            std::ofstream(llm_log()) << std::string(*c.log_bytes, 'x');
        }
        // Set before make_engine, which copies it into the settings. The value is captured by copy
        // because the function is kept beyond this loop.
        disk_free = [free = c.free] { return free; };
        make_engine(std::chrono::seconds(90));

        auto started = run({model("p1", "alpha")});
        ASSERT_TRUE(started) << started.error().to_string();
        const std::uint32_t pid = *engine->child_pid();
        const std::string out = stream_of(pid, 1);
        // Standard error has to go where standard output goes, in each of the three outcomes.
        EXPECT_EQ(stream_of(pid, 2), out);
        // The warning comes once for a start, not once for each stream.
        EXPECT_EQ(logs.count("disk nearly full; this sidecar's output is not logged"), c.goes == Goes::Nowhere ? 1u : 0u)
            << logs.text();
        switch (c.goes) {
            case Goes::Nowhere:
                EXPECT_EQ(out, "/dev/null");
                EXPECT_TRUE(logs.contains(Level::Warn, "disk nearly full; this sidecar's output is not logged",
                                          {{"log", strell_core::platform::display_path(llm_log())}}));
                EXPECT_FALSE(fs::exists(llm_log()));
                break;
            case Goes::Log:
                // The link in /proc names the resolved path, so the log's path is resolved too, in
                // case the scratch root lies behind a symbolic link.
                EXPECT_EQ(fs::path(out), fs::canonical(llm_log()));
                EXPECT_NE(whole(llm_log()).find("llama-swap stand-in listening"), std::string::npos);
                break;
            case Goes::OwnStreams:
                EXPECT_EQ(out, own_stdout);
                EXPECT_TRUE(fs::is_directory(llm_log()));
                EXPECT_FALSE(logs.find_if([](const auto& e) { return e.target == "strell_core::engines"; }))
                    << logs.text();
                break;
        }
        if (c.log_bytes) {
            // When moved, the older file holds the 10,485,761 bytes and llm.log starts small.
            // Otherwise the older file keeps its 5 bytes, and llm.log has grown past its former
            // size by the new output.
            EXPECT_EQ(fs::file_size(older), c.rotated ? *c.log_bytes : 5u);
            EXPECT_EQ(fs::file_size(llm_log()) > *c.log_bytes, !c.rotated);
        }
    }
}

TEST_F(Engine, PreloadAsksForOneEscapedSegmentAndReportsAPortItCouldntBind) {
    // With no llama-swap running there is nothing to ask, so no work is returned.
    EXPECT_FALSE(engine->preload("alpha"));
    // The space and the slash need escaping, as in a%20b%2Fc: a bare slash would split the alias
    // into two path segments.
    ASSERT_TRUE(run({model("p1", "a b/c"), model("p2", "beta")}));

    // The stand-in finds the model only when the alias arrives as one
    // segment, and answers only with the key.
    auto loaded = engine->preload("a b/c");
    ASSERT_TRUE(loaded);
    auto result = rt.block_on(std::move(*loaded));
    EXPECT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(events.second.try_recv());

    // beta hasn't been loaded yet, so its port is still free to take here, and its server then
    // can't bind it.
    PortHolder holder(engine->ports().at("beta"));
    auto refused = engine->preload("beta");
    ASSERT_TRUE(refused);
    auto failed = rt.block_on(std::move(*refused));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("500"), std::string::npos) << failed.error().to_string();
    // The failure comes out twice: as an error that carries the status 500, and as an event that
    // names the port in plain words.
    auto event = events.second.try_recv();
    ASSERT_TRUE(event);
    const auto* load_failed = std::get_if<ellm::swap_event::LoadFailed>(&*event);
    ASSERT_TRUE(load_failed);
    EXPECT_EQ(load_failed->model, "beta");
    EXPECT_EQ(load_failed->message, "Another program was using port " + std::to_string(holder.port()) +
                                        ", which this model's server needs");
}

TEST_F(Engine, FetchAheadOnlyWhileStopped) {
    auto client = strell_core::http::Client::create();
    // While the engine is stopped this returns work to wait on, which installs the build without
    // starting llama-swap.
    auto fetch = engine->fetch_ahead(root.path(), *client);
    ASSERT_TRUE(fetch);
    EXPECT_TRUE(rt.block_on(std::move(*fetch)));
    EXPECT_TRUE(fs::exists(root.path() / "engines" / "llm" / "llama" / "llama-server"));
    ASSERT_TRUE(run({model("p1", "alpha")}));
    EXPECT_FALSE(engine->fetch_ahead(root.path(), *client));

    // After llama-swap is gone by itself, the exit is seen and kept.
    ::kill(static_cast<pid_t>(*engine->child_pid()), SIGKILL);
    // Polls for about 2 seconds at most, 200 rounds of 10 ms, as the exit is noticed a little
    // after the signal.
    for (int i = 0; i < 200 && engine->is_running(); ++i) ::usleep(10'000);
    EXPECT_FALSE(engine->is_running());
    // An end by signal is given as 128 plus the signal's number, so 137 for SIGKILL.
    EXPECT_EQ(engine->exit_code(), 128u + SIGKILL);
    EXPECT_TRUE(engine->fetch_ahead(root.path(), *client));
}

// A llama-swap that ends by itself (killed, or crashed) leaves the model
// servers it started running, holding their GPU memory and ports: the next
// start ends them before it reads the GPU's free memory to size the models.
TEST_F(Engine, AStartAfterLlamaSwapEndedByItselfEndsItsModelServersBeforeSizing) {
    Capture logs{"strell_core::engines::llm"};
    ASSERT_TRUE(run({model("p1", "alpha")}));
    ::kill(static_cast<pid_t>(*engine->child_pid()), SIGKILL);
    for (int i = 0; i < 200 && engine->is_running(); ++i) ::usleep(10'000);
    ASSERT_FALSE(engine->is_running());
    const fs::path server = root.path() / "engines" / "llm" / "llama" / "llama-server";
    // Plays a model server that outlived its llama-swap. It runs from the same program file, which
    // is how it is found; the count of one confirms the set-up before the start under test.
    const pid_t left = strell_test_support::start_leftover(server);
    ASSERT_EQ(ellm::count_matching_processes(server), 1u);

    // Drops the reading of the first start, so what follows comes from the second alone.
    store->servers_at_gpu_read.clear();
    ASSERT_TRUE(run({model("p1", "alpha")}));
    // One element with the value 0: the GPU was read once, with the leftover already gone. A 1
    // would mean that sizing came first.
    EXPECT_EQ(store->servers_at_gpu_read, std::vector<std::size_t>{0}) << "sized beside the memory it held";
    const auto stat = strell_core::platform::procfs::read_stat(left);
    // An ended process can keep its entry until its parent collects it, so a missing entry and one
    // marked as ended both pass.
    EXPECT_TRUE(!stat || stat->ended());
    EXPECT_TRUE(logs.contains(Level::Warn, "ended engine processes an earlier llama-swap or Strell left running"));
}

TEST(EngineKinds, OnlyTheExactKindIsServed) {
    strell_core::runtime::Runtime rt;
    // A null store and a dropped receiver are enough here, as no model is run.
    auto engine = ellm::new_llm_engine({&rt.blocking(), nullptr, strell_core::runtime::channel<ellm::SwapEvent>(1).first, {},
                                        std::make_shared<ellm::EnginePort>()});
    EXPECT_TRUE(engine->serves_kind("language_model"));
    // Near misses: a plural, other capitals, an empty string and a different kind. The match is
    // exact, with no folding of case.
    for (const char* other : {"language_models", "Language_Model", "", "audio_transcriber"})
        EXPECT_FALSE(engine->serves_kind(other)) << other;
    EXPECT_EQ(engine->name(), "llm");
    EXPECT_FALSE(engine->held_while_running());
    EXPECT_FALSE(engine->is_running());
}

TEST(ModelPorts, NewModelsCountUpPastWhatIsTaken) {
    // Held to the end of the test, so the base is known to be in use when the ports are given out.
    PortHolder taken;
    const std::uint16_t b = taken.port();
    // Kept ports stay; the base held by another program is passed over.
    auto ports = ellm::assign_model_ports({"a", "new"}, {{"a", 40001}, {"gone", 40002}}, b, 1, 2);
    ASSERT_TRUE(ports) << ports.error();
    EXPECT_EQ(ports->size(), 2u);
    EXPECT_EQ(ports->at("a"), 40001);
    EXPECT_GT(ports->at("new"), b);

    // The engine ports are never handed out.
    PortHolder free_probe;
    const std::uint16_t p = free_probe.port();
    // Counting from 0 must not hand out 0, which on binding asks the system to pick a port.
    auto skipped = ellm::assign_model_ports({"x"}, {}, 0, 0, 0);
    ASSERT_TRUE(skipped);
    EXPECT_NE(skipped->at("x"), 0);
    // Here p and p + 1 are both engine ports, so the first one to give is p + 2, and y gets a
    // later port than x.
    auto past_engine = ellm::assign_model_ports({"x", "y"}, {}, p, p, static_cast<std::uint16_t>(p + 1));
    ASSERT_TRUE(past_engine);
    EXPECT_GE(past_engine->at("x"), p + 2);
    EXPECT_GT(past_engine->at("y"), past_engine->at("x"));

    // 65535 is the highest port there is. With it taken, the count has to end in an error and not
    // wrap round to 0.
    PortHolder last(65535);
    auto none = ellm::assign_model_ports({"m"}, {}, 65535, 0, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no free port for model m counting up from TARNWICK_LLAMA_SERVER_BASE_PORT 65535");
}

TEST(ModelPorts, BasePortZeroIsWarnedAboutAndTheDefaultUsed) {
    Capture logs{"strell_core::engines::llm"};
    // A readable number, but not a usable base, so the default of 8200 comes back.
    ScopedEnv zero("TARNWICK_LLAMA_SERVER_BASE_PORT", std::string("0"));
    EXPECT_EQ(ellm::llama_server_base_port(), 8200);
    EXPECT_TRUE(logs.contains(Level::Warn, "invalid port override, using default"));
}

TEST(ResidentCapacity, FollowsMemoryAndNeed) {
    constexpr std::uint64_t GiB = 1ull << 30;
    const ellm::ContextPlan small{std::uint64_t{GiB}, 4096, GiB, 0};
    const ellm::ContextPlan unknown_size{std::nullopt, std::nullopt, UINT64_MAX, 0};
    // The last argument stays at 100 GiB so that the second one decides: one byte below 16 GiB
    // gives 1, exactly 16 GiB gives 2 and 32 GiB gives 3.
    EXPECT_EQ(ellm::resident_capacity({small}, 16 * GiB - 1, 100 * GiB), 1u);
    EXPECT_EQ(ellm::resident_capacity({small}, 16 * GiB, 100 * GiB), 2u);
    EXPECT_EQ(ellm::resident_capacity({small}, 32 * GiB, 100 * GiB), 3u);
    EXPECT_EQ(ellm::resident_capacity({}, 8 * GiB, 0), 1u);
    // Plenty in the second argument doesn't settle it: two plans against 3 GiB in the last one
    // give 0, and so does a plan without a size, even against 100 GiB.
    EXPECT_EQ(ellm::resident_capacity({small, small}, 64 * GiB, 3 * GiB), 0u);
    EXPECT_EQ(ellm::resident_capacity({unknown_size}, 64 * GiB, 100 * GiB), 0u);
}

TEST(SwapConfigModels, ReadsEachProxyPort) {
    strell_test_support::TempDir root;
    const fs::path config = ellm::swap_config_path(root.path());
    fs::create_directories(config.parent_path());
    // A plus sign, trailing slashes (b) and a bare number (f) are accepted. c is above 65535, d is
    // not a string and e is not an object; these are left out without spoiling the rest.
    std::ofstream(config) << R"({"models":{"a":{"proxy":"http://127.0.0.1:8201"},"b":{"proxy":"http://127.0.0.1:+8202//"},
        "c":{"proxy":"http://127.0.0.1:99999"},"d":{"proxy":7},"e":"x","f":{"proxy":"8203"}}})";
    EXPECT_EQ(ellm::swap_config_models(root.path()),
              (std::map<std::string, std::uint16_t>{{"a", 8201}, {"b", 8202}, {"f", 8203}}));
    // Opening the stream again empties the file first. Text that isn't JSON gives an empty map,
    // not an error.
    std::ofstream(config) << "not json";
    EXPECT_TRUE(ellm::swap_config_models(root.path()).empty());
}

}  // namespace
