// The executable search the coding tools share.

#include "core/connect/tool_executable.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core::connect;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The order matters: within one folder, tool is preferred to tool.sh.
constexpr std::string_view kNames[] = {"tool", "tool.sh"};
// Relative to the home folder and searched in this order, after PATH.
constexpr std::string_view kFolders[] = {".tool/bin", ".local/bin"};

// A home folder and two PATH folders, all empty until a case fills them.
struct SearchFixture {
    TempDir dir{"tool-exe"};
    fs::path home = dir.path() / "home";
    fs::path first = dir.path() / "p1";
    fs::path second = dir.path() / "p2";
    ScopedEnv home_env{"HOME", home.string()};
    // The colons at the start, in the middle and at the end make empty PATH entries, so each case
    // that keeps this PATH also shows that the search copes with them.
    ScopedEnv path_env{"PATH", ":" + first.string() + "::" + second.string() + ":"};

    SearchFixture() {
        for (const auto& d : {home / ".tool/bin", home / ".local/bin", first, second}) fs::create_directories(d);
    }
    fs::path file(const fs::path& p) {
        write_text(p, "#!/bin/sh\n");
        return p;
    }
    std::optional<fs::path> find() { return find_tool_executable(kNames, kFolders); }
};

// Files are added from the lowest rank to the highest and none is removed, so each search must
// prefer the newcomer to everything found before it.
TEST(ToolExecutable, PathEntriesComeFirstThenTheHomeFoldersInOrder) {
    SearchFixture f;
    EXPECT_EQ(f.find(), std::nullopt);

    const auto in_local = f.file(f.home / ".local/bin/tool");
    EXPECT_EQ(f.find(), in_local);
    // tool.sh in the first home folder beats tool in the second, so the search goes through the
    // names folder by folder, not through the folders name by name.
    const auto in_tool = f.file(f.home / ".tool/bin/tool.sh");
    EXPECT_EQ(f.find(), in_tool) << "the earlier home folder wins, whatever the name";
    const auto second_name = f.file(f.second / "tool.sh");
    EXPECT_EQ(f.find(), second_name) << "PATH wins over the home folders";
    const auto first_name = f.file(f.second / "tool");
    EXPECT_EQ(f.find(), first_name) << "within a folder the first name wins";
    const auto earlier = f.file(f.first / "tool.sh");
    EXPECT_EQ(f.find(), earlier) << "an earlier PATH entry wins";
}

TEST(ToolExecutable, FoldersAndDanglingLinksArePassedOver) {
    SearchFixture f;
    fs::create_directories(f.first / "tool");
    fs::create_symlink(f.dir.path() / "gone", f.first / "tool.sh");
    // A link that resolves to a folder is no more an executable than the folder itself.
    fs::create_directory_symlink(f.home, f.second / "tool");
    EXPECT_EQ(f.find(), std::nullopt);

    const auto target = f.file(f.dir.path() / "real");
    fs::create_symlink(target, f.second / "tool.sh");
    EXPECT_EQ(f.find(), f.second / "tool.sh") << "a link to a file counts, under the link's own path";
}

TEST(ToolExecutable, WithoutHomeOrPathOnlyTheFixedFoldersAreSearched) {
    SearchFixture f;
    f.file(f.home / ".local/bin/tool");
    // Hides the fixture's HOME for the rest of the case. Being declared later, it is destroyed
    // before the fixture and its own setting.
    ScopedEnv no_home{"HOME", std::nullopt};
    EXPECT_EQ(f.find(), std::nullopt);
    const auto on_path = f.file(f.first / "tool");
    EXPECT_EQ(f.find(), on_path);
    ScopedEnv no_path{"PATH", std::nullopt};
    EXPECT_EQ(f.find(), std::nullopt);
}

TEST(ToolExecutable, EachToolHasItsNamesAndFolders) {
    SearchFixture f;
    // The fixture's PATH folders are empty, so each tool can be found here only through its own
    // names and home folders.
    const auto opencode = f.file(f.home / ".bun/bin/opencode");
    const auto claude = f.file(f.home / ".claude/local/claude");
    const auto codex = f.file(f.home / ".npm-global/bin/codex");
    EXPECT_EQ(find_tool_executable(kOpenCodeExecutable), opencode);
    EXPECT_EQ(find_tool_executable(kClaudeCodeExecutable), claude);
    EXPECT_EQ(find_tool_executable(kCodexExecutable), codex);
}

}  // namespace
