// The tray's texts, menus, menu shape and signature, from snapshots.

#include <gtest/gtest.h>

#include <functional>

#include "app/ui/tray.hpp"

namespace tarnwick::ui::tray {
namespace {

using strell_core::daemon::status::DeviceView;
using strell_core::daemon::status::LoadState;
using strell_core::daemon::status::Phase;
using strell_core::daemon::status::ProgressView;

// Gives each test a connected, serving device called Desk with an empty model list, so that a test
// states only the fields its case is about. Left as it is, its status line reads "No model
// serving", because a Serving phase says nothing by itself about models.
StatusSnapshot serving_snapshot() {
    StatusSnapshot s;
    s.phase = Phase::Serving;
    s.transport_connected = true;
    s.device = DeviceView{"dev-1", std::string("Desk")};
    return s;
}

// The model name is derived from the id, so a model with neither label nor alias is still
// recognisable in an expected text: id "b" shows as "name-b".
ModelView model(std::string id, bool installed, bool serving) {
    ModelView m;
    m.pipeline_id = id;
    m.model_name = "name-" + id;
    m.installed = installed;
    m.serving = serving;
    return m;
}

// The model is always installed here; cases about downloads reset that flag afterwards. An empty
// state means that no load state is known, which is different from Loaded.
ModelView labelled(std::string id, std::string label, bool serving, std::optional<LoadState> state = {}) {
    auto m = model(std::move(id), true, serving);
    m.display_name = std::move(label);
    m.state = state;
    return m;
}

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    // A UTF-8 continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and adds
    // nothing. The two bytes C3 A9 of "é" therefore count as one character.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(TrayIcon, SizeFollowsTheSystemMetricAndShadeThePanel) {
    // Each pair is a system metric and the size expected for it: the smallest of 16, 20, 24, 32,
    // 40 and 48 that isn't below the metric. So 17 gives 20 and 41 gives 48. Zero and negative
    // metrics end at 16, and anything above 48 stays at 48.
    const std::vector<std::pair<int, int>> sizes = {{-3, 16}, {0, 16}, {16, 16}, {17, 20}, {21, 24}, {24, 24},
                                                    {25, 32}, {33, 40}, {40, 40}, {41, 48}, {96, 48}};
    for (const auto& [metric, size] : sizes) EXPECT_EQ(tray_icon_size(metric), size) << metric;
    EXPECT_EQ(tray_icon_shade(PanelShade::Light), IconShade::NearBlack);
    EXPECT_EQ(tray_icon_shade(PanelShade::Dark), IconShade::NearWhite);
    EXPECT_EQ(tray_icon_shade(PanelShade::Unknown), IconShade::Outlined);
    // The last part of the name tells the colour of the icon, not that of the panel: a light panel
    // asks for NearBlack, which is named "dark".
    EXPECT_EQ(tray_icon_name(16, IconShade::Outlined), "strell-16-outlined");
    EXPECT_EQ(tray_icon_name(20, IconShade::NearBlack), "strell-20-dark");
    EXPECT_EQ(tray_icon_name(48, IconShade::NearWhite), "strell-48-light");
}

TEST(TrayText, HeaderLineNamesTheDeviceAndItsConnection) {
    struct Case {
        std::optional<DeviceView> device;
        bool online;
        std::string expected;
    };
    // These two names sit on either side of the limit. 32 characters are shown whole, while 33
    // become 31 and an ellipsis, which makes 32 again.
    const std::string n32(32, 'a');
    const std::string n33(33, 'b');
    const std::string long_at = "0123456789@" + std::string(29, 'c');  // 40 characters
    // A name over the limit first loses everything up to and including its "@", and the limit is
    // then applied to what remains. The 40 characters of long_at leave 29, which fit; the 42 of
    // long_rest leave 40, which are still cut to 31 and an ellipsis.
    const std::string long_rest = "x@" + std::string(40, 'd');
    // The id stands in only for a missing name. An empty name is shown as it is, so its line
    // begins with the space before the dash. The last case is 33 bytes long but 32 characters, so
    // it must not be cut.
    const std::vector<Case> cases = {
        {std::nullopt, false, "unknown — Connecting to Control"},
        {DeviceView{"dev-9", std::nullopt}, true, "dev-9 — Connected to Control"},
        {DeviceView{"dev-9", std::string()}, true, " — Connected to Control"},
        {DeviceView{"id", n32}, true, n32 + " — Connected to Control"},
        {DeviceView{"id", n33}, true, std::string(31, 'b') + "… — Connected to Control"},
        {DeviceView{"id", long_at}, true, std::string(29, 'c') + " — Connected to Control"},
        {DeviceView{"id", long_rest}, false, std::string(31, 'd') + "… — Connecting to Control"},
        {DeviceView{"id", "é" + std::string(31, 'e')}, true, "é" + std::string(31, 'e') + " — Connected to Control"},
    };
    for (const auto& c : cases) {
        StatusSnapshot s;
        s.device = c.device;
        s.transport_connected = c.online;
        EXPECT_EQ(tray_header_line(s), c.expected);
    }
}

// The rules look at the whole list before the next rule is tried, so the position of a model
// doesn't matter: a loading model in second place wins over a failed one in first, and a failed
// one in second place wins over a loaded one in first.
TEST(TrayText, StatusLineTakesTheFirstRuleThatApplies) {
    struct Case {
        std::string what;
        std::vector<ModelView> models;
        std::optional<std::string> via;
        std::string expected;
    };
    auto downloading = model("d", false, false);
    downloading.display_name = "Big";
    downloading.progress = ProgressView{"downloading", 42, std::nullopt, std::nullopt};
    // Both marked as serving and in the Loading state, so that it would match the loading rule as
    // well as the serving rule if either forgot to ask whether the model is installed.
    const auto not_installed_serving = [] {
        auto m = model("n", false, true);
        m.state = LoadState::Loading;
        return m;
    }();
    // One or two serving models are named and three are counted. In the case "two" the idle B
    // stands between A and C and must be passed over, both in the names and in the count.
    const std::vector<Case> cases = {
        {"loading before failed",
         {labelled("a", "A", true, LoadState::Failed), labelled("b", "B", true, LoadState::Loading)},
         std::nullopt,
         "Loading B…"},
        {"starting counts as loading", {labelled("a", "A", true, LoadState::Starting)}, std::nullopt, "Loading A…"},
        {"failed before serving",
         {labelled("a", "A", true, LoadState::Loaded), labelled("b", "B", true, LoadState::Failed)},
         std::nullopt,
         "B couldn't load"},
        {"one", {labelled("a", "A", true)}, std::nullopt, "Serving A"},
        {"two", {labelled("a", "A", true), labelled("b", "B", false), labelled("c", "C", true)}, std::nullopt,
         "Serving A and C"},
        {"three", {labelled("a", "A", true), labelled("b", "B", true), labelled("c", "C", true)}, std::nullopt,
         "Serving 3 models"},
        {"three, one loading",
         {labelled("a", "A", true), labelled("b", "B", true, LoadState::Loading), labelled("c", "C", true)},
         std::nullopt,
         "Loading B…"},
        {"label falls back to alias then name",
         {[] {
              auto m = model("a", true, true);
              m.alias = "al";
              return m;
          }(),
          model("b", true, true)},
         std::nullopt,
         "Serving al and name-b"},
        {"a serving model that isn't here doesn't count", {not_installed_serving}, std::nullopt, "No model serving"},
        {"via", {labelled("a", "A", false)}, "peer-7", "Serving via peer-7"},
        {"download", {labelled("a", "A", false), downloading}, std::nullopt, "Downloading Big, 42%"},
        {"nothing", {labelled("a", "A", false)}, std::nullopt, "No model serving"},
    };
    for (const auto& c : cases) {
        // The snapshot is connected, so none of the expected texts ends in a note about the
        // connection.
        auto s = serving_snapshot();
        s.models = c.models;
        s.serving_via = c.via;
        EXPECT_EQ(tray_status_line(s), c.expected) << c.what;
    }
}

TEST(TrayText, StatusLineIsMarkedOfflineAndCutInCharacters) {
    auto s = serving_snapshot();
    s.transport_connected = false;
    EXPECT_EQ(tray_status_line(s), "No model serving · Connecting to Control");
    EXPECT_EQ(tray_tooltip(s), "Tarnwick Strell · No model serving · Connecting to Control");

    // The transport is still down here, yet the line carries no connection note: while setup is
    // due, that is all it says.
    s.phase = Phase::NeedsSetup;
    EXPECT_EQ(tray_status_line(s), "Needs setup");

    // "Serving " and a 92-character label make 100 characters, kept whole;
    // one more is cut. The count is in characters, not bytes.
    s = serving_snapshot();
    s.models = {labelled("a", std::string(91, 'x') + "é", true)};
    auto line = tray_status_line(s);
    EXPECT_EQ(scalar_count(line), 100u);
    EXPECT_EQ(line, "Serving " + std::string(91, 'x') + "é");
    // Now the line would have 101 characters. The cut keeps 99 of them, "Serving " and the 91 x,
    // and the ellipsis is the hundredth, so the ellipsis counts towards the limit.
    s.models = {labelled("a", std::string(91, 'x') + "éé", true)};
    line = tray_status_line(s);
    EXPECT_EQ(line, "Serving " + std::string(91, 'x') + "…");
    EXPECT_EQ(scalar_count(line), 100u);
    // The connection note counts towards the limit as well, so an offline line doesn't grow past
    // 100. Only the length is checked, not which part gives way.
    s.transport_connected = false;
    EXPECT_EQ(scalar_count(tray_status_line(s)), 100u);
}

TEST(TrayText, ModelLines) {
    struct Case {
        ModelView model;
        TrayMenuEntry expected;
    };
    // Builds a model in mid-download. Seconds are shown below a minute; from there on minutes are
    // rounded up, so 61 s reads as 2 min. The hours come from the rounded minutes: 3541 s rounds
    // up to 60 min and reads as 1 h 0 min, and 7261 s rounds up to 122 min, which is 2 h 2 min.
    const auto with_eta = [](std::optional<std::uint64_t> eta) {
        auto m = labelled("p", "M", false);
        m.installed = false;
        m.progress = ProgressView{"downloading", 5, std::nullopt, eta};
        return m;
    };
    const auto lab = [](std::string t) { return TrayMenuEntry{entries::Label{std::move(t)}}; };
    // The flag is the state that a click asks for, not the present one: an idle model carries true
    // and a serving model false. The id must be "p", the one given to the models below, as the
    // action takes part in the comparison.
    const auto serve_item = [](std::string t, bool serve) {
        return TrayMenuEntry{entries::Item{std::move(t), actions::Serve{"p", serve}}};
    };
    auto retry = labelled("p", "M", false);
    retry.installed = false;
    retry.retry_at = 1'700'000'000;
    // Differs from retry only in having no retry time, which alone decides between "waiting to
    // retry" and "not downloaded" once there is no progress to show.
    auto missing = retry;
    missing.retry_at.reset();
    auto on_port = labelled("p", "M", true, LoadState::Loaded);
    on_port.port = 8101;
    // 20 of 33 layers on the GPU leave some on the CPU, which the line notes for a loaded model.
    // With 33 of 33 the note goes, and it also stays away while the same 20 of 33 belong to a
    // model that is still Loading.
    auto partly = on_port;
    partly.layers_on_gpu = 20;
    partly.layers = 33;
    auto all_gpu = partly;
    all_gpu.layers_on_gpu = 33;
    auto loading_partly = partly;
    loading_partly.state = LoadState::Loading;
    auto failed = labelled("p", "M", true, LoadState::Failed);
    auto failed_idle = labelled("p", "M", false, LoadState::Failed);

    const std::vector<Case> cases = {
        {with_eta(std::nullopt), lab("M · downloading 5%")},
        {with_eta(59), lab("M · downloading 5% · 59 s left")},
        {with_eta(60), lab("M · downloading 5% · 1 min left")},
        {with_eta(61), lab("M · downloading 5% · 2 min left")},
        {with_eta(3540), lab("M · downloading 5% · 59 min left")},
        {with_eta(3541), lab("M · downloading 5% · 1 h 0 min left")},
        {with_eta(7261), lab("M · downloading 5% · 2 h 2 min left")},
        {retry, lab("M · download waiting to retry")},
        {missing, lab("M · not downloaded")},
        {labelled("p", "M", false), serve_item("○ M · not serving, click to serve", true)},
        {labelled("p", "M", true), serve_item("● M · ready to serve", false)},
        // The engine's own port is no address an app uses.
        {on_port, serve_item("● M · ready to serve", false)},
        {partly, serve_item("● M · ready to serve · partly on the CPU", false)},
        {all_gpu, serve_item("● M · ready to serve", false)},
        {loading_partly, serve_item("● M · ready to serve", false)},
        {failed, serve_item("● M · couldn't load, click to stop", false)},
        {failed_idle, serve_item("○ M · not serving, click to serve · couldn't load", true)},
    };
    for (const auto& c : cases) {
        const auto line = model_menu_line(c.model);
        // Equality covers the kind of entry and its action as well as the text. On a mismatch the
        // text of the line is printed to tell the cases apart.
        EXPECT_EQ(line, c.expected) << menu_item_texts({line}).front();
    }
}

TEST(TrayMenu, ShortMenuWhileSetupIsDueOrOpen) {
    auto s = serving_snapshot();
    s.phase = Phase::NeedsSetup;
    const std::vector<TrayMenuEntry> setup = {{entries::Item{"Set Up Strell…", actions::Setup{}}},
                                              {entries::Item{"Quit", actions::Quit{}}}};
    EXPECT_EQ(tray_menu_model(s, false), setup);
    const std::vector<TrayMenuEntry> open = {{entries::Item{"Setup in progress…", actions::Setup{}}},
                                             {entries::Item{"Quit", actions::Quit{}}}};
    // The second argument says that setup is open, and it wins over the phase: even a Serving
    // snapshot gets the short menu then.
    for (auto phase : {Phase::NeedsSetup, Phase::Idle, Phase::Serving}) {
        s.phase = phase;
        EXPECT_EQ(tray_menu_model(s, true), open);
    }
    // The keys are made from the actions and not from the texts, so rewording an entry leaves them
    // alone.
    EXPECT_EQ(menu_structure_keys(setup), (std::vector<std::string>{"item:setup", "item:quit"}));
}

TEST(TrayMenu, AnOpenPromptHasAnEntryThatBringsItForward) {
    auto s = serving_snapshot();
    s.models = {labelled("p1", "M", true)};
    const std::optional<std::string> prompt = "Connect Claude to Tarnwick…";
    const auto full = tray_menu_model(s, false, prompt);
    // The prompt is at 1 among the texts but at 2 among the keys, because the separator after the
    // header has a key, "-", and no text.
    EXPECT_EQ(menu_item_texts(full).at(1), *prompt);
    EXPECT_EQ(menu_structure_keys(full).at(2), "item:prompt");
    EXPECT_NE(menu_structure_keys(full), menu_structure_keys(tray_menu_model(s, false)));
    // The step moves on: the text changes, the shape doesn't.
    EXPECT_EQ(menu_structure_keys(tray_menu_model(s, false, "Claude connection…")), menu_structure_keys(full));
    // The short menu carries the prompt too, between the setup entry and Quit, while the model
    // still in the snapshot is left out.
    s.phase = Phase::NeedsSetup;
    EXPECT_EQ(menu_item_texts(tray_menu_model(s, false, prompt)),
              (std::vector<std::string>{"Set Up Strell…", *prompt, "Quit"}));
}

TEST(TrayMenu, FullMenuInOrder) {
    auto s = serving_snapshot();
    s.update_available = "2.1.0";
    s.serving_via = "peer-7";
    auto m = labelled("p1", "M", true);
    m.port = 8101;
    s.models = {m};
    const auto menu = tray_menu_model(s, false);
    // The texts leave out the separators and the title of the Models submenu, but its entries
    // stand in line with the others. The version gets its "v" here; the snapshot holds it without
    // one.
    EXPECT_EQ(menu_item_texts(menu),
              (std::vector<std::string>{"Desk — Connected to Control", "Serving via peer-7", "● M · ready to serve",
                                        "Update to v2.1.0", "Open Strell", "Open Control", "Open a Workspace",
                                        "Quit"}));
    // The submenu's entries are listed between its own key and "end", so an entry inside it can't
    // be confused with one that follows it. The serve key contains the pipeline id, which makes it
    // change when a different model takes the same place.
    EXPECT_EQ(menu_structure_keys(menu),
              (std::vector<std::string>{"status", "-", "submenu:Models", "status", "item:serve:p1", "end",
                                        "item:update", "-", "item:preferences", "item:control", "item:workspace",
                                        "-", "item:quit"}));
    // This index counts top-level entries: header, separator, submenu, update. In the flat key
    // list the same entry is at 6. The assertion has to stop the test on a wrong kind, since
    // std::get would throw.
    ASSERT_TRUE(std::holds_alternative<entries::Item>(menu[3].entry));
    EXPECT_EQ(std::get<entries::Item>(menu[3].entry).action, TrayAction(actions::Update{}));

    s.update_available.reset();
    s.models.clear();
    // With no models the submenu still opens with the peer that serves. Only when that is gone too
    // does its first line become "No models deployed".
    EXPECT_EQ(menu_item_texts(tray_menu_model(s, false))[1], "Serving via peer-7");
    EXPECT_EQ(menu_structure_keys(tray_menu_model(s, false))[4], "end");
    s.serving_via.reset();
    const auto empty = tray_menu_model(s, false);
    EXPECT_EQ(menu_item_texts(empty)[1], "No models deployed");
    EXPECT_EQ(menu_structure_keys(empty),
              (std::vector<std::string>{"status", "-", "submenu:Models", "status", "end", "-", "item:preferences",
                                        "item:control", "item:workspace", "-", "item:quit"}));
}

TEST(TrayMenu, NestedSubmenuIsLeftOutOfTheTexts) {
    // The texts go one level deep: "a" inside Outer is listed, while Inner is dropped together
    // with its contents.
    const std::vector<TrayMenuEntry> menu = {
        {entries::Submenu{"Outer",
                          {{entries::Label{"a"}}, {entries::Submenu{"Inner", {{entries::Label{"hidden"}}}}}}}},
        {entries::Item{"Quit", actions::Quit{}}}};
    EXPECT_EQ(menu_item_texts(menu), (std::vector<std::string>{"a", "Quit"}));
}

TEST(TrayMenu, KeysFollowTheShapeAndTheSignatureWhatIsShown) {
    // Every call builds a fresh snapshot, so before and after differ only by the change under
    // test. It holds an installed idle model and one in mid-download, which is a clickable entry
    // and a plain label in the menu.
    const auto base = [] {
        auto s = serving_snapshot();
        auto a = labelled("a", "A", false);
        auto d = labelled("d", "D", false);
        d.installed = false;
        d.progress = ProgressView{"downloading", 40, std::nullopt, 100};
        s.models = {a, d};
        return s;
    };
    const auto keys = [](const StatusSnapshot& s) { return menu_structure_keys(tray_menu_model(s, false)); };
    struct Case {
        std::string what;
        std::function<void(StatusSnapshot&)> change;
        bool keys_change;
        bool signature_changes;
    };
    // A change of keys means that the menu has other entries; a change of signature alone means
    // that only what they say is different. Starting to serve keeps the key "item:serve:a",
    // whereas a finished download turns a label into an item. The time left is part of the model's
    // line, yet it doesn't count for the signature: going from 100 s to 5 s leaves it equal.
    const std::vector<Case> cases = {
        {"a model starts serving", [](auto& s) { s.models[0].serving = true; }, false, true},
        {"a download finishes",
         [](auto& s) {
             s.models[1].progress.reset();
             s.models[1].installed = true;
         },
         true, true},
        {"a new model", [](auto& s) { s.models.push_back(labelled("n", "N", false)); }, true, true},
        {"an update", [](auto& s) { s.update_available = "3.0.0"; }, true, true},
        {"leaving needs_setup", nullptr, true, true},
        {"a download's percentage", [](auto& s) { s.models[1].progress->pct = 41; }, false, true},
        {"a download's stage", [](auto& s) { s.models[1].progress->stage = "verifying"; }, false, false},
        {"time left", [](auto& s) { s.models[1].progress->eta_secs = 5; }, false, false},
        {"a port", [](auto& s) { s.models[0].port = 9000; }, false, false},
        {"retry time", [](auto& s) { s.models[1].retry_at = 12; }, false, false},
        {"the connection", [](auto& s) { s.transport_connected = false; }, false, true},
        {"a part the tray doesn't show", [](auto& s) { s.connect_revision = 9; }, false, false},
    };
    for (const auto& c : cases) {
        auto before = base();
        auto after = base();
        // An empty function marks the phase case. It needs the older snapshot changed instead of
        // the newer one, so that the comparison runs from NeedsSetup to Serving.
        if (c.change) {
            c.change(after);
        } else {
            before.phase = Phase::NeedsSetup;
        }
        EXPECT_EQ(keys(before) != keys(after), c.keys_change) << c.what;
        EXPECT_EQ(tray_signature(before) != tray_signature(after), c.signature_changes) << c.what;
    }
}

TEST(TrayMenu, SignatureCarriesTheModelNotes) {
    auto s = serving_snapshot();
    auto m = labelled("a", "A", true, LoadState::Loaded);
    // One of two layers on the GPU, in a loaded model, is what brings in the note about the CPU.
    // It closes the model's part of the signature, so a change in the note alone is enough to make
    // the signature differ.
    m.layers_on_gpu = 1;
    m.layers = 2;
    s.models = {m};
    EXPECT_EQ(tray_signature(s), "serving|Desk — Connected to Control|none|none|Serving A|a:A:true:true:0:partly on the CPU");
}

}  // namespace
}  // namespace tarnwick::ui::tray
