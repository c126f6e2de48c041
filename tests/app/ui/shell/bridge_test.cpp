// The pages on the real web views: calls through the command bridge and its
// permissions, navigations that would leave the app, the content policy as
// WebKit applies it, events into a page, and the theme of pages and frames.

#include <gtest/gtest.h>

#include <thread>

#include "tests/app/ui/shell/shell_fixture.hpp"

namespace {

using namespace shell_fixture;
using namespace std::chrono_literals;

// A page script that calls a command through the page runtime and gives back
// {ok: result} or {error: text}.
std::string call_script(const std::string& command) {
    // The caught error comes back as a value, so a refused command doesn't throw out of eval and a
    // test can compare its text. Arguments are fixed at {}, and the command is pasted unescaped
    // between single quotes, so it can't hold a quote itself.
    return "const rt = await import('/assets/runtime.js');"
           "try { return {ok: await rt.invoke('" + command + "', {})}; } catch (e) { return {error: String(e)}; }";
}

// Only the presence of an "error" key counts: whatever a command returned reads as "ok", so a test
// that cares about the result has to look at it separately.
std::string answer_text(const json::value& v) {
    if (const auto* e = v.as_object().if_contains("error")) return std::string(e->as_string());
    return "ok";
}

// The ASSERT macros need a void function and return only from this helper. After a failure here
// the calling test still goes on to its next line.
void make_window(ShellRun& shell, const std::string& label, const std::string& page) {
    auto made = shell.call({{"op", "create"}, {"label", label}, {"page", page}});
    ASSERT_TRUE(made.at("error").is_null()) << made;
    if (page != "connect-prompt.html") {
        ASSERT_TRUE(page_ready(shell, label)) << label;
        return;
    }
    // Without a prompt that page draws nothing: its runtime standing is enough.
    ASSERT_TRUE(shell.eventually([&] {
        // eval can throw while the page is still coming up; that counts as "not yet", so the wait
        // goes on instead of ending the test.
        try {
            return shell.eval(label, "return typeof window.strellEvent === 'function';").as_bool();
        } catch (const std::exception&) {
            return false;
        }
    })) << label;
}

TEST(ShellBridge, EachWindowCallsOnlyWhatItIsGranted) {
    ShellRun shell(with_session());
    make_window(shell, "connect-prompt", "connect-prompt.html");
    make_window(shell, "setup", "setup.html");
    make_window(shell, "Preferences", "app.html");
    struct Case {
        std::string label, command, answer;
    };
    // An answer other than the ACL text shows that the call got past the permission check.
    // bubble_fit complains of its missing height and prompt_restart of the missing prompt, both
    // after being let through. The last case loads app.html under the label "Preferences" and is
    // refused status, which the same page gets below under "preferences": the grant goes by the
    // exact label, not by the page.
    const std::vector<Case> cases = {
        {"connect-prompt", "status", "Command status not allowed by ACL"},
        {"connect-prompt", "bubble_fit", "invalid args `height` for command `bubble_fit`: command bubble_fit missing required key height"},
        {"connect-prompt", "open_preferences", "ok"},
        {"connect-prompt", "prompt_back", "ok"},
        {"connect-prompt", "prompt_restart", "no connection prompt"},
        {"setup", "prompt_view", "ok"},
        {"setup", "status", "ok"},
        {"Preferences", "status", "Command status not allowed by ACL"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_text(shell.eval(c.label, call_script(c.command))), c.answer) << c.label << " " << c.command;
    // Only the set-up page's own notice that it opened reached the agent.
    for (const auto& e : shell.events("request")) EXPECT_EQ(e.at("name").as_string(), "SetupStarted");

    // The preferences give way to set-up and hold no page while it is
    // open: they are asked for once it has closed.
    shell.call({{"op", "close"}, {"label", "setup"}});
    // Opening the preferences before set-up has gone would leave them without a page, so the close
    // has to be seen first.
    ASSERT_TRUE(shell.wait_event("closed", "setup"));
    shell.call(open("preferences"));
    ASSERT_TRUE(shell.wait_event("shown", "preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    EXPECT_EQ(answer_text(shell.eval("preferences", call_script("status"))), "ok");
    // Command names match by exact case too: "Status" is refused in the same window where "status"
    // has just answered.
    EXPECT_EQ(answer_text(shell.eval("preferences", call_script("Status"))), "Command Status not allowed by ACL");
    auto status = shell.eval("preferences", call_script("status")).at("ok");
    EXPECT_EQ(status.at("phase").as_string(), "needs_setup");
}

TEST(ShellBridge, APageThatTriesToLeaveTheAppStaysWhereItIs) {
    ShellRun shell(with_session());
    shell.call(open("preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    // Three ways out are tried in turn: a script setting the location, a click on a link, and a
    // new window, which has to come back as null.
    shell.eval("preferences", "location.href = 'https://example.invalid/';");
    shell.eval("preferences", "const a = document.createElement('a'); a.href = 'http://127.0.0.1:9/'; "
                              "document.body.append(a); a.click();");
    EXPECT_TRUE(shell.eval("preferences", "return window.open('https://example.invalid/') === null;").as_bool());
    // Nothing signals a navigation that didn't happen, so a fixed pause gives a wrongly allowed
    // one time to show in the address, the load count or the window list.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(shell.window("preferences").at("uri").as_string(), "strell://app/app.html");
    // Still the first load: the address alone would look the same if the page had been loaded
    // again.
    EXPECT_EQ(loads(shell, "preferences"), 1);
    EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"preferences"});
    EXPECT_EQ(answer_text(shell.eval("preferences", call_script("status"))), "ok") << "and still calls";
}

TEST(ShellBridge, WebKitHoldsThePagesToTheirPolicy) {
    ShellRun shell(with_session());
    shell.call(open("preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    // The violation listener goes in before the first forbidden script, or its event would be
    // missed, and the short timeout at the end lets late events arrive. The fetch is of the app's
    // own page and is refused all the same, while an image from a data: URL is let in.
    auto seen = shell.eval("preferences", R"(
        const refused = [];
        document.addEventListener('securitypolicyviolation', (e) => refused.push(e.violatedDirective));
        const inline = document.createElement('script');
        inline.textContent = 'window.inlineRan = true';
        document.body.append(inline);
        const foreign = await new Promise((done) => {
            const s = document.createElement('script');
            s.src = 'http://127.0.0.1:9/foreign.js';
            s.onload = () => done('loaded'); s.onerror = () => done('blocked');
            document.body.append(s);
        });
        let fetched = 'refused';
        try { await fetch('/app.html'); fetched = 'fetched'; } catch (e) {}
        const image = await new Promise((done) => {
            const img = new Image();
            img.onload = () => done('loaded'); img.onerror = () => done('blocked');
            img.src = 'data:image/gif;base64,R0lGODlhAQABAAAAACwAAAAAAQABAAA=';
        });
        await new Promise((r) => setTimeout(r, 50));
        return {inline: window.inlineRan === true, foreign, fetched, image, refused};
    )").as_object();
    EXPECT_FALSE(seen.at("inline").as_bool());
    EXPECT_EQ(seen.at("foreign").as_string(), "blocked");
    EXPECT_EQ(seen.at("fetched").as_string(), "refused");
    EXPECT_EQ(seen.at("image").as_string(), "loaded");
    EXPECT_FALSE(seen.at("refused").as_array().empty());
}

TEST(ShellBridge, EventsReachThePagesRuntime) {
    ShellRun shell(with_session());
    shell.call(open("preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    // The list hangs on window so that it outlives this script and the later evals can read it.
    shell.eval("preferences", "const rt = await import('/assets/runtime.js'); window.heard = [];"
                              "rt.listen('prompt-changed', (p) => window.heard.push(p));");
    shell.call({{"op", "emit"}, {"label", "preferences"}, {"event", "prompt-changed"}, {"payload", nullptr}});
    // An event nobody listens for, sent second with a payload of its own. Were events not told
    // apart by name, the list would grow to two; the null read below is the payload of
    // prompt-changed, not 120.5.
    shell.call({{"op", "emit"}, {"label", "preferences"}, {"event", "bubble-arrow"}, {"payload", 120.5}});
    ASSERT_TRUE(shell.eventually([&] { return shell.eval("preferences", "return window.heard.length;") == 1; }));
    EXPECT_TRUE(shell.eval("preferences", "return window.heard[0];").is_null());
}

TEST(ShellTheme, AnOverrideKeepsFramesAndNewPagesDarkWhileAChoiceTurnsOpenPages) {
    ShellOptions o = with_session();
    // The environment and the saved choice disagree on purpose: dark has to win in the page's
    // address, the frame and the document.
    o.env["TARNWICK_THEME"] = "dark";
    o.files["state/ui.json"] = R"({"theme": "light"})";
    ShellRun shell(o);
    shell.call(open("preferences"));
    ASSERT_TRUE(page_ready(shell, "preferences"));
    auto prefs = shell.window("preferences");
    EXPECT_EQ(prefs.at("uri").as_string(), "strell://app/app.html?theme=dark");
    EXPECT_TRUE(prefs.at("dark_frame").as_bool());
    EXPECT_EQ(shell.eval("preferences", "return document.documentElement.dataset.theme;"), "dark");

    EXPECT_TRUE(shell.call({{"op", "apply_theme"}, {"text", "light"}}).at("error").is_null());
    // The whole text is compared, so the two-space indent and the lack of a final newline count as
    // well.
    EXPECT_EQ(strell_test_support::read_text(shell.root() / "state/ui.json"), "{\n  \"theme\": \"light\"\n}");
    EXPECT_TRUE(shell.eventually(
        [&] { return shell.eval("preferences", "return document.documentElement.dataset.theme;") == "light"; }));
    // The open page has turned light, yet its frame stays dark because the override still holds.
    // The set-up window opened next starts dark for the same reason, although the saved choice is
    // light.
    EXPECT_TRUE(shell.window("preferences").at("dark_frame").as_bool());

    shell.call(open("setup"));
    ASSERT_TRUE(shell.wait_event("created", "setup"));
    EXPECT_EQ(shell.window("setup").at("uri").as_string(), "strell://app/setup.html?theme=dark");
    // The theme's name has to match exactly; a capital letter is enough to be turned down.
    EXPECT_EQ(shell.call({{"op", "apply_theme"}, {"text", "Dark"}}).at("error"), "theme must be light, dark, or system");
}

}  // namespace
