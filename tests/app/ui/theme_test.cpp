// The theme in force, its file, the page addresses, and a change from the
// preferences page as far as it goes in-process (the pages and frames on the
// real toolkit are the shell tests').

#include <gtest/gtest.h>

#include "app/ui/theme.hpp"
#include "app/ui/theme_change.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::ui::theme {
namespace {

using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// Follows a theme setting from where it is stored to where it shows. The setting in force is
// worked out from TARNWICK_THEME and ui.json, and page addresses and scripts are made from it. A
// change goes through apply_theme, which checks the word, writes the file and queues one job; the
// windows hear of it only when the main thread runs that job. Each test has its own root folder,
// so no saved choice carries over.
TEST(Theme, TheSettingInForceComesFromTheEnvironmentThenTheFile) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> file;  // ui.json's text; none: no file
        ThemeSetting expected;
    };
    // Only the exact words dark and light fix a theme. Other words, other JSON shapes and broken
    // JSON fall back to System without an error. The environment wins only when it names a fixed
    // theme: "system" over a dark file still gives Dark, and an empty value leaves the file's
    // light in force.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ThemeSetting::System},
        {std::nullopt, R"({"theme": "dark"})", ThemeSetting::Dark},
        {std::nullopt, R"({"theme": "light", "window": {"x": 1}})", ThemeSetting::Light},
        {std::nullopt, R"({"theme": "Dark"})", ThemeSetting::System},
        {std::nullopt, R"({"theme": "system"})", ThemeSetting::System},
        {std::nullopt, R"({"theme": 1})", ThemeSetting::System},
        {std::nullopt, R"(["dark"])", ThemeSetting::System},
        {std::nullopt, "{not json", ThemeSetting::System},
        {"dark", R"({"theme": "light"})", ThemeSetting::Dark},
        {"light", std::nullopt, ThemeSetting::Light},
        {"system", R"({"theme": "dark"})", ThemeSetting::Dark},
        {"Light", std::nullopt, ThemeSetting::System},
        {"", R"({"theme": "light"})", ThemeSetting::Light},
    };
    for (const auto& c : cases) {
        TempDir root("strell-theme");
        ScopedEnv env("TARNWICK_THEME", c.env);
        if (c.file) write_text(ui_json_path(root.path()), *c.file);
        EXPECT_EQ(current_theme(root.path()), c.expected) << c.env.value_or("unset") << " " << c.file.value_or("no file");
    }
}

TEST(Theme, PageAddressesCarryAFixedThemeOnly) {
    // The address carries the theme so that a page has it from its first load; System adds no
    // query at all.
    EXPECT_EQ(page_url("preferences", ThemeSetting::Dark), "app.html?theme=dark");
    EXPECT_EQ(page_url("preferences", ThemeSetting::System), "app.html");
    EXPECT_EQ(page_url("setup", ThemeSetting::Light), "setup.html?theme=light");
    EXPECT_EQ(page_url("connect-prompt", ThemeSetting::System), "connect-prompt.html");
    EXPECT_EQ(page_theme_script(ThemeSetting::Light), "document.documentElement.dataset.theme = 'light'");
    // System takes the attribute away, which clears a fixed theme the page was given earlier.
    EXPECT_EQ(page_theme_script(ThemeSetting::System), "document.documentElement.removeAttribute('data-theme')");
}

TEST(Theme, AChoiceIsCheckedSavedAloneAndHandedToTheOpenWindows) {
    // The override differs from the choice made below, which tells the two apart: the file and the
    // open page get light, while the frames and new addresses stay dark.
    ScopedEnv env("TARNWICK_THEME", std::string("dark"));
    strell_test_support::TestUi t;
    const auto file = ui_json_path(t.root());
    EXPECT_FALSE(std::filesystem::exists(file.parent_path())) << "no state folder yet";
    WindowSpec prefs;
    prefs.label = "preferences";
    prefs.page = "app.html";
    ASSERT_FALSE(t.toolkit.create_window(prefs, {}));

    // Wrong case, nothing, a trailing space and an unknown word: each is refused before the file
    // is written or a job queued.
    for (const char* bad : {"Dark", "", "light ", "auto"}) {
        EXPECT_EQ(apply_theme(bad, *t.app), kBadTheme) << bad;
        EXPECT_FALSE(std::filesystem::exists(file)) << bad;
    }
    EXPECT_EQ(t.toolkit.run_jobs(), 0u);

    // The extra window key shows that saving replaces the whole file: afterwards the theme is its
    // only key.
    write_text(file, R"({"theme": "dark", "window": {"x": 1}})");
    EXPECT_EQ(apply_theme("light", *t.app), std::nullopt);
    EXPECT_EQ(read_text(file), "{\n  \"theme\": \"light\"\n}");
    EXPECT_TRUE(t.toolkit.window("preferences")->scripts.empty()) << "nothing until the main thread runs it";
    EXPECT_EQ(t.toolkit.run_jobs(), 1u);
    EXPECT_EQ(t.toolkit.window("preferences")->scripts,
              std::vector<std::string>{"document.documentElement.dataset.theme = 'light'"});
    EXPECT_EQ(t.toolkit.frame_theme(), ThemeSetting::Dark) << "the override keeps the frames dark";
    EXPECT_EQ(page_url("setup", current_theme(t.root())), "setup.html?theme=dark");

    // A write that fails leaves the file and the windows as they were.
    std::filesystem::remove(file);
    // A folder in the file's place makes the write fail. The job is queued only after a good
    // write, so none is waiting.
    std::filesystem::create_directories(file);
    auto failed = apply_theme("dark", *t.app);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("io: ")) << *failed;
    EXPECT_EQ(t.toolkit.run_jobs(), 0u);
}

}  // namespace
}  // namespace tarnwick::ui::theme
