// The diagnostics file: its heading, the masked status, one section per log
// with the end of it (whatever the log holds), and the desktop's folder of
// saved files that keeps the newest few.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "app/status/diagnostics.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/os.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::status;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// Writes diagnostics into throwaway folders and compares the whole text, so a stray blank line or
// a changed order fails too. heading and section build the expected text around what a test
// supplies, and the Diagnostics fixture gives each test its own root, with the logs folder below
// it. write_diagnostics_file returns the text, while save_diagnostics_file puts the same text into
// a file and prunes older ones. The version is spelled out here, so another version number needs a
// change in this helper.
std::string heading(std::string_view status) {
    return "Tarnwick Strell diagnostics\nversion 2.5.3 on linux " + strell_core::platform::arch() +
           "\n\n== status ==\n" + std::string(status) + "\n\n== logs ==\n";
}

// The 300 is the default line limit, so tests that pass their own limits can't use this helper.
std::string section(std::string_view name, std::string_view lines) {
    return "\n--- " + std::string(name) + " (last 300 lines) ---\n" + std::string(lines);
}

class Diagnostics : public ::testing::Test {
protected:
    TempDir root{"diagnostics"};
    // Only the path is worked out here. The folder doesn't exist until a test writes into it,
    // which the test without a logs folder depends on.
    fs::path logs = strell_core::paths::logs_dir(root.path());
};

TEST_F(Diagnostics, MaskSecretsAndKeepTheEndOfEveryLogInNameOrder) {
    std::string agent_log, last_300;
    for (int i = 1; i <= 1000; ++i) {
        agent_log += "line " + std::to_string(i) + "\n";
        if (i > 700) last_300 += "line " + std::to_string(i) + "\n";
    }
    write_text(logs / "agent.log", agent_log);
    // A folder with a log's name can't be read as a file. It still gets a section, marked
    // unreadable, and doesn't stop the logs after it.
    fs::create_directories(logs / "llm.log");
    // Neither this name nor notes.txt ends in .log, so both are left out of the expected text.
    write_text(logs / "agent.log.1", "rotated\n");
    write_text(logs / "notes.txt", "not a log\n");
    // Several rules in one log: \r\n becomes \n, each of the two invalid bytes becomes its own
    // U+FFFD, and the unfinished last line gets a newline. Its lone \r isn't part of a line ending
    // and stays.
    write_text(logs / "stt.log", "first\r\nsecond\r\nbad \xff\xfe byte\nend\r");
    write_text(logs / "zz.log", "password=hunter2 and Authorization: Bearer abc.def\n");
    write_text(logs / "empty.log", "");

    const std::string status =
        "{\n  \"lan_api\": \"http://admin:pw@10.0.0.2:8100\",\n  \"load_error\": \"password=t0k\",\n"
        "  \"message\": \"401 for Authorization: Bearer sk-123\"\n}";
    // Only the secret values are replaced. The masking stops at the closing quote, so the status
    // keeps its JSON form, and the host and port after the login remain readable.
    EXPECT_EQ(write_diagnostics_file(root.path(), status),
              heading("{\n  \"lan_api\": \"http://***@10.0.0.2:8100\",\n  \"load_error\": \"password=***\",\n"
                      "  \"message\": \"401 for Authorization: Bearer ***\"\n}") +
                  section("agent.log", last_300) + section("empty.log", "") + section("llm.log", "(unreadable)\n") +
                  section("stt.log", "first\nsecond\nbad \xEF\xBF\xBD\xEF\xBF\xBD byte\nend\r\n") +
                  section("zz.log", "password=*** and Authorization: Bearer ***\n"));
}

// Both limits apply together: at most 12 bytes are read from the end, and of the whole lines in
// them at most 3 are kept.
TEST_F(Diagnostics, ReadOnlyTheEndOfALogAndStartAtAWholeLine) {
    const DiagnosticsLimits small{.lines = 3, .tail_bytes = 12};
    // The first log has 19 bytes, so reading starts at offset 7, inside the b line, and only cc is
    // whole. The second has 23 and starts at offset 11, right after a newline, so eee counts as
    // whole. The 41-byte line leaves no line start in its last 12 bytes, so nothing is kept.
    const struct Case {
        const char* what;
        std::string log;
        std::string kept;
    } cases[] = {
        // The last 12 bytes start inside the b line: that piece is dropped.
        {"cut inside a line", "aaaa\nbbbbbbbbbb\ncc\n", "cc\n"},
        // The last 12 bytes start exactly at "eee".
        {"cut at a line start", "aaaaaaaaaa\neee\nfff\nggg\n", "eee\nfff\nggg\n"},
        {"fewer lines than the limit fit", "0123456789\nx\ny\n", "x\ny\n"},
        {"more lines than the limit fit", "a\nb\nc\nd\ne\nf\n", "d\ne\nf\n"},
        {"the whole file fits", "a\nb\n", "a\nb\n"},
        {"one line longer than the tail", std::string(40, 'x') + "\n", ""},
        {"an unfinished last line", "a\nbb", "a\nbb\n"},
    };
    for (const auto& c : cases) {
        write_text(logs / "agent.log", c.log);
        EXPECT_EQ(write_diagnostics_file(root.path(), "{}", small),
                  "Tarnwick Strell diagnostics\nversion 2.5.3 on linux " + strell_core::platform::arch() +
                      "\n\n== status ==\n{}\n\n== logs ==\n\n--- agent.log (last 3 lines) ---\n" + c.kept)
            << c.what;
    }
}

