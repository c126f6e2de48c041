#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/main/installed.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/desktop_entry_reader.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::main;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

TEST(RemovalMark, LiesBesideTheDataRoot) {
    EXPECT_EQ(removal_mark_path("/home/u/.local/share/Tarnwick-Strell"), fs::path("/home/u/.local/share/Tarnwick-Strell.removing"));
    EXPECT_EQ(removal_mark_path("/data/root/"), fs::path("/data/root.removing"));
}

class RemovalGuard : public ::testing::Test {
protected:
    TempDir dir{"removal"};
    fs::path root = dir / "Tarnwick-Strell";
    RemovalSettings fast{20ms, 300ms, 3};

    void mark(const std::string& text) { std::ofstream(removal_mark_path(root)) << text; }
};

TEST_F(RemovalGuard, NoMarkAnswersAtOnce) {
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(removal_in_progress(root, 15s, fast));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);
}

TEST_F(RemovalGuard, ALivingRemoverHoldsForTheLimit) {
    auto me = strell_core::platform::find_process(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(me);
    mark("{\"pid\":" + std::to_string(::getpid()) + ",\"started\":" + std::to_string(me->started) + "}");
    auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(removal_in_progress(root, 400ms, fast));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 400ms);
    EXPECT_TRUE(fs::exists(removal_mark_path(root)));
}

TEST_F(RemovalGuard, AStaleMarkIsRemovedAfterTheGrace) {
    struct Case {
        const char* what;
        std::string text;
    };
    auto me = strell_core::platform::find_process(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(me);
    const Case cases[] = {
        {"unreadable", "not json"},
        {"no pid", "{\"started\":1}"},
        {"reused id", "{\"pid\":" + std::to_string(::getpid()) + ",\"started\":" + std::to_string(me->started + 1) + "}"},
    };
    for (const auto& c : cases) {
        mark(c.text);
        auto begun = std::chrono::steady_clock::now();
        EXPECT_FALSE(removal_in_progress(root, 15s, fast)) << c.what;
        EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms) << c.what;
        EXPECT_FALSE(fs::exists(removal_mark_path(root))) << c.what;
    }
}

TEST(RemoveFolderRetrying, RemovesOrWarnsOnce) {
    TempDir dir{"remove"};
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f") << "x";
    remove_folder_retrying(dir / "a", {1ms, 1ms, 3});
    EXPECT_FALSE(fs::exists(dir / "a"));
    remove_folder_retrying(dir / "missing", {1ms, 1ms, 3});  // no folder: nothing to do, no warning
}

TEST(DesktopEntry, QuotesTheProgramAndNamesTheProduct) {
    auto text = desktop_entry_text("/home/o'brien/my $dir/100%f/tarnwick", "/home/o'brien/my $dir/100%f");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Name=Tarnwick Strell\n"), std::string::npos);
    auto exec = text->substr(text->find("Exec=") + 5);
    exec = exec.substr(0, exec.find('\n'));
    EXPECT_EQ(strell_test_support::split_exec_value(exec),
              std::vector<std::string>{"/home/o'brien/my $dir/100%f/tarnwick"})
        << exec;
    EXPECT_NE(text->find("Path=/home/o'brien/my $dir/100%f\n"), std::string::npos);

    EXPECT_FALSE(desktop_entry_text("/home/a\nb/tarnwick", "/home/a\nb"));
    EXPECT_FALSE(desktop_entry_text("/r/tarnwick", "/r\t"));
}

TEST(DesktopEntry, OnlyTheInstalledCopyWritesItAndNeverOverwrites) {
    TempDir dir{"shortcut"};
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    auto link = start_menu_shortcut_path();
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, dir / "data" / "applications" / "com.tarnwick.strell.desktop");

    // The test program is not the installed copy of this root.
    create_start_menu_shortcut(dir / "root");
    EXPECT_FALSE(fs::exists(*link));

    // As the installed copy (the root's program is this very file).
    fs::create_directories(dir / "root");
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), dir / "root" / "tarnwick");
    create_start_menu_shortcut(dir / "root");
    ASSERT_TRUE(fs::exists(*link));

    std::ofstream(*link) << "kept";
    create_start_menu_shortcut(dir / "root");
    std::ifstream in(*link);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "kept");
}

}  // namespace
