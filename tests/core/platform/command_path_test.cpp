/*
 * Runs ensure_command_on_path and remove_path_entries on real files in a temporary home and root,
 * with HOME and PATH pointing there. The outcome turns on two things on disk: what stands at the
 * link's place and whether the note exists. Each test arranges these, makes the call, then checks
 * some of the returned message, the link, the note and the log. The note records that the link was
 * dealt with once, so a later call can leave the user's changes alone.
 */
#include "core/platform/command_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/log/capture.hpp"
#include "core/platform/known_folders.hpp"
#include "tests/core/platform/proc_fixture.hpp"

namespace strell_core::platform {
namespace {

using log::Level;
using strell_test_support::ScopedEnv;
using testing::read_text;
using strell_test_support::write_text;  // makes missing folders
namespace fs = std::filesystem;

// The two messages for a link that was made, chosen by whether its folder is on PATH.
const PathNote kAdded{"linked `tarnwick` in ~/.local/bin, which is on your PATH already"};
const PathNote kLinkedOffPath{"linked `tarnwick` in ~/.local/bin; add that folder to your PATH to run it from new terminals"};

// A home, a root with its program T and the link L = ~/.local/bin/tarnwick.
class CommandOnPath : public ::testing::Test {
protected:
    // Declared first, since the paths below are built from it and HOME and PATH from those, in
    // member order.
    testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path root = dir / "root";
    fs::path program = root / "tarnwick";
    fs::path bin = home / ".local" / "bin";
    fs::path link = bin / "tarnwick";
    fs::path note = root / "state" / "command-on-path";
    ScopedEnv home_env{"HOME", home.string()};
    // The folder is listed with a slash at its end, so it must be recognised although the text
    // differs from bin.
    ScopedEnv path_env{"PATH", "/usr/bin:" + bin.string() + "/:/bin"};
    log::Capture logs{"strell_core::platform::command_path"};

    // ~/.local/bin and the state folder are left out, so the code under test has to make them when
    // it needs them.
    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(root);
        write_text(program, "program");
    }
    // The target need not exist, which is how the dangling links are made. The link itself must
    // not exist yet, or create_symlink throws.
    void link_to(const fs::path& to) {
        fs::create_directories(bin);
        fs::create_symlink(to, link);
    }
    void write_note() { write_text(note, bin.string()); }
    fs::path link_target() const { return fs::read_symlink(link); }
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so a plain folder compares as 0755.
        return st.st_mode & 07777;
    }
};

TEST_F(CommandOnPath, FirstCallLinksNotesAndTellsTheUser) {
    EXPECT_EQ(ensure_command_on_path(program, note), kAdded);
    EXPECT_EQ(link_target(), program);
    EXPECT_EQ(mode_of(bin), 0755u);
    EXPECT_EQ(mode_of(home / ".local"), 0755u);
    EXPECT_EQ(read_text(note), bin.string());
    // Once made, the next call does nothing and says nothing.
    EXPECT_EQ(ensure_command_on_path(program, note), std::nullopt);
}

TEST_F(CommandOnPath, FolderMissingFromPathIsNamedInTheMessage) {
    // Overrides the fixture's PATH until the test ends. The link and the note are made all the
    // same; just the message changes.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(ensure_command_on_path(program, note), kLinkedOffPath);
    EXPECT_EQ(link_target(), program);
    EXPECT_TRUE(fs::exists(note));
}

