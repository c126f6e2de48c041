// The tray icon over a recording tray: its images, the first icon and menu,
// a refresh that sets texts in place or rebuilds, and its end before exit.

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "app/ui/tray_icon.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/png_reader.hpp"
#include "tests/support/status_models.hpp"

namespace tarnwick::ui::tray {
namespace {

namespace sc = strell_core;
using sc::daemon::status::Phase;
using strell_test_support::read_png;
using strell_test_support::TestUi;

// Checks the tray icon without a real panel. The images are decoded and judged by their pixels;
// the rest runs create_tray, refresh_tray and hide_tray_before_exit against RecordingTray, which
// keeps icons and menus in maps for the tests to read. TrayFixture ties it to an in-process app,
// publishes a snapshot and then refreshes. A refresh writes new texts into the menu it has when
// the kinds of entries are the same, and otherwise builds another; the builds counter tells the
// two apart.
TEST(TrayImages, EverySizeAndShadeIsASquareRgbaMarkOnAClearGround) {
    struct Shade {
        IconShade shade;
        int lo, hi;  // every pixel's ink within
        // Bounds on the extremes themselves. They matter for the outlined mark: its range of 10 to
        // 255 would let a plain grey pass, but its darkest pixel has to be 16 or less and its
        // lightest 249 or more.
        int darkest_at_most, lightest_at_least;
    };
    // The rimmed mark holds both inks: it shows on a light and on a dark panel.
    const Shade shades[] = {{IconShade::NearBlack, 10, 16, 16, 10},
                            {IconShade::NearWhite, 249, 255, 255, 249},
                            {IconShade::Outlined, 10, 255, 16, 249}};
    for (int size : kIconSizes)
        for (auto [shade, lo, hi, darkest, lightest] : shades) {
            const auto name = tray_icon_name(size, shade);
            auto png = read_png(tray_icon_png(size, shade));
            ASSERT_TRUE(png) << name;
            EXPECT_EQ(png->width, unsigned(size)) << name;
            EXPECT_EQ(png->height, unsigned(size)) << name;
            // In a PNG header, colour type 6 is RGB with alpha.
            EXPECT_EQ(png->color_type, 6) << name;
            const auto ink = strell_test_support::ink_range(*png);
            // Some pixels are clear and some are not: at size 24, between 1 and 575 of the 576.
            EXPECT_GT(ink.transparent, 0u) << name;
            EXPECT_LT(ink.transparent, std::size_t(size * size)) << name << ": the mark is there";
            EXPECT_GE(ink.min, lo) << name;
            EXPECT_LE(ink.max, hi) << name;
            EXPECT_LE(ink.min, darkest) << name;
            EXPECT_GE(ink.max, lightest) << name;
        }
    strell_test_support::TempDir dir("strell-tray-icons");
    ASSERT_EQ(write_icon_theme(dir.path() / "icons"), std::nullopt);
    // The file is named for the mark's own shade, not the panel's: light is the near-white one,
    // meant for a dark panel.
    EXPECT_EQ(strell_test_support::read_text(dir.path() / "icons" / "strell-24-light.png"),
              std::string(tray_icon_png(24, IconShade::NearWhite)));
    // A file where the folder should be: the error, for the icon to go without an image.
    strell_test_support::write_text(dir.path() / "taken", "");
    // A plain file stands where the folder would go, so nothing can be written below it.
    EXPECT_NE(write_icon_theme(dir.path() / "taken"), std::nullopt);
}

// Menus as lists of texts; an item's handle is its text's place.
class RecordingTray final : public TrayToolkit {
public:
    struct Menu {
        // A deque because the handles given out are pointers to these strings: push_back leaves
        // its elements where they are, while a growing vector would move them and the handles
        // would dangle.
        std::deque<std::string> texts;
        std::vector<std::string> ids;
    };
    // At 0 the icon comes out at size 16, as the panel test below shows; 32 gives the 32 image.
    int metric = 0;
    PanelShade panel = PanelShade::Unknown;
    // While set, set_menu reports failure and the icon keeps the menu it had.
    bool refuse_menu = false;
    int builds = 0;
    // The transparent comparison lets find and count take a string_view without building a string.
    std::map<std::string, IconSpec, std::less<>> icons;
    std::map<std::string, std::shared_ptr<Menu>, std::less<>> on_icon;
    std::function<void(const std::string&)> clicked;

