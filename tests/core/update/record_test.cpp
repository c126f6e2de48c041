/*
 * Checks how an update record is parsed, written to state/update.json under a root folder, read
 * back and removed. The parsing table works on text alone, while the other tests use a temporary
 * folder and go through the file. Reading gives either a whole record or none: bad text, a missing
 * file and a folder in its place all come back as an empty optional, with nothing logged. The
 * writing test compares the file's exact text first and then reads it back, so the two directions
 * can't drift apart together.
 */
#include "core/update/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "tests/core/update/record_print.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::update {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// An update not yet tried: no attempts and no rollback time. Several spellings in the table must
// all come out equal to it, and the writing test uses it as the shorter text that replaces a
// longer one.
const Journal kPending{"2.5.3", "2.6.0", UpdatePhase::pending, 0};

TEST(UpdateRecord, ReadsTheRecordInEachFormAndNothingElse) {
    struct Case {
        const char* text;
        std::optional<Journal> expected;
    };
    // Members may come in any order, or as an array by position with the rollback time as an
    // optional fifth value: four or five values are taken, three or six aren't. A phase may be a
    // name or an object holding null under that name. Unknown members are skipped, repeated ones
    // refuse the record. Attempts are a whole number of 32 bits, so 4294967295 is read and
    // 4294967296, -1 and 1.0 aren't.
    const std::vector<Case> cases = {
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":0})", kPending},
        {R"({"attempts":3,"phase":"rolled_back","to":"2.6.0","from":"2.5.3"})",
         Journal{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 3}},
        {R"(["2.5.3","2.6.0","pending",0])", kPending},
        {R"({"from":"2.5.3","to":"2.6.0","phase":{"pending":null},"attempts":0})", kPending},
        {R"({"from":"2.5.3","to":"2.6.0","phase":{"rolled_back":null},"attempts":4})",
         Journal{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4}},
        {R"({"from":"2.5.3","note":{"a":[1]},"to":"2.6.0","phase":"pending","attempts":0})", kPending},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"rolled_back","attempts":4,"rolled_back_at":1700000000})",
         Journal{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4, 1700000000}},
        {R"(["2.5.3","2.6.0","rolled_back",4,1700000000])", Journal{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4, 1700000000}},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":0,"rolled_back_at":null})", kPending},
        {"\n{\"from\":\"2.5.3\",\"to\":\"2.6.0\",\"phase\":\"pending\",\"attempts\":0}\n\t ", kPending},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":4294967295})",
         Journal{"2.5.3", "2.6.0", UpdatePhase::pending, 4294967295u}},
        // Not a record.
        {R"({"from":"2.5.3","to":"2.6.0","to":"2.6.1","phase":"pending","attempts":0})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":0} x)", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":0}{})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending"})", std::nullopt},
        {R"({"to":"2.6.0","phase":"pending","attempts":0})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":-1})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":4294967296})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"pending","attempts":1.0})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":"done","attempts":0})", std::nullopt},
        {R"({"from":"2.5.3","to":"2.6.0","phase":{"pending":0},"attempts":0})", std::nullopt},
        {R"({"from":"2.5.3","to":260,"phase":"pending","attempts":0})", std::nullopt},
        {R"(["2.5.3","2.6.0","pending"])", std::nullopt},
        {R"(["2.5.3","2.6.0","pending",0,0,0])", std::nullopt},
        {"", std::nullopt},
        {"null", std::nullopt},
    };
    // Started before the first parse, so that a line logged by any row is caught. A text that is
    // no record is an ordinary answer here and not worth a warning.
    log::Capture logs;
    for (const auto& c : cases) EXPECT_EQ(parse_update_record(c.text), c.expected) << c.text;
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

TEST(UpdateRecord, WritesPrettyMembersInOrderThroughTheWholeFileWriter) {
    TempDir dir;
    // Not created here on purpose: the first write has to make both the root and its state folder.
    const fs::path root = dir / "root";
    ASSERT_TRUE(write_update_record(root, Journal{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4}));
    const fs::path file = root / "state" / "update.json";
    // Compared byte for byte: two spaces of indent, no line break at the end, and no
    // "rolled_back_at" member when the record has no such time.
    EXPECT_EQ(read_text(file),
              "{\n  \"from\": \"2.5.3\",\n  \"to\": \"2.6.0\",\n  \"phase\": \"rolled_back\",\n  \"attempts\": 4\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, the special ones included. Just
    // the owner may read or write the record.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4}));

    // The time of a rollback goes last, and only where there is one.
    const Journal rolled{"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4, 1700000000};
    ASSERT_TRUE(write_update_record(root, rolled));
    EXPECT_EQ(read_text(file), "{\n  \"from\": \"2.5.3\",\n  \"to\": \"2.6.0\",\n  \"phase\": \"rolled_back\",\n"
                               "  \"attempts\": 4,\n  \"rolled_back_at\": 1700000000\n}");
    EXPECT_EQ(read_update_record(root), rolled);

    // What is written reads back as it was, and replaces the file whole.
    ASSERT_TRUE(write_update_record(root, kPending));
    // The text before this one was longer. Had it been written over without being cut, its tail
    // would follow the record, and text after a record makes it no record at all.
    EXPECT_EQ(read_update_record(root), kPending);
    // One entry means the writer left no temporary file beside the record after three writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "state"), fs::directory_iterator()), 1);
}

TEST(UpdateRecord, MissingOrUnreadableFileIsNoRecordAndRemovalsIgnoreFailures) {
    TempDir dir;
    const fs::path root = dir / "root";
    log::Capture logs;
    EXPECT_EQ(read_update_record(root), std::nullopt);
    // A folder under the record's name exists but can't be read as a file, so this reaches the
    // failed read and not the missing file tried above.
    fs::create_directories(root / "state" / "update.json");
    EXPECT_EQ(read_update_record(root), std::nullopt);
    // A folder where either file should be stays; nothing is thrown or logged.
    remove_update_record(root);
    // Both folders are empty, which matters: a removal that also takes empty folders, as the
    // standard library's remove does, would delete them and fail the checks below.
    fs::create_directories(root / "previous" / "tarnwick");
    remove_previous_binary(root);
    EXPECT_TRUE(fs::is_directory(root / "state" / "update.json"));
    EXPECT_TRUE(fs::is_directory(root / "previous" / "tarnwick"));
    EXPECT_TRUE(logs.events().empty()) << logs.text();

    // The folders have to go first, because files are now written under the same two names.
    fs::remove_all(root);
    write_text(root / "state" / "update.json", update_record_text(kPending));
    write_text(root / "previous" / "tarnwick", "old");
    remove_update_record(root);
    remove_previous_binary(root);
    EXPECT_FALSE(fs::exists(root / "state" / "update.json"));
    EXPECT_FALSE(fs::exists(root / "previous" / "tarnwick"));
    remove_update_record(root);  // gone already
}

}  // namespace
}  // namespace strell_core::update
