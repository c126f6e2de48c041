#include "core/engines/llm/watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/engines/llm/backend.hpp"
#include "core/engines/llm/shared.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process_tree.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/unusable_builds.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace ellm = strell_core::engines::llm;
namespace sev = ellm::swap_event;
namespace fs = std::filesystem;
using ellm::SwapEvent;
using ellm::SwapModelState;
using strell_core::log::Level;
using strell_test_support::HttpStandIn;
using strell_test_support::StandInReply;

constexpr std::string_view kWatch = ellm::kWatchTarget;

// One "data:" line of llama-swap's modelStatus event.
std::string status_line(const std::string& models_json) {
    // The model list travels as a string inside the outer JSON, so its quotes and backslashes get
    // a backslash. Nothing else is escaped, which lets a test pass a raw bad byte through. The
    // line ends in one newline, and the script test below counts on that when it cuts the line up.
    std::string data;
    for (char c : models_json) {
        if (c == '"' || c == '\\') data += '\\';
        data += c;
    }
    return "data: {\"type\":\"modelStatus\",\"data\":\"" + data + "\"}\n";
}

// An empty optional means the line is no complete modelStatus event, while an empty list is a
// valid event that names no model. State names are matched exactly: "READY" and "loading" drop
// just their own entry, but an entry whose state is missing or a number rejects the whole line.
TEST(SwapStatusLines, OnlyWholeModelStatusDataLinesCount) {
    using List = std::optional<ellm::SwapStatusList>;
    // For repeated members the last one wins, both for an id within a model and for the outer
    // "type", even when its name is spelled with an escape. The byte FF is not valid UTF-8 and
    // rejects the line, as does an unescaped quote that ends the inner string early.
    const std::pair<std::string, List> cases[] = {
        {status_line(R"([{"id":"a","state":"starting"},{"id":"b","state":"shutdown"}])"),
         List({{"a", SwapModelState::Starting}, {"b", SwapModelState::Stopped}})},
        {status_line(R"([{"id":"a","state":"READY"},{"id":"b","state":"ready"},{"id":"c","state":"loading"}])"),
         List({{"b", SwapModelState::Ready}})},
        {status_line("[]"), List(ellm::SwapStatusList{})},
        {"data:  {\"type\":\"modelStatus\",\"data\":\"[{\\\"id\\\":\\\"a\\\",\\\"state\\\":\\\"stopping\\\"}]\"}  \r\n",
         List({{"a", SwapModelState::Stopping}})},
        {"data: {\"type\":\"logData\",\"data\":\"[]\"}\n", std::nullopt},
        {"data: {\"type\":\"modelStatus\",\n", std::nullopt},
        {"data: \"data\":\"[]\"}\n", std::nullopt},
        {"event: modelStatus\n", std::nullopt},
        {"data", std::nullopt},
        {"data: {\"type\":\"modelStatus\",\"data\":\"[]\"} trailing\n", std::nullopt},
        {"data: {\"type\":\"modelStatus\",\"data\":\"[{\\\"id\\\":\\\"a\\\"}]\"}\n", std::nullopt},
        // llama-swap's own compact lines, with other members beside the two.
        {status_line(R"([{"id":"a","name":"A","state":"ready","unlisted":true,"x":null},{"state":"stopped","id":"b"}])"),
         List({{"a", SwapModelState::Ready}, {"b", SwapModelState::Stopped}})},
        // What only the JSON parser reads the same way: escapes, spaces,
        // numbers, a repeated member, a later "type" that wins.
        {status_line(R"([{"id":"a\"b","state":"ready"}])"), List({{"a\"b", SwapModelState::Ready}})},
        {status_line(R"([{"id":"a\u0062","state":"ready"}])"), List({{"ab", SwapModelState::Ready}})},
        {status_line(R"([ {"id": "a", "state": "ready"} ])"), List({{"a", SwapModelState::Ready}})},
        {status_line(R"([{"id":"a","state":"ready","ctx":4096}])"), List({{"a", SwapModelState::Ready}})},
        {status_line(R"([{"id":"a","state":"ready","id":"b"}])"), List({{"b", SwapModelState::Ready}})},
        {status_line(R"([{"id":"a","state":7}])"), std::nullopt},
        {status_line(R"([{"id":"a","state":"ready"},])"), std::nullopt},
        {status_line(R"([{"id":"a","state":"ready"}] )"), List({{"a", SwapModelState::Ready}})},
        {"data: {\"type\":\"logData\",\"data\":\"[]\",\"type\":\"modelStatus\"}\n", List(ellm::SwapStatusList{})},
        {"data: {\"type\":\"logData\",\"data\":\"[]\",\"typ\\u0065\":\"modelStatus\"}\n",
         List(ellm::SwapStatusList{})},
        {"data: {\"type\":\"modelStatus\",\"data\":\"[]\",\"type\":\"logData\"}\n", std::nullopt},
        {status_line("[{\"id\":\"\xff\",\"state\":\"ready\"}]"), std::nullopt},
        {"data: {\"type\":\"modelStatus\",\"data\":\"[{\\\"id\\\":\\\"a\"\\\",\\\"state\\\":\\\"ready\\\"}]\"}\n",
         std::nullopt},
    };
    for (const auto& [line, list] : cases) EXPECT_EQ(ellm::parse_model_status_line(line), list) << line;
}

