/*
 * Checks the whole status snapshot, from its phase and top-level members down to when it is
 * published and written to disk. The first tests call make_status_snapshot with an explicit time
 * and compare the result. The last ones call build_status_snapshot with a StatusWatch and a
 * StatusFileState, which carry the published snapshot and the state of the file from one build to
 * the next. The recent problems and the environment belong to the whole process, so the test that
 * alters them has to put them back.
 */
#include "core/daemon/status_builder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/settings/paths.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

namespace fs = std::filesystem;
using namespace builder_fixture;
using status::Phase;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

// A fixed time in seconds, passed in instead of reading the clock, keeps results that depend on
// age repeatable.
constexpr std::uint64_t kNow = 1'760'000'000;

state::Identity identity() {
    state::Identity id;
    id.device_id = "dev-1";
    id.device_name = "Studio";
    return id;
}

// Set up, nothing deployed, no routing.
StatusSources set_up_device() {
    StatusSources s;
    s.identity = identity();
    return s;
}

// Parent folders are created first, because opening an output stream doesn't create them.
void put_file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(StatusSnapshot, PhaseFirstRuleWins) {
    struct Case {
        const char* name;
        bool identity;
        bool removed;
        bool downloading;
        std::vector<state::PipelineEntry> pipelines;
        state::Route routing;
        Phase expected;
    };
    const state::Route local = state::RouteLocal{};
    const state::Route cloud = state::RouteCloud{"openai", "gpt-x"};
    // The early cases also meet later conditions, which is what proves the order. "no identity"
    // has a download and a served model and still needs setup; the download case has a served
    // model and is still deploying. Only when setup, downloads and serving are all ruled out is
    // the device idle.
    const std::vector<Case> cases = {
        {"no identity", false, false, true, {language_model("p", "p.gguf", true, "a")}, local, Phase::NeedsSetup},
        {"removed", true, true, false, {language_model("p", "p.gguf", true, "a")}, local, Phase::NeedsSetup},
        {"a download while a model serves", true, false, true, {language_model("p", "p.gguf", true, "a")}, local,
         Phase::Deploying},
        {"an installed model set to serve", true, false, false, {language_model("p", "p.gguf", true, "a")}, local,
         Phase::Serving},
        {"a classifier", true, false, false, {classifier("c", true, false)}, local, Phase::Serving},
        // Every speech model set to serve counts here, not only the one the engine runs.
        {"speech set to serve", true, false, false, {speech("s", true, true)}, local, Phase::Serving},
        {"a cloud route", true, false, false, {}, cloud, Phase::Serving},
        {"a model set to serve but not installed", true, false, false, {language_model("p", "p.gguf", false, "a")},
         local, Phase::Idle},
        {"an idle installed model", true, false, false, {language_model("p", "p.gguf", true)}, local, Phase::Idle},
    };
    TempDir root;
    for (const Case& c : cases) {
        // The trace adds the case's name to a failure, since every case fails on the same line.
        SCOPED_TRACE(c.name);
        StatusSources s;
        if (c.identity) s.identity = identity();
        s.removed = c.removed;
        // The download is for "p-x", which no case lists as a pipeline, so a download counts
        // towards the phase by itself.
        if (c.downloading) s.downloads["p-x"] = DownloadProgress{1, 10, 5.0, 10, std::nullopt, 0};
        s.desired.pipelines = c.pipelines;
        s.desired.routing = c.routing;
        EXPECT_EQ(make_status_snapshot(s, root.path(), true, false, kNow).phase, c.expected);
    }
}

