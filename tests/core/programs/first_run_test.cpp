#include "core/programs/first_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log/capture.hpp"
#include "core/platform/process.hpp"
#include "tests/core/platform/proc_fixture.hpp"
#include "tests/support/engine_stand_ins.hpp"
#include "tests/support/eventually.hpp"

namespace strell_core::first_run {
namespace {

using log::Level;
using platform::testing::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;
namespace fs = std::filesystem;
namespace testing = platform::testing;

const fs::path kStandIn = strell_test_support::support_program("strell_installed_stand_in");

// Its own root, home, configuration folder and PATH; the stand-in is the
// program being installed.
class InstallCopy : public ::testing::Test {
protected:
    // Declared first because the paths and environment values below are built from it. Members are
    // destroyed in reverse order, so the variables are given back before the folder goes.
    testing::TempDir dir;
    fs::path root = dir / "root";
    fs::path dest = root / "tarnwick";
    fs::path entry = dir / "config" / "autostart" / "com.tarnwick.strell.desktop";
    fs::path link = dir / "home" / ".local" / "bin" / "tarnwick";
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
    ScopedEnv path{"PATH", "/usr/bin:/bin"};
    ScopedEnv root_env{"TARNWICK_ROOT", root.string()};
    // The second value keeps the pause between tries at a millisecond, so a test that uses up all
    // its tries still ends quickly.
    InstallSettings quick{21, std::chrono::milliseconds(1)};

    // A line of calls.txt holds the TARNWICK_ROOT the program saw, then its arguments, separated
    // by tabs. Here the root appears twice, once from the environment and once after --root.
    std::string call_of_run() const { return root.string() + "\trun\t--root\t" + root.string() + "\n"; }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so a regular file of mode 0100755 gives 0755. If stat fails, the zeroed struct
        // gives 0.
        return st.st_mode & 07777;
    }
};

TEST_F(InstallCopy, CopiesTheProgramAndSetsUpWhatStartsIt) {
    ASSERT_TRUE(install_program_copy(kStandIn, root, quick));
    EXPECT_EQ(read_text(dest), read_text(kStandIn));
    EXPECT_EQ(mode_of(dest), 0755u);
    EXPECT_EQ(mode_of(root), 0700u);
    for (const char* sub : {"state", "models", "logs", "previous"}) EXPECT_TRUE(fs::is_directory(root / sub)) << sub;
    EXPECT_TRUE(fs::exists(entry));
    // read_symlink returns the text stored in the link, so this asks for the full path of the copy
    // and not merely for a link that resolves to it.
    EXPECT_EQ(fs::read_symlink(link), dest);
    // The installed program runs as a separate process and writes its line in its own time, so the
    // file is polled.
    EXPECT_TRUE(strell_test_support::eventually([&] { return read_text(root / "calls.txt") == call_of_run(); }))
        << read_text(root / "calls.txt");
}

TEST_F(InstallCopy, DestinationThatStaysUnwritableEndsWithTheQuestion) {
    // A folder with something in it stands where the program file belongs, so each try to replace
    // it fails the same way.
    fs::create_directories(dest / "in-the-way");
    log::Capture logs{"strell_core::first_run"};
    auto installed = install_program_copy(kStandIn, root, quick);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(), "could not replace " + dest.string() +
                                                 " (Is a directory); is Tarnwick Strell still running? Quit it and try again");
    std::size_t retries = 0;
    for (const auto& e : logs.events()) {
        if (e.level == Level::Debug && e.message == "install copy retry" && e.field("error") &&
            *e.field("error") == "Is a directory")
            ++retries;
    }
    // The setting of 21 gives 20 retry events: the first try is not a retry, and the last failure
    // comes back as the error.
    EXPECT_EQ(retries, 20u) << logs.text();
    EXPECT_FALSE(fs::exists(entry));
    // symlink_status looks at the link itself. A plain exists follows it and would miss a link
    // whose target is absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(InstallCopy, EntryThatCannotBeWrittenKeepsTheCopyAndMakesNoLink) {
    // With a regular file named autostart, the folder for the desktop entry can't be made, so the
    // install fails after the copy and before the link.
    write_text(dir / "config" / "autostart", "a file where the folder belongs");
    auto installed = install_program_copy(kStandIn, root, quick);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), CoreError::Kind::Io);
    // The copy stays complete although a later step failed; the install does not undo it.
    EXPECT_EQ(read_text(dest), read_text(kStandIn));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(InstallCopy, FoldersThatCannotBeMadeStopBeforeTheCopy) {
    // A path that runs through a regular file can't be created, which gives "Not a directory" for
    // the root itself.
    write_text(dir / "blocked", "a file");
    auto installed = install_program_copy(kStandIn, dir / "blocked" / "root", quick);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(),
              "io: couldn't make the data folder " + (dir / "blocked" / "root").string() + ": Not a directory");
    EXPECT_FALSE(fs::exists(entry));
}