TEST(SwapStatusLines, ALineSplitOverChunksComesOnceAndAnOverlongOneIsDroppedToItsNewline) {
    // The cap is 16 bytes. "data: one line" with its newline takes 15 and fits; "second" followed
    // by twenty x makes 26 and doesn't.
    ellm::StreamLines lines(16);
    lines.append("data: one");
    EXPECT_EQ(lines.next(), std::nullopt);
    // Completes the first line and leaves "second" waiting as the start of the next, which is then
    // lost together with the overlong line.
    lines.append(" line\nsecond");
    EXPECT_EQ(lines.next(), "data: one line\n");
    EXPECT_EQ(lines.next(), std::nullopt);
    lines.append(std::string(20, 'x'));
    // The rest of the overlong line comes in a later chunk and must not pass for a line of its
    // own, so dropping goes on up to its newline.
    lines.append("still the long one\nkept\n\xff\n");
    EXPECT_EQ(lines.next(), "kept\n") << "the line that outgrew the cap is gone";
    // A byte that isn't valid UTF-8 doesn't cost the line: it is replaced by U+FFFD, which is EF
    // BF BD in UTF-8.
    EXPECT_EQ(lines.next(), "\xEF\xBF\xBD\n");
    EXPECT_EQ(lines.next(), std::nullopt);
}

// A connection that got through resets the wait to 100 ms, and a failed attempt doubles the last
// wait, so the first failure gives 200. After 3200 the doubled 6400 is cut to 5000. A loss is told
// on the very first attempt and after each connection that got through, but not for the failures
// that follow.
TEST(SwapWatcherBackoff, DoublesToFiveSecondsAndTellsEachLossOnce) {
    ellm::WatchBackoff backoff{ellm::SwapWatcherSettings{}};
    struct Step {
        bool reached;
        long delay_ms;
        bool tell;
    };
    // The row after the first reached connection is the telling one: the wait starts again at 200,
    // yet nothing is told, as that loss was told a step before.
    const Step steps[] = {{false, 200, true},   {false, 400, false},  {false, 800, false}, {false, 1600, false},
                          {false, 3200, false}, {false, 5000, false}, {false, 5000, false}, {true, 100, true},
                          {false, 200, false},  {true, 100, true},    {true, 100, true}};
    int i = 0;
    for (const Step& s : steps) {
        const auto got = backoff.after(s.reached);
        EXPECT_EQ(got.delay.count(), s.delay_ms) << "step " << i;
        EXPECT_EQ(got.tell_gone, s.tell) << "step " << i;
        ++i;
    }
}

