// The connect prompt in the real shell: its bubble window on the display,
// and the whole road from a Claude that starts to its first use of the
// gateway, against the stand-in agent and a stand-in Claude home.

#include <gtest/gtest.h>

#include "core/connect/used.hpp"
#include "core/daemon/api/status_cell.hpp"
#include "core/settings/paths.hpp"
#include "core/state/desired.hpp"
#include "tests/app/ui/shell/shell_fixture.hpp"
#include "tests/support/fake_tools.hpp"
#include "tests/support/named_process.hpp"
#include "tests/support/status_models.hpp"

namespace {

using namespace shell_fixture;
namespace sc = strell_core;
namespace fs = std::filesystem;
using strell_test_support::ShellSession;

constexpr const char* kPrompt = "connect-prompt";
// The bubble's frame while no prompt names an app: not the preferences' title.
constexpr const char* kNoPromptTitle = "Connect an app to Tarnwick";

std::vector<double> bubble_position(ShellRun& shell) {
    auto answer = shell.call({{"op", "position"}, {"label", kPrompt}});
    if (!answer.contains("position") || answer.at("position").is_null()) return {};
    std::vector<double> out;
    for (const auto& v : answer.at("position").as_array()) out.push_back(v.to_number<double>());
    return out;
}

json::value call_from_prompt_page(ShellRun& shell, const std::string& command, const std::string& args) {
    return shell.eval(kPrompt, "return await window.webkit.messageHandlers.strell.postMessage({cmd: '" + command +
                                   "', args: " + args + "});");
}

TEST(ShellBubble, WithoutCompositingAPlainCardOpensOnceInTheCornerAndFollowsItsPagesHeight) {
    ShellRun shell(with_session({"--bubble-fallback-ms", "500"}));
    shell.call(open("connect_prompt"));
    shell.call(open("connect_prompt"));
    auto created = shell.wait_event("created", kPrompt);
    ASSERT_TRUE(created);
    // Xvfb composites nothing: the page is told to draw the window as the card.
    const std::string page(created->at("page").as_string());
    EXPECT_TRUE(contains(page, "look=plain")) << page;
    EXPECT_FALSE(contains(page, "arrow=")) << page;
    auto w = shell.window(kPrompt);
    ASSERT_FALSE(w.is_null());
    EXPECT_EQ(w.at("width").as_int64(), 392);
    EXPECT_EQ(w.at("height").as_int64(), 203);
    // Xvfb's 1280 x 1024 screen has no panel: the bottom right corner.
    // Clear of the screen's edges by 8 px.
    EXPECT_EQ(bubble_position(shell), (std::vector<double>{1280 - 392 - 8, 1024 - 203 - 8}));

    // No prompt: the page draws nothing and never fits, so the bubble shows late.
    ASSERT_TRUE(shell.wait_event("shown", kPrompt));
    ShellSession& display = ShellSession::get();
    ASSERT_TRUE(shell.eventually([&] { return !display.window_properties(kNoPromptTitle).value_or("").empty(); }));
    const std::string props = display.window_properties(kNoPromptTitle).value_or("");
    EXPECT_TRUE(contains(props, "_NET_WM_STATE_ABOVE")) << props;
    EXPECT_TRUE(contains(props, "_NET_WM_STATE_SKIP_TASKBAR")) << props;
    // Not focused as it appears, but a click may give it the keyboard.
    EXPECT_TRUE(contains(props, "Client accepts input or input focus: True")) << props;
    EXPECT_TRUE(contains(props, "_NET_WM_USER_TIME(CARDINAL) = 0")) << props;
    EXPECT_TRUE(shell.events("focused", kPrompt).empty());
    EXPECT_FALSE(shell.window(kPrompt).at("focused").as_bool());
    EXPECT_EQ(shell.events("created", kPrompt).size(), 1u);
    // An opaque window (no alpha channel) with an opaque page.
    const std::string geometry = display.window_geometry(kNoPromptTitle).value_or("");
    EXPECT_TRUE(contains(geometry, "Depth: 24")) << geometry;
    ASSERT_TRUE(shell.eventually([&] { return loads(shell, kPrompt) >= 1; }));
    // Once its module has run: the load can finish before it does.
    const std::string drawn = "return [document.documentElement.classList.contains('plain'), "
                              "getComputedStyle(document.body).backgroundColor !== 'rgba(0, 0, 0, 0)'];";
    EXPECT_TRUE(shell.eventually([&] { return json::serialize(shell.eval(kPrompt, drawn)) == "[true,true]"; }))
        << shell.eval(kPrompt, drawn);

    // Each step's height, taller, shorter and past the limit, sizes and
    // places the window again, inside the screen.
    for (const auto& [content, height] : std::vector<std::pair<int, int>>{{300, 300}, {120, 120}, {5000, 600}}) {
        SCOPED_TRACE(content);
        EXPECT_EQ(json::serialize(call_from_prompt_page(shell, "bubble_fit", "{height: " + std::to_string(content) + "}")),
                  R"({"ok":null})");
        EXPECT_TRUE(shell.eventually([&] {
            const auto w = shell.window(kPrompt);
            return w.is_object() && w.at("height").as_int64() == height;
        })) << shell.window(kPrompt) << shell.stderr_text();
        EXPECT_TRUE(shell.eventually([&] {
            return bubble_position(shell) == std::vector<double>{1280 - 392 - 8, double(1024 - height - 8)};
        }));
        EXPECT_TRUE(shell.eventually([&] {
            return contains(display.window_geometry(kNoPromptTitle).value_or(""), "Height: " + std::to_string(height) + "\n");
        })) << display.window_geometry(kNoPromptTitle).value_or("");
    }
    EXPECT_EQ(json::serialize(call_from_prompt_page(shell, "status", "{}")), R"({"error":"Command status not allowed by ACL"})");

    shell.call(open("close_connect_prompt"));
    ASSERT_TRUE(shell.wait_event("closed", kPrompt));
    shell.call(open("connect_prompt"));
    ASSERT_TRUE(shell.wait_event("created", kPrompt));
    EXPECT_EQ(shell.events("created", kPrompt).size(), 2u);
}

TEST(ShellBubble, ABubbleOpenedWithTheFocusTakesTheKeyboard) {
    ShellRun shell(with_session({"--bubble-fallback-ms", "500"}));
    shell.call(open("focused_connect_prompt"));
    ASSERT_TRUE(shell.wait_event("shown", kPrompt));
    ASSERT_TRUE(shell.wait_event("focused", kPrompt));
    EXPECT_TRUE(shell.eventually([&] { return shell.window(kPrompt).at("focused").as_bool(); })) << shell.window(kPrompt);
    ASSERT_TRUE(shell.eventually([&] { return loads(shell, kPrompt) >= 1; }));
    EXPECT_TRUE(shell.eval(kPrompt, "return document.hasFocus();").as_bool());
}

// The page's text, or "" while it can't be read.
std::string prompt_page_text(ShellRun& shell) {
    try {
        return std::string(shell.eval(kPrompt, "return document.body.innerText;").as_string());
    } catch (const std::exception&) {
        return "";
    }
}

void prompt_press(ShellRun& shell, const std::string& label) {
    shell.eval(kPrompt, "[...document.querySelectorAll('button')].find((b) => b.textContent === '" + label +
                            "').click();");
}

TEST(ShellPrompt, AClaudeThatStartsIsOfferedAndConnectedOnceItRestartedAndUsedTheGateway) {
    strell_test_support::TempDir tools("strell-prompt-tools");
    const fs::path bin = tools / "bin";
    const fs::path claude_dir = tools / "claude-config";
    fs::create_directories(bin);
    // Claude Code's command line: no open sessions.
    strell_test_support::write_script(bin / "claude", "echo '[]'\n");
    strell_test_support::write_text(claude_dir / "settings.json", "{}\n");

    // Control deployed one model, which serves.
    ASSERT_TRUE(sc::state::save_desired_state(strell_test_support::desired_serving_qwen(), tools.path()));
    auto options = with_session({"--prompt"});
    options.files[fs::relative(sc::paths::desired_file(tools.path()), tools.path()).string()] =
        strell_test_support::read_text(sc::paths::desired_file(tools.path()));
    options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    options.env["CLAUDE_CONFIG_DIR"] = claude_dir.string();
    ShellRun shell(options);

    auto status = sc::daemon::default_status_snapshot(false);
    strell_test_support::serve_qwen_in(status, sc::daemon::status::Phase::Serving);
    ASSERT_TRUE(shell.call(publish(status)).at("ok").as_bool());

    // A Claude that was running before the watch's first pass is only noted:
    // start one anew until a start is seen.
    std::unique_ptr<strell_test_support::NamedProcess> claude;
    for (int i = 0; i < 20 && shell.events("created", kPrompt).empty(); ++i) {
        claude.reset();
        claude = std::make_unique<strell_test_support::NamedProcess>(tools / ("run" + std::to_string(i)), "claude");
        (void)shell.wait_event("created", kPrompt, std::chrono::seconds(5));
    }
    ASSERT_FALSE(shell.events("created", kPrompt).empty()) << shell.log_text();
    ASSERT_TRUE(shell.eventually([&] { return contains(prompt_page_text(shell), "Connect Claude to Tarnwick?"); }))
        << prompt_page_text(shell);
    ASSERT_TRUE(shell.wait_event("shown", kPrompt));

    prompt_press(shell, "Always connect");
    ASSERT_TRUE(shell.eventually([&] { return contains(prompt_page_text(shell), "A restart is needed"); })) << prompt_page_text(shell);
    prompt_press(shell, "Save connection");
    ASSERT_TRUE(shell.eventually([&] { return contains(prompt_page_text(shell), "Restart Claude to finish"); }))
        << prompt_page_text(shell) << shell.log_text();
    EXPECT_TRUE(contains(strell_test_support::read_text(claude_dir / "settings.json"), "127.0.0.1"))
        << strell_test_support::read_text(claude_dir / "settings.json");

    claude.reset();
    ASSERT_TRUE(shell.eventually([&] { return contains(prompt_page_text(shell), "Settings saved"); })) << prompt_page_text(shell);
    ASSERT_TRUE(sc::connect::record_app_use(sc::paths::connect_state_dir(shell.root()), "claude", 1));
    EXPECT_TRUE(shell.eventually([&] { return contains(prompt_page_text(shell), "Claude is connected"); })) << prompt_page_text(shell);
    EXPECT_EQ(json::serialize(call_from_prompt_page(shell, "status", "{}")), R"({"error":"Command status not allowed by ACL"})");
}

}  // namespace
