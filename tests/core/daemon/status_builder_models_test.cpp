/*
 * Checks how desired state, engine reports, downloads and local settings are merged into one view
 * per pipeline. Each test fills a StatusSources by hand, builds the views through views() and
 * picks one out by pipeline id. Many inputs are deliberately in conflict, such as a state recorded
 * for a model that shouldn't show one, so the checks prove which source wins and which is ignored.
 * The fixture class gives each test a temporary root folder and fixed port variables.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/daemon/status_builder.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

namespace fs = std::filesystem;
using namespace builder_fixture;
using status::LoadState;
using status::ModelView;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

// The views of `sources`, with the routed aliases its own desired state gives.
std::vector<ModelView> views(const StatusSources& s, const fs::path& root) {
    // The aliases are worked out from the same desired state as the views, so a test can't pass in
    // a routing that disagrees with its own pipelines.
    return build_model_views(s, routed_aliases(routed_local_pipelines(s.desired)), root);
}

// The reference points into `all`, so the vector must outlive it: keep the result of views() in a
// local, as the tests do. An unknown id throws, which fails the test instead of letting it read a
// wrong view.
const ModelView& view_of(const std::vector<ModelView>& all, const std::string& id) {
    for (const ModelView& v : all)
        if (v.pipeline_id == id) return v;
    throw std::runtime_error("no view for " + id);
}

class ModelViews : public ::testing::Test {
protected:
    TempDir root;
    // Both variables are pinned because the views read ports from the environment. Without this,
    // the expected 8100 and 8013 would depend on the machine that runs the tests.
    ScopedEnv serve_port{"TARNWICK_SERVE_PORT", std::nullopt};
    ScopedEnv stt_port{"TARNWICK_STT_BACKEND_PORT", "8013"};
};

TEST_F(ModelViews, SpeechServesOnlyAsTheLowestIdAndNeverShowsAState) {
    StatusSources s;
    // The ids are listed out of order and all three are set to serve, so picking s1 can only come
    // from comparing ids, not from its place in the list.
    s.desired.pipelines = {speech("s2", true, true), speech("s1", true, true, 9001), speech("s3", true, true)};
    s.desired.stopped["s2"] = state::StoppedServing{"old-s2", {}, std::nullopt};
    // A loaded state is recorded for s1 on purpose: the view must leave it out even though the
    // source has one.
    s.model_states["s1"] = ModelStateEntry{LoadState::Loaded, 5.0, std::nullopt};
    const auto all = views(s, root.path());

    const ModelView& served = view_of(all, "s1");
    EXPECT_TRUE(served.serving);
    EXPECT_EQ(served.port, 9001);  // its own port wins over the variable
    EXPECT_EQ(served.alias, "s1-stt");
    EXPECT_FALSE(served.state.has_value());
    EXPECT_FALSE(served.settings.has_value());
    EXPECT_FALSE(served.context_source.has_value());

    const ModelView& waiting = view_of(all, "s2");
    EXPECT_FALSE(waiting.serving);
    EXPECT_FALSE(waiting.port.has_value());
    // A speech model that is waiting shows the alias kept from when it was stopped, not the
    // "s2-stt" of its serving block. s3 has no stopped entry and so gets no alias at all.
    EXPECT_EQ(waiting.alias, "old-s2");
    EXPECT_FALSE(view_of(all, "s3").alias.has_value());

    // The remaining speech model has no port of its own, so the value comes from the variable set
    // in the fixture.
    s.desired.pipelines = {speech("s1", true, true)};
    EXPECT_EQ(views(s, root.path())[0].port, 8013);
}

TEST_F(ModelViews, ClassifierServesWithoutSettingsAndShowsInference) {
    StatusSources s;
    s.desired.pipelines = {classifier("c", true, true), classifier("c-off", false, false)};
    // As with speech, a recorded engine state must not reach a classifier's view.
    s.model_states["c"] = ModelStateEntry{LoadState::Loaded, 5.0, std::nullopt};
    const auto all = views(s, root.path());
    const ModelView& c = view_of(all, "c");
    EXPECT_TRUE(c.serving);
    EXPECT_FALSE(c.port.has_value());
    EXPECT_EQ(c.inference, true);
    EXPECT_FALSE(c.state.has_value());
    EXPECT_FALSE(c.settings.has_value());
    EXPECT_FALSE(c.context_source.has_value());
    // Inference is false here, not absent: a classifier always reports the flag, while its
    // serving, port and settings are judged separately.
    EXPECT_EQ(view_of(all, "c-off").inference, false);
    EXPECT_FALSE(view_of(all, "c-off").serving);
}

TEST_F(ModelViews, LanguageModelStatesFollowTheEngine) {
    StatusSources s;
    // Each id differs from its alias where possible ("loading" serves as "busy"), while the
    // states, load times and layers below are keyed by pipeline id. A lookup by alias would find
    // nothing.
    s.desired.pipelines = {language_model("new", "new.gguf", true, "fresh"),
                           language_model("loading", "loading.gguf", true, "busy"),
                           language_model("timed", "timed.gguf", true, "timed"),
                           language_model("failed", "failed.gguf", true, "bad"),
                           language_model("idle", "idle.gguf", true)};
    s.model_states["loading"] = ModelStateEntry{LoadState::Loading, 100.5, std::nullopt};
    s.model_states["timed"] = ModelStateEntry{LoadState::Loading, 101.0, std::nullopt};
    s.model_states["failed"] = ModelStateEntry{LoadState::Failed, 102.0, "out of memory"};
    // The idle model gets a loaded state here and layer counts below, so their absence from its
    // view proves they are dropped, not that there was nothing to show.
    s.model_states["idle"] = ModelStateEntry{LoadState::Loaded, 103.0, std::nullopt};
    // "failed" has a load time as well, so the check on it shows that the state, not a lack of
    // data, hides the expected seconds. "loading" has none and so shows none.
    s.load_times = {{"timed", 12.5}, {"failed", 3.0}};
    s.gpu_layers["timed"] = GpuLayers{20, 33};
    s.gpu_layers["idle"] = GpuLayers{1, 2};
    const auto all = views(s, root.path());

    const ModelView& fresh = view_of(all, "new");
    // No engine has reported on this model, so a serving model reads as Starting, and there is no
    // moment to give as the start of that state.
    EXPECT_EQ(fresh.state, LoadState::Starting);
    EXPECT_FALSE(fresh.state_since.has_value());
    EXPECT_EQ(fresh.port, 8100);

    const ModelView& loading = view_of(all, "loading");
    EXPECT_EQ(loading.state, LoadState::Loading);
    EXPECT_EQ(loading.state_since, 100.5);
    EXPECT_FALSE(loading.load_expected_secs.has_value());

    const ModelView& timed = view_of(all, "timed");
    EXPECT_EQ(timed.load_expected_secs, 12.5);
    EXPECT_EQ(timed.layers_on_gpu, 20u);
    EXPECT_EQ(timed.layers, 33u);

    const ModelView& failed = view_of(all, "failed");
    EXPECT_EQ(failed.state, LoadState::Failed);
    EXPECT_EQ(failed.load_error, "out of memory");
    EXPECT_FALSE(failed.load_expected_secs.has_value());  // only while loading

    // Neither serving nor routed: no engine side at all.
    const ModelView& idle = view_of(all, "idle");
    EXPECT_FALSE(idle.serving);
    EXPECT_FALSE(idle.alias.has_value());
    EXPECT_FALSE(idle.state.has_value());
    EXPECT_FALSE(idle.layers.has_value());
    EXPECT_FALSE(idle.port.has_value());
}

TEST_F(ModelViews, RoutedModelShowsThePolicyNameAsABackup) {
    StatusSources s;
    s.desired.pipelines = {language_model("p-a", "a.gguf", true)};
    // The policy routes p-a as a backup under the name "small". The model has no serving alias, so
    // it is shown as routed but not serving.
    s.desired.routing_policy = status_policy(state::DestinationDevice{}, {device_backup("p-a", "small")});
    s.desired.stopped["p-a"] = state::StoppedServing{"was-served", {}, std::nullopt};
    s.model_states["p-a"] = ModelStateEntry{LoadState::Idle, 7.0, std::nullopt};
    // Tool support is keyed by the alias, unlike the model state above, which is keyed by pipeline
    // id.
    s.tools["small"] = true;
    const ModelView v = views(s, root.path())[0];
    EXPECT_FALSE(v.serving);
    EXPECT_TRUE(v.backup);
    // The policy's name wins over "was-served", the alias left from when the model was stopped.
    EXPECT_EQ(v.alias, "small");
    EXPECT_EQ(v.state, LoadState::Idle);
    EXPECT_EQ(v.tools, true);
    EXPECT_FALSE(v.port.has_value());
}

TEST_F(ModelViews, AServingModelShowsItsServingAliasOverAStoppedOne) {
    StatusSources s;
    s.desired.pipelines = {language_model("on", "on.gguf", true, "live"), language_model("off", "off.gguf", true)};
    // Both models have a stopped alias, and only "on" also serves. A stopped alias is therefore
    // the fallback, and it doesn't bring an engine state with it.
    s.desired.stopped = {{"on", {"stale", {}, std::nullopt}}, {"off", {"paused", {}, std::nullopt}}};
    const auto all = views(s, root.path());
    EXPECT_EQ(view_of(all, "on").alias, "live");
    EXPECT_EQ(view_of(all, "off").alias, "paused");
    EXPECT_FALSE(view_of(all, "off").state.has_value());
}

TEST_F(ModelViews, ContextSettingsAndSize) {
    StatusSources s;
    // The engines keep their figures by pipeline id, whatever the alias.
    state::PipelineEntry control_ctx = language_model("ctl", "ctl.gguf", true, "ctl-served");
    // The context is set in the engine options of the desired state, so it counts as coming from
    // control unless the local settings name one.
    std::get<state::LanguageModel>(control_ctx.pipeline).engine.n_ctx = 16384;
    s.desired.pipelines = {language_model("dev", "dev.gguf", true, "dev-served"), control_ctx,
                           language_model("auto", "auto.gguf", true, "auto-served"),
                           language_model("away", "../away.gguf", true, "away-served")};
    s.model_settings["dev"] = state::ModelSettings{8192, true, false};
    // These local settings exist but carry no context, so they must not take the source away from
    // the 16384 set above.
    s.model_settings["ctl"] = state::ModelSettings{std::nullopt, false, true};
    // The two engines overlap unevenly. For "dev" both have a context, 8192 then 4096, but only
    // the second has a budget, 33. For "auto" only the second has a context, 2048, while both have
    // a budget, 11 then 22. Taking the first match for each figure separately gives 8192 with 33,
    // and 2048 with 11.
    status::EngineHealth first{"llm", true, {}, {{"dev", 8192}}, {{"auto", 11}}, std::nullopt, {}, std::nullopt};
    status::EngineHealth second{"llm", true, {}, {{"dev", 4096}, {"auto", 2048}}, {{"auto", 22}, {"dev", 33}},
                                std::nullopt, {}, std::nullopt};
    s.engines = {first, second};
    fs::create_directories(root / "models");
    std::ofstream(root / "models" / "dev.gguf") << "12345";
    // This file does exist where "../away.gguf" leads from the models folder, so the absent size
    // comes from the path being refused and not from a failed lookup.
    std::ofstream(root / "away.gguf") << "123";
    const auto all = views(s, root.path());

    const ModelView& dev = view_of(all, "dev");
    EXPECT_EQ(dev.context_source, "device");
    EXPECT_EQ(dev.settings, (state::ModelSettings{8192, true, false}));
    EXPECT_EQ(dev.context, 8192u);       // the first engine that has the pipeline
    EXPECT_EQ(dev.context_budget, 33u);  // searched on its own
    EXPECT_EQ(dev.size_bytes, 5u);

    const ModelView& ctl_view = view_of(all, "ctl");
    EXPECT_EQ(ctl_view.context_source, "control");  // local settings without a context
    EXPECT_FALSE(ctl_view.context.has_value());
    EXPECT_FALSE(ctl_view.size_bytes.has_value());  // no file

    const ModelView& automatic = view_of(all, "auto");
    EXPECT_EQ(automatic.context_source, "auto");
    // Without local settings the view still carries a settings value, equal to a default-built
    // one, whereas speech and classifier views carry none.
    EXPECT_EQ(automatic.settings, state::ModelSettings{});
    EXPECT_EQ(automatic.context, 2048u);
    EXPECT_EQ(automatic.context_budget, 11u);

    EXPECT_FALSE(view_of(all, "away").size_bytes.has_value());  // never outside the models folder
}

TEST_F(ModelViews, DownloadsErrorsAndHeldRetry) {
    StatusSources s;
    s.desired.pipelines = {language_model("dl", "dl.gguf", false, "dl"), language_model("slow", "slow.gguf", false),
                           language_model("done", "done.gguf", false), language_model("err", "err.gguf", false),
                           language_model("ok", "ok.gguf", true)};
    // At 1,234,567.8 bytes a second the 10,000,000 bytes left need about 8.1 seconds. The view
    // shows 1,200,000 and 10, so both figures are coarsened and small changes in speed don't alter
    // the view.
    s.downloads["dl"] = DownloadProgress{0, 10'000'000, 1'234'567.8, 0, std::nullopt, 0};
    // A rate of 0.4 is below one byte a second, so neither a speed nor a time left is shown, only
    // the 5 percent.
    s.downloads["slow"] = DownloadProgress{5, 100, 0.4, 5, std::nullopt, 0};
    // With 100 of 100 bytes there is nothing left to wait for, so the time left is absent although
    // the rate is known.
    s.downloads["done"] = DownloadProgress{100, 100, 50.0, 100, std::nullopt, 0};
    // Three models have an error, but only "err" shows it: "dl" is downloading again and "ok" is
    // already installed.
    s.download_errors = {{"dl", "earlier failure"}, {"err", "disk full"}, {"ok", "old failure"}};
    // One retry time serves the whole device. It appears only in a view that also shows a download
    // error.
    s.retry_at = 1'760'000'300;
    const auto all = views(s, root.path());

    const ModelView& dl = view_of(all, "dl");
    EXPECT_FALSE(dl.serving);  // set to serve, not installed yet
    EXPECT_FALSE(dl.state.has_value());
    ASSERT_TRUE(dl.progress.has_value());
    EXPECT_EQ(dl.progress->bytes_per_sec, 1'200'000u);
    EXPECT_EQ(dl.progress->eta_secs, 10u);
    EXPECT_FALSE(dl.download_error.has_value());
    EXPECT_FALSE(dl.retry_at.has_value());

    const ModelView& slow = view_of(all, "slow");
    EXPECT_EQ(slow.progress, (status::ProgressView{"downloading", 5, std::nullopt, std::nullopt}));
    EXPECT_FALSE(view_of(all, "done").progress->eta_secs.has_value());

    const ModelView& err = view_of(all, "err");
    EXPECT_EQ(err.download_error, "disk full");
    EXPECT_EQ(err.retry_at, 1'760'000'300u);

    const ModelView& ok = view_of(all, "ok");
    EXPECT_FALSE(ok.download_error.has_value());
    EXPECT_FALSE(ok.retry_at.has_value());
}

}  // namespace
}  // namespace strell_core::daemon
