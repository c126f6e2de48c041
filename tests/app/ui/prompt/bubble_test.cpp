// Where a bubble goes and what its page is told: the window's height for a
// content height, the placement at a known tray icon and in a work area's
// corner, the page's address; then the connect prompt's bubble on the
// in-process toolkit.

#include <gtest/gtest.h>

#include "app/ui/prompt/bubble.hpp"
#include "app/ui/tray_actions.hpp"
#include "tests/app/ui/prompt/prompt_fixture.hpp"

namespace tarnwick::ui::bubble {
namespace {

const Monitor kFullHd{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true};

Monitor with_work_area(Rect wa) { return Monitor{{0, 0, 1920, 1080}, wa, 1, true}; }

TEST(BubbleGeometry, TheWindowHoldsItsContentBetweenTheLimitsAndTheMargins) {
    EXPECT_EQ(bubble_window_height(10), 64);
    EXPECT_EQ(bubble_window_height(1000), 624);
    EXPECT_EQ(bubble_window_height(203), 227);
    // A plain card is its content.
    EXPECT_EQ(bubble_window_height(203, BubbleLook::Plain), 203);
    EXPECT_EQ(bubble_window_height(1000, BubbleLook::Plain), 600);
}

TEST(BubbleGeometry, AnAnchoredBubbleStandsNextToTheIconWithinTheWorkArea) {
    const double H = 227;
    {
        SCOPED_TRACE("icon near the bottom right");
        const std::vector<Monitor> mons{kFullHd};
        const auto p = place_bubble(mons, TrayIconRect{{1890, 1045, 24, 24}}, 392, H);
        EXPECT_EQ(p.kind, PlacementKind::Anchored);
        EXPECT_FALSE(p.arrow_up);
        EXPECT_EQ(p.y, 1045 - 2 - H);
        EXPECT_EQ(p.x, 1920 - 392 + 14);
        EXPECT_GT(p.arrow_at, 196);
        EXPECT_LE(p.arrow_at, 352);
    }
    {
        SCOPED_TRACE("a taskbar at the top");
        const std::vector<Monitor> mons{with_work_area({0, 40, 1920, 1040})};
        const auto p = place_bubble(mons, TrayIconRect{{1700, 8, 24, 24}}, 392, H);
        EXPECT_TRUE(p.arrow_up);
        EXPECT_EQ(p.y, 8 + 24 + 2);
        EXPECT_EQ(p.x, 1712 - 196);
        EXPECT_EQ(p.arrow_at, 196);
    }
    {
        SCOPED_TRACE("the icon's centre at the work area's middle height");
        const std::vector<Monitor> mons{with_work_area({0, 0, 1920, 1080})};
        EXPECT_FALSE(place_bubble(mons, TrayIconRect{{900, 528, 24, 24}}, 392, H).arrow_up);
    }
    {
        SCOPED_TRACE("the icon's centre left of the work area");
        const std::vector<Monitor> mons{with_work_area({100, 0, 1820, 1080})};
        const auto p = place_bubble(mons, TrayIconRect{{10, 500, 20, 20}}, 392, H);
        EXPECT_EQ(p.x, 100 - 14);
        EXPECT_EQ(p.arrow_at, 40);
    }
    {
        SCOPED_TRACE("physical pixels on the monitor that holds the icon");
        const std::vector<Monitor> mons{Monitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, true},
                                        Monitor{{1920, 0, 960, 540}, {1920, 0, 960, 520}, 2, false}};
        const auto p = place_bubble(mons, TrayIconRect{{5720, 1044, 40, 40}, true}, 392, H);
        // The icon is at 2860,522 (20 x 20) in logical pixels.
        EXPECT_EQ(p.y, 522 - 2 - H);
        EXPECT_EQ(p.x, 1920 + 960 - 392 + 14);
    }
    {
        SCOPED_TRACE("a tall bubble over an icon just below the middle");
        const std::vector<Monitor> mons{kFullHd};
        const auto p = place_bubble(mons, TrayIconRect{{900, 540, 24, 24}}, 392, 624);
        EXPECT_FALSE(p.arrow_up);
        // Only the 16 px margin above the box stands past the top.
        EXPECT_EQ(p.y, -16);
    }
}

TEST(BubbleGeometry, APlainCardStaysWhollyInsideTheWorkAreaClearOfItsEdges) {
    const std::vector<Monitor> mons{kFullHd};
    const double H = 203;
    // The card has no margins of its own: it keeps 8 px from the screen's
    // edge and from the panel. The icon sits lower than the work area's
    // bottom: the card ends 8 px above it.
    auto p = place_bubble(mons, TrayIconRect{{1890, 1045, 24, 24}}, 392, H, BubbleLook::Plain);
    EXPECT_EQ(p.kind, PlacementKind::Anchored);
    EXPECT_EQ(p.x, 1920 - 392 - 8);
    EXPECT_EQ(p.y, 1040 - H - 8);
    p = place_bubble(mons, TrayIconRect{{2, 540, 24, 24}}, 392, 600, BubbleLook::Plain);
    EXPECT_EQ(p.x, 8);
    EXPECT_EQ(p.y, 8);
    // A card taller than the area keeps its top clear.
    p = place_bubble(mons, std::nullopt, 392, 2000, BubbleLook::Plain);
    EXPECT_EQ(p.y, 8);
    // A panel at the top: the card stands 8 px below it, not against it.
    const Monitor top_panel{Rect{0, 0, 1920, 1080}, Rect{0, 32, 1920, 1048}, 1, true};
    p = place_bubble(std::vector<Monitor>{top_panel}, TrayIconRect{{1890, 4, 24, 24}}, 392, H, BubbleLook::Plain);
    EXPECT_EQ(p.y, 32 + 8);
    EXPECT_EQ(p.x, 1920 - 392 - 8);
}

TEST(BubbleGeometry, WithoutAnIconTheBubbleTakesTheCornerByThePanel) {
    struct Case {
        const char* name;
        Rect work_area;
        double x, y;
        bool arrow_up;
    };
    const double H = 227;
    const std::vector<Case> cases = {
        {"a taskbar on the left", {48, 0, 1872, 1080}, 48, 1080 - H - 8, false},
        {"a gap at the top", {0, 32, 1920, 1048}, 1920 - 392, 32 + 8, true},
        {"no gap at all", {0, 0, 1920, 1080}, 1920 - 392, 1080 - H - 8, false},
        {"a taskbar at the bottom", {0, 0, 1920, 1040}, 1920 - 392, 1040 - H - 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Monitor> mons{with_work_area(c.work_area)};
        const auto p = place_bubble(mons, std::nullopt, 392, H);
        EXPECT_EQ(p.kind, PlacementKind::Corner);
        EXPECT_EQ(p.x, c.x);
        EXPECT_EQ(p.y, c.y);
        EXPECT_EQ(p.arrow_up, c.arrow_up);
    }
    EXPECT_EQ(place_bubble({}, std::nullopt, 392, H).kind, PlacementKind::None);
}

TEST(BubbleGeometry, ThePageHearsTheArrowsSideAndWhereItsTipIs) {
    BubblePlacement anchored{PlacementKind::Anchored, 184, 0, 0, true};
    EXPECT_EQ(bubble_address("connect-prompt.html?theme=dark", anchored),
              "connect-prompt.html?theme=dark&arrow=up&at=184");
    BubblePlacement corner{PlacementKind::Corner, 0, 0, 0, false};
    EXPECT_EQ(bubble_address("connect-prompt.html", corner), "connect-prompt.html?arrow=down");
    EXPECT_EQ(bubble_address("connect-prompt.html", BubblePlacement{}), "connect-prompt.html");
    EXPECT_EQ(bubble_address("connect-prompt.html?theme=dark", anchored, BubbleLook::Plain),
              "connect-prompt.html?theme=dark&look=plain");
    for (const auto& [at, shown] : std::vector<std::pair<double, std::string>>{
             {184.5, "184"}, {185.5, "186"}, {184.49, "184"}, {40, "40"}}) {
        anchored.arrow_at = at;
        EXPECT_EQ(bubble_address("p.html", anchored), "p.html?arrow=up&at=" + shown) << at;
    }
}

class PromptBubble : public strell_test_support::PromptFixture {};

TEST_F(PromptBubble, OpensOnceHiddenInTheCornerAndShowsAtItsFirstFit) {
    t_.toolkit.set_screen({kFullHd}, std::nullopt);
    show_connect_prompt(*t_.app);
    show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    auto w = t_.toolkit.window(windows::kConnectPromptLabel);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->spec.bubble);
    EXPECT_FALSE(w->spec.resizable);
    EXPECT_FALSE(w->visible);
    // No prompt names an app: still a title apart from the preferences'.
    EXPECT_EQ(w->spec.title, "Connect an app to Tarnwick");
    EXPECT_EQ(w->spec.page, "connect-prompt.html?arrow=down");
    EXPECT_EQ(w->width, 392);
    EXPECT_EQ(w->height, 227);
    EXPECT_EQ(w->position, (std::pair{1920 - 392, 1040 - 227 - 8}));
    const auto log = t_.toolkit.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "create connect-prompt"), 1);
    EXPECT_TRUE(bubble_is_open(windows::kConnectPromptLabel));

    t_.toolkit.post([&] { bubble_fit_command(*t_.app, windows::kConnectPromptLabel, 300); });
    t_.toolkit.run_jobs();
    w = t_.toolkit.window(windows::kConnectPromptLabel);
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->height, 324);
    EXPECT_EQ(w->position, (std::pair{1920 - 392, 1040 - 324 - 8}));
    // Shown without the focus.
    const auto after = t_.toolkit.log();
    EXPECT_EQ(std::count(after.begin(), after.end(), "focus connect-prompt"), 0);

    close_connect_prompt(*t_.app);
    EXPECT_FALSE(bubble_window());
    EXPECT_FALSE(bubble_is_open(windows::kConnectPromptLabel));
}

