#include "core/platform/service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/desktop_entry.hpp"
#include "tests/core/platform/proc_fixture.hpp"
#include "tests/support/desktop_entry_reader.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"

namespace strell_core::platform {
namespace {

using strell_test_support::ScopedEnv;
using testing::read_text;
using strell_test_support::write_text;  // makes missing folders
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test has its own home and configuration folder; the stand-in at
// `<root>/tarnwick` writes its calls to `<root>/calls.txt`.
class LogonEntry : public ::testing::Test {
protected:
    // The paths build on one another and the environment on the paths, so the order of these
    // members counts.
    testing::TempDir dir;
    fs::path root = dir / "root";
    fs::path program = root / "tarnwick";
    fs::path config = dir / "config";
    fs::path entry = config / "autostart" / "com.tarnwick.strell.desktop";
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv xdg_config{"XDG_CONFIG_HOME", config.string()};
    // Comes back as the first field of expected_call, which shows that the started program sees
    // this variable as the test set it.
    ScopedEnv root_env{"TARNWICK_ROOT", "root-as-set"};

    // Called only by tests that need a program in place; without it a start fails, which
    // RunNamesTheProgramItCouldNotStart relies on.
    void put_stand_in() {
        fs::create_directories(root);
        fs::copy_file(strell_test_support::support_program("strell_installed_stand_in"), program);
    }
    std::string calls() const { return read_text(root / "calls.txt"); }
    std::string expected_call() const { return "root-as-set\trun\t--root\t" + root.string() + "\n"; }
};

// logon_task_enabled's answer; nothing when it failed.
std::optional<bool> enabled_now() {
    auto enabled = logon_task_enabled();
    // A failed query becomes nullopt, which equals neither true nor false, so a comparison with
    // either fails as well.
    if (!enabled) return std::nullopt;
    return *enabled;
}

// The Exec line of an entry's text, as written.
std::string exec_line(const std::string& text) {
    // The leading line feed ties the match to the start of a line, so a key such as TryExec isn't
    // taken for Exec. The 6 added below skips that line feed and "Exec=".
    const auto at = text.find("\nExec=");
    if (at == std::string::npos) return {};
    const auto start = at + 6;
    // Without a closing line feed find gives npos, and npos - start is still more than what is
    // left, so substr takes the rest of the text.
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(LogonEntry, ExecCarriesAnyRootExactly) {
    // Blanks, quotes, dollar signs, backquotes and backslashes matter to the quoting of Exec, and
    // a percent sign starts a field code there, so each has to be escaped to survive.
    const std::vector<std::string> names = {
        "with blank", "dq\"uote", "it's", "$HOME", "`id`", "back\\slash", "100%f", "%%u", "trailing/", "Zürich-данные",
    };
    for (const auto& name : names) {
        const fs::path r = dir.path() / name;
        auto text = logon_entry_text(r / "tarnwick", r);
        ASSERT_TRUE(text) << name;
        auto args = strell_test_support::split_exec_value(exec_line(*text));
        ASSERT_TRUE(args) << name << ": " << exec_line(*text);
        // Split back into arguments, the line must give exactly what went in; an escape that is
        // lost or doubled changes one of the four strings.
        EXPECT_EQ(*args, (std::vector<std::string>{(r / "tarnwick").string(), "run", "--root", r.string()})) << name;
    }

    // Relative paths are made absolute: the session starts the entry from its
    // own working folder.
    auto text = logon_entry_text("rel root/tarnwick", "rel root");
    ASSERT_TRUE(text);
    auto args = strell_test_support::split_exec_value(exec_line(*text));
    ASSERT_TRUE(args && args->size() == 4);
    EXPECT_EQ((*args)[0], (fs::current_path() / "rel root" / "tarnwick").string());
    EXPECT_EQ((*args)[3], (fs::current_path() / "rel root").string());

    // Pins the whole text: each argument is quoted, even where it holds nothing that needs it.
    EXPECT_EQ(*logon_entry_text("/r/tarnwick", "/r"),
              "[Desktop Entry]\nType=Application\nName=Tarnwick Strell\nExec=\"/r/tarnwick\" \"run\" \"--root\" \"/r\"\n"
              "Terminal=false\nHidden=false\n");
}

TEST_F(LogonEntry, RootThatNoEntryCanCarryIsRefusedAndNothingIsWritten) {
    put_stand_in();
    // Control characters, a nul among them, and a byte that is not valid UTF-8. The explicit
    // length 6 keeps the nul and what follows it, which a plain literal would lose.
    for (const std::string& bad : std::vector<std::string>{"line\nfeed", "tab\there", std::string("nul\0in", 6), "bell\x07",
                                                          "del\x7f", "bad\xff"}) {
        const fs::path r = dir.path() / bad;
        auto installed = install_logon_task(r / "tarnwick", r);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().to_string(), kRootNotInEntry);
        // Switching on also writes an entry, so it has to refuse the same roots as the install.
        EXPECT_FALSE(set_logon_task_enabled(r / "tarnwick", r, true));
        EXPECT_FALSE(fs::exists(entry));
    }
}

TEST_F(LogonEntry, InstallWritesTheEntryThenStartsTheAgent) {
    put_stand_in();
    ASSERT_TRUE(install_logon_task(program, root));
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("\nHidden=false\n"), std::string::npos) << text;
    // The log appears some time after the install has returned, so it is polled, not read once.
    EXPECT_TRUE(strell_test_support::eventually([&] { return calls() == expected_call(); })) << calls();
    EXPECT_EQ(enabled_now(), true);
}

TEST_F(LogonEntry, InstallThatCannotWriteTheEntryStartsNothing) {
    put_stand_in();
    // With a file named autostart in the way, the folder can't be made and the entry's path leads
    // through something that is no folder.
    write_text(config / "autostart", "a file where the folder belongs");
    auto installed = install_logon_task(program, root);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(), "io: couldn't write " + entry.string() + ": Not a directory");

