/*
 * Checks how engine events and engine health become the load state, errors and notes shown for
 * each model. Events go through apply_model_event, which stores what was learnt in a ModelRuntime
 * and returns an action for the caller. update_load_states then combines that store with the load
 * inputs and the current time into entries keyed by pipeline id, and readiness, status records and
 * fit notes are read from the store. Event data is keyed by the model's alias instead, so tests
 * keep the id "p1" and the alias "qwen" apart. An event changes an entry only at the next update.
 */
#include "core/daemon/serving/model_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/daemon/serving/fit_notes.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace daemon = strell_core::daemon;
namespace sev = strell_core::engines::llm::swap_event;
using daemon::LoadEntry;
using daemon::ModelAction;
using daemon::ModelRuntime;
using strell_core::daemon::status::LoadState;
using strell_core::engines::EngineHealth;
using strell_core::engines::llm::SwapModelState;
namespace ma = daemon::model_action;

// The empty alternative of the action means that the caller has nothing to do; the event may still
// have changed the runtime.
bool nothing(const ModelAction& a) { return std::holds_alternative<std::monostate>(a); }

// The last field of the action tells whether the text differs from the one stored for this model.
// The fresh mark is separate from it: it is set on a repeat too, because the next update needs it
// to restart the failure's time.
TEST(ModelEvents, ALoadFailureIsNewOncePerTextAndAlwaysMarksTheModelFresh) {
    ModelRuntime rt;
    EXPECT_EQ(daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "out of memory"}),
              ModelAction(ma::LoadFailed{"qwen", "out of memory", true}));
    // Emptied by hand, so that finding "qwen" in it below proves that the repeated event put it
    // back.
    rt.fresh_failures.clear();
    EXPECT_EQ(daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "out of memory"}),
              ModelAction(ma::LoadFailed{"qwen", "out of memory", false}));
    EXPECT_TRUE(rt.fresh_failures.contains("qwen")) << "the same text still restarts the failure's time";
    EXPECT_EQ(daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "bad file"}),
              ModelAction(ma::LoadFailed{"qwen", "bad file", true}));
    // One text is kept per model and the newest replaces the one before it.
    EXPECT_EQ(rt.load_failures, (std::map<std::string, std::string>{{"qwen", "bad file"}}));
}

TEST(ModelEvents, StatesToolsOffloadsAndRestartsLandWhereTheyBelong) {
    ModelRuntime rt;
    EXPECT_TRUE(nothing(daemon::apply_model_event(
        rt, sev::ModelStates{{{"a", SwapModelState::Ready}, {"b", SwapModelState::Starting}}})));
    // A states event replaces the whole map, so "a" and "b" are gone after it although it doesn't
    // mention them.
    EXPECT_TRUE(nothing(daemon::apply_model_event(rt, sev::ModelStates{{{"c", SwapModelState::Stopped}}})));
    EXPECT_EQ(rt.swap_states, (std::map<std::string, SwapModelState>{{"c", SwapModelState::Stopped}}));
    EXPECT_TRUE(nothing(daemon::apply_model_event(rt, sev::ToolSupport{"a", true})));
    EXPECT_EQ(rt.tools, (std::map<std::string, bool>{{"a", true}}));

    // 20 of 33 layers on the GPU calls for an action, while 33 of 33 doesn't. The placement is
    // stored in both cases, so the later report overwrites the earlier one.
    EXPECT_EQ(daemon::apply_model_event(rt, sev::Offload{"a", 20, 33}), ModelAction(ma::PartlyOnCpu{"a", 20, 33}));
    EXPECT_TRUE(nothing(daemon::apply_model_event(rt, sev::Offload{"a", 33, 33})));
    EXPECT_EQ(rt.offload.at("a"), (daemon::LayerPlacement{33, 33}));

    // The action carries the engine's kind, the event's last field, and not the model: the engine
    // is what gets restarted.
    EXPECT_EQ(daemon::apply_model_event(rt, sev::GpuBuildFailed{"a", "why", "llm"}),
              ModelAction(ma::RestartEngine{"llm"}));
    // States reported by a lost engine no longer hold, so they are dropped. Tool support is a fact
    // about the model and stays.
    EXPECT_TRUE(nothing(daemon::apply_model_event(rt, sev::EngineGone{})));
    EXPECT_TRUE(rt.swap_states.empty());
    EXPECT_EQ(rt.tools.size(), 1u) << "a lost stream keeps what else was learnt";
}

