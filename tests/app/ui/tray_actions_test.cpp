// Clicks on the tray menu, on the in-process desktop state: what reaches
// the agent, what opens, and what a click that matches nothing does.

#include <gtest/gtest.h>

#include "app/ui/tray_actions.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_tools.hpp"

namespace tarnwick::ui::tray {
namespace {

namespace sc = strell_core;
using strell_test_support::eventually;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::TestUi;
using strell_test_support::write_script;

void publish_models(TestUi& t) {
    auto s = t.ui().status();
    s.phase = sc::daemon::status::Phase::Serving;
    for (const auto& [id, serving] : {std::pair{"p1", true}, std::pair{"p2", false}}) {
        sc::daemon::status::ModelView m;
        m.pipeline_id = id;
        m.model_name = id;
        m.installed = true;
        m.serving = serving;
        s.models.push_back(m);
    }
    t.agent().status.send(s);
}

TEST(TrayClicks, ServeTogglesTheClickedModelWithoutWaiting) {
    TestUi t;
    publish_models(t);
    struct Case {
        std::string id;
        std::optional<bool> serve;  // none: nothing sent
    };
    // A toggle asks for the opposite of the published state: p1 is serving, so false is sent, and
    // p2 is not, so true. The rest match nothing: a model not in the snapshot, an empty id, and
    // ids or actions in the wrong case.
    const std::vector<Case> cases = {
        {"serve:p1", false}, {"serve:p2", true}, {"serve:p3", std::nullopt},
        {"serve:", std::nullopt}, {"serve:P1", std::nullopt}, {"SERVE:p1", std::nullopt},
        {"status", std::nullopt}, {"Quit", std::nullopt},
    };
    for (const auto& c : cases) {
        on_tray_menu_event(*t.app, c.id);
        // Taken without polling: the request must already be in the channel when the click
        // returns.
        auto r = t.agent().requests.try_recv();
        if (!c.serve) {
            EXPECT_FALSE(r) << c.id;
            continue;
        }
        ASSERT_TRUE(r) << c.id;
        const auto* set = std::get_if<sc::daemon::local::SetServing>(&*r);
        ASSERT_TRUE(set) << c.id;
        // "serve:" is six characters long, so what follows it is the pipeline id.
        EXPECT_EQ(set->pipeline_id, c.id.substr(6));
        EXPECT_EQ(set->serve, *c.serve);
        // No answer channel goes along, so nothing is left waiting for the agent's reply.
        EXPECT_FALSE(set->answer.has_value());
    }
    // A full channel drops the toggle; the click still returns at once.
    for (std::size_t i = 0; i < sc::daemon::kRequestChannelCapacity; ++i) on_tray_menu_event(*t.app, "serve:p2");
    // The channel now holds only p2's toggles, all with serve true. This one would carry false, so
    // finding every queued request true shows that the newest was dropped and no older one pushed
    // out.
    on_tray_menu_event(*t.app, "serve:p1");
    std::size_t queued = 0;
    while (auto r = t.agent().requests.try_recv()) {
        ++queued;
        EXPECT_TRUE(std::get<sc::daemon::local::SetServing>(*r).serve);
    }
    EXPECT_EQ(queued, sc::daemon::kRequestChannelCapacity);

    // With the agent gone the click is dropped just as quietly.
    sc::log::Capture logs{"tarnwick"};
    { auto gone = std::move(t.agent().requests); }
    // The block above took the receiving end and destroyed it, so this send has nowhere to go; not
    // even a log line may come of it.
    on_tray_menu_event(*t.app, "serve:p2");
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST(TrayClicks, OpenersAndWindows) {
    TempDir bin("strell-tray-opener");
    // Appends the address it is given as one line, so the file keeps the order of the calls.
    write_script(bin.path() / "xdg-open", "printf '%s\\n' \"$1\" >> '" + (bin.path() / "runs").string() + "'\n");
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    // Given with a trailing slash, which is gone from the address that gets opened.
    ScopedEnv control("TARNWICK_CONTROL_URL", "http://127.0.0.1:9/console/");
    TestUi t;
    on_tray_menu_event(*t.app, "control");
    // The opener is a process of its own, so its line turns up some time after the click. Waiting
    // for it before the next click also fixes the order of the two lines.
    EXPECT_TRUE(eventually([&] { return read_text(bin.path() / "runs") == "http://127.0.0.1:9/console\n"; }));
    on_tray_menu_event(*t.app, "workspace");
    EXPECT_TRUE(eventually([&] {
        return read_text(bin.path() / "runs") == "http://127.0.0.1:9/console\nhttps://workspace.tarnwick.com\n";
    }));

    on_tray_menu_event(*t.app, "preferences");
    t.toolkit.run_jobs();
    EXPECT_TRUE(t.toolkit.has_window("preferences"));
    on_tray_menu_event(*t.app, "setup");
    t.toolkit.run_jobs();
    EXPECT_TRUE(t.toolkit.has_window("setup"));
    // While set-up is open, Preferences brings set-up forward instead.
    on_tray_menu_event(*t.app, "preferences");
    t.toolkit.run_jobs();
    const auto log = t.toolkit.log();
    // The last thing logged is the focus, so the click brought the existing window forward and
    // made nothing after it.
    EXPECT_EQ(log.back(), "focus setup");
    EXPECT_FALSE(t.toolkit.window("preferences")->visible);
}

TEST(TrayClicks, UpdateAndQuitAskTheAgentAndTakeBackTheMarkerWhenItIsGone) {
    TestUi t;
    sc::log::Capture logs{"tarnwick::ui"};
    const auto marker = sc::paths::open_preferences_marker(t.root());
    // The state folder is made by hand, so that the marker has a place to be written.
    std::filesystem::create_directories(marker.parent_path());

    on_tray_menu_event(*t.app, "update");
    // Checked without waiting: the marker is on disk by the time the click returns.
    EXPECT_TRUE(std::filesystem::exists(marker));
    std::optional<sc::daemon::LocalRequest> r;
    // The lambda keeps the request in r, so the one that ended the wait can be looked at
    // afterwards.
    ASSERT_TRUE(eventually([&] { return (r = t.agent().requests.try_recv()).has_value(); }));
    EXPECT_TRUE(std::holds_alternative<sc::daemon::local::UpdateApply>(*r));
    on_tray_menu_event(*t.app, "quit");
    ASSERT_TRUE(eventually([&] { return (r = t.agent().requests.try_recv()).has_value(); }));
    EXPECT_TRUE(std::holds_alternative<sc::daemon::local::Shutdown>(*r));

    // Clears the first click's marker, as the agent did get that request. The next Update finds no
    // receiver and has to leave no marker behind.
    std::filesystem::remove(marker);
    { auto gone = std::move(t.agent().requests); }
    on_tray_menu_event(*t.app, "update");
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(marker); }));
    on_tray_menu_event(*t.app, "quit");
    // Unlike a dropped toggle, a quit that finds no agent is logged, and not necessarily before
    // the click returns, hence the wait.
    EXPECT_TRUE(logs.wait_for("quit: the daemon has already stopped")) << logs.text();
}

}  // namespace
}  // namespace tarnwick::ui::tray