    // A start the test asks for itself: once its call is there, it is the only one.
    ASSERT_TRUE(run_logon_task(program, root));
    EXPECT_TRUE(strell_test_support::eventually([&] { return !calls().empty(); }));
    // Leaves time for a second call to reach the log. Had the failed install started the program
    // too, there would be two lines, and the comparison below would fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls(), expected_call());
}

TEST_F(LogonEntry, RunNamesTheProgramItCouldNotStart) {
    // put_stand_in wasn't called, so nothing exists at this path.
    auto ran = run_logon_task(program, root);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(ran.error().to_string(), "io: couldn't start " + program.string() + ": No such file or directory");
}

TEST_F(LogonEntry, DeleteSwitchAndQuery) {
    // No entry at all reads as switched off and is not an error, while deleting an entry that
    // isn't there is one.
    EXPECT_EQ(enabled_now(), false);
    auto none = delete_logon_task();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), kNoLogonEntry);

    // Switching off with no entry yet writes one marked hidden, so the file exists afterwards.
    ASSERT_TRUE(set_logon_task_enabled(program, root, false));
    EXPECT_NE(read_text(entry).find("\nHidden=true\n"), std::string::npos);
    EXPECT_EQ(enabled_now(), false);
    ASSERT_TRUE(set_logon_task_enabled(program, root, true));
    EXPECT_NE(read_text(entry).find("\nHidden=false\n"), std::string::npos);
    EXPECT_EQ(enabled_now(), true);

    ASSERT_TRUE(delete_logon_task());
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(delete_logon_task());
}

TEST_F(LogonEntry, EnabledReadsHiddenOfTheEntryGroupOnly) {
    // A later true overrides an earlier false, and upper case, blanks and carriage returns around
    // the value don't matter. A comment, a key with a language such as Hidden[de], and lines in
    // another group or before the first don't count. Without a Hidden line the entry is on, even
    // when the file is empty.
    const struct {
        std::string text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nHidden=true\n", false},
        {"[Desktop Entry]\r\nHidden = TRUE \r\n", false},
        {"[Desktop Entry]\nHidden=false\nHidden=true\n", false},
        {"[Desktop Entry]\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=x\n", true},
        {"[Desktop Entry]\n# Hidden=true\nHidden[de]=true\n", true},
        {"[Desktop Action off]\nHidden=true\n[Desktop Entry]\nType=Application\n", true},
        {"Hidden=true\n[Desktop Entry]\n", true},
        {"", true},
    };
    fs::create_directories(entry.parent_path());
    for (const auto& c : cases) {
        write_text(entry, c.text);
        EXPECT_EQ(enabled_now(), c.enabled) << c.text;
    }

    fs::remove(entry);
    // A folder at the entry's path exists but can't be read as a file. That has to be an error,
    // unlike a missing entry, which reads as switched off.
    fs::create_directories(entry);
    auto unreadable = logon_task_enabled();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().to_string(), "the start-at-login entry can't be read: Is a directory");
}

TEST(LogonEntryPath, FollowsTheConfigurationFolder) {
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/c"), home("HOME", "/h");
        EXPECT_EQ(logon_entry_path(), fs::path("/c/autostart/com.tarnwick.strell.desktop"));
    }
    {
        // nullopt unsets the variable, and the path then falls back to .config under HOME.
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt), home("HOME", "/h");
        EXPECT_EQ(logon_entry_path(), fs::path("/h/.config/autostart/com.tarnwick.strell.desktop"));
    }
    // With neither variable there is no folder to write to, so the install must fail too and not
    // pick some place of its own.
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt), home("HOME", std::nullopt);
    EXPECT_FALSE(logon_entry_path());
    EXPECT_FALSE(install_logon_task("/r/tarnwick", "/r"));
}

}  // namespace
}  // namespace strell_core::platform