    int small_icon_metric() override { return metric; }
    PanelShade panel_shade() override { return panel; }
    sc::Expected<BuiltMenu, std::string> build_menu(const std::vector<TrayMenuEntry>& entries,
                                                    std::function<void(const std::string&)> on_click) override {
        ++builds;
        auto menu = std::make_shared<Menu>();
        BuiltMenu out;
        add(*menu, entries, out.items);
        // The built menu shares ownership of the texts, so the item handles stay good for as long
        // as it or the icon holds the menu.
        out.menu = menu;
        clicked = std::move(on_click);
        return out;
    }
    std::optional<std::string> create_icon(const IconSpec& spec, const BuiltMenu& menu) override {
        icons[spec.id] = spec;
        // The pointer comes in without its type; every menu here was made by build_menu, so the
        // cast back is to the type it had.
        on_icon[spec.id] = std::static_pointer_cast<Menu>(menu.menu);
        return std::nullopt;
    }
    bool has_icon(std::string_view id) override { return icons.count(id) > 0; }
    bool set_title(std::string_view id, const std::string& title) override {
        // Setting a title, an image or a menu needs an icon already created under that id.
        icons.find(id)->second.title = title;
        return true;
    }
    bool set_icon(std::string_view id, const std::string& icon_name) override {
        icons.find(id)->second.icon_name = icon_name;
        return true;
    }
    bool set_menu(std::string_view id, const BuiltMenu& menu) override {
        if (refuse_menu) return false;
        on_icon.find(id)->second = std::static_pointer_cast<Menu>(menu.menu);
        return true;
    }
    std::optional<std::string> item_text(void* item) override { return *static_cast<std::string*>(item); }
    bool set_item_text(void* item, const std::string& text) override {
        *static_cast<std::string*>(item) = text;
        return true;
    }
    // Drops the icon alone, which is what has_icon looks at; its menu stays in on_icon.
    void remove_icon(std::string_view id) override {
        if (auto it = icons.find(id); it != icons.end()) icons.erase(it);
    }

