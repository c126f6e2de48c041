/*
 * Checks how the data root is chosen from the environment, how paths are joined below it, how its
 * folders are created, and when the running program counts as the installed copy. The path tests
 * compare plain strings, while the folder and installed-copy tests build real trees inside the
 * fixture's temporary directory. InstalledCopyTest extends that fixture with a helper that links
 * the running test program into a root, because the check under test depends on file identity and
 * not on content.
 */
#include "core/settings/paths.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/executable.hpp"

namespace strell_core::paths {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

using strell_test_support::ScopedEnv;

class PathsTest : public ::testing::Test {
protected:
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    // If stat fails, the expectation records it and the zeroed struct gives mode 0.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the caller's next step. An existing file is truncated.
    static void put(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

    // Must stay declared before dir_, whose initializer reads it; members are initialized in
    // declaration order.
    strell_test_support::TempDir tmp_{"paths"};
    fs::path dir_ = tmp_.path();
};

// The order is TARNWICK_ROOT, XDG_DATA_HOME, HOME, then the current directory. An empty variable
// counts as unset, so {"", "", ""} ends at "./Tarnwick-Strell" just as three unset ones do. The
// \xff\xfe case shows that bytes which are not valid UTF-8 pass through unchanged.
TEST(DataRoot, SourcesInOrder) {
    struct Case {
        Opt root, xdg, home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/srv/agent", "/x/data", "/home/u", "/srv/agent"},  // taken as is, no folder name added
        {"rel/agent", std::nullopt, "/home/u", "rel/agent"},
        {std::string("/srv/\xff\xfe"), std::nullopt, "/home/u", "/srv/\xff\xfe"},
        {"", "/x/data", "/home/u", "/x/data/Tarnwick-Strell"},
        {std::nullopt, "/x/data", "/home/u", "/x/data/Tarnwick-Strell"},
        {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/Tarnwick-Strell"},
        {std::nullopt, "", "/home/u", "/home/u/.local/share/Tarnwick-Strell"},
        {std::nullopt, std::nullopt, std::nullopt, "./Tarnwick-Strell"},
        {"", "", "", "./Tarnwick-Strell"},
    };
    for (const auto& c : cases) {
        // All three variables are set or cleared in each round, so neither the developer's own
        // environment nor the previous case can decide the result.
        ScopedEnv root("TARNWICK_ROOT", c.root), xdg("XDG_DATA_HOME", c.xdg), home("HOME", c.home);
        EXPECT_EQ(data_root().string(), c.expected) << c.root.value_or("<unset>");
    }
}

TEST(PathFunctions, FixedLayoutBelowTheRoot) {
    struct Case {
        // A plain function pointer, so the two-argument engines_dir is wrapped in a lambda without
        // captures, which converts to this type.
        fs::path (*fn)(const fs::path&);
        const char* name;
        std::string below_root;
    };
    const std::vector<Case> cases = {
        {state_dir, "state_dir", "state"},
        {status_file, "status_file", "state/status.json"},
        {desired_file, "desired_file", "state/desired.json"},
        {session_file, "session_file", "session.json"},
        {analytics_file, "analytics_file", "state/analytics.json"},
        {open_preferences_marker, "open_preferences_marker", "state/open-preferences"},
        {setup_attempt_file, "setup_attempt_file", "state/setup-attempt.json"},
        {model_settings_file, "model_settings_file", "state/model-settings.json"},
        {connect_state_dir, "connect_state_dir", "state/connect"},
        {installed_exe_path, "installed_exe_path", "tarnwick"},
        {command_copy_path, "command_copy_path", "bin/tarnwick"},
        {previous_dir, "previous_dir", "previous"},
        {previous_binary_path, "previous_binary_path", "previous/tarnwick"},
        {staged_binary_path, "staged_binary_path", "tarnwick-staged"},
        {update_package_file, "update_package_file", "state/update.pkg"},
        {update_record_file, "update_record_file", "state/update.json"},
        {command_on_path_note, "command_on_path_note", "state/command-on-path"},
        {models_dir, "models_dir", "models"},
        {logs_dir, "logs_dir", "logs"},
        {[](const fs::path& r) { return engines_dir(r, "llm"); }, "engines_dir", "engines/llm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn("/R").string(), "/R/" + c.below_root) << c.name;
        EXPECT_EQ(c.fn("rel").string(), "rel/" + c.below_root) << c.name;
        // Joining to an empty root yields the components alone.
        EXPECT_EQ(c.fn("").string(), c.below_root) << c.name;
    }
}

TEST(PathFunctions, ServerLogsAndSizeNotes) {
    // One "_" per character that is not a safe ASCII one, whatever its length in UTF-8.
    EXPECT_EQ(llama_server_log_path("/R", "Qwen 2.5/coder-7b_q4.gguf").string(), "/R/logs/llm-Qwen_2.5_coder-7b_q4.gguf.log");
    // The two-byte letter, the space and the four-byte emoji are seven bytes but three characters,
    // hence three underscores. Replacing byte by byte would give seven.
    EXPECT_EQ(llama_server_log_path("/R", "caf\xC3\xA9 \xF0\x9F\x98\x80").string(), "/R/logs/llm-caf___.log");
    EXPECT_EQ(llama_server_log_path("/R", "").string(), "/R/logs/llm-.log");
    EXPECT_EQ(size_note_path("/R/models/m.gguf").string(), "/R/models/m.gguf.size");
    // A trailing slash leaves the file name empty, so the note becomes ".size" inside the folder.
    EXPECT_EQ(size_note_path("/R/models/").string(), "/R/models/.size");
}

TEST_F(PathsTest, EnsureDataFoldersCreatesAPrivateRootAndItsFolders) {
    // The first spelling needs missing parents created as well. The second ends in a slash, so the
    // path's last component is empty, and the root must still come out private and marked.
    for (const std::string spelling : {"a/b/root", "c/root/"}) {
        const fs::path root = dir_ / spelling;
        // The function returns a std::error_code, which converts to false on success.
        ASSERT_FALSE(ensure_data_folders(root));
        EXPECT_EQ(mode_of(root), 0700u) << spelling;
        EXPECT_TRUE(fs::is_regular_file(data_root_marker(root))) << spelling;
        for (const char* sub : {"state", "models", "logs", "previous"}) {
            EXPECT_TRUE(fs::is_directory(root / sub)) << spelling << " " << sub;
        }
    }
}

TEST_F(PathsTest, EnsureDataFoldersOnAnExistingRootChangesNothing) {
    const fs::path root = dir_ / "root";
    for (const char* sub : {"state", "models", "logs", "previous"}) fs::create_directories(root / sub);
    // 0750 differs from the 0700 given to a new root, so any tightening of an existing root's mode
    // would show up below.
    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
    put(root / "state" / "desired.json", "{}");

    ASSERT_FALSE(ensure_data_folders(root));
    // The second call checks that repeating the work on a complete root is also a success.
    ASSERT_FALSE(ensure_data_folders(root));

    EXPECT_EQ(mode_of(root), 0750u);
    // A root someone else made never claims to be this program's.
    EXPECT_FALSE(fs::exists(data_root_marker(root)));
    std::ifstream in(root / "state" / "desired.json");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "{}");
}

TEST_F(PathsTest, EnsureDataFoldersStopsAtTheFirstFailure) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root);
    // A regular file takes the name of the "state" folder, so creating that folder fails with
    // file_exists and the folders after it must not appear.
    put(root / "state", "not a folder");