TEST(ModelEvents, PortBindFailuresAreToldFromOtherFailures) {
    // Three wordings have to match: two full sentences about a port and the system's own "Address
    // already in use". A plain load failure must not be taken for one of them.
    for (const char* text : {"Another program was using port 8201, which this model's server needs",
                             "This model's server couldn't listen on port 8201", "bind: Address already in use"})
        EXPECT_TRUE(daemon::bind_error_text(text)) << text;
    EXPECT_FALSE(daemon::bind_error_text("out of memory"));
}

// An engine record of kind "llm" that lists the given aliases as configured. No error and no
// left-out models are set, so tests add those themselves.
EngineHealth llm_engine(std::vector<std::string> models, bool running = true) {
    EngineHealth h;
    h.kind = "llm";
    h.running = running;
    h.models = std::move(models);
    return h;
}

// Holds one served model, pipeline "p1" with alias "qwen", no error and its engine up. Tests
// change that input in place and advance the time through step.
struct LoadStates : ::testing::Test {
    ModelRuntime rt;
    std::vector<daemon::LoadInput> served{{"p1", "qwen", std::nullopt, true}};

    // Runs one update at the given time. With no swap state the model's entry is erased, which
    // stands for an engine that says nothing about it. The state is written under the alias and
    // the result is read under the pipeline id; at() throws if the update left no entry.
    LoadEntry step(double now, std::optional<SwapModelState> swap) {
        if (swap) rt.swap_states["qwen"] = *swap;
        else rt.swap_states.erase("qwen");
        (void)daemon::update_load_states(rt, served, now);
        return rt.entries.at("p1");
    }
};

// Follows one model through a whole load. A load time is the span from the start of Loading to
// Loaded, so it needs both steps to be seen.
TEST_F(LoadStates, ALoadGoesLoadingLoadedIdleAndRecordsItsTimeOnce) {
    const std::set<std::string> ready{"p1"}, not_ready;
    // An engine that is down without an error counts as still starting, and the model isn't ready.
    // With an error it would be Failed.
    served[0].engine_up = false;
    EXPECT_EQ(step(1, std::nullopt).state, LoadState::Starting);
    EXPECT_EQ(daemon::ready_pipelines(rt), not_ready);
    served[0].engine_up = true;
    EXPECT_EQ(step(2, std::nullopt).state, LoadState::Idle);
    EXPECT_EQ(daemon::ready_pipelines(rt), ready) << "an idle model loads on the first request";
    // Left over from an earlier load. The step to Starting has to clear it, or the new load would
    // show the old layers until its own report came.
    rt.offload["qwen"] = {20, 33};
    EXPECT_EQ(step(3, SwapModelState::Starting), (LoadEntry{"qwen", std::nullopt, 3, LoadState::Loading}));
    EXPECT_EQ(daemon::ready_pipelines(rt), not_ready);
    EXPECT_FALSE(rt.offload.contains("qwen")) << "a new load starts without the last one's placement";
    // Loading began at 3 and the model is ready at 10.5, which gives the 7.5 seconds checked
    // below.
    EXPECT_EQ(step(10.5, SwapModelState::Ready).state, LoadState::Loaded);
    EXPECT_EQ(daemon::ready_pipelines(rt), ready);
    EXPECT_EQ(rt.load_times, (strell_core::daemon::status::LoadTimes{{"p1", 7.5}}));
    EXPECT_TRUE(rt.load_times_changed);
    // Cleared by hand, so that the check after the next Ready shows whether another time was
    // recorded.
    rt.load_times_changed = false;
    EXPECT_EQ(step(12, SwapModelState::Stopped), (LoadEntry{"qwen", std::nullopt, 12, LoadState::Idle}));
    // The entry goes from Idle straight to Loaded here. With no Loading entry there is no start to
    // measure from.
    EXPECT_EQ(step(13, SwapModelState::Ready).state, LoadState::Loaded);
    EXPECT_FALSE(rt.load_times_changed) << "ready again without starting records no load time";

    // Unchanged input keeps the entry and its time.
    EXPECT_TRUE(daemon::update_load_states(rt, served, 20).empty());
    // The update ran at 20, yet the time is still 13: it tells when the state began and not when
    // it was last looked at.
    EXPECT_EQ(rt.entries.at("p1").since, 13);
}