    std::vector<std::string> texts() const { return {on_icon.at("strell")->texts.begin(), on_icon.at("strell")->texts.end()}; }

private:
    // Flattens the menu in reading order. A submenu gives its entries but no line of its own, and
    // entries that are neither label nor item are skipped, so a place in texts can differ from the
    // place in the real menu.
    static void add(Menu& menu, const std::vector<TrayMenuEntry>& entries, std::vector<void*>& items) {
        for (const auto& e : entries) {
            if (const auto* sub = std::get_if<entries::Submenu>(&e.entry)) add(menu, sub->entries, items);
            const auto* label = std::get_if<entries::Label>(&e.entry);
            const auto* item = std::get_if<entries::Item>(&e.entry);
            if (!label && !item) continue;
            menu.texts.push_back(label ? label->text : item->text);
            // Labels all share the status id; an item has the key of its action, which is what a
            // click would send.
            menu.ids.push_back(label ? std::string(kStatusItemId) : action_key(item->action));
            items.push_back(&menu.texts.back());
        }
    }
};

struct TrayFixture {
    TrayFixture() {
        // The recording tray has to be in place before create_tray runs.
        t.toolkit.set_tray(&tray);
        serving.phase = Phase::Serving;
        serving.transport_connected = true;
        serving.device = sc::daemon::status::DeviceView{"dev-1", std::string("Desk")};
    }
    void publish_model(bool installed, bool serving_now) {
        // Starts from a copy of the base snapshot, so each call publishes exactly one model and
        // none pile up.
        auto s = serving;
        auto m = strell_test_support::status_model("p1", "Qwen", installed, serving_now);
        s.models.push_back(m);
        t.agent().status.send(s);
        // No status pump runs here, so the refresh is called by hand. The false says that set-up
        // isn't open.
        refresh_tray(*t.app, false);
    }
    TestUi t;
    RecordingTray tray;
    StatusSnapshot serving;
};

TEST(TrayNative, TheIconStartsWithTheShortMenuAndFollowsTheStatus) {
    TrayFixture f;
    f.tray.metric = 32;
    ASSERT_EQ(create_tray(*f.t.app), std::nullopt);
    const auto& icon = f.tray.icons.at("strell");
    EXPECT_EQ(icon.title, "Tarnwick Strell · Needs setup");
    EXPECT_EQ(icon.icon_name, "strell-32-outlined") << "no preference: the mark that shows on either panel";
    EXPECT_EQ(icon.theme_dir, icon_theme_dir());
    EXPECT_EQ(f.tray.texts(), (std::vector<std::string>{"Set Up Strell…", "Quit"}));
    EXPECT_EQ(f.tray.on_icon.at("strell")->ids, (std::vector<std::string>{"setup", "quit"}));

    f.publish_model(/*installed=*/false, false);
    // One build for the short menu at the start and one for the full menu, whose entries differ.
    EXPECT_EQ(f.tray.builds, 2);
    EXPECT_EQ(f.tray.icons.at("strell").title, "Tarnwick Strell · Downloading Qwen, 40%");
    // Place 0 is the device's line, so the model is at 1.
    EXPECT_EQ(f.tray.texts().at(1), "Qwen · downloading 40%");
    // The download finishes: a label becomes an item, so the menu is rebuilt.
    f.publish_model(true, false);
    EXPECT_EQ(f.tray.builds, 3);
    // Kept to compare later: the same pointer after the next refresh means the texts were changed
    // in place.
    const auto menu = f.tray.on_icon.at("strell");
    EXPECT_EQ(menu->texts.at(1), "○ Qwen · not serving, click to serve");
    // It starts serving: the same item, a new text.
    f.publish_model(true, true);
    EXPECT_EQ(f.tray.builds, 3);
    EXPECT_EQ(f.tray.on_icon.at("strell"), menu);
    EXPECT_EQ(menu->texts.at(1), "● Qwen · ready to serve");
    EXPECT_EQ(f.tray.icons.at("strell").title, "Tarnwick Strell · Serving Qwen");
    // The set-up window opens: the short menu again.
    refresh_tray(*f.t.app, true);
    // An open set-up decides the menu, although the last snapshot still says that a model is
    // serving.
    EXPECT_EQ(f.tray.texts(), (std::vector<std::string>{"Setup in progress…", "Quit"}));
}

TEST(TrayNative, AMenuTheIconRefusesIsBuiltAgainNextTime) {
    TrayFixture f;
    ASSERT_EQ(create_tray(*f.t.app), std::nullopt);
    f.tray.refuse_menu = true;
    f.publish_model(true, false);
    EXPECT_EQ(f.tray.texts(), (std::vector<std::string>{"Set Up Strell…", "Quit"})) << "the old menu stays";
    f.tray.refuse_menu = false;
    // The status is the same as before, yet the full menu arrives now: a refused menu isn't
    // remembered as the one on show, or this refresh would find nothing to do.
    refresh_tray(*f.t.app, false);
    EXPECT_EQ(f.tray.texts().at(0), "Desk — Connected to Control");
}

TEST(TrayNative, TheMarkReadsOnAnyPanelUnlessThePanelsShadeIsKnown) {
    // The mark is the opposite of a known panel: dark on light, light on dark. An unknown shade
    // gets the outlined one.
    for (auto [panel, name] : {std::pair{PanelShade::Unknown, "strell-16-outlined"},
                               std::pair{PanelShade::Light, "strell-16-dark"},
                               std::pair{PanelShade::Dark, "strell-16-light"}}) {
        TrayFixture f;
        f.tray.panel = panel;
        ASSERT_EQ(create_tray(*f.t.app), std::nullopt);
        EXPECT_EQ(f.tray.icons.at("strell").icon_name, name);
    }
}

TEST(TrayNative, TheIconGoesBeforeExitUnlessTheMainThreadIsTooBusy) {
    TrayFixture f;
    ASSERT_EQ(create_tray(*f.t.app), std::nullopt);
    // Nobody runs the main thread's jobs: the wait gives up.
    const auto start = std::chrono::steady_clock::now();
    // Queues the icon's removal for the main thread and waits for it, here for at most 100 ms.
    hide_tray_before_exit(*f.t.app, std::chrono::milliseconds(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(f.tray.has_icon("strell"));
    // Giving up the wait doesn't cancel the job: once the main thread gets to it, the icon still
    // goes.
    f.t.toolkit.run_jobs();
    EXPECT_FALSE(f.tray.has_icon("strell"));
}

}  // namespace
}  // namespace tarnwick::ui::tray
