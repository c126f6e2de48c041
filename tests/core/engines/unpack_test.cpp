/*
 * Builds small zip and tar.gz archives in temporary folders, unpacks them and compares the names,
 * contents and modes that land in the destination. Two name rules are checked first on their own:
 * the last component an entry is stored under, and whether its path stays inside the archive's
 * root. The archive tests then show both rules at work, together with the handling of links,
 * duplicates and damaged input. Entry order inside an archive matters, since later entries
 * overwrite earlier ones and links copy what is already there.
 */
#include "core/engines/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <set>

#include "core/files/fsutil.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using strell_core::engines::archive_file_name;
using strell_core::engines::is_enclosed_name;
using strell_core::engines::unpack_engine_archive;
using strell_test_support::ArchiveEntry;
using strell_test_support::TempDir;

// Lists one level, folders included, so a subfolder that survived flattening would show up as an
// unexpected name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The placeholder turns an unreadable file into an ordinary mismatch with a readable message.
std::string content_of(const fs::path& p) { return strell_core::fsutil::read_whole_file(p).value_or("<missing>"); }

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives 0, which matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Windows rules apply on Linux too: a backslash separates components and a drive prefix such as
// "c:" makes a name not enclosed, even without a slash after it.
TEST(EngineArchiveNames, AreJudgedAsWindowsPaths) {
    struct Case {
        std::string name;
        std::string file;
        bool enclosed;
    };
    const Case cases[] = {
        {"bin/llama-server", "llama-server", true},
        {"bin\\ggml.dll", "ggml.dll", true},
        {"../evil.dll", "evil.dll", false},
        {"C:\\evil.dll", "evil.dll", false},
        {"c:evil.dll", "evil.dll", false},
        {"/abs/evil.so", "evil.so", false},
        {"\\abs\\evil.so", "evil.so", false},
        {"a/../b.so", "b.so", true},
        {"a/../../b.so", "b.so", false},
        {"bin/..", "", true},
        {"bin/.", "", true},
        {"bin/", "", true},
        {"C:", "", false},
    };
    // The two answers are independent, so an entry has to pass both. "../evil.dll" has a usable
    // file name but leaves the root, while "bin/.." stays inside but names no file. For enclosure
    // the depth counts along the way: a/../b.so goes 1, 0, 1 and is fine, a/../../b.so drops to
    // -1.
    for (const auto& c : cases) {
        EXPECT_EQ(archive_file_name(c.name), c.file) << c.name;
        EXPECT_EQ(is_enclosed_name(c.name), c.enclosed) << c.name;
    }
}

TEST(EngineArchive, ZipIsFlattenedWithRunnableModesAndUnsafeEntriesSkipped) {
    TempDir tmp;
    // The upper-case extension shows that the choice of format ignores case.
    const fs::path archive = tmp.path() / "BUILD.ZIP";
    // The leading octal digits are the Unix file type: 0100000 a regular file, 040000 a folder,
    // 0120000 a symbolic link. The entry without a mode is like one written on a system that
    // records none.
    strell_test_support::write_zip(archive, {
        {"bin/llama-server", "server", 0100755},
        {"bin/libggml.so", "ggml", 0100644},
        {"bin/from-dos.exe", "dos", std::nullopt},
        {"bin/", "", 040755},
        {"../evil.dll", "evil", 0100644},
        {"C:\\evil2.dll", "evil", 0100644},
        {"bin/link.so", "libggml.so", 0120777},
        {"bin/..", "dots", 0100644},
        {"a/x.dll", "first", 0100644},
        {"b\\x.dll", "second", 0100644},
    });
    const fs::path dest = tmp.path() / "engines" / "llm" / "llama";
    auto done = unpack_engine_archive(archive, dest);
    ASSERT_TRUE(done) << done.error().to_string();

    // Ten entries leave four files: the folder, the link, the nameless entry and the two escaping
    // ones are dropped, and the two x.dll entries share one name.
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"llama-server", "libggml.so", "from-dos.exe", "x.dll"}));
    EXPECT_EQ(content_of(dest / "llama-server"), "server");
    // Flattening makes a/x.dll and b\x.dll collide, and the later entry wins.
    EXPECT_EQ(content_of(dest / "x.dll"), "second");
    EXPECT_EQ(mode_of(dest / "llama-server"), 0755u);
    EXPECT_EQ(mode_of(dest / "libggml.so"), 0644u);
    // Without a recorded mode the file is made executable, since it may be a program that has to
    // be started.
    EXPECT_EQ(mode_of(dest / "from-dos.exe"), 0755u);
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.dll"));
    // This is where "../evil.dll" would land if it were joined to the destination as it stands.
    EXPECT_FALSE(fs::exists(tmp.path() / "engines" / "llm" / "evil.dll"));
}