// restart_agent ends the process that calls it, so a small program calls it.
TEST(RestartAgent, EndsTheProcessTheWayItsStarterExpects) {
    // With a value in supervised the probe exits with 75 and starts nothing itself. With nullopt
    // it starts the installed program and exits with 0, or, when there is none to start, logs that
    // it is still running and exits with 3.
    const struct {
        const char* what;
        std::optional<std::string> supervised;
        bool installed;
        int exit_code;
        const char* last_log;
    } cases[] = {
        {"under the supervisor", "", true, 75, "restarting"},
        {"on its own", std::nullopt, true, 0, "restarting"},
        {"without the installed program", std::nullopt, false, 3, "still running"},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path root = dir / "root";
        fs::create_directories(root);
        if (c.installed) fs::copy_file(kStandIn, root / "tarnwick");
        platform::Command cmd(strell_test_support::support_program("strell_restart_probe"), {root.string()});
        cmd.env["TARNWICK_SUPERVISED"] = c.supervised;
        // This value differs from the root the probe gets as its argument, so the "as-set" in
        // calls.txt shows that the environment was passed on and not rebuilt from the root.
        cmd.env["TARNWICK_ROOT"] = "as-set";
        cmd.env["NO_COLOR"] = "1";
        cmd.stdout_stream = platform::Stdio::append_to(dir / "out.txt");
        auto probe = platform::spawn(cmd);
        ASSERT_TRUE(probe) << c.what;
        auto status = probe->wait();
        ASSERT_TRUE(status) << c.what;
        EXPECT_EQ(status->code, c.exit_code) << c.what << "\n" << read_text(dir / "out.txt");

        const std::string log = read_text(root / "logs" / "agent.log");
        // Takes the last line of the log. Searching from size - 2 steps over the final newline:
        // for "a\nbc\n" the search starts at index 3, finds the newline at 1 and returns "bc\n".
        // With a single line rfind gives npos, and adding 1 wraps to 0, so the whole text is kept.
        const auto last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_NE(last.find(c.last_log), std::string::npos) << c.what << "\n" << log;
        if (!c.installed) {
            EXPECT_NE(read_text(dir / "out.txt").find("restart failed: io: couldn't start " + (root / "tarnwick").string() +
                                                      ": No such file or directory\n"),
                      std::string::npos)
                << read_text(dir / "out.txt");
        }

        // Without the supervisor the installed program is started with "run"
        // and the environment as it was.
        const bool starts_it = !c.supervised && c.installed;
        if (starts_it) {
            EXPECT_TRUE(strell_test_support::eventually([&] { return read_text(root / "calls.txt") == "as-set\trun\n"; }))
                << c.what << ": " << read_text(root / "calls.txt");
        } else {
            // A file that must not appear can't be polled for, so a program started by mistake
            // gets this long to write its line before the check.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(fs::exists(root / "calls.txt")) << c.what;
        }
    }
}

}  // namespace
}  // namespace strell_core::first_run