TEST_F(PromptBubble, OnAScreenWithoutCompositingThePromptIsAnOpaqueCardAsTallAsItsContent) {
    t_.toolkit.set_screen({kFullHd}, TrayIconRect{{1890, 1045, 24, 24}}, /*composited=*/false);
    show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    auto w = t_.toolkit.window(windows::kConnectPromptLabel);
    EXPECT_TRUE(w->spec.opaque);
    EXPECT_EQ(w->spec.page, "connect-prompt.html?look=plain");
    EXPECT_EQ(w->height, 203);
    EXPECT_EQ(w->position, (std::pair{1920 - 392 - 8, 1040 - 203 - 8}));

    t_.toolkit.post([&] { bubble_fit_command(*t_.app, windows::kConnectPromptLabel, 300); });
    t_.toolkit.run_jobs();
    w = t_.toolkit.window(windows::kConnectPromptLabel);
    EXPECT_EQ(w->height, 300);
    EXPECT_EQ(w->position, (std::pair{1920 - 392 - 8, 1040 - 300 - 8}));
    // No pointer to move.
    EXPECT_TRUE(w->scripts.empty());
}

TEST_F(PromptBubble, AFollowerMovesAnAnchoredBubbleAndTellsThePageTheNewArrow) {
    t_.toolkit.set_screen({kFullHd}, TrayIconRect{{1890, 1045, 24, 24}});
    show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    auto w = t_.toolkit.window(windows::kConnectPromptLabel);
    EXPECT_EQ(w->spec.page, "connect-prompt.html?arrow=down&at=352");
    // The icon moves left: the bubble follows and its arrow moves.
    t_.toolkit.set_screen({kFullHd}, TrayIconRect{{1000, 1045, 24, 24}});
    EXPECT_TRUE(strell_test_support::eventually([&] {
        t_.toolkit.run_jobs();
        auto now = t_.toolkit.window(windows::kConnectPromptLabel);
        return now && now->position == (std::pair{1012 - 196, 1045 - 2 - 227}) && !now->scripts.empty() &&
               now->scripts.back().find("bubble-arrow") != std::string::npos &&
               now->scripts.back().find("196") != std::string::npos;
    }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tarnwick::ui::bubble

namespace tarnwick::ui::bubble {
namespace {

class PromptFromTheTray : public strell_test_support::PromptFixture {};

// The bubble takes no focus as it appears and stays out of the window list,
// so the tray's menu is the keyboard's way to it: an entry while it is open,
// named by the step, that brings it forward with the focus.
TEST_F(PromptFromTheTray, AnOpenPromptHasAnEntryInTheTrayThatBringsItForward) {
    std::vector<bool> refreshes;
    t_.app->hooks().refresh_tray = [&](App&, bool) { refreshes.push_back(true); };
    t_.toolkit.set_screen({kFullHd}, std::nullopt);
    open_prompt("claude", prompt::PromptStep::Invite);
    EXPECT_EQ(prompt::prompt_menu_text(*t_.app), std::nullopt) << "no bubble yet";
    show_connect_prompt(*t_.app);
    ASSERT_TRUE(bubble_window());
    t_.toolkit.run_jobs();
    EXPECT_FALSE(refreshes.empty()) << "the tray hears of the bubble";
    EXPECT_EQ(t_.toolkit.window(windows::kConnectPromptLabel)->spec.title, "Connect Claude to Tarnwick");
    EXPECT_EQ(prompt::prompt_menu_text(*t_.app), "Connect Claude to Tarnwick…");

    tray::on_tray_menu_event(*t_.app, "prompt");
    t_.toolkit.run_jobs();
    const auto log = t_.toolkit.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "show connect-prompt");
    EXPECT_EQ(log.back(), "focus connect-prompt");

    // The step moves on: the entry says so, and the tray is told.
    const auto before = refreshes.size();
    ASSERT_TRUE(prompt::advance_prompt(*t_.app, prompt()->generation, prompt::PromptStep::Invite,
                                       prompt::PromptStep::Connecting, std::nullopt));
    t_.toolkit.run_jobs();
    EXPECT_GT(refreshes.size(), before);
    EXPECT_EQ(prompt::prompt_menu_text(*t_.app), "Claude connection…");

    close_connect_prompt(*t_.app);
    t_.toolkit.run_jobs();
    EXPECT_EQ(prompt::prompt_menu_text(*t_.app), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::ui::bubble
