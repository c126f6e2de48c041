#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/main/cli.hpp"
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

TEST(ParseCli, RootCommandAndRefusals) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> root, command;
        int exit_code;
    };
    const Case cases[] = {
        {{"tarnwick"}, std::nullopt, std::nullopt, 0},
        {{"tarnwick", "--root", "/r", "run"}, "/r", "run", 0},
        {{"tarnwick", "--root=/r", "status", "--json"}, "/r", "status", 0},
        {{"tarnwick", "--root"}, std::nullopt, std::nullopt, 2},
        {{"tarnwick", "--bogus"}, std::nullopt, std::nullopt, 2},
        {{"tarnwick", "bogus"}, std::nullopt, std::nullopt, 2},
        {{"tarnwick", "--version"}, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto out = parse_cli(c.args);
        EXPECT_EQ(out.exit_code, c.exit_code) << c.args.back();
        if (out.cli) {
            EXPECT_EQ(out.cli->root ? std::optional<std::string>(out.cli->root->string()) : std::nullopt, c.root);
            EXPECT_EQ(out.cli->command, c.command);
        }
    }
    auto args = parse_cli({"tarnwick", "status", "--json"});
    ASSERT_TRUE(args.cli);
    EXPECT_EQ(args.cli->command_args, std::vector<std::string>{"--json"});
}

TEST(ParseCli, SetupAndRegisterOptionsAndTheirRules) {
    using O = std::optional<std::string>;
    const struct Case {
        std::vector<std::string> args;
        int exit_code;
        SetupArgs setup;
    } setups[] = {
        {{"tarnwick", "setup"}, 0, {}},
        {{"tarnwick", "setup", "--registration-key", "K", "--token", "T"}, 0, {"K", "T", O(), O(), O()}},
        {{"tarnwick", "setup", "--registration-key=", "--device-id", "D", "--name", "n"}, 0, {"", O(), "D", O(), "n"}},
        {{"tarnwick", "setup", "--fleet-key", "file:/k", "--device-name", "x", "--root", "/r"}, 0,
         {O(), O(), O(), "file:/k", "x"}},
        {{"tarnwick", "setup", "--token", "T"}, 2, {}},
        {{"tarnwick", "setup", "--device-id", "D"}, 2, {}},
        {{"tarnwick", "setup", "--registration-key", "K", "--token", "T", "--device-id", "D"}, 2, {}},
        {{"tarnwick", "setup", "--fleet-key", "F", "--registration-key", "K"}, 2, {}},
        {{"tarnwick", "setup", "--fleet-key", "F", "--token", "T"}, 2, {}},
        {{"tarnwick", "setup", "--name", "a", "--device-name", "b"}, 2, {}},
        {{"tarnwick", "setup", "--registration-key"}, 2, {}},
        {{"tarnwick", "setup", "--registration-key", "--token", "T"}, 2, {}},
        {{"tarnwick", "setup", "--bogus", "x"}, 2, {}},
        {{"tarnwick", "setup", "stray"}, 2, {}},
    };
    for (const auto& c : setups) {
        auto out = parse_cli(c.args);
        EXPECT_EQ(out.exit_code, c.exit_code) << c.args.back();
        if (c.exit_code != 0) {
            EXPECT_FALSE(out.cli);
            EXPECT_TRUE(out.to_stderr);
            EXPECT_EQ(out.text.rfind("error: ", 0), 0u) << out.text;
            continue;
        }
        ASSERT_TRUE(out.cli && out.cli->setup) << out.text;
        EXPECT_EQ(*out.cli->setup, c.setup) << c.args.back();
    }
    auto rooted = parse_cli({"tarnwick", "setup", "--fleet-key", "F", "--root", "/r"});
    ASSERT_TRUE(rooted.cli);
    EXPECT_EQ(rooted.cli->root, fs::path("/r"));

    auto bare = parse_cli({"tarnwick", "register"});
    ASSERT_TRUE(bare.cli && bare.cli->register_args);
    EXPECT_EQ(*bare.cli->register_args, RegisterArgs{});
    auto named = parse_cli({"tarnwick", "register", "--fleet-key", "F", "--name", ""});
    ASSERT_TRUE(named.cli && named.cli->register_args);
    EXPECT_EQ(*named.cli->register_args, (RegisterArgs{O(), "F", ""}));
    EXPECT_EQ(parse_cli({"tarnwick", "register", "--registration-key", "K", "--fleet-key", "F"}).exit_code, 2);
    EXPECT_EQ(parse_cli({"tarnwick", "register", "--token", "T"}).exit_code, 2);

    auto help = parse_cli({"tarnwick", "setup", "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.text.find("--device-name <NAME>"), std::string::npos);
    EXPECT_EQ(help.text.find("--name"), std::string::npos);
}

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