TEST(StatusSnapshot, ServingViaNamesTheRemoteModelWhileNoLocalModelServes) {
    struct Case {
        const char* name;
        std::optional<state::RoutingPolicyDocument> policy;
        state::Route routing;
        std::optional<std::string> expected;
    };
    const state::Destination cloud = state::DestinationKey{"k", "openai", "gpt-x"};
    const state::Destination peer = state::DestinationPeer{"dev-2", "big", "http://10.0.0.2:8100"};
    // The policy is taken by value, so a change made for one case doesn't leak into another.
    auto with_rules = [](state::RoutingPolicyDocument p) {
        p.rules = {some_rule()};
        return p;
    };
    auto with_override = [](state::RoutingPolicyDocument p, state::Destination o) {
        p.override = std::move(o);
        return p;
    };
    // The note "(routed by policy)" appears when rules may send a request elsewhere than the
    // default. An override removes that doubt, so "big on a peer" stands without it. A target that
    // can't be used or named, such as a peer without an address or an empty model, gives nothing.
    // In the "local default" case the policy also wins over the cloud route next to it.
    const std::vector<Case> cases = {
        {"cloud default", status_policy(cloud), state::RouteLocal{}, "gpt-x"},
        {"cloud default under rules", with_rules(status_policy(cloud)), state::RouteLocal{}, "gpt-x (routed by policy)"},
        {"peer default under rules", with_rules(status_policy(peer)), state::RouteLocal{}, "big on a peer (routed by policy)"},
        {"peer override under rules", with_override(with_rules(status_policy(cloud)), peer), state::RouteLocal{},
         "big on a peer"},
        {"peer without address", status_policy(state::DestinationPeer{"dev-2", "big", std::nullopt}), state::RouteLocal{},
         std::nullopt},
        {"local default", status_policy(state::DestinationDevice{}), state::RouteCloud{"openai", "m"}, std::nullopt},
        {"cloud with an empty model", status_policy(state::DestinationKey{"k", "openai", ""}), state::RouteLocal{},
         std::nullopt},
        {"no policy, cloud routing", std::nullopt, state::RouteCloud{"openai", "gpt-y"}, "gpt-y"},
        {"no policy, peer routing", std::nullopt, state::RoutePeer{"http://10.0.0.3:8100"}, std::nullopt},
    };
    TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusSources s = set_up_device();
        s.desired.routing_policy = c.policy;
        s.desired.routing = c.routing;
        EXPECT_EQ(make_status_snapshot(s, root.path(), true, false, kNow).serving_via, c.expected);

        // An installed model set to serve hides the remote target.
        s.desired.pipelines = {language_model("p", "p.gguf", true, "a")};
        EXPECT_EQ(make_status_snapshot(s, root.path(), true, false, kNow).serving_via, std::nullopt);
    }
}

TEST(StatusSnapshot, TopLevelMembersComeFromTheSources) {
    TempDir root;
    // The list of recent problems is shared by the whole process, so problems left by an earlier
    // test would change the verdict here.
    status::clear_recent_problems();
    ScopedEnv port("TARNWICK_SERVE_PORT", "9100");
    ScopedEnv name("COMPUTERNAME", "bench-pc");
    StatusSources s = set_up_device();
    s.engines = {status::EngineHealth{"llm", true, {"a"}, {}, {}, std::nullopt, {}, std::nullopt}};
    // A value that can't be mistaken for a default, so the check below proves it was carried over.
    s.update_available = "9.9.9";
    s.lan_api = "http://192.168.1.5:8100";
    s.gpus = std::vector<status::GpuView>{{"0", "GPU", 100, 50}};
    s.connect_revision = 4;
    s.fit_notes = {"the llm engine isn't running"};

    // The two flags are headless and then connected: false gives the "desktop" edition, and true
    // gives the connected transport.
    const status::StatusSnapshot snap = make_status_snapshot(s, root.path(), false, true, kNow);
    EXPECT_EQ(snap.version, std::string(agent_version()));
    EXPECT_EQ(snap.edition, "desktop");
    EXPECT_EQ(snap.engines, s.engines);
    EXPECT_EQ(snap.update_available, "9.9.9");
    EXPECT_EQ(snap.device, (status::DeviceView{"dev-1", "Studio"}));
    EXPECT_TRUE(snap.transport_connected);
    EXPECT_EQ(snap.hostname, "bench-pc");
    EXPECT_EQ(snap.serve_port, 9100);
    EXPECT_EQ(snap.lan_api, s.lan_api);
    EXPECT_EQ(snap.gpus, s.gpus);
    EXPECT_EQ(snap.connect_revision, 4u);
    EXPECT_EQ(snap.health.conditions, s.fit_notes);
    // Notes on fit become health conditions, and one of them is enough to raise the verdict to
    // Warnings with no recent problem noted.
    EXPECT_EQ(snap.health.verdict, status::Verdict::Warnings);
    EXPECT_FALSE(snap.route.has_value());

    // The process's recent problems are carried and judged at `now`.
    status::process_recent_problems().note(status::Severity::Error, "engine crashed", kNow - 10);
    const status::StatusSnapshot troubled = make_status_snapshot(s, root.path(), false, true, kNow);
    ASSERT_EQ(troubled.health.recent.size(), 1u);
    EXPECT_EQ(troubled.health.verdict, status::Verdict::Errors);
    EXPECT_EQ(make_status_snapshot(s, root.path(), false, true, kNow + 600).health.verdict,
              status::Verdict::Warnings);
    // Cleared again so that the error noted above doesn't reach tests that run later in this
    // process.
    status::clear_recent_problems();

    // This hides the 9100 set earlier with a value that isn't a number; the port must then fall
    // back to 8100. Locals are destroyed in reverse order, so this change ends before the one it
    // covers.
    ScopedEnv bad_port("TARNWICK_SERVE_PORT", "not-a-port");
    // Sources without an identity give no device view, and the device doesn't count as removed
    // either.
    StatusSources bare;
    const status::StatusSnapshot headless = make_status_snapshot(bare, root.path(), true, false, kNow);
    EXPECT_EQ(headless.serve_port, 8100);
    EXPECT_EQ(headless.edition, "headless");
    EXPECT_FALSE(headless.device.has_value());
    EXPECT_FALSE(headless.removed_from_control);
}

