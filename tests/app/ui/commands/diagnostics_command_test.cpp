// `save_diagnostics` from the page: the file in the logs' diagnostics folder
// with the agent's status in it, shown in the file manager, its path
// answered; a folder it can't use answers the failure.

#include <gtest/gtest.h>

#include <mutex>

#include "app/ui/open.hpp"
#include "core/json/node.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace fs = std::filesystem;
namespace sc = strell_core;
using strell_test_support::read_text;
using strell_test_support::TestUi;
using strell_test_support::write_text;

TEST(SaveDiagnostics, WritesShowsAndAnswersTheFile) {
    // The hook may run on another thread than the test, so both sides take this lock around the
    // list.
    std::mutex mu;
    std::vector<fs::path> shown;
    open::set_show_items([&](const fs::path& file) {
        std::lock_guard lock(mu);
        shown.push_back(file);
        return true;
    });
    TestUi t;
    auto s = t.ui().status();
    // The login in this URL and the token in the log line below are planted to be looked for in
    // the saved file, where each has to read as ***.
    s.lan_api = "http://admin:pw@10.0.0.2:8100";
    t.agent().status.send(std::move(s));
    write_text(sc::paths::logs_dir(t.root()) / "agent.log", "started with token=abc\n");

    auto answer = t.call("preferences", "save_diagnostics", "{}");
    ASSERT_TRUE(answer) << answer.error();
    auto path = sc::json::parse_value(*answer);
    ASSERT_TRUE(path && path->is_string()) << *answer;
    const fs::path file(std::string(path->as_string()));
    EXPECT_EQ(file.parent_path(), sc::paths::logs_dir(t.root()) / "diagnostics");
    EXPECT_TRUE(file.filename().string().starts_with("tarnwick-diagnostics-")) << file;
    const std::string text = read_text(file);
    EXPECT_TRUE(text.starts_with("Tarnwick Strell diagnostics\nversion 2.5.3 on linux ")) << text;
    EXPECT_NE(text.find("\n  \"lan_api\": \"http://***@10.0.0.2:8100\""), std::string::npos) << text;
    EXPECT_NE(text.find("started with token=***\n"), std::string::npos) << text;
    // Polls, because the file may be shown only after the command has answered. Comparing the
    // whole list also requires that it was shown once.
    EXPECT_TRUE(strell_test_support::eventually([&] {
        std::lock_guard lock(mu);
        return shown == std::vector{file};
    }));

    // The first call created the folder, so it has to go before a plain file can take its name.
    // With that file in the way the diagnostics folder can't be made, and the call fails with an
    // io error.
    fs::remove_all(sc::paths::logs_dir(t.root()) / "diagnostics");
    write_text(sc::paths::logs_dir(t.root()) / "diagnostics", "a file where the folder belongs");
    auto failed = t.call("preferences", "save_diagnostics", "{}");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("io: ")) << failed.error();
    // The hook holds references to this test's locals, so it is taken out before they go.
    open::set_show_items({});
}

}  // namespace
}  // namespace tarnwick::ui::commands