namespace tarnwick::ui {
namespace {

namespace sc = strell_core;
using strell_test_support::eventually;
using strell_test_support::TestUi;

// A model part way through its download. Its file name and display name differ, so the expected
// texts show that the notice uses the display name.
sc::daemon::status::ModelView quit_download(const std::string& name) {
    sc::daemon::status::ModelView m;
    m.pipeline_id = name;
    m.model_name = name + ".gguf";
    m.display_name = name;
    m.progress.emplace();
    m.progress->stage = "model";
    m.progress->pct = 40;
    return m;
}

TEST(QuitNotice, SaysWhatTheQuitFinishesFirstAndWhatStartsAgain) {
    // Despite its name, none gets a model below: an installed one without progress, which the
    // notice must leave out.
    sc::daemon::status::StatusSnapshot none, one, two;
    one.models = {quit_download("Qwen")};
    two.models = {quit_download("Qwen"), quit_download("Gemma")};
    sc::daemon::status::ModelView done;
    done.pipeline_id = "d";
    done.model_name = "Done.gguf";
    done.installed = true;
    none.models = {done};
    const std::string again = "starts again from the beginning the next time Strell runs.";
    struct Case {
        // A reference, so the snapshots have to outlive the table.
        const sc::daemon::status::StatusSnapshot& snapshot;
        std::vector<std::string> changes;
        std::optional<std::string> body;
    };
    // Changes come first and downloads second, each as one sentence, with a space between when
    // there are both. Two names are joined with "and" and turn the wording plural. With neither
    // there is no notice at all.
    const std::vector<Case> cases = {
        {none, {}, std::nullopt},
        {none, {"Claude"}, "Finishing the change to Claude's settings first."},
        {none, {"Claude", "Codex"}, "Finishing the changes to the settings of Claude and Codex first."},
        {one, {}, "The download of Qwen stops, and " + again},
        {two, {}, "The downloads of Qwen and Gemma stop, and start again from the beginning the next time Strell runs."},
        {one, {"Codex"}, "Finishing the change to Codex's settings first. The download of Qwen stops, and " + again},
    };
    for (const auto& c : cases) {
        const auto notice = quit_notice(c.snapshot, c.changes);
        // Past this check and the continue, both the notice and the expected body hold a value.
        ASSERT_EQ(notice.has_value(), c.body.has_value()) << (c.body ? *c.body : "none");
        if (!notice) continue;
        EXPECT_EQ(notice->title, "Tarnwick Strell is quitting");
        EXPECT_EQ(notice->body, *c.body);
    }
}

TEST(QuitNotice, AQuitDuringADownloadSaysSoBeforeTheAgentIsAskedToStop) {
    TestUi t;
    auto s = t.ui().status();
    s.models = {quit_download("Qwen")};
    t.agent().status.send(s);
    tray::on_tray_menu_event(*t.app, "quit");
    std::optional<sc::daemon::LocalRequest> r;
    ASSERT_TRUE(eventually([&] { return (r = t.agent().requests.try_recv()).has_value(); }));
    EXPECT_TRUE(std::holds_alternative<sc::daemon::local::Shutdown>(*r));
    // Read once the Shutdown request has arrived and with no run_jobs in between, so the notice
    // was given by then without the main thread's queue.
    const auto notices = t.toolkit.notices();
    ASSERT_EQ(notices.size(), 1u) << "told before the stop was asked for";
    EXPECT_EQ(notices[0].second,
              "The download of Qwen stops, and starts again from the beginning the next time Strell runs.");

    // Nothing under way: nothing to say, and the agent is asked at once.
    t.agent().status.send(sc::daemon::status::StatusSnapshot{});
    // The empty snapshot has no download, so this quit must leave the count of notices at one.
    tray::on_tray_menu_event(*t.app, "quit");
    ASSERT_TRUE(eventually([&] { return (r = t.agent().requests.try_recv()).has_value(); }));
    EXPECT_EQ(t.toolkit.notices().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::ui
