// Engine folders: marker reading, the complete-build test, claims, the
// guarded install's sweep, and naming the installed build from its digest.

#include "core/store/engine_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/store/installed_build.hpp"
#include "core/files/fsutil.hpp"
#include "tests/core/store/store_test_support.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::store {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;
using testing::tag;
using testing::unpack_lines;

// Both readers trim Unicode white space as well as ASCII, and treat bytes that aren't UTF-8 as no
// marker. They differ on a file of white space alone: the digest still counts as present, the
// build name doesn't.
TEST(EngineFolderTest, ReadsMarkersTrimmed) {
    TempDir dir("strell-markers");
    const struct {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::optional<std::string> sha, build;
    } cases[] = {
        {"missing", std::nullopt, std::nullopt, std::nullopt},
        {"white space around", " \tabc\r\n", "abc", "abc"},
        {"blank", " \n ", "", std::nullopt},
        {"Unicode space", "\u00a0abc\u2003", "abc", "abc"},
        {"not UTF-8", "ab\xff", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so the markers of the case before must go, or the case
        // without a file would read them.
        fs::remove(dir / kSha256Marker);
        fs::remove(dir / kBuildMarker);
        if (c.content) {
            write_text(dir / kSha256Marker, *c.content);
            write_text(dir / kBuildMarker, *c.content);
        }
        EXPECT_EQ(read_artifact_sha256(dir.path()), c.sha);
        EXPECT_EQ(read_artifact_build(dir.path()), c.build);
    }
    fs::create_directories(dir / "folder-marker" / std::string(kSha256Marker));
    EXPECT_EQ(read_artifact_sha256(dir / "folder-marker"), std::nullopt) << "a folder is no marker";
}

// A build is complete when its digest marker is a plain file and at least one other plain file,
// with no leading dot, lies directly in the folder. Markers alone, files in sub-folders and links
// don't count.
TEST(EngineFolderTest, ACompleteBuildNeedsItsMarkerAndAPlainFile) {
    const struct {
        const char* name;
        std::vector<std::string> files;    // relative paths written
        std::vector<std::string> folders;  // made empty
        bool link = false;                 // "server" a link to a file outside
        bool want;
    } cases[] = {
        {"marker and a file", {".artifact-sha256", "llama-server"}, {}, false, true},
        {"no marker", {"llama-server"}, {}, false, false},
        {"only dot files", {".artifact-sha256", ".artifact-build", ".build-checked"}, {}, false, false},
        {"only a sub-folder", {".artifact-sha256", "lib/x.so"}, {}, false, false},
        {"the marker a folder", {"llama-server"}, {".artifact-sha256"}, false, false},
        {"only a link", {".artifact-sha256"}, {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("strell-present");
        for (const auto& f : c.files) write_text(dir / f, "x");
        for (const auto& f : c.folders) fs::create_directories(dir / f);
        // The link's target is a plain file and would itself count if it lay in the folder under
        // test. So the marker moves into build, where the link is the only other entry.
        if (c.link) {
            write_text(dir / "outside", "x");
            fs::create_directories(dir / "build");
            fs::rename(dir / std::string(kSha256Marker), dir / "build" / std::string(kSha256Marker));
            fs::create_symlink(dir / "outside", dir / "build" / "server");
            EXPECT_EQ(installed_build_present(dir / "build", dir / "build" / std::string(kSha256Marker)), c.want);
            continue;
        }
        EXPECT_EQ(installed_build_present(dir.path(), dir / std::string(kSha256Marker)), c.want);
    }
}

// A claim belongs to the folder and not to the spelling of its path: a trailing slash, a doubled
// slash or a dot step must meet the same claim. A claim on a folder leaves its parent free, and it
// ends when the returned object is reset.
TEST(EngineFolderTest, OneClaimPerFolderHoweverSpelled) {
    TempDir dir("strell-claims");
    const fs::path folder = dir / "engines" / "llm" / "llama";
    auto first = claim_engine_folder(folder);
    ASSERT_TRUE(first);
    EXPECT_FALSE(claim_engine_folder(folder.string() + "/"));
    EXPECT_FALSE(claim_engine_folder(dir.path().string() + "/engines//llm/./llama//"));
    EXPECT_TRUE(claim_engine_folder(dir / "engines" / "llm")) << "another folder";
    first.reset();
    EXPECT_TRUE(claim_engine_folder(folder.string() + "/"));
}

TEST(EngineFolderTest, StagingFolderSteps) {
    TempDir dir("strell-staging");
    const fs::path staging = staging_folder(dir.path());
    EXPECT_EQ(staging, dir / ".next");
    // These calls return something that is true on failure, so EXPECT_FALSE means success here. A
    // staging folder that doesn't exist counts as discarded.
    EXPECT_FALSE(discard_staging_folder(staging)) << "nothing there";
    write_text(staging / ".artifact-sha256", "abc");
    write_text(staging / "sub" / "file", "x");
    EXPECT_FALSE(reset_staging_folder(staging));
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_TRUE(fs::is_empty(staging));
    // A marker that can't go keeps the folder, so it never passes for staged.
    fs::create_directories(staging / ".artifact-sha256" / "inside");
    EXPECT_TRUE(discard_staging_folder(staging));
    EXPECT_TRUE(fs::exists(staging));
}

// The last argument of install_build_files turns the guard on. The old files and markers are then
// swept before the unpack, and .replacing holds the name of the new build until the install is
// done. Other sub-folders such as models stay, but .next goes although it is a folder too.
TEST(EngineFolderTest, AGuardedInstallSweepsPlainFilesAndKeepsSubFolders) {
    TempDir dir("strell-guarded");
    const fs::path folder = dir / "llama";
    write_text(folder / "old-server", "old");
    write_text(folder / ".build-checked", "cuda");
    write_text(folder / ".artifact-sha256", "old");
    write_text(folder / "models" / "kept", "kept");
    write_text(folder / ".next" / ".artifact-sha256", "staged");
    const fs::path archive = dir / ".build.zip";
    write_text(archive, "llama-server=new\nlib/ggml.so=lib\n");

    bool replacing_during_unpack = false;
    std::vector<std::string> left_during_unpack;
    // Looks at the folder from within the unpack step, the one moment when the sweep is over and
    // no new file has landed, then does the real unpack. The names are sorted because
    // directory_iterator gives no fixed order.
    const Unpack unpack = [&](const fs::path& a, const fs::path& f) {
        replacing_during_unpack = read_text(f / ".replacing") == tag() + "-cuda-12.4";
        for (const auto& e : fs::directory_iterator(f)) left_during_unpack.push_back(e.path().filename().string());
        std::sort(left_during_unpack.begin(), left_during_unpack.end());
        return unpack_lines(a, f);
    };
    auto done = install_build_files(archive, folder, unpack, "newsha", tag() + "-cuda-12.4", true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(replacing_during_unpack);
    EXPECT_EQ(left_during_unpack, (std::vector<std::string>{".replacing", "models"}));
    EXPECT_FALSE(fs::exists(folder / ".replacing"));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(read_text(folder / "llama-server"), "new");
    EXPECT_EQ(read_text(folder / "models" / "kept"), "kept");
    EXPECT_EQ(read_text(folder / ".artifact-build"), tag() + "-cuda-12.4");
    EXPECT_EQ(read_text(folder / ".artifact-sha256"), "newsha");

    // A failed unpack keeps `.replacing` and leaves no complete build.
    write_text(archive, "models=a file where a folder is\n");
    // models is still a folder from the first install, so writing a file of that name fails. The
    // digest marker of the first install must be gone by then, since llama-server would otherwise
    // make the folder look complete. The archive is deleted on failure as well, so a retry needs a
    // new one.
    auto failed = install_build_files(archive, folder, unpack_lines, "third", tag(), true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
    EXPECT_TRUE(fs::exists(folder / ".replacing"));
    EXPECT_FALSE(fs::exists(folder / ".artifact-sha256"));
    EXPECT_FALSE(fs::exists(archive));
}

// Without the guard there is no .replacing and no sweep, so old and new files can end up mixed.
// The old digest marker must go before the unpack: whisper-server is a plain file, and with the
// marker still there installed_build_present would accept the half-written folder.
TEST(EngineFolderTest, AnUnpackCutShortOverAnUnguardedBuildLeavesNoCompleteBuild) {
    TempDir dir("strell-unguarded");
    const fs::path folder = dir / "whisper";
    write_text(folder / "whisper-server", "old");
    write_text(folder / ".artifact-build", "old-build");
    write_text(folder / ".artifact-sha256", "old");
    const fs::path archive = dir / ".whisper.zip";
    // The new server lands, then the unpack fails on a file where a folder is.
    write_text(archive, "whisper-server=new\nlib=file\nlib/libwhisper.so=x\n");
    auto failed = install_build_files(archive, folder, unpack_lines, "new", "new-build", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(read_text(folder / "whisper-server"), "new");
    EXPECT_FALSE(installed_build_present(folder, folder / std::string(kSha256Marker)));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(folder / ".replacing"));
}

// The digest decides which build is installed, by its entry in the manifest, and the build marker
// is only a fallback. Without a digest the result is empty even if a marker names a build. With a
// digest the manifest doesn't know, the marker's name is used, if there is one.
TEST(InstalledBuildTest, TheRecordedDigestNamesTheBuild) {
    const std::string t = tag();
    auto m = read_manifest(R"({"schema": 1, "engines": {"llama-cpp": {"b1": {")" + t + R"(-vulkan": {"path": "v", "sha256": "dd44"}, ")" +
                           t + R"(": {"path": "c", "sha256": ""}}}}})");
    ASSERT_TRUE(m);
    const struct {
        const char* name;
        std::optional<std::string> sha, marker;
        bool repair;
        InstalledBuild want;
        std::optional<std::string> marker_after;
    } cases[] = {
        {"marker without digest", std::nullopt, t + "-vulkan", true, {}, t + "-vulkan"},
        {"missing marker repaired", "dd44", std::nullopt, true, {"dd44", t + "-vulkan"}, t + "-vulkan"},
        {"wrong marker repaired", "dd44", t + "-cuda-12.4", true, {"dd44", t + "-vulkan"}, t + "-vulkan"},
        {"wrong marker left without repair", "dd44", t + "-cuda-12.4", false, {"dd44", t + "-vulkan"}, t + "-cuda-12.4"},
        {"unknown digest keeps the marker", "ffff", t + "-cuda-12.4", true, {"ffff", t + "-cuda-12.4"}, t + "-cuda-12.4"},
        {"unknown digest, no marker", "ffff", std::nullopt, true, {"ffff", std::nullopt}, std::nullopt},
        {"a blank digest names the empty entry", " ", std::nullopt, true, {"", t}, t},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("strell-identify");
        if (c.sha) write_text(dir / ".artifact-sha256", *c.sha);
        if (c.marker) write_text(dir / ".artifact-build", *c.marker);
        EXPECT_EQ(identify_installed_build(*m, "engines", "llama-cpp", dir.path(), c.repair), c.want);
        // The result is the same with and without repair when the digest is known; the file tells
        // them apart. For dd44 with a cuda marker, both name the vulkan build, but only repair
        // rewrites the marker.
        EXPECT_EQ(read_artifact_build(dir.path()), c.marker_after);
    }
}

}  // namespace
}  // namespace strell_core::store