TEST_F(LoadStates, AFailedLoadKeepsItsTextAndEveryFreshFailureARestartedTime) {
    (void)step(1, SwapModelState::Starting);
    (void)daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "out of memory"});
    // The engine reports the model as merely stopped; the stored failure text is what turns that
    // into Failed instead of Idle.
    EXPECT_EQ(step(2, SwapModelState::Stopped), (LoadEntry{"qwen", "out of memory", 2, LoadState::Failed}));
    EXPECT_TRUE(daemon::ready_pipelines(rt).empty()) << "a failed model serves nothing";
    // The step before has used up the fresh mark, so the same failure seen again is no change and
    // its time stays at 2.
    EXPECT_TRUE(daemon::update_load_states(rt, served, 3).empty());
    (void)daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "out of memory"});
    // The text and state are the same as before, but a new failure event came in between. That
    // alone gets the pipeline reported as changed and moves its time to 4.
    EXPECT_EQ(daemon::update_load_states(rt, served, 4), std::vector<std::string>{"p1"});
    EXPECT_EQ(rt.entries.at("p1").since, 4);
    (void)daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "bad file"});
    EXPECT_EQ(step(5, SwapModelState::Stopped), (LoadEntry{"qwen", "bad file", 5, LoadState::Failed}));
    EXPECT_EQ(step(6, SwapModelState::Starting).state, LoadState::Loading);
    EXPECT_FALSE(rt.load_failures.contains("qwen")) << "a new load forgets the last failure";

    // Inputs that leave drop their entry.
    EXPECT_TRUE(daemon::update_load_states(rt, {}, 7).empty());
    EXPECT_TRUE(rt.entries.empty());
}

// The model's state is what the engine says of it: failed while the engine
// couldn't run, then idle once it runs, until its events say more; a load
// that failed stays failed until the next load.
TEST_F(LoadStates, AnEngineThatRunsAgainTakesTheModelOutOfFailed) {
    served[0].engine_up = false;
    // An error together with an engine that is down gives Failed at once, without a load failure
    // event for the model.
    served[0].error = "another program is using port 8150";
    EXPECT_EQ(step(1, std::nullopt), (LoadEntry{"qwen", "another program is using port 8150", 1, LoadState::Failed}));
    served[0].engine_up = true;
    served[0].error.reset();
    // This error came with the input and was not stored in the runtime, so it vanishes with the
    // input. A failure from an event is stored and outlives the engine, as the last part shows.
    EXPECT_EQ(step(2, std::nullopt), (LoadEntry{"qwen", std::nullopt, 2, LoadState::Idle}));
    EXPECT_EQ(daemon::ready_pipelines(rt), std::set<std::string>{"p1"});

    (void)daemon::apply_model_event(rt, sev::LoadFailed{"qwen", "out of memory"});
    EXPECT_EQ(step(3, SwapModelState::Stopped).state, LoadState::Failed);
    (void)daemon::apply_model_event(rt, sev::EngineGone{});
    // Losing the engine clears its states but not the load failure. The entry equals the one
    // before, so it keeps the time 3 although the update runs at 4.
    EXPECT_EQ(step(4, std::nullopt), (LoadEntry{"qwen", "out of memory", 3, LoadState::Failed}));
}