// The engine-build store's records in the data root, the installed build as
// the test names it.
class RecordingStore final : public ellm::EngineBuildStore {
public:
    // Tests change this between connections to play another installed build. It is reported behind
    // a platform prefix, as "linux-x64-vulkan", while the watcher's warnings and records carry
    // just "vulkan".
    std::string flavour = "vulkan";
    boost::asio::awaitable<strell_core::Result<void>> ensure_engine_artifact(strell_core::http::Client, std::string,
                                                                             std::optional<std::string>, fs::path,
                                                                             std::vector<ellm::SkipEntry>,
                                                                             ellm::UnpackRoutine) override {
        co_return strell_core::Result<void>{};
    }
    strell_core::store::GpuProbeSummary device_builds() override { return {}; }
    std::optional<std::string> read_artifact_build(const fs::path&) override { return "linux-x64-" + flavour; }
    // A fixed checksum that the tests expect to find again in the stored record.
    std::optional<std::string> read_artifact_sha256(const fs::path&) override { return "abc123"; }
    strell_core::engines::gpu::DeviceCheck check_build_gpu(const fs::path&, std::string_view) override { return {}; }
    // Reading and recording use the store's own functions on the file under root. That is how a
    // second connection finds the record of the first, and how a test can make the write fail by
    // blocking the file's path.
    std::vector<ellm::SkipEntry> unusable_builds(const fs::path& root, const std::optional<std::string>& driver) override {
        return strell_core::store::unusable_build_pairs(root, driver);
    }
    strell_core::Result<void> record_unusable_build(const fs::path& root, const std::string& f, const std::string& sha,
                                                    const std::optional<std::string>& driver,
                                                    const std::string& error) override {
        // The store reports failure as an error code; it has to be passed on as an error here, or
        // the watcher would take the build as recorded and restart the engine.
        if (auto ec = strell_core::store::record_unusable_build(root, f, sha, driver, error))
            return strell_core::unexpected(strell_core::CoreError::io(ec));
        return {};
    }
    std::optional<std::string> read_build_checked(const fs::path&) override { return std::nullopt; }
    void write_build_checked(const fs::path&, const std::string&) override {}
    void forget_gpus_seen() override {}
    void probe_gpus(const fs::path&, std::chrono::seconds) override {}
};