TEST_F(CommandOnPath, OurLinkWithoutANoteOnlyGetsTheNote) {
    link_to(program);
    struct stat before {};
    // lstat looks at the link and not at the program behind it, so an equal inode afterwards shows
    // that the link was left in place.
    ASSERT_EQ(::lstat(link.c_str(), &before), 0);
    EXPECT_EQ(ensure_command_on_path(program, note), kAdded);
    struct stat after {};
    ASSERT_EQ(::lstat(link.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_text(note), bin.string());
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(CommandOnPath, SomethingElseInTheWayIsLeftAndTriedAgainLater) {
    write_text(dir / "other", "another program");
    for (const bool as_file : {true, false}) {
        // Removing a missing path is no error, so this also works in the first round, before the
        // folder exists.
        fs::remove(link);
        if (as_file) write_text(link, "a user's own script");
        else link_to(dir / "other");
        // Said each time, to the user and not only to the log: the command
        // isn't where they will look for it.
        for (int call = 0; call < 2; ++call) {
            // With no note written, the second call finds the same state as the first and gives
            // the same warning.
            EXPECT_EQ(ensure_command_on_path(program, note),
                      PathNote({"~/.local/bin/tarnwick is yours (it doesn't lead to this program), so `tarnwick` "
                                "wasn't linked there; run this program as " +
                                    display_path(program) + ", or move that file away and run `" +
                                    display_path(program) + " service install` again",
                                true}));
            EXPECT_FALSE(fs::exists(note));
        }
        if (as_file) EXPECT_EQ(read_text(link), "a user's own script");
        else EXPECT_EQ(link_target(), dir / "other");
        EXPECT_TRUE(logs.contains(Level::Warn, "the tarnwick command wasn't linked; ~/.local/bin/tarnwick is in the way"))
            << logs.text();
    }
}

TEST_F(CommandOnPath, WithTheNoteTheUsersChoiceStands) {
    // Stands for an earlier run that finished its work: the good link needs nothing, and once
    // removed it isn't put back.
    write_note();
    link_to(program);
    struct stat before {};
    ASSERT_EQ(::lstat(note.c_str(), &before), 0);
    EXPECT_EQ(ensure_command_on_path(program, note), std::nullopt);
    struct stat after {};
    ASSERT_EQ(::lstat(note.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not written again

    fs::remove(link);
    EXPECT_EQ(ensure_command_on_path(program, note), std::nullopt);
    // symlink_status doesn't follow links, so a dangling link would be noticed here too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST_F(CommandOnPath, ADanglingLinkIsMadeAgainOnlyWhenItLeadsIntoThisRoot) {
    const struct {
        const char* what;
        fs::path to;
        bool ours;
    } cases[] = {
        {"into this root", root / "gone" / "tarnwick", true},
        {"someone else's", dir / "elsewhere" / "tarnwick", false},
        {"beside this root", dir / "root-old" / "tarnwick", false},
    };
    for (const auto& c : cases) {
        for (const bool noted : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (noted ? ", noted" : ""));
            // Clears the note and the link of the round before, so that each pairing of target and
            // note starts afresh.
            fs::remove_all(root / "state");
            fs::remove(link);
            logs.clear();
            if (noted) write_note();
            link_to(c.to);
            const auto said = ensure_command_on_path(program, note);
            if (c.ours) {
                // A noted link is mended without a word to the user; without the note it is
                // announced like a first link. The log line appears in both cases.
                EXPECT_EQ(said, noted ? std::nullopt : std::optional<PathNote>(kAdded));
                EXPECT_EQ(link_target(), program);
                EXPECT_TRUE(fs::exists(note));
                EXPECT_TRUE(logs.contains(Level::Info, "the tarnwick command on PATH moved", {{"folder", "~/.local/bin"}}))
                    << logs.text();
            } else {
                // Another's link in the way is said, until the link is noted.
                EXPECT_EQ(said.has_value(), !noted);
                if (said) {
                    EXPECT_TRUE(said->warning);
                }
                EXPECT_EQ(link_target(), c.to);
                EXPECT_EQ(fs::exists(note), noted);
                if (!noted) {
                    EXPECT_TRUE(logs.contains(Level::Warn,
                                              "the tarnwick command wasn't linked; ~/.local/bin/tarnwick is in the way"))
                        << logs.text();
                }
            }
        }
    }
}

// A missing program must not leave a link to nothing, nor a note that would stop a later call from
// linking.
TEST_F(CommandOnPath, NothingWithoutTheInstalledProgram) {
    fs::remove(program);
    EXPECT_EQ(ensure_command_on_path(program, note), std::nullopt);
    EXPECT_FALSE(fs::exists(bin));
    EXPECT_FALSE(fs::exists(note));
}

TEST_F(CommandOnPath, UninstallRemovesOnlyThisRootsLink) {
    write_text(dir / "other", "another program");
    const struct {
        const char* what;
        fs::path to;  // empty: a regular file
        bool removed;
    } cases[] = {
        {"our link", program, true},
        {"a link into the root that dangles", root / "gone" / "tarnwick", true},
        {"another program's link", dir / "other", false},
        {"a link that dangles elsewhere", dir / "elsewhere" / "tarnwick", false},
        {"a link that dangles beside the root", dir / "root-old" / "tarnwick", false},
        {"a regular file", {}, false},
    };
    for (const auto& c : cases) {
        fs::remove(link);
        if (c.to.empty()) write_text(link, "mine");
        else link_to(c.to);
        // Gets the program's path alone, so which links belong to this root has to follow from it.
        remove_path_entries(program);
        // Plain exists(link) would be false for a dangling link that is still there, and the
        // removal would seem to have worked.
        EXPECT_EQ(!fs::exists(fs::symlink_status(link)), c.removed) << c.what;
    }
}

}  // namespace
}  // namespace strell_core::platform