// Of the five models three become inputs: p4 isn't installed and p5 has no alias to serve under.
// Their order follows the pipelines, which the indexes below rely on.
TEST(LoadInputs, TheEngineRecordDecidesWhetherAModelIsUpAndWhyNot) {
    using builder_fixture::language_model;
    strell_core::state::DesiredState desired;
    desired.pipelines = {language_model("p1", "a.gguf", true, "qwen"), language_model("p2", "b.gguf", true, "left"),
                         language_model("p3", "c.gguf", true, "new"), language_model("p4", "d.gguf", false, "absent"),
                         language_model("p5", "e.gguf", true)};
    EngineHealth llm = llm_engine({"qwen", "left"});
    // "left" is in the engine's model list as well; being left out wins, so the model counts as
    // not up and takes this reason as its error.
    llm.left_out = {{"left", "too big for this computer"}};
    auto inputs = daemon::load_inputs(desired, {llm});
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_TRUE(inputs[0].engine_up);
    EXPECT_EQ(inputs[0].error, std::nullopt);
    EXPECT_FALSE(inputs[1].engine_up);
    EXPECT_EQ(inputs[1].error, "too big for this computer");
    EXPECT_FALSE(inputs[2].engine_up) << "not yet in the engine's configuration";

    // A stopped engine gives its own error to its models, but a model that was left out keeps its
    // more exact reason.
    llm.running = false;
    llm.error = "llama-swap exited";
    inputs = daemon::load_inputs(desired, {llm});
    EXPECT_EQ(inputs[0].error, "llama-swap exited");
    EXPECT_EQ(inputs[1].error, "too big for this computer");
    // With no engine record at all there is nothing to blame, so the model is down without an
    // error, which an update shows as Starting and not as Failed.
    inputs = daemon::load_inputs(desired, {});
    EXPECT_FALSE(inputs[0].engine_up);
    EXPECT_EQ(inputs[0].error, std::nullopt);
}

TEST(ModelRuntimeStatus, TheLoadErrorIsCleanedForControl) {
    strell_test_support::TempDir home;
    // Points the home folder at the temporary one, so that the path in the first case lies below
    // it and has to be shortened to "~".
    strell_test_support::ScopedEnv profile("HOME", home.path().string());
    const std::string folder = home.path().string();
    struct Case {
        std::string error;
        std::string shown;
    };
    // The first case also has runs of line breaks, tabs and spaces, which shrink to one space
    // each, with the end trimmed. The other two mark the limit: 301 characters are cut to 300 plus
    // an ellipsis, and exactly 300 stay as they are.
    const Case cases[] = {
        {"failed to open " + folder + "/models/a.gguf:\n\tno  such\r\nfile  ", "failed to open ~/models/a.gguf: no such file"},
        {std::string(301, 'e'), std::string(300, 'e') + "…"},
        {std::string(300, 'e'), std::string(300, 'e')},
    };
    for (const Case& c : cases) {
        strell_core::transport::ModelStatus status;
        daemon::fill_model_runtime_status(LoadEntry{"qwen", c.error, 12.5, LoadState::Failed}, status);
        EXPECT_EQ(status.load_error, c.shown);
        EXPECT_EQ(status.load_state, "failed");
        EXPECT_EQ(status.load_state_at, 12.5);
    }
    ModelRuntime rt;
    rt.entries["p1"] = LoadEntry{"qwen", std::nullopt, 3, LoadState::Loaded};
    // An id without an entry is skipped instead of giving an empty record, so two ids yield one
    // record here.
    const auto records = daemon::model_runtime_records(rt, {"p1", "gone"});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, "p1");
    EXPECT_EQ(records[0].second.load_state, "loaded");
    EXPECT_EQ(records[0].second.load_error, std::nullopt);
    EXPECT_EQ(records[0].second.installed, std::nullopt) << "only the load members go out";
}

// ---- fit notes ----

struct FitNotes : ::testing::Test {
    // Holds the inputs of the fit notes as plain members, so a test sets just what matters to it.
    // With nothing set there is no GPU list, no figure for free disk space and no engine.
    strell_test_support::TempDir root;
    strell_core::state::DesiredState desired;
    strell_core::state::ModelSettingsMap settings;
    ModelRuntime rt;
    strell_core::engines::gpu::GpuList gpus;
    std::optional<std::uint64_t> free_bytes;
    bool deploying = false;
    std::vector<EngineHealth> engines;

    std::vector<std::string> notes() {
        return daemon::model_fit_notes({desired, settings, rt, gpus, free_bytes, deploying, engines}, root.path());
    }
    // A loaded model takes two records: its entry under the pipeline id and its layers under the
    // alias. The notes need both, so they are set together.
    void loaded(const std::string& id, const std::string& alias, std::uint32_t on, std::uint32_t total) {
        rt.entries[id] = LoadEntry{alias, std::nullopt, 1, LoadState::Loaded};
        rt.offload[alias] = {on, total};
    }
    // Gives the file its size without writing the content: for 3000 bytes it seeks to 2999 and
    // writes one byte. The size must be at least 1, since 0 - 1 would wrap around.
    void model_file(const std::string& name, std::uint64_t bytes) {
        std::filesystem::create_directories(root.path() / "models");
        std::ofstream out(root.path() / "models" / name, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(bytes - 1));
        out.put('\0');
    }
};

