/*
 * Runs the install and uninstall code on real files: the wait on a removal mark, the clearing of a
 * data root and the writing of a start menu entry. The tests that touch files do so in temporary
 * folders, and HOME or XDG_DATA_HOME points into them where the user's own folders would matter.
 * How much of a root may go is also tried as a bare decision, without files. The waits are timed
 * on the real clock, so the settings passed in are short.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "app/main/installed.hpp"
#include "core/platform/process_lookup.hpp"
#include "tests/support/desktop_entry_reader.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarnwick::main;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;

TEST(RemovalMark, LiesBesideTheDataRoot) {
    EXPECT_EQ(removal_mark_path("/home/u/.local/share/Tarnwick-Strell"), fs::path("/home/u/.local/share/Tarnwick-Strell.removing"));
    // The slash at the end has to go first. Appended to the text as it stands, the suffix would
    // give "/data/root/.removing", a file inside the folder that is being removed.
    EXPECT_EQ(removal_mark_path("/data/root/"), fs::path("/data/root.removing"));
}

// The root itself isn't created: the mark lies beside it, so the temporary folder is all that
// these tests need. dir must stay declared before root, whose initializer uses it.
class RemovalGuard : public ::testing::Test {
protected:
    TempDir dir{"removal"};
    fs::path root = dir / "Tarnwick-Strell";
    // The 300 ms is the grace that the stale marks below are timed against.
    RemovalSettings fast{20ms, 300ms, 3};

    // The stream is a temporary, closed at the end of the statement, so the mark is fully written
    // before the code under test reads it. An earlier mark is replaced.
    void mark(const std::string& text) { std::ofstream(removal_mark_path(root)) << text; }
};

TEST_F(RemovalGuard, NoMarkAnswersAtOnce) {
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(removal_in_progress(root, 15s, fast));
    // Waiting out the limit of 15 s would go far past this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(1s));
}

TEST_F(RemovalGuard, ALivingRemoverHoldsForTheLimit) {
    auto me = strell_core::platform::find_process(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(me);
    // This test's own process plays the remover, as it surely lives throughout. The start time
    // goes in beside the id because the id alone doesn't identify a process, as the "reused id"
    // case below shows.
    mark("{\"pid\":" + std::to_string(::getpid()) + ",\"started\":" + std::to_string(me->started) + "}");
    auto begun = std::chrono::steady_clock::now();
    // The limit of 400 ms is longer than the grace of 300 ms, so this also shows that a living
    // remover's mark isn't cleared when the grace is over.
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
    // The last case names a living process id with a start time one off, so it stands for an ended
    // remover whose id went to another process. Each mark is expected to be gone afterwards, so
    // the loop writes a new one per case.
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
    std::ostringstream err;
    remove_folder_retrying(dir / "a", err, {1ms, 1ms, 3});
    EXPECT_FALSE(fs::exists(dir / "a"));
    remove_folder_retrying(dir / "missing", err, {1ms, 1ms, 3});  // no folder: nothing to do, no warning
    EXPECT_EQ(err.str(), "");
}

// What an uninstall leaves of a data root, by how the root came to be.
TEST(RemoveDataRoot, OnlyARootTheProgramMadeGoesWhole) {
    TempDir dir{"remove-root"};
    const fs::path home = dir / "home";
    // With HOME set to a folder under dir, the cases can treat the home folder and the one above
    // it as data roots without touching the real ones.
    ScopedEnv home_env("HOME", home.string());
    const RemovalSettings quick{1ms, 1ms, 2};
    const std::vector<std::string> own = {"session.json", "tarnwick", "tarnwick-staged", "state/desired.json",
                                          "models/m.gguf", "engines/llm/b", "logs/agent.log", "previous/tarnwick",
                                          "bin/tarnwick"};
    auto fill = [&](const fs::path& root) {
        for (const auto& entry : own) strell_test_support::write_text(root / entry, "x");
    };
    // The warning repeats the root as the caller spelled it, which is why the relative case
    // further down expects "." in it.
    auto not_made = [](const fs::path& root) {
        return "warning: " + root.string() + " wasn't removed: it isn't a folder Tarnwick Strell made\n";
    };
    struct Case {
        const char* what;
        fs::path root;
        bool marked;
        std::vector<std::string> users;    // the user's own entries
        std::vector<std::string> left;     // what must stay
        std::vector<std::string> removed;  // what must be gone
        bool warned;
    };
    // An empty entry means the root itself, since root / "" names the same folder. Their order
    // matters: the last row expects "home" to exist, and the row before it creates it. The rows
    // also show two depths of partial removal: under the user's own folder "state/desired.json"
    // goes, in the home folder it stays and only files such as "session.json" go.
    const Case cases[] = {
        {"made here, with anything in it", dir / "made", true, {"notes.txt"}, {}, {""}, false},
        {"named by the user", dir / "mine", false, {"notes.txt", "photos/a.jpg"}, {"", "notes.txt", "photos/a.jpg"},
         own, true},
        {"from before the marker, only the program's", dir / "old", false, {}, {}, {""}, false},
        {"the home folder, marked", home, true, {"bin/my-script", "logs/mine.log"},
         {"", "bin/my-script", "logs/mine.log", "state/desired.json"}, {"session.json", "tarnwick", ".tarnwick-data-root"},
         true},
        {"above the home folder", dir.path(), false, {}, {"", "home"}, {"session.json"}, true},
    };
    for (const auto& c : cases) {
        fill(c.root);
        if (c.marked) strell_test_support::write_text(c.root / ".tarnwick-data-root", "");
        for (const auto& entry : c.users) strell_test_support::write_text(c.root / entry, "mine");
        std::ostringstream err;
        remove_data_root(c.root, err, quick);
        // The full text is compared, so a second warning or a different one fails too.
        EXPECT_EQ(err.str(), c.warned ? not_made(c.root) : "") << c.what;
        for (const auto& entry : c.left) EXPECT_TRUE(fs::exists(c.root / entry)) << c.what << ": " << entry;
        for (const auto& entry : c.removed) EXPECT_FALSE(fs::exists(c.root / entry)) << c.what << ": " << entry;
    }

    // A relative spelling of the home folder is the home folder.
    fill(home);
    const fs::path before = fs::current_path();
    fs::current_path(home);
    std::ostringstream err;
    remove_data_root(".", err, quick);
    // Set back before the checks, so that later tests don't run from a folder that goes away with
    // dir.
    fs::current_path(before);
    EXPECT_TRUE(fs::exists(home / "state" / "desired.json"));
    EXPECT_EQ(err.str(), not_made("."));

    // A file named as the root holds nothing of the program's, and stays.
    const fs::path file = dir / "notes.txt";
    strell_test_support::write_text(file, "mine");
    std::ostringstream file_err;
    remove_data_root(file, file_err, quick);
    EXPECT_EQ(strell_test_support::read_text(file), "mine");
    EXPECT_EQ(file_err.str(), not_made(file));

    // No root: nothing to do.
    std::ostringstream quiet;
    remove_data_root(dir / "never", quiet, quick);
    EXPECT_EQ(quiet.str(), "");
}

// The top folder can't be tried for real: the decision alone.
TEST(RootRemoval, TheTopFolderTheHomeFolderAndWhatHoldsItOnlyLoseTheProgramsFiles) {
    const fs::path home = "/home/ana";
    const struct {
        fs::path root;
        std::optional<fs::path> home;
        bool marked;
        // own_files is the narrowest way and wins over the mark: "/" gets it marked or not, with a
        // home folder known or not. Elsewhere the mark decides between whole and own_entries.
        // "/home/anabel" shares its first letters with "/home/ana" but is another folder, so it
        // goes whole.
        RootRemoval how;
    } cases[] = {
        {"/", home, true, RootRemoval::own_files},
        {"/", std::nullopt, true, RootRemoval::own_files},
        {"/", std::nullopt, false, RootRemoval::own_files},
        {home, home, true, RootRemoval::own_files},
        {"/home", home, true, RootRemoval::own_files},
        {"/home/ana/.local/share/tarnwick", home, true, RootRemoval::whole},
        {"/home/ana/.local/share/tarnwick", home, false, RootRemoval::own_entries},
        {"/home/anabel", home, true, RootRemoval::whole},
        {"/srv/tarnwick", std::nullopt, true, RootRemoval::whole},
    };
    for (const auto& c : cases)
        EXPECT_EQ(root_removal_for(c.root, c.home, c.marked), c.how) << c.root << (c.marked ? " marked" : "");
}

TEST(DesktopEntry, QuotesTheProgramAndNamesTheProduct) {
    auto text = desktop_entry_text("/home/o'brien/my $dir/100%f/tarnwick", "/home/o'brien/my $dir/100%f");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Name=Tarnwick Strell\n"), std::string::npos);
    // The comment says what it is for; it doesn't repeat the name.
    const auto comment = text->find("Comment=");
    ASSERT_NE(comment, std::string::npos);
    EXPECT_EQ(text->substr(comment, text->find('\n', comment) - comment),
              "Comment=Run AI models on this computer and use them in your apps");
    auto exec = text->substr(text->find("Exec=") + 5);
    exec = exec.substr(0, exec.find('\n'));
    // Read back by the entry's quoting rules, the value must be one word: the spaces don't split
    // it, and the quote, dollar and percent signs come out as they went in. The Path line below
    // holds the same folder without quoting.
    EXPECT_EQ(strell_test_support::split_exec_value(exec),
              std::vector<std::string>{"/home/o'brien/my $dir/100%f/tarnwick"})
        << exec;
    EXPECT_NE(text->find("Path=/home/o'brien/my $dir/100%f\n"), std::string::npos);

    // An entry is made of lines, so a line break in a path would start a new one. No text is
    // returned for it, nor for a tab in the folder.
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
    // A hard link is the same file as the running test program, where a copy would be a different
    // one. It needs the temporary folder and the test program on one file system.
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), dir / "root" / "tarnwick");
    create_start_menu_shortcut(dir / "root");
    ASSERT_TRUE(fs::exists(*link));
    // With its icon, named in the entry and written where icon themes look.
    EXPECT_NE(strell_test_support::read_text(*link).find("\nIcon=com.tarnwick.strell\n"), std::string::npos);
    const auto icon = dir / "data" / "icons" / "hicolor" / "scalable" / "apps" / "com.tarnwick.strell.svg";
    EXPECT_EQ(start_menu_icon_path(), icon);
    EXPECT_NE(strell_test_support::read_text(icon).find("<svg"), std::string::npos);

    std::ofstream(*link) << "kept";
    create_start_menu_shortcut(dir / "root");
    std::ifstream in(*link);
    std::string kept;
    in >> kept;
    // One word is enough to tell: an entry written anew would begin with its group header instead.
    EXPECT_EQ(kept, "kept");
}

}  // namespace