// Runs the stand-in llama-server as llama-swap would, its log in the data
// root's model log, until it has written `until` or ended.
void run_stand_in_server(const fs::path& root, const std::string& model,
                         std::map<std::string, std::optional<std::string>> env, const std::string& until = {}) {
    // The watcher looks the log up by the same root and model name, so the model given here must
    // be the id used in the status lines.
    const fs::path log = strell_core::paths::llama_server_log_path(root, model);
    fs::create_directories(log.parent_path());
    strell_core::platform::Command c(strell_test_support::support_program("strell_llama_server"),
                                     {"--model", "m.gguf", "--alias", model, "--port",
                                      std::to_string(strell_test_support::free_tcp_port()), "--log-file", log.string()});
    c.env = std::move(env);
    auto child = strell_core::platform::spawn(c);
    // A failed assertion leaves only this helper, and GoogleTest allows it only in functions that
    // return void.
    ASSERT_TRUE(child);
    // Waits at most 2000 times 10 ms, about 20 seconds, and then ends the server whatever its log
    // holds. With an empty `until`, only the server's own exit ends the wait sooner.
    for (int i = 0; i < 2000; ++i) {
        auto ended = child->try_wait();
        if (ended && *ended) return;
        // The log is read again from its start each time, so text that was half written in one
        // round is found whole in a later one.
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        if (!until.empty() && text.str().find(until) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached only when the server wasn't seen to exit. Its whole process tree is ended, so that
    // no child goes on writing to the log, and the process is then waited for.
    strell_core::platform::end_process_tree(child->pid(), child->leads_group());
    (void)child->wait();
}

// Common ground for the watcher tests. GoogleTest builds a new one for each test, so records,
// events and the chosen port don't carry over. The runtime is declared first and therefore
// destroyed last, after the members whose work runs on it.
struct Watching : ::testing::Test {
    strell_core::runtime::Runtime rt;
    strell_test_support::TempDir root;
    // Shared with the watcher's context, so a test can change the flavour between connections.
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    // Holds both ends of the channel: the watcher gets the sender, the tests read the receiver.
    // one_stream() reads only after the connection has ended, so the events of one stream should
    // fit in the 64 places.
    std::pair<ellm::EngineEventSender, strell_core::runtime::Receiver<SwapEvent>> events =
        strell_core::runtime::channel<SwapEvent>(64);
    // Clears a pin that may be set in the environment the tests run in; with it, a failed GPU
    // build would not be switched.
    strell_test_support::ScopedEnv no_pin{"TARNWICK_ENGINE_BUILD", std::nullopt};

    std::shared_ptr<ellm::EnginePort> engine_port = std::make_shared<ellm::EnginePort>();

    // Passes a plain pointer to the runtime's blocking part, so a watcher started with this
    // context must end before the fixture does.
    ellm::SwapWatchContext context(ellm::SwapWatcherSettings settings = {}) {
        return {&rt.blocking(), store, settings, engine_port};
    }

    // Takes what is queued and doesn't wait for more, so the result is complete only once the
    // watcher has ended.
    std::vector<SwapEvent> drain() {
        std::vector<SwapEvent> out;
        while (auto e = events.second.try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // One connection to a llama-swap that streams `lines` as they are and
    // ends, and lists `models`.
    std::vector<SwapEvent> one_stream(const std::vector<std::string>& lines, const std::string& models = "{}",
                                      ellm::SwapWatcherSettings settings = {}) {
        HttpStandIn swap;
        // Each line is sent as a piece of its own, and the reply ends after the last one, which is
        // what makes the outcome Ended.
        StandInReply reply = StandInReply::status(200).chunked();
        for (const auto& l : lines) reply.send(l);
        swap.on("GET", "/api/events", reply);
        swap.on("GET", "/v1/models", StandInReply::json(models));
        auto client = strell_core::http::Client::create();
        // Runs a single connection to its end on the test's thread, without the reconnecting that
        // swap_watcher_start adds, so the drain below sees all of its events.
        const auto outcome =
            rt.block_on(ellm::watch_llama_swap(*client, root.path(), events.first, swap.port(), context(settings)));
        EXPECT_EQ(outcome, ellm::WatchOutcome::Ended);
        return drain();
    }
};

// The same streams also bring ModelStates events; filtering them out lets the tests compare only
// the build failures.
std::vector<SwapEvent> gpu_failures(const std::vector<SwapEvent>& events) {
    std::vector<SwapEvent> out;
    for (const auto& e : events)
        if (std::holds_alternative<sev::GpuBuildFailed>(e)) out.push_back(e);
    return out;
}

TEST_F(Watching, AVulkanFailureOfTheVulkanBuildIsRecordedAndSwitchedOncePerConnection) {
    // Both servers run and exit before the stream starts, so their logs already hold the Vulkan
    // error when the watcher reads them.
    run_stand_in_server(root.path(), "a", {{"STAND_IN_SERVER_FAILURE", "vulkan"}});
    run_stand_in_server(root.path(), "b", {{"STAND_IN_SERVER_FAILURE", "vulkan"}});
    // Both models go from starting to stopped without having been ready, which is the course of a
    // failed start.
    const std::vector<std::string> stream{status_line(R"([{"id":"a","state":"starting"},{"id":"b","state":"starting"}])"),
                                          status_line(R"([{"id":"a","state":"stopped"},{"id":"b","state":"stopped"}])")};
    const std::string reason = "0.00.000.001 E ggml_vulkan: vk::Device::createComputePipeline: ErrorDeviceLost";

    strell_core::log::Capture logs{kWatch};
    const auto first = gpu_failures(one_stream(stream));
    // Model b failed in the same way, but the build is already given up for this connection, so
    // only a is reported and only one record is stored.
    EXPECT_EQ(first, (std::vector<SwapEvent>{sev::GpuBuildFailed{"a", reason, "llm"}}));
    EXPECT_EQ(logs.count("this engine build can't run on this computer's GPU; restarting the engine with the next one"), 1u)
        << logs.text();
    const auto records = strell_core::store::load_unusable_builds(root.path());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].build, "vulkan");
    EXPECT_EQ(records[0].sha256, "abc123");
    EXPECT_EQ(records[0].error, reason);

    // Recorded already: the build choice skips it, so a restart now would
    // start the same build again.
    logs.clear();
    EXPECT_TRUE(gpu_failures(one_stream(stream)).empty());
    EXPECT_TRUE(logs.find(Level::Warn,
                          "this engine build can't run on this computer's GPU, and it was recorded so before; the engine "
                          "isn't restarted, as it would start in the same build"))
        << logs.text();
}

// The same Vulkan failure is played three times, each time with one condition that rules out a
// switch. Each case must give exactly one warning, naming the model and the build, and no
// GpuBuildFailed event.
TEST_F(Watching, ARefusedSwitchIsWarnedAboutAndNothingRestarts) {
    run_stand_in_server(root.path(), "a", {{"STAND_IN_SERVER_FAILURE", "vulkan"}});
    const std::vector<std::string> stream{status_line(R"([{"id":"a","state":"starting"}])"),
                                          status_line(R"([{"id":"a","state":"stopped"}])")};
    const fs::path records = strell_core::store::unusable_builds_file(root.path());
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string warning;
        std::vector<std::pair<std::string_view, std::string_view>> fields;
    };
    // Optional so that the pin can be set by one case and taken away again before the next.
    std::optional<strell_test_support::ScopedEnv> pin;
    // The order matters: the last case puts a folder where the records file belongs, so that
    // writing the file fails, and this folder stays until the test ends.
    const Case cases[] = {
        {"pinned", [&] { pin.emplace("TARNWICK_ENGINE_BUILD", "Vulkan"); },
         "the engine's GPU build failed; it's pinned by TARNWICK_ENGINE_BUILD, so it isn't switched", {{"build", "vulkan"}}},
        {"a CUDA build", [&] { store->flavour = "cuda-12.4"; },
         "the engine failed as a GPU build that can't run here does, but the build in use isn't that kind, so it isn't "
         "switched",
         {{"build", "cuda-12.4"}}},
        {"no record written", [&] { fs::create_directories(records); },
         "the engine's GPU build can't run here, but that couldn't be saved; the engine isn't restarted, as it would "
         "start in the same build",
         {{"build", "vulkan"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the case before arranged, so that only this case's condition holds.
        pin.reset();
        store->flavour = "vulkan";
        c.arrange();
        strell_core::log::Capture logs{kWatch};
        EXPECT_TRUE(gpu_failures(one_stream(stream)).empty());
        EXPECT_EQ(logs.count_if([](const strell_core::log::Event& e) { return e.level == Level::Warn; }), 1u)
            << logs.text();
        auto found = logs.find(Level::Warn, c.warning);
        ASSERT_TRUE(found) << logs.text();
        for (const auto& [name, value] : c.fields)
            EXPECT_TRUE(logs.contains(Level::Warn, c.warning, {{name, value}})) << logs.text();
        EXPECT_TRUE(logs.contains(Level::Warn, c.warning, {{"model", "a"}})) << logs.text();
    }
    // The folder is still in place, so no records file has taken its path.
    EXPECT_TRUE(fs::is_directory(records));
}

TEST_F(Watching, TheStandInLlamaSwapStreamsStatusAndListsItsModels) {
    // This server keeps running after its start, so it is ended once the log has the offload line,
    // from which the watcher gets the 20 of 33 layers.
    run_stand_in_server(root.path(), "m", {{"STAND_IN_SERVER_OFFLOAD", "20/33"}}, "layers to GPU");
    const fs::path script = root.path() / "events.txt";
    const fs::path models = root.path() / "models.json";
    {
        // The first status line is cut after 30 bytes, with a pause before the rest, so the
        // watcher must join two chunks. The second piece takes size - 31 bytes from position 30
        // and so leaves out the final newline, which the script writes as an escape instead.
        const std::string starting = status_line(R"([{"id":"m","state":"starting"}])");
        // "READY" is no known state, so x appears in no expected event, although the model list
        // below says it can call functions.
        const std::string ready = status_line(R"([{"id":"m","state":"ready"},{"id":"x","state":"READY"}])");
        std::ofstream(script) << "chunk data: {\"type\":\"logData\",\"data\":\"hello\"}\\n\n"
                              << "chunk " << starting.substr(0, 30) << "\n"
                              << "pause 20\n"
                              << "chunk " << starting.substr(30, starting.size() - 31) << "\\n\n"
                              << "chunk " << ready.substr(0, ready.size() - 1) << "\\n\n"
                              << "drop\n";
        // m has no capabilities in the list, and this is expected to read as no tool support.
        // "other" isn't in the stream, so it gives no event.
        std::ofstream(models) << R"({"data":[{"id":"m","context_length":4096},)"
                              << R"({"id":"x","capabilities":{"function_calling":true}},{"id":"other"}]})";
    }
    const std::uint16_t port = strell_test_support::free_tcp_port();
    strell_test_support::ScopedEnv pinned_port("TARNWICK_LLM_BACKEND_PORT", std::to_string(port));
    ASSERT_TRUE(engine_port->pick()) << "the watcher follows the chosen port";
    const fs::path config = root.path() / "swap_config.json";
    std::ofstream(config) << R"({"apiKeys":["${env.TARNWICK_ENGINE_KEY}"],"models":{}})";
    strell_core::platform::Command c(strell_test_support::support_program("strell_llama_swap"),
                                     {"--config", config.string(), "--listen", "127.0.0.1:" + std::to_string(port)});
    // The config only names the variable; the key itself reaches the process through its
    // environment.
    c.env["TARNWICK_ENGINE_KEY"] = ellm::engine_key();
    c.env["STAND_IN_SWAP_EVENTS"] = script.string();
    c.env["STAND_IN_SWAP_MODELS"] = models.string();
    auto swap = strell_core::platform::spawn(c);
    ASSERT_TRUE(swap);

    strell_core::runtime::CancellationToken stop;
    ellm::SwapWatcherSettings fast;
    fast.first_backoff = std::chrono::milliseconds(5);
    fast.max_backoff = std::chrono::milliseconds(20);
    // Yields a function; calling it with the data root and the sender starts a watcher that
    // connects again after each loss until its token is cancelled.
    auto watcher = ellm::swap_watcher_start(rt.executor(), context(fast));
    ellm::SwapWatcher running = watcher(root.path(), events.first);

    // Events until the first loss after a stream: the stand-in only starts
    // to listen after a while, so attempts before that are losses too.
    std::vector<SwapEvent> seen;
    bool streamed = false;
    for (int i = 0; i < 400 && seen.size() < 64; ++i) {
        auto next = rt.block_on(events.second.recv());
        ASSERT_TRUE(next);
        if (std::holds_alternative<sev::EngineGone>(*next)) {
            if (streamed) break;
            continue;
        }
        streamed = true;
        seen.push_back(std::move(*next));
    }
    running.token.cancel();
    for (int i = 0; i < 500 && !running.done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(running.done->load());
    strell_core::platform::end_process_tree(swap->pid(), swap->leads_group());
    (void)swap->wait();

    // The states come first, in stream order; the facts about m follow once it is ready, the
    // offload from its log and the tool support from the model list.
    const std::vector<SwapEvent> expected{
        sev::ModelStates{{{"m", SwapModelState::Starting}}},
        sev::ModelStates{{{"m", SwapModelState::Ready}}},
        sev::Offload{"m", 20, 33},
        sev::ToolSupport{"m", false},
    };
    EXPECT_EQ(seen, expected);
}

// The list is valid JSON followed by 100 spaces. Under the default cap it is read and m's tool
// support is reported; n is missing from the stream and gives no event.
TEST_F(Watching, AModelListPastItsCapReadsAsNoList) {
    const std::vector<std::string> stream{status_line(R"([{"id":"m","state":"ready"}])")};
    const std::string models =
        R"({"data":[{"id":"m","capabilities":{"function_calling":true}},{"id":"n","context_length":8}]})" +
        std::string(100, ' ');
    const std::vector<SwapEvent> listed{sev::ModelStates{{{"m", SwapModelState::Ready}}},
                                        sev::ToolSupport{"m", true}};
    EXPECT_EQ(one_stream(stream, models), listed);
    ellm::SwapWatcherSettings small;
    // The padding alone is longer than this cap. The list is then ignored as a whole, while the
    // model states still arrive and the connection ends normally.
    small.list_cap = 64;
    EXPECT_EQ(one_stream(stream, models, small), (std::vector<SwapEvent>{sev::ModelStates{{{"m", SwapModelState::Ready}}}}));
}

TEST_F(Watching, OneLossIsToldOnceAndNothingConnectsWhileThePortNoticeStands) {
    const std::uint16_t port = strell_test_support::free_tcp_port();
    strell_test_support::ScopedEnv pinned_port("TARNWICK_LLM_BACKEND_PORT", std::to_string(port));
    ASSERT_TRUE(engine_port->pick());
    // Listens on the port already picked, so a watcher that ignored the notice would show up in
    // its requests.
    HttpStandIn swap(strell_test_support::StandInOptions{"", "", port});
    // Answers each attempt with an error status, so no connection gets as far as a stream and
    // every attempt counts as part of the same loss.
    swap.on("GET", "/api/events", StandInReply::json(R"({"error":"busy"})", 503));
    ellm::SwapWatcherSettings fast;
    fast.first_backoff = std::chrono::milliseconds(1);
    fast.max_backoff = std::chrono::milliseconds(4);

    // Set before the watcher starts, so that not even its first attempt goes out.
    engine_port->set_notice("another program is using port 1");
    auto start = ellm::swap_watcher_start(rt.executor(), context(fast));
    ellm::SwapWatcher running = start(root.path(), events.first);
    auto gone = rt.block_on(events.second.recv());
    ASSERT_TRUE(gone);
    EXPECT_TRUE(std::holds_alternative<sev::EngineGone>(*gone));
    // Far longer than the longest wait of 4 ms, so there is time for many attempts if the notice
    // were ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(swap.requests().empty()) << "nothing connects while the notice stands";

    // With the notice gone the watcher connects by itself. Five requests show that it keeps trying
    // after each error reply.
    engine_port->set_notice(std::nullopt);
    EXPECT_TRUE(swap.wait_for_requests(5));
    running.token.cancel();
    for (int i = 0; i < 500 && !running.done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Checked after the watcher has been stopped: the loss was told while the notice stood, and
    // the failed attempts since then added no further event.
    EXPECT_TRUE(drain().empty()) << "the same loss is not told again";
}

}  // namespace