TEST_F(FitNotes, APartlyOffloadedModelGetsItsLayersAndTheLikelyReason) {
    using builder_fixture::language_model;
    desired.pipelines = {language_model("big", "big.gguf", true, "big"), language_model("ctx", "ctx.gguf", true, "ctx"),
                         language_model("auto", "auto.gguf", true, "auto"),
                         language_model("full", "full.gguf", true, "full")};
    // Just this model has a context set, so it alone can get the reason about the context.
    std::get<strell_core::state::LanguageModel>(desired.pipelines[1].pipeline).engine.n_ctx = 131072;
    // The model and its mmproj file count together: 3000 + 100 = 3100 bytes is more than the GPU's
    // 3050, while 3000 alone would be below it. At 100 bytes "ctx" fits easily, so its size can't
    // be the reason.
    model_file("big.gguf", 3000);
    model_file("big.mmproj.gguf", 100);
    model_file("ctx.gguf", 100);
    gpus = std::vector<strell_core::engines::gpu::GpuView>{{"CUDA0", "GPU", 3050, 2000}};
    loaded("big", "big", 20, 33);
    loaded("ctx", "ctx", 20, 33);
    loaded("auto", "auto", 1, 33);
    // With 33 of 33 layers on the GPU this one must give no note, which is why the list below has
    // three.
    loaded("full", "full", 33, 33);
    const std::string slower = " runs partly on the CPU, much slower (";
    EXPECT_EQ(notes(), (std::vector<std::string>{
                           "big" + slower + "20 of 33 layers on the GPU): the model is bigger than the GPU's memory",
                           "ctx" + slower +
                               "20 of 33 layers on the GPU): its context is too large to fit beside it on the GPU; a "
                               "smaller one, or Auto, fits more",
                           "auto" + slower +
                               "1 of 33 layers on the GPU): another app may be using GPU memory; Strell plans again once "
                               "the model unloads",
                       }));

    // A context set on this device counts as Control's does; without a GPU
    // list, size says nothing.
    std::get<strell_core::state::LanguageModel>(desired.pipelines[1].pipeline).engine.n_ctx.reset();
    // This moves the context from "ctx" to "auto", so their reasons swap. "big" loses its own
    // reason too, because without a GPU list there is no memory size to compare its files with.
    settings["auto"].context = 131072;
    gpus.reset();
    const auto without_list = notes();
    ASSERT_EQ(without_list.size(), 3u);
    EXPECT_TRUE(without_list[0].ends_with("another app may be using GPU memory; Strell plans again once the model unloads"));
    EXPECT_TRUE(without_list[1].ends_with("another app may be using GPU memory; Strell plans again once the model unloads"));
    EXPECT_TRUE(without_list[2].ends_with("a smaller one, or Auto, fits more"));
}

TEST_F(FitNotes, SpeechDiskAndEngineNotes) {
    desired.pipelines = {builder_fixture::speech("s1", true, true), builder_fixture::speech("s2", true, true)};
    // One byte below 500 MiB, which is 500 * 1,048,576 = 524,288,000. The note counts in decimal
    // megabytes and so says 524 MB.
    free_bytes = 524'287'999;
    // Both engines are stopped, but the second lists no models and gets no note.
    engines = {llm_engine({"qwen"}, false), llm_engine({}, false)};
    engines[1].kind = "stt";
    EXPECT_EQ(notes(), (std::vector<std::string>{
                           "s2-stt isn't serving: speech-to-text serves one model at a time, and s1-stt is serving",
                           "only 524 MB free on the disk Strell uses",
                           "the llm engine isn't running",
                       }));
    // Exactly at the limit the disk counts as having room, so the note needs a smaller figure. The
    // one note left is the one about the second speech model.
    free_bytes = daemon::kLowDiskBytes;
    deploying = true;
    EXPECT_EQ(notes().size(), 1u) << "no disk note at 500 MiB, no engine note while deploying";
}

}  // namespace