TEST(StatusSnapshot, RemovedFromControlNeedsTheMarkAnIdentityAndTheInstalledProgramAsAFile) {
    TempDir root;
    const fs::path exe = paths::installed_exe_path(root.path());
    EXPECT_FALSE(removed_from_control(true, true, root.path()));  // missing
    // This makes a folder at the program's own path and also creates its parent folders, which the
    // link below needs.
    fs::create_directories(exe);
    EXPECT_FALSE(removed_from_control(true, true, root.path()));  // a folder
    fs::remove(exe);
    // A link may be created before its target exists. The target is then made a regular file, so a
    // check that followed links would wrongly accept it.
    fs::create_symlink(root / "elsewhere", exe);
    put_file(root / "elsewhere");
    EXPECT_FALSE(removed_from_control(true, true, root.path()));  // a link to a file
    fs::remove(exe);
    put_file(exe);
    EXPECT_TRUE(removed_from_control(true, true, root.path()));
    // The real file is now in place, so these two results depend on the flags alone: one without
    // the other isn't enough.
    EXPECT_FALSE(removed_from_control(false, true, root.path()));
    EXPECT_FALSE(removed_from_control(true, false, root.path()));
}

TEST(StatusSnapshot, RemovedDeviceSeesNoRoutingButKeepsTheRefusal) {
    TempDir root;
    // The removal is only reported when the installed program is a real file, so one has to exist
    // for this test to see it.
    put_file(paths::installed_exe_path(root.path()));
    StatusSources s = set_up_device();
    s.removed = true;
    s.desired.pipelines = {language_model("p-a", "a.gguf", true)};
    // Both an older cloud route and a policy are set, so an empty result shows that neither of
    // them gets through. The policy would also make p-a a backup.
    s.desired.routing = state::RouteCloud{"openai", "gpt-y"};
    s.desired.routing_policy = status_policy(state::DestinationKey{"k", "openai", "gpt-x"}, {device_backup("p-a", "small")});

    status::StatusSnapshot snap = make_status_snapshot(s, root.path(), true, false, kNow);
    EXPECT_EQ(snap.phase, Phase::NeedsSetup);
    EXPECT_TRUE(snap.removed_from_control);
    EXPECT_FALSE(snap.serving_via.has_value());
    EXPECT_FALSE(snap.route.has_value());
    ASSERT_EQ(snap.models.size(), 1u);
    EXPECT_FALSE(snap.models[0].backup);  // no routed aliases either
    // The model isn't set to serve, so routing was its only claim to an engine state, and that is
    // gone with the policy.
    EXPECT_FALSE(snap.models[0].state.has_value());

    // The refusal is the one piece of routing that survives removal. It produces a view with no
    // steps and without the policy's revision "7".
    s.desired.routing_refused = state::RoutingRefusal{"8", "invalid routing_policy: bad"};
    snap = make_status_snapshot(s, root.path(), true, false, kNow);
    ASSERT_TRUE(snap.route.has_value());
    EXPECT_TRUE(snap.route->steps.empty());
    EXPECT_EQ(snap.route->refused, s.desired.routing_refused);
    EXPECT_FALSE(snap.route->revision.has_value());

    // Without the mark the same state routes.
    s.removed = false;
    // Only the mark has changed, so the policy's target, the backup flag and the normal state all
    // return. This ties the earlier results to the mark and not to the setup.
    snap = make_status_snapshot(s, root.path(), true, false, kNow);
    EXPECT_EQ(snap.serving_via, "gpt-x");
    EXPECT_TRUE(snap.models[0].backup);
    EXPECT_FALSE(snap.removed_from_control);
}