    const std::error_code ec = ensure_data_folders(root);

    EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
    for (const char* later : {"models", "logs", "previous"}) EXPECT_FALSE(fs::exists(root / later)) << later;

    // A file where the root should be fails before any folder is made.
    put(dir_ / "flat", "x");
    EXPECT_TRUE(ensure_data_folders(dir_ / "flat"));
    EXPECT_TRUE(ensure_data_folders(dir_ / "flat" / "below"));
}

class InstalledCopyTest : public PathsTest {
protected:
    // Puts the running test program at `where` as the same file (a hard link
    // where the file system allows it, else a symbolic link).
    static void place_running_exe(const fs::path& where) {
        const auto exe = platform::current_exe_path();
        // A fatal assertion returns from this helper alone, and the calling test carries on after
        // it.
        ASSERT_TRUE(exe);
        fs::create_directories(where.parent_path());
        std::error_code ec;
        // The error_code overload keeps a refused hard link, for instance across two file systems,
        // from throwing, so the symbolic link can be tried instead.
        fs::create_hard_link(*exe, where, ec);
        if (ec) fs::create_symlink(*exe, where);
    }
};

TEST_F(InstalledCopyTest, FalseWithoutTheProgramOrWithAMereCopy) {
    const fs::path root = dir_ / "root";
    fs::create_directories(root / "bin");
    EXPECT_FALSE(is_installed_copy(root));
    EXPECT_FALSE(is_installed_copy(dir_ / "missing"));

    const auto exe = platform::current_exe_path();
    ASSERT_TRUE(exe);
    // These copies have the right bytes at the right paths but are separate files from the running
    // one, so the answer must stay false.
    fs::copy_file(*exe, installed_exe_path(root));
    fs::copy_file(*exe, command_copy_path(root));
    EXPECT_FALSE(is_installed_copy(root));
}

TEST_F(InstalledCopyTest, TrueForEitherCopyUnderAnySpellingOfTheRoot) {
    struct Case {
        const char* name;
        fs::path (*place)(const fs::path&);
    };
    for (const Case c : {Case{"installed", installed_exe_path}, Case{"console", command_copy_path}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own parent folder, so the program placed for one case cannot make the
        // other pass.
        const fs::path real = dir_ / c.name / "real-root";
        place_running_exe(c.place(real));

        // Another name for the same folder, and a relative spelling of it.
        const fs::path alias = dir_ / c.name / "alias";
        fs::create_directory_symlink(real, alias);
        // fs::relative resolves symbolic links first, so this path leads to real-root directly and
        // not through the alias.
        const fs::path relative = fs::relative(alias, fs::current_path());
        ASSERT_TRUE(relative.is_relative());

        EXPECT_TRUE(is_installed_copy(real));
        EXPECT_TRUE(is_installed_copy(alias));
        EXPECT_TRUE(is_installed_copy(relative));
        // The system follows the alias before applying "..", which lands in the parent of
        // real-root. The alias lies in that same parent, so the last step finds it again.
        EXPECT_TRUE(is_installed_copy(alias / "." / ".." / "alias"));
    }
}

}  // namespace
}  // namespace strell_core::paths
