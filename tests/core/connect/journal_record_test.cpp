/*
 * Pins the JSON text the connect journal reads and writes: the record, the snapshot of several
 * files and the prepared change, together with the record file's name and the count of registered
 * records. Most cases parse a literal, check fields, then write the value back and compare the
 * text, so a change of member order, indent or error wording fails here. The paths are made up and
 * no test creates a file. The registry case works on a count kept between calls, so its steps
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>
#include <string>

#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/several_files.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;

// Laid out byte for byte as write_record prints it, with two-space indents and no final newline,
// because the round trip compares the whole text. The member "a/b" is one name with a slash in it,
// not two nested objects.
constexpr std::string_view kFullRecord = R"({
  "tool": "codex",
  "path": "/home/u/.codex/config.toml",
  "original": null,
  "written": "model = \"m\"\n",
  "prior": {
    "model": "old",
    "a/b": {
      "x": 1
    }
  },
  "keys": [
    "model",
    "a/b"
  ],
  "created_dir": "/home/u/.codex",
  "keys_only": false,
  "context": 32768,
  "chosen": "qwen"
})";

TEST(JournalRecord, ReadsAndWritesTheTenMembersInOrder) {
    auto record = read_record(kFullRecord);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->tool, "codex");
    EXPECT_FALSE(record->original);
    ASSERT_EQ(record->prior.size(), 2u);
    // The entries of prior keep the order of the text, so index 1 is the second member; sorting
    // them by name would put "a/b" first and fail here.
    EXPECT_EQ(record->prior.entries[1].first, "a/b");
    EXPECT_EQ(record->context, 32768u);
    auto text = write_record(*record);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kFullRecord);
}

TEST(JournalRecord, ReaderRefusals) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;  // the start of the reader's text
    };
    // The short array stops after prior, its fifth element; keys, the sixth, is the last one that
    // can't be left out, as the array form in the next test shows.
    const std::vector<Case> cases = {
        {"missing written", R"({"tool":"t","path":"p","prior":{},"keys":[]})", "missing field `written`"},
        {"twice", R"({"tool":"t","tool":"u","path":"p","written":"","prior":{},"keys":[]})", "duplicate field `tool`"},
        {"not an object", "7", "invalid type: integer `7`, expected struct Record"},
        {"trailing text", R"({"tool":"t","path":"p","written":"","prior":{},"keys":[]} x)", "trailing characters"},
        {"array too short", R"(["t","p",null,"w",{}])", "invalid length 5, expected struct Record with 11 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_record(c.text);
        ASSERT_FALSE(r);
        // With start position 0, rfind can match only at the very beginning, so a result of 0
        // means the text starts with c.error; whatever the reader adds after it is left open.
        EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    }
}

// Three rules meet here: members left out get their defaults, an unknown member such as "extra" is
// ignored, and an array ending after keys means the same as the object. The array needs its null
// for original, since a position can't be skipped.
TEST(JournalRecord, DefaultsAndTheArrayForm) {
    auto object = read_record(R"({"tool":"t","path":"p","written":"w","prior":{},"keys":["k"],"extra":1})");
    ASSERT_TRUE(object);
    EXPECT_FALSE(object->original);
    EXPECT_FALSE(object->keys_only);
    EXPECT_FALSE(object->created_dir);
    auto array = read_record(R"(["t","p",null,"w",{},["k"]])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(*array, *object);
}

TEST(JournalRecord, PathsThatArentUtf8CantBeWritten) {
    Record r;
    r.tool = "t";
    // The byte 0xFF occurs nowhere in valid UTF-8, so this path has no JSON string form and the
    // whole write fails instead of storing an altered path.
    r.path = "/x/\xff.json";
    r.written = "w";
    auto text = write_record(r);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), CoreErrorKind::Json);
    EXPECT_NE(text.error().to_string().find("path contains invalid UTF-8 characters"), std::string::npos);
    // Text that isn't a full record, and no text at all, both give nothing back. A readable record
    // comes back with keys_only turned from false to true.
    EXPECT_FALSE(rewrite_record_text(std::string_view("{}")));
    EXPECT_FALSE(rewrite_record_text(std::nullopt));
    auto rewritten = rewrite_record_text(kFullRecord);
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(read_record(*rewritten)->keys_only);
}

TEST(JournalRecord, ChangeFilesReadStrictlyInEitherFormAndWriteEveryMember) {
    constexpr std::string_view kSnapshot = R"({
  "before": [
    {
      "file": "/h/.codex/tarnwick-models.json",
      "text": null,
      "record": "/c/codex-0123abcd.json",
      "record_text": null
    },
    {
      "file": "/h/.codex/config.toml",
      "text": "model = 1\n",
      "record": "/c/codex-89abcdef.json",
      "record_text": "{}"
    }
  ]
})";
    auto snapshot = read_snapshot(kSnapshot);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(write_snapshot(*snapshot).value(), kSnapshot);
    // The array form, its optional members left out, and unknown members.
    auto short_form = read_snapshot(R"({"before": [["/h/.codex/tarnwick-models.json", null, "/c/codex-0123abcd.json"],
        {"record": "/c/codex-89abcdef.json", "file": "/h/.codex/config.toml", "text": "model = 1\n",
         "record_text": "{}", "extra": 1}]})");
    ASSERT_TRUE(short_form) << short_form.error().text();
    EXPECT_EQ(*short_form, *snapshot);
    // Two elements fill file and before; the other three members are absent, count as null and are
    // still written out by name.
    auto prepared = read_prepared(R"(["/h/x.json", "a"])");
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(write_prepared(*prepared).value(),
              "{\n  \"file\": \"/h/x.json\",\n  \"before\": \"a\",\n  \"after\": null,\n  \"record_before\": null,\n"
              "  \"record_after\": null\n}");

    struct Case {
        std::string error;  // the start of the reader's text
        std::string got;
    };
    // Each read runs while the table is built and its error is taken without a check, so a row
    // belongs here only if its text is refused.
    const std::vector<Case> cases = {
        {"invalid type: string \"x\", expected struct Snapshot", read_snapshot(R"("x")").error().text()},
        {"invalid type: integer `1`, expected struct Before", read_before("1").error().text()},
        {"invalid type: null, expected struct Prepared", read_prepared("null").error().text()},
        {"missing field `record`", read_before(R"({"file": "f"})").error().text()},
        {"duplicate field `after`", read_prepared(R"({"file": "f", "after": null, "after": "x"})").error().text()},
        {"trailing characters", read_prepared(R"({"file": "f"} {})").error().text()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.rfind(c.error, 0), 0u) << c.got;
    Snapshot bad{{Before{"/h/\xff", std::nullopt, "/c/r.json", std::nullopt}}};
    EXPECT_EQ(write_snapshot(bad).error().kind(), CoreErrorKind::Json);
}

TEST(JournalRecord, FileNamesAreTheToolAndEightHexDigitsOfThePathAsGiven) {
    const fs::path dir = "/state/connect";
    const std::regex shape("codex-[0-9a-f]{8}\\.json");
    // A single letter, a path of 4103 bytes and one with an invalid byte all give a name of the
    // same 19 characters, so a long path can't exceed the limit on file names.
    for (const std::string& p : {std::string("a"), std::string(4096, 'x') + "/c.json", std::string("/\xff/bad")})
        EXPECT_TRUE(std::regex_match(record_file_path(dir, "codex", p).filename().string(), shape)) << p.size();
    EXPECT_EQ(record_file_path(dir, "codex", "a/b/c.json").parent_path(), dir);
    // The path isn't normalised before hashing: two spellings of one file get two record names, so
    // callers must use the same spelling again to find a record.
    EXPECT_NE(record_file_path(dir, "codex", "a//b/c.json"), record_file_path(dir, "codex", "a/b/c.json"));
    // The name hashes the text: an invalid byte reads as U+FFFD first.
    EXPECT_EQ(record_file_path(dir, "t", "/\xff"), record_file_path(dir, "t", "/\xEF\xBF\xBD"));
}

TEST(JournalRecord, RecordNames) {
    for (const char* yes : {"codex-0123abcd.json", "x.json"}) EXPECT_TRUE(is_journal_record_name(yes)) << yes;
    // Besides an empty stem, other endings and upper case, some whole names are refused although
    // they end in .json; "paused.json" is no record name while "x.json" is one.
    for (const char* no : {".json", "codex-0123abcd.prepared", "codex.change", "a.JSON", "used.json", "paused.json",
                           "pending.json", "sessions.json", "invitations.json", "json"})
        EXPECT_FALSE(is_journal_record_name(no)) << no;
}

TEST(JournalRecord, RegistryCountsSaturateAndVanishAtZero) {
    const fs::path rec = "/c/t-00000000.json";
    // Taking from a count of zero leaves it at zero and registers nothing.
    EXPECT_EQ(register_change_record(rec, -1), 0u);
    EXPECT_FALSE(change_record_registered(rec));
    EXPECT_EQ(register_change_record(rec, 2), 2u);
    EXPECT_TRUE(change_record_registered(rec));
    // The count is unsigned and wider than one step: 2 plus 2^63 - 1 is 2^63 + 1, already past the
    // signed range.
    EXPECT_EQ(register_change_record(rec, std::numeric_limits<std::int64_t>::max()),
              2u + static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    // Another 2^63 - 1 would make 2^64, one more than fits, so the count stays at 2^64 - 1 instead
    // of wrapping to 0.
    EXPECT_EQ(register_change_record(rec, std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    // The lowest step is -2^63, whose magnitude has no signed 64-bit form, so it can't simply be
    // negated. The count falls to 2^63 - 1.
    EXPECT_EQ(register_change_record(rec, std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::uint64_t>::max() - (std::uint64_t{1} << 63));
    // Taking 2^63 from 2^63 - 1 would pass below zero; the count stops at 0 and the record is no
    // longer registered.
    EXPECT_EQ(register_change_record(rec, std::numeric_limits<std::int64_t>::min()), 0u);
    EXPECT_FALSE(change_record_registered(rec));
}

}  // namespace
}  // namespace strell_core::connect
