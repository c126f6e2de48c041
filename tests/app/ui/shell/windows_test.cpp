// The two framed windows on the real toolkit: which one a request shows, how
// a new window waits for its page, what closing does, their sizes, and a
// window that can't be made.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/ui/shell/shell_fixture.hpp"

namespace {

using namespace shell_fixture;
using namespace std::chrono_literals;

// The section the preferences page shows, or "" while it can't be read.
std::string shown_section(ShellRun& shell) {
    try {
        auto v = shell.eval("preferences", "return document.querySelector('.section-button.current')?.textContent ?? '';");
        return std::string(v.as_string());
    } catch (const std::exception&) {
        return "";
    }
}

// Opens the preferences and waits until their page has run.
bool preferences_ready(ShellRun& shell) {
    shell.call(open("preferences"));
    return shell.wait_event("shown", "preferences") && page_ready(shell, "preferences");
}

// Clicks the preferences' section button with that name, once there is one
// (the buttons come with the first status, after the frame), and waits for
// the section to show.
bool go_to_section(ShellRun& shell, const std::string& name) {
    const std::string click = "const b = [...document.querySelectorAll('.section-button')]"
                              ".find((b) => b.textContent === '" + name + "'); b?.click(); return !!b;";
    return shell.eventually([&] { return shell.eval("preferences", click).as_bool(); }) &&
           shell.eventually([&] { return shown_section(shell) == name; });
}

// The files of a GL driver the shell's process maps.
std::vector<std::string> gl_driver_files(ShellRun& shell) {
    std::vector<std::string> found;
    const json::object answer = shell.call({{"op", "mapped"}});
    for (const auto& file : answer.at("files").as_array()) {
        const std::string path(file.as_string());
        for (const char* driver : {"/dri/", "libLLVM", "libEGL_mesa", "libGLX_mesa"})
            if (path.find(driver) != std::string::npos) found.push_back(path);
    }
    return found;
}

TEST(ShellWindows, PreferencesGiveWayToSetupLetTheirPageGoAndComeBackOnTheSameSection) {
    ShellRun shell(with_session());
    ASSERT_TRUE(preferences_ready(shell));
    ASSERT_TRUE(go_to_section(shell, "Routing"));

    shell.call(open("setup"));
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    EXPECT_FALSE(shell.window("preferences").at("visible").as_bool()) << "set-up hides the preferences";
    // Hidden, the window holds no page: nothing runs in it.
    EXPECT_THROW(shell.eval("preferences", "return 1;"), std::exception);

    // Asked for while set-up exists, the preferences show set-up instead.
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    EXPECT_FALSE(shell.window("preferences").at("visible").as_bool());

    shell.call(open("close_setup"));
    ASSERT_TRUE(shell.wait_event("closed", "setup"));
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    EXPECT_TRUE(shell.window("preferences").at("visible").as_bool());
    // The same window, its page loaded anew, on the section it showed.
    EXPECT_EQ(shell.events("created", "preferences").size(), 1u);
    EXPECT_TRUE(shell.eventually([&] { return loads(shell, "preferences") == 2; }));
    EXPECT_TRUE(shell.eventually([&] { return shown_section(shell) == "Routing"; })) << shown_section(shell);
}

TEST(ShellWindows, PreferencesAskedForWhileSetupExistsCreateNothing) {
    ShellRun shell;  // no session: set-up opens at start
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    EXPECT_TRUE(shell.events("created", "preferences").empty());
    EXPECT_TRUE(shell.window("preferences").is_null());
}

TEST(ShellWindows, ANewWindowShowsOnceItsPageHasLoadedOrAfterTheFallback) {
    {
        // The page never finishes loading: the fallback shows the window.
        ShellRun shell(with_session({"--hold", "/app.html", "--fallback-ms", "300"}));
        shell.call(open("preferences"));
        ASSERT_TRUE(shell.wait_event("created", "preferences"));
        ASSERT_TRUE(shell.wait_event("shown", "preferences"));
        EXPECT_TRUE(shell.window("preferences").at("visible").as_bool());
        EXPECT_EQ(loads(shell, "preferences"), 0);
    }
    {
        // Loaded after half a second: shown then, and the fallback later does
        // nothing. The fallback stays far behind the load, which a busy
        // machine can hold up for seconds.
        constexpr std::chrono::milliseconds kFallback{10'000};
        ShellRun shell(with_session({"--delay", "/app.html=500", "--fallback-ms", std::to_string(kFallback.count())}));
        shell.call(open("preferences"));
        ASSERT_TRUE(shell.wait_event("created", "preferences"));
        const auto fallback_passed = std::chrono::steady_clock::now() + kFallback;
        EXPECT_TRUE(shell.window("preferences").at("visible").as_bool() == false) << "hidden until its page loads";
        ASSERT_TRUE(shell.wait_event("shown", "preferences"));
        EXPECT_EQ(loads(shell, "preferences"), 1) << "shown by the page's load";
        // Then past the fallback; the window request that follows runs on the
        // main thread after anything the fallback handed it.
        std::this_thread::sleep_until(fallback_passed + std::chrono::milliseconds(500));
        EXPECT_TRUE(shell.window("preferences").at("visible").as_bool());
        EXPECT_EQ(shell.events("shown", "preferences").size(), 1u) << "shown once";
        EXPECT_EQ(shell.events("focused", "preferences").size(), 1u);
    }
}

TEST(ShellWindows, ClosingThePreferencesHidesThemWithoutAGlDriverLeftAndTheyComeBackInTheThemeNowInForce) {
    ShellRun shell(with_session());
    // A busy machine may show the window by its fallback before the page
    // has loaded; the loads are counted from a page that has.
    ASSERT_TRUE(preferences_ready(shell));
    shell.call({{"op", "close"}, {"label", "preferences"}});
    ASSERT_TRUE(shell.wait_event("hidden", "preferences"));
    auto prefs = shell.window("preferences");
    ASSERT_FALSE(prefs.is_null()) << "still there";
    EXPECT_FALSE(prefs.at("visible").as_bool());
    EXPECT_TRUE(shell.events("closed", "preferences").empty());
    // The pages draw without GL: the system's GL driver, with its compiler,
    // would stay mapped in the desktop's process long after they closed.
    EXPECT_EQ(gl_driver_files(shell), std::vector<std::string>{});

    // Dark is chosen elsewhere while they are hidden.
    EXPECT_TRUE(shell.call({{"op", "apply_theme"}, {"text", "dark"}}).at("error").is_null());
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    // Loaded again once shown (once more if the theme reached it meanwhile).
    EXPECT_TRUE(shell.eventually([&] { return loads(shell, "preferences") >= 2; }));
    EXPECT_EQ(shell.window("preferences").at("uri").as_string(), "strell://app/app.html?theme=dark");
}

// The web processes (pages' and network) below the shell now.
std::vector<std::string> web_processes(ShellRun& shell) {
    std::vector<std::string> found;
    const json::object answer = shell.call({{"op", "processes"}});
    for (const auto& name : answer.at("processes").as_array())
        if (name.as_string().starts_with("WebKit")) found.emplace_back(name.as_string());
    return found;
}

TEST(ShellWindows, AtRestNoWebProcessRunsAndThePreferencesComeBackOnTheirSectionHoweverSoonTheyAreAskedFor) {
    ShellRun shell(with_session());
    ASSERT_TRUE(preferences_ready(shell));
    EXPECT_FALSE(web_processes(shell).empty());

    // Closed just after a section was chosen, and shown again at once,
    // while the page's processes are still going, a moment later, and after
    // a whole rest: each time the same window, its page loaded anew on the
    // section chosen last.
    const std::vector<std::chrono::milliseconds> pauses = {0ms, 0ms, 20ms, 50ms, 100ms, 200ms, 400ms, 800ms};
    const std::vector<std::string> sections = {"Routing", "Settings", "Connected apps", "Models"};
    for (std::size_t round = 0; round <= pauses.size(); ++round) {
        const bool rest = round == pauses.size();
        SCOPED_TRACE(rest ? std::string("after a rest") : std::to_string(pauses[round].count()) + " ms");
        const std::string& section = sections[round % sections.size()];
        ASSERT_TRUE(go_to_section(shell, section));
        const auto before = loads(shell, "preferences");
        shell.call({{"op", "close"}, {"label", "preferences"}});
        ASSERT_TRUE(shell.wait_event("hidden", "preferences"));
        if (rest) {
            // Nothing shown: no page and no network process runs.
            EXPECT_TRUE(shell.eventually([&] { return web_processes(shell).empty(); }))
                << testing::PrintToString(web_processes(shell));
        } else {
            std::this_thread::sleep_for(pauses[round]);
        }
        shell.call(open("preferences"));
        ASSERT_TRUE(shell.wait_event("shown", "preferences"));
        ASSERT_TRUE(shell.eventually([&] { return loads(shell, "preferences") > before; })) << shell.window("preferences");
        ASSERT_TRUE(page_ready(shell, "preferences"));
        EXPECT_TRUE(shell.eventually([&] { return shown_section(shell) == section; })) << shown_section(shell);
    }
    EXPECT_EQ(shell.events("created", "preferences").size(), 1u);
}

TEST(ShellWindows, FramedWindowsHaveTheirSizesTitlesAndPages) {
    ShellRun shell(with_session());
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    auto prefs = shell.window("preferences").as_object();
    EXPECT_EQ(prefs.at("width").as_int64(), 860);
    EXPECT_EQ(prefs.at("height").as_int64(), 720);
    EXPECT_TRUE(prefs.at("resizable").as_bool());
    EXPECT_EQ(prefs.at("min_width").as_int64(), 600);
    EXPECT_EQ(prefs.at("min_height").as_int64(), 560);
    EXPECT_EQ(prefs.at("title").as_string(), "Tarnwick Strell");
    EXPECT_EQ(prefs.at("uri").as_string(), "strell://app/app.html");

    shell.call(open("setup"));
    ASSERT_TRUE(shell.wait_event("shown", "setup"));
    auto setup = shell.window("setup").as_object();
    EXPECT_EQ(setup.at("width").as_int64(), 860);
    EXPECT_EQ(setup.at("height").as_int64(), 600);
    EXPECT_FALSE(setup.at("resizable").as_bool());
    EXPECT_EQ(setup.at("min_width").as_int64(), 0) << "no minimum for a fixed window";
    EXPECT_EQ(setup.at("title").as_string(), "Tarnwick Strell Setup");
    EXPECT_EQ(setup.at("uri").as_string(), "strell://app/setup.html");
}

TEST(ShellWindows, FinishingSetupOpensThePreferencesUnlessThisIsASetupRun) {
    {
        ShellRun shell;
        ASSERT_TRUE(shell.wait_event("shown", "setup"));
        shell.call({{"op", "open"}, {"what", "finish_setup"}, {"setup_run", false}});
        ASSERT_TRUE(shell.wait_event("closed", "setup"));
        ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    }
    {
        ShellRun shell(without_session({"--setup-run"}));
        ASSERT_TRUE(shell.wait_event("shown", "setup"));
        shell.call({{"op", "open"}, {"what", "finish_setup"}, {"setup_run", true}});
        ASSERT_TRUE(shell.wait_event("closed", "setup"));
        // Closing set-up in a set-up run asks the agent to stop; the run then ends.
        ASSERT_TRUE(shell.wait_request("Shutdown"));
        EXPECT_EQ(shell.wait_exit(), 0);
        EXPECT_TRUE(shell.events("created", "preferences").empty());
    }
}

TEST(ShellWindows, AWindowThatCantBeMadeIsLoggedOnceAndTriedAgainNextTime) {
    ShellRun shell(with_session());
    shell.call({{"op", "fail_next_create"}, {"text", "no room on the screen"}});
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.eventually([&] { return contains(shell.log_text(), kFailedLine); })) << shell.log_text();
    EXPECT_TRUE(shell.window("preferences").is_null());
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    EXPECT_EQ(count(shell.log_text(), kFailedLine), 1u);
}

}  // namespace