TEST(BuildStatusSnapshot, PublishesAndWritesOnlyOnChange) {
    TempDir root;
    const fs::path file = paths::status_file(root.path());
    // The watch and the file state live across all the builds below, because each build is
    // compared with what the one before left in them.
    StatusWatch watch(default_status_snapshot(true));
    StatusFileState file_state;
    StatusSources s = set_up_device();
    // The model is set to serve but not installed, and its download is running, so the published
    // phase is Deploying.
    s.desired.pipelines = {language_model("p", "p.gguf", false, "a")};
    s.downloads["p"] = DownloadProgress{10, 100, 0, 10, std::nullopt, 0};

    ASSERT_TRUE(build_status_snapshot(s, root.path(), true, watch, false, file_state));
    EXPECT_EQ(watch.version(), 1u);
    std::string expected;
    // The expected text is made from the published snapshot itself, so the file must match exactly
    // what watchers see.
    status::write_status_snapshot_pretty(watch.get(), expected);
    EXPECT_EQ(strell_test_support::read_text(file), expected);
    EXPECT_EQ(watch.get().phase, Phase::Deploying);

    // Unchanged: no publication, and the file is not written (a removed one stays gone).
    fs::remove(file);
    EXPECT_FALSE(build_status_snapshot(s, root.path(), true, watch, false, file_state));
    EXPECT_EQ(watch.version(), 1u);
    EXPECT_FALSE(fs::exists(file));

    struct Change {
        const char* name;
        std::function<void(StatusSources&, bool&)> apply;
    };
    // The changes add up on the same sources, so each build differs from the last by a single
    // thing, and each must be noticed without help from the others. The versions go 2, 3, 4.
    const std::vector<Change> changes = {
        {"transport", [](StatusSources&, bool& connected) { connected = true; }},
        {"connect revision", [](StatusSources& x, bool&) { x.connect_revision = 9; }},
        {"one download's percent", [](StatusSources& x, bool&) { x.downloads["p"].pct = 11; }},
    };
    bool connected = false;
    std::uint64_t version = 1;
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.apply(s, connected);
        EXPECT_TRUE(build_status_snapshot(s, root.path(), true, watch, connected, file_state));
        EXPECT_EQ(watch.version(), ++version);
        EXPECT_TRUE(fs::exists(file));
        // Removing the file each time makes the check in the next round prove a new write instead
        // of finding the old file.
        fs::remove(file);
    }
}

TEST(BuildStatusSnapshot, AFailedFileWriteStillPublishesAndTheNextBuildWritesAgain) {
    TempDir root;
    // With a plain file in that place the folder for the status file can't be created, so the
    // write fails while everything else works.
    put_file(root / "state");  // a file where the state folder belongs
    StatusWatch watch(default_status_snapshot(true));
    StatusFileState file_state;
    StatusSources s = set_up_device();
    EXPECT_TRUE(build_status_snapshot(s, root.path(), true, watch, false, file_state));
    EXPECT_EQ(watch.version(), 1u);
    // This flag is how the failure is remembered. Without it the next unchanged build would have
    // no reason to write, and the disk would stay behind the watch.
    EXPECT_TRUE(file_state.stale);

    // Nothing changed, so nothing is published, but the file is written now.
    fs::remove(root / "state");
    // The result tells whether a snapshot was published, not whether the file was written: it is
    // false here although this build does write.
    EXPECT_FALSE(build_status_snapshot(s, root.path(), true, watch, false, file_state));
    EXPECT_EQ(watch.version(), 1u);
    std::string expected;
    status::write_status_snapshot_pretty(watch.get(), expected);
    EXPECT_EQ(strell_test_support::read_text(paths::status_file(root.path())), expected);
    // A successful write clears the flag, which ends the retries.
    EXPECT_FALSE(file_state.stale);

    // Written once: the next unchanged build leaves the file alone again.
    fs::remove(paths::status_file(root.path()));
    EXPECT_FALSE(build_status_snapshot(s, root.path(), true, watch, false, file_state));
    EXPECT_FALSE(fs::exists(paths::status_file(root.path())));
}

}  // namespace
}  // namespace strell_core::daemon