// A missing folder and a file in its place are treated alike: the text ends after the heading,
// without an error.
TEST_F(Diagnostics, WithoutALogsFolderEndAtTheLogsHeading) {
    EXPECT_EQ(write_diagnostics_file(root.path(), "{}"), heading("{}"));
    write_text(logs, "a file where the folder belongs");
    EXPECT_EQ(write_diagnostics_file(root.path(), "{}"), heading("{}"));
}

// Directory order isn't defined, so the names go into a sorted set before they are compared.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST_F(Diagnostics, DesktopSavesKeepTheFourNewestBesideTheNewOne) {
    const fs::path folder = logs / "diagnostics";
    // Six earlier .txt files, one of them not ours: it is pruned by its name
    // like the others (here it sorts first and goes, with the oldest of ours).
    for (int i = 1; i < 6; ++i) write_text(folder / ("tarnwick-diagnostics-17000000" + std::to_string(i) + ".txt"), "old");
    write_text(folder / "notes.txt", "mine");
    write_text(folder / "keep.md", "mine");
    // The extension is matched with its case, so this file is neither counted nor pruned.
    write_text(folder / "a.TXT", "not txt");
    write_text(logs / "agent.log", "hello\n");

    auto saved = save_diagnostics_file(root.path(), "{\"running\":true}", Now{1'760'000'000.75, false});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, folder / "tarnwick-diagnostics-1760000000.txt");
    EXPECT_EQ(read_text(*saved), write_diagnostics_file(root.path(), "{\"running\":true}"));
    // The word struct is needed, because the function stat has the same name.
    struct stat st {};
    ASSERT_EQ(::stat(saved->c_str(), &st), 0);
    // The mask removes the file type bits. What remains must be read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"a.TXT", "keep.md", "tarnwick-diagnostics-170000002.txt",
                                     "tarnwick-diagnostics-170000003.txt", "tarnwick-diagnostics-170000004.txt",
                                     "tarnwick-diagnostics-170000005.txt", "tarnwick-diagnostics-1760000000.txt"}));
}

// Names carry whole seconds: .2 and .9 both give 1760000000, so the second save takes the place of
// the first. A time of -5 gives 0 and not a negative number.
TEST_F(Diagnostics, ASaveInTheSameSecondReplacesTheFileAndAClockBefore1970NamesZero) {
    const fs::path folder = logs / "diagnostics";
    ASSERT_TRUE(save_diagnostics_file(root.path(), "{\"first\":1}", Now{1'760'000'000.2, false}));
    auto again = save_diagnostics_file(root.path(), "{\"second\":2}", Now{1'760'000'000.9, false});
    ASSERT_TRUE(again);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"tarnwick-diagnostics-1760000000.txt"});
    EXPECT_NE(read_text(*again).find("\"second\""), std::string::npos);

    auto early = save_diagnostics_file(root.path(), "{}", Now{-5.0, true});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->filename(), "tarnwick-diagnostics-0.txt");
}

TEST_F(Diagnostics, ADesktopSaveThatCantUseItsFolderWritesNothing) {
    write_text(logs / "diagnostics", "a file where the folder belongs");
    auto saved = save_diagnostics_file(root.path(), "{}", Now{1'760'000'000, false});
    ASSERT_FALSE(saved);
    // The text after the last colon is the system's own reason, so only the start is compared.
    EXPECT_EQ(saved.error().rfind("io: couldn't make the folder " + (logs / "diagnostics").string() + ": ", 0), 0u)
        << saved.error();
    EXPECT_EQ(read_text(logs / "diagnostics"), "a file where the folder belongs");
    EXPECT_EQ(names_in(logs), std::set<std::string>{"diagnostics"});
}

}  // namespace