TEST(EngineArchive, TarGzIsFlattenedAndLinksBecomeCopiesOfEarlierFiles) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "build.tar.gz";
    ArchiveEntry folder{"build/bin/", "", 0755, '5'};
    // Its target comes later in the archive, so there is nothing to copy yet. The link is passed
    // over without an error, and libbar.so is missing from the result.
    ArchiveEntry early_link{"build/lib/libbar.so", "", 0777, '2', "libbar.so.1"};
    ArchiveEntry lib{"build/lib/libfoo.so.1", "foo", 0644};
    // The output has no lib folder, so the target can be found only by its last component.
    ArchiveEntry link{"build/lib/libfoo.so", "", 0777, '2', "../lib/libfoo.so.1"};
    ArchiveEntry hard{"build/lib/libfoo.so.0", "", 0644, '1', "build/lib/libfoo.so.1"};
    ArchiveEntry bar{"build/lib/libbar.so.1", "bar", 0644};
    ArchiveEntry server{"build/bin/llama-server", "server", 0755};
    ArchiveEntry dots{"build/bin/..", "dots", 0644};
    // A target that ends in ".." names no file, so this link yields nothing.
    ArchiveEntry dot_link{"build/lib/libdot.so", "", 0777, '2', "lib/.."};
    strell_test_support::write_tar_gz(archive, {folder, early_link, lib, link, hard, bar, server, dots, dot_link});

    const fs::path dest = tmp.path() / "out";
    auto done = unpack_engine_archive(archive, dest);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(names_in(dest),
              (std::set<std::string>{"libfoo.so.1", "libfoo.so", "libfoo.so.0", "libbar.so.1", "llama-server"}));
    EXPECT_EQ(content_of(dest / "libfoo.so"), "foo");
    EXPECT_EQ(content_of(dest / "libfoo.so.0"), "foo");
    EXPECT_EQ(mode_of(dest / "llama-server"), 0755u);
    EXPECT_EQ(mode_of(dest / "libfoo.so.1"), 0644u);
}

TEST(EngineArchive, OnlyAZipExtensionMakesAZip) {
    // Each file holds a tar.gz, so treating one as a zip would fail. A name that is just ".zip"
    // has no extension by the filesystem library's rule, and in build.zip.tgz the last extension
    // decides.
    for (const std::string name : {".zip", "build.tar.gz", "build.zip.tgz"}) {
        TempDir tmp;
        strell_test_support::write_tar_gz(tmp.path() / name, {{"bin/whisper-server", "w", 0755}});
        auto done = unpack_engine_archive(tmp.path() / name, tmp.path() / "out");
        ASSERT_TRUE(done) << name << ": " << done.error().to_string();
        EXPECT_EQ(content_of(tmp.path() / "out" / "whisper-server"), "w") << name;
    }
}

TEST(EngineArchive, BrokenArchivesFailWithTheirReasonAndKeepWhatWasWritten) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "out";

    std::ofstream(tmp.path() / "not.zip") << "this is no zip";
    auto zip = unpack_engine_archive(tmp.path() / "not.zip", dest);
    ASSERT_FALSE(zip);
    // rfind with position 0 tests for a prefix; the rest of the text comes from the zip reader and
    // is left open.
    EXPECT_EQ(zip.error().to_string().rfind("zip open: ", 0), 0u) << zip.error().to_string();

    std::ofstream(tmp.path() / "not.tar.gz") << "this is no gzip stream at all";
    EXPECT_FALSE(unpack_engine_archive(tmp.path() / "not.tar.gz", dest));

    auto missing = unpack_engine_archive(tmp.path() / "missing.zip", dest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), strell_core::CoreErrorKind::Io);

    // A stream cut inside the second file: the first stays.
    std::string tar = strell_test_support::tar_record({"a.so", "aaa", 0644}) +
                      strell_test_support::tar_record({"b.so", std::string(4000, 'b'), 0644});
    // Padding in a tar record is at most 511 bytes, so removing 2000 cuts into b.so's own 4000
    // bytes.
    tar.resize(tar.size() - 2000);
    {
        // The shortened tar is compressed as a complete gzip stream, so the failure has to come
        // from reading the tar and not from decompression.
        gzFile gz = gzopen((tmp.path() / "cut.tar.gz").c_str(), "wb");
        gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size()));
        gzclose(gz);
    }
    EXPECT_FALSE(unpack_engine_archive(tmp.path() / "cut.tar.gz", dest));
    EXPECT_EQ(content_of(dest / "a.so"), "aaa");

    // A file where the destination folder should be.
    std::ofstream(tmp.path() / "file") << "x";
    strell_test_support::write_zip(tmp.path() / "ok.zip", {{"a.so", "a", 0100644}});
    // The zip itself is fine; the folder cannot be created below a regular file, and that alone
    // makes the call fail.
    EXPECT_FALSE(unpack_engine_archive(tmp.path() / "ok.zip", tmp.path() / "file" / "sub"));
}

}  // namespace
