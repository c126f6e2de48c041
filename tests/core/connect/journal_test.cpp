/*
 * Runs journalled writes and put-backs on real files in a temporary folder and checks what they
 * leave on disk: the settings file, its record and its prepared file. A typical case connects
 * through the fixture's write, edits the file as a user or tool would, then calls put_config_back.
 * A file that still holds the recorded text gets its original back whole; an edited one, or one
 * whose record says keys_only, goes back key by key. Other cases use the step observer to act
 * between the prepared file, the replacement and the record. The observer outlives a single call,
 * so it has to be cleared before what it captures is gone.
 */
#include "core/connect/journal.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/serving_model.hpp"
#include "core/log/capture.hpp"
#include "core/platform/known_folders.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::write_text;

// The value is JSON text, so a string carries its own quotes inside the raw literal. The keys lead
// down through nested objects: {"env", "URL"} is URL inside env, which a record lists as
// "env/URL".
ConfigEdit edit(std::vector<std::string> keys, std::string_view json) {
    return ConfigEdit{std::move(keys), boost::json::parse(json)};
}

class Journal : public ::testing::Test {
protected:
    // A failed ASSERT leaves the test body early, but the destructor still runs. Without this, an
    // observer holding references to that test's locals would be called by the next test's write.
    ~Journal() override { set_journal_step_observer({}); }

    // Takes the connect lock anew for each call, as the direct calls of put_config_back do. The
    // tool is part of the record's name, so a put-back must pass the same tool and the same path
    // as the write.
    Result<void> write(const fs::path& file, std::vector<ConfigEdit> edits, std::string tool = "claude") {
        return write_config_journalled(hold_connect_lock(connect_), connect_, {tool, file, edits});
    }
    fs::path record_of(const fs::path& file, std::string tool = "claude") const {
        return record_file_path(connect_, tool, file);
    }
    Record record(const fs::path& file, std::string tool = "claude") const {
        auto r = read_record(read_text(record_of(file, tool)));
        // ASSERT can't be used in a function that returns a value, so an unreadable record is
        // reported here and an empty one returned for the caller's checks to go on with.
        EXPECT_TRUE(r);
        return r ? *r : Record{};
    }

    // The order of these members matters: tmp_ comes first because the others are built from its
    // path. HOME points into it, which is why messages show files in it as "~/...".
    strell_test_support::TempDir tmp_{"journal"};
    strell_test_support::ScopedEnv home_{"HOME", tmp_.path().string()};
    fs::path connect_ = tmp_ / "state/connect";
    fs::path file_ = tmp_ / ".tool/settings.json";
};

TEST_F(Journal, FirstWriteOfAMissingFileIsUndoneByRemovingItAndItsFolders) {
    // None of a, b and c exists yet. The record names only the topmost folder made, a, and from
    // that the put-back knows how far up it may clear.
    const fs::path deep = tmp_ / "a/b/c/settings.json";
    ASSERT_TRUE(write(deep, {edit({"env", "URL"}, R"("http://127.0.0.1:1")")}));
    EXPECT_EQ(read_text(deep), "{\n  \"env\": {\n    \"URL\": \"http://127.0.0.1:1\"\n  }\n}\n");
    const std::string text = read_text(record_of(deep));
    // Unlike the settings file, the record ends at its closing brace with no newline.
    EXPECT_EQ(text.back(), '}');
    const Record r = record(deep);
    EXPECT_FALSE(r.original);
    EXPECT_EQ(r.created_dir, (tmp_ / "a").string());
    // A key that had no value is listed in keys but not in prior; the absence from prior is what
    // tells a put-back to remove it.
    EXPECT_TRUE(r.prior.empty());
    EXPECT_EQ(r.keys, std::vector<std::string>{"env/URL"});
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(deep))));
    // The record is readable and writable by its owner alone, mode 0600, as it carries the text of
    // the user's settings.
    EXPECT_EQ((fs::status(record_of(deep)).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", deep);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::Removed);
    EXPECT_FALSE(fs::exists(tmp_ / "a"));
    EXPECT_FALSE(fs::exists(record_of(deep)));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(deep))));
}

TEST_F(Journal, FirstWriteOfAnExistingFileKeepsItsTextAndPriorValues) {
    // The leading spaces and the double newline at the end would be lost if the text were rebuilt
    // from parsed values, so they show that the original comes back as bytes.
    const std::string original = "  {\"model\": \"mine\", \"keep\": 1}\n\n";
    write_text(file_, original);
    ASSERT_TRUE(write(file_, {edit({"model"}, R"("served")"), edit({"env", "KEY"}, R"("x")")}));
    const Record r = record(file_);
    EXPECT_EQ(r.original, original);
    // Two keys were written, but only model had a value before, so prior has one entry.
    ASSERT_EQ(r.prior.size(), 1u);
    EXPECT_EQ(*r.prior.find("model"), boost::json::value("mine"));
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", file_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::Restored);
    EXPECT_EQ(read_text(file_), original);
}

TEST_F(Journal, SecondWritesAndPutBacks) {
    // Second write with other keys, the user left the old ones alone.
    write_text(file_, R"({"a": 1, "b": 2})");
    ASSERT_TRUE(write(file_, {edit({"a"}, "10"), edit({"n"}, "5")}));
    // This write leaves out n, which the first one added. The file still holds 5 there, so n is
    // taken out; it had no earlier value to return to.
    ASSERT_TRUE(write(file_, {edit({"a"}, "11"), edit({"b"}, "20")}));
    Record r = record(file_);
    EXPECT_EQ(boost::json::parse(read_text(file_)), boost::json::parse(R"({"a": 11, "b": 20})"));
    // The prior value of a is still the user's 1, not the 10 of the first write. A later write
    // must not record the journal's own value as the user's, or the put-back would bring back 10.
    // The value of b joins on its first use.
    EXPECT_EQ(*r.prior.find("a"), boost::json::value(1));
    EXPECT_EQ(*r.prior.find("b"), boost::json::value(2));
    EXPECT_EQ(r.prior.size(), 2u);
    EXPECT_FALSE(r.keys_only);

    // The user edits the file before the next write: keys_only from then on.
    write_text(file_, R"({"a": 11, "b": 20, "user": true})");
    ASSERT_TRUE(write(file_, {edit({"a"}, "11"), edit({"b"}, "20")}));
    EXPECT_TRUE(record(file_).keys_only);
    // The user changes a journal key: it stays as they set it.
    write_text(file_, R"({"a": 99, "b": 20, "user": true})");
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", file_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    // Key a holds 99 where 11 was written, so it counts as the user's and stays. Key b still holds
    // the written 20 and returns to 2, and the member user isn't the journal's to touch.
    EXPECT_EQ(boost::json::parse(read_text(file_)), boost::json::parse(R"({"a": 99, "b": 2, "user": true})"));
}

TEST_F(Journal, AKeyTheNextWriteDropsGoesBackOnlyWhereTheUserLeftIt) {
    write_text(file_, R"({"a": 1, "b": 2, "c": 3})");
    ASSERT_TRUE(write(file_, {edit({"a"}, "10"), edit({"b"}, "20")}));
    // The user changes "b" and leaves "a" as written; the next write sets only "c".
    write_text(file_, R"({"a": 10, "b": 99, "c": 3})");
    ASSERT_TRUE(write(file_, {edit({"c"}, "30")}));
    // Key a still read 10, as written, so dropping it brings back 1. Key b read 99 instead of 20
    // and keeps it. Only c gets a new value.
    EXPECT_EQ(boost::json::parse(read_text(file_)), boost::json::parse(R"({"a": 1, "b": 99, "c": 30})"));
    const Record r = record(file_);
    // Neither dropped key stays in the record, so a later put-back can't change a or b again.
    EXPECT_EQ(r.keys, std::vector<std::string>{"c"});
    ASSERT_EQ(r.prior.size(), 1u);
    EXPECT_EQ(*r.prior.find("c"), boost::json::value(3));
}

TEST_F(Journal, KeysOnlyPutsBackKeyByKeyEvenWhenTheFileEqualsWrittenAgain) {
    write_text(file_, R"({"a": 1})");
    ASSERT_TRUE(write(file_, {edit({"a"}, "2")}));

    write_text(file_, R"({"a": 2, "user": 1})");
    // The file no longer equals the recorded text when this write starts, so the record turns to
    // keys_only. The path x, y also makes an object x that wasn't there.
    ASSERT_TRUE(write(file_, {edit({"a"}, "2"), edit({"x", "y"}, "3")}));
    write_text(file_, read_text(file_));  // unchanged: equals written
    // The original text is {"a": 1}. Putting it back whole because the file equals the written
    // text would lose the member user, which came in between the two writes; keys_only prevents
    // that.
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", file_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    // "x" had no value: it goes with the object it leaves empty.
    EXPECT_EQ(boost::json::parse(read_text(file_)), boost::json::parse(R"({"a": 1, "user": 1})"));
}

TEST_F(Journal, CodexTakesBackItsModelKeysWhateverTheUserSet) {
    const fs::path toml = tmp_ / ".codex/config.toml";
    write_text(toml, "# mine\nmodel = \"o\"\n");
    ASSERT_TRUE(write(toml, {edit({"model"}, R"("served")"), edit({"other"}, R"("x")")}, "codex"));
    write_text(toml, "# mine\nmodel = \"user\"\nother = \"user\"\n");
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "codex", toml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    // Only the model line changes; the rest keeps its bytes.
    EXPECT_EQ(read_text(toml), "# mine\nmodel = \"o\"\nother = \"user\"\n");
}

// A key the connect took out goes back where it stood among its table's
// keys and as it stood (white space and comment), and a value of the user's
// at a key Codex rewrites itself is replaced and named.
TEST_F(Journal, AKeyPutBackKeyByKeyGoesBackWhereAndAsItStood) {
    const fs::path toml = tmp_ / ".codex/config.toml";
    struct Case {
        const char* what;
        std::string original;
    };
    const Case cases[] = {
        {"between two keys", "model = \"gpt-5\"\nmodel_reasoning_effort = \"high\"   \nnotify = [\n  \"x\",\n]\n"},
        {"first of its table", "model_reasoning_effort = \"high\" # mine\nmodel = \"gpt-5\"\nnotify = [\"x\"]\n"},
        {"in a table of its own, last", "model = \"gpt-5\"\n\n[profiles.a]\nx = 1\nmodel_reasoning_effort=\"low\"\n\n[b]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the record folder so that each case starts with a first write; a record left by a
        // failed case would turn it into a second one.
        fs::remove_all(connect_);
        write_text(toml, c.original);
        // The key path is chosen by the case's label, so rewording the third label would send the
        // edit to the top-level key, which that text doesn't have.
        const std::vector<std::string> effort =
            std::string(c.what).starts_with("in a table") ? std::vector<std::string>{"profiles", "a", "model_reasoning_effort"}
                                                          : std::vector<std::string>{"model_reasoning_effort"};
        // A null value takes the key out of the file instead of writing a null; the next check
        // relies on that.
        ASSERT_TRUE(write(toml, {edit({"model"}, R"("qwen")"), ConfigEdit{effort, nullptr}}, "codex"));
        ASSERT_EQ(read_text(toml).find("model_reasoning_effort"), std::string::npos);
        std::string edited = read_text(toml);
        // The 6 is the length of "qwen" with its two quotes. The user's other model and the added
        // note make the file differ from the written text, so the put-back has to go key by key.
        edited.replace(edited.find("\"qwen\""), 6, "\"llama\"");
        write_text(toml, edited + "# a note of theirs\n");
        std::vector<ReplacedValue> replaced;
        auto back = put_config_back(hold_connect_lock(connect_), connect_, "codex", toml, &replaced);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, PutBack::KeysPutBack);
        EXPECT_EQ(read_text(toml), c.original + "# a note of theirs\n");
        // Each entry gives the key, the value found in the file and the value put in its place.
        // The effort key isn't listed, because it was absent and no value of the user's was lost.
        EXPECT_EQ(replaced, (std::vector<ReplacedValue>{{"model", "llama", boost::json::value("gpt-5")}}));
    }
}

TEST_F(Journal, AKeyByKeyPutBackOfTomlGivesTheUntouchedBytesBack) {
    const fs::path toml = tmp_ / ".codex/config.toml";
    const std::string original = "# mine\nmodel = \"o\"  # pinned\n\n[tools]\nx = 1\n";
    write_text(toml, original);
    // One key replaces a value that has a comment behind it, the other adds a line. The put-back
    // has to change the first within its line and remove the second entirely.
    ASSERT_TRUE(write(toml, {edit({"model"}, R"("served")"), edit({"model_provider"}, R"("strell")")}, "codex"));
    write_text(toml, read_text(toml) + "# a note of theirs\n");
    EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "codex", toml), PutBack::KeysPutBack);
    // Comparing bytes proves more than comparing values: the two spaces before "# pinned" and the
    // empty line before the table are the same as before the connect.
    EXPECT_EQ(read_text(toml), original + "# a note of theirs\n");
}

// A connect splices its members into the file's own layout, and a put-back
// of a file the user edited since takes them out again the same way, with
// the user's comments read as the tool reads them.
TEST_F(Journal, AKeyByKeyPutBackOfJsonKeepsTheFilesLayoutAndTheUsersComments) {
    const std::string original =
        "{\n    \"model\":  \"mine\",\n    \"permissions\": {\n        \"allow\": [\"Bash(ls)\"]\n    }\n}\n";
    write_text(file_, original);
    ASSERT_TRUE(write(file_, {edit({"model"}, R"("served")"), edit({"env", "URL"}, R"("http://127.0.0.1:1")")}));
    // The new members copy the file's habits: four spaces for each level and two spaces after the
    // colon, as in the model line. The closing brace of permissions gains a comma, since env now
    // follows it.
    EXPECT_EQ(read_text(file_),
              "{\n    \"model\":  \"served\",\n    \"permissions\": {\n        \"allow\": [\"Bash(ls)\"]\n    },\n"
              "    \"env\":  {\n        \"URL\":  \"http://127.0.0.1:1\"\n    }\n}\n");

    std::string edited = read_text(file_);
    const std::string allowed = "[\"Bash(ls)\"]";
    // The comma now stands after the last member of its object, with a comment behind it. Strict
    // JSON allows neither, so the put-back must read the file more leniently and still keep both.
    edited.replace(edited.find(allowed), allowed.size(), "[\"Bash(ls)\", \"Read\"], // mine");
    // Offset 2 is just behind the opening brace and its newline, so the note becomes the first
    // line inside the object.
    edited.insert(2, "    // the user's own note\n");
    write_text(file_, edited);
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", file_);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    // The env member goes together with the comma that was added for it, while the comma the user
    // typed after the allow list stays.
    EXPECT_EQ(read_text(file_), "{\n    // the user's own note\n    \"model\":  \"mine\",\n    \"permissions\": {\n"
                                "        \"allow\": [\"Bash(ls)\", \"Read\"], // mine\n    }\n}\n");
}

// Claude Code and OpenCode read their settings past a UTF-8 byte-order
// mark; every write keeps it, wholesale put-backs and key-by-key ones.
TEST_F(Journal, AByteOrderMarkStaysThroughWritesAndPutBacks) {
    // These three bytes are U+FEFF in UTF-8. They aren't part of the JSON, so they have to be
    // skipped for parsing and put in front again when the file is written.
    const std::string bom = "\xEF\xBB\xBF";
    const std::string original = bom + "{\n  \"theme\": \"dark\"\n}\n";
    for (const auto& [tool, file] : {std::pair<std::string, fs::path>{"claude", file_},
                                     std::pair<std::string, fs::path>{"opencode", tmp_ / "opencode.json"}}) {
        SCOPED_TRACE(tool);
        write_text(file, original);
        ASSERT_TRUE(write(file, {edit({"env", "URL"}, R"("http://127.0.0.1:1")")}, tool));
        EXPECT_EQ(read_text(file), bom + "{\n  \"theme\": \"dark\",\n  \"env\": {\n    \"URL\": \"http://127.0.0.1:1\"\n  }\n}\n");
        // The file is untouched since the write, so this is the wholesale way back; the second
        // round below edits it first to reach the key-by-key way.
        EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, tool, file), PutBack::Restored);
        EXPECT_EQ(read_text(file), original);

        // A new write is needed because the put-back above used up the record; without one the
        // next put-back would find nothing to undo.
        ASSERT_TRUE(write(file, {edit({"env", "URL"}, R"("http://127.0.0.1:1")")}, tool));
        std::string edited = read_text(file);
        edited.replace(edited.find("dark"), 4, "light");
        write_text(file, edited);
        EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, tool, file), PutBack::KeysPutBack);
        EXPECT_EQ(read_text(file), bom + "{\n  \"theme\": \"light\"\n}\n");
    }
}

// A file its owner can't write is the user's word that it stays as it is,
// at the connect and at the put-back alike; the record stays for a later
// one.
TEST_F(Journal, AReadOnlyFileIsRefusedAndKeepsItsRecord) {
    for (const fs::path& file : {file_, tmp_ / ".codex/config.toml"}) {
        SCOPED_TRACE(file.filename().string());
        // Error texts show the home folder as "~", and HOME is the temporary folder here, so the
        // expected name is built from the path relative to it.
        const std::string shown = "~/" + fs::relative(file, tmp_.path()).string();
        const std::string original = config_kind(file) == ConfigKind::Toml ? "model = \"o\"\n" : "{\"model\": \"o\"}\n";
        write_text(file, original);
        // Mode 0444. The file could still be replaced by renaming another over it, since that
        // needs write permission on the folder only, so the refusal has to come from looking at
        // the file's own mode.
        fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        auto refused = write(file, {edit({"model"}, R"("served")")});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), kConfigWriteFailed);
        EXPECT_EQ(refused.error().to_string(), shown + " is read-only; make it writable, or run with --print");
        EXPECT_EQ(read_text(file), original);
        // A refused connect leaves no trace: neither a record, which would make the file look
        // connected, nor a prepared file, which would look like an interrupted write.
        EXPECT_FALSE(fs::exists(record_of(file)));
        EXPECT_FALSE(fs::exists(prepared_file_path(record_of(file))));

        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        ASSERT_TRUE(write(file, {edit({"model"}, R"("served")")}));
        const std::string connected = read_text(file);
        fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove);
        auto kept = put_config_back(hold_connect_lock(connect_), connect_, "claude", file);
        ASSERT_FALSE(kept);
        // The same refusal gives other advice here: a connect can be run with --print, while a
        // put-back can only be tried again.
        EXPECT_EQ(kept.error().to_string(), shown + " is read-only; make it writable, then disconnect again");
        EXPECT_EQ(read_text(file), connected);
        // The record must outlive the refusal, because it holds the only copy of the original that
        // the put-back further down restores.
        EXPECT_TRUE(fs::exists(record_of(file)));

        fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
        EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", file), PutBack::Restored);
        EXPECT_EQ(read_text(file), original);
    }
}

TEST_F(Journal, ADeletedFileComesBackWithTheModeItHad) {
    // One mode gives the group a right, one gives it to others and one to neither, so no fixed
    // default could pass all three rounds.
    for (const fs::perms mode : {fs::perms(0640), fs::perms(0604), fs::perms(0600)}) {
        write_text(file_, "{}\n");
        fs::permissions(file_, mode);
        ASSERT_TRUE(write(file_, {edit({"a"}, "1")}));
        EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask, mode) << "kept by the connect";
        // With the file gone its mode can't be read from the disk any more, so the put-back has to
        // take it from what was kept at the connect.
        fs::remove(file_);
        EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", file_), PutBack::Restored);
        EXPECT_EQ(read_text(file_), "{}\n");
        EXPECT_EQ(fs::status(file_).permissions() & fs::perms::mask, mode) << static_cast<unsigned>(mode);
    }
}

TEST_F(Journal, DeletedFilesAndEmptyViews) {
    write_text(file_, "{}");
    ASSERT_TRUE(write(file_, {edit({"a"}, "1")}));
    fs::remove(file_);
    // A deleted file doesn't count as edited: the original returns whole, not key by key.
    EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", file_), PutBack::Restored);
    EXPECT_EQ(read_text(file_), "{}");

    const fs::path fresh = tmp_ / "fresh.json";
    ASSERT_TRUE(write(fresh, {edit({"a"}, "1")}));
    fs::remove(fresh);
    // The file didn't exist before the connect and doesn't now, so there is nothing left to
    // delete, yet the result is Removed and not an error. The next write then starts afresh.
    EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", fresh), PutBack::Removed);
    EXPECT_FALSE(fs::exists(fresh));

    // A user edit makes it key by key; with the key gone the view is empty.
    ASSERT_TRUE(write(fresh, {edit({"a"}, "1")}));
    // The value of a is the same as written, only the layout differs. The comparison is made on
    // the text, so this counts as an edit.
    write_text(fresh, "{\"a\": 1}");
    // Taking a out leaves an empty object in a file the journal itself made, so the file goes too
    // instead of staying behind as "{}".
    EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", fresh), PutBack::Removed);
    EXPECT_FALSE(fs::exists(fresh));
    // The put-back before ended the record, so a repeated one reports NoRecord and doesn't create
    // the file.
    EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", fresh), PutBack::NoRecord);
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(Journal, DamagedRecordLeavesBothFiles) {
    write_text(file_, R"({"a": 1})");
    // The damaged text goes to the very path the journal works out for this file and tool, so both
    // operations come upon it.
    write_text(record_of(file_), "{not json");
    const std::string want_start = "Strell's record of ~/.tool/settings.json is damaged (";
    for (int op = 0; op < 2; ++op) {
        SCOPED_TRACE(op);
        // The two calls have different result types, so the put-back's error is wrapped to share
        // the checks below. It is taken without a test first, which relies on the put-back
        // failing.
        Result<void> result =
            op == 0 ? write(file_, {edit({"a"}, "2")})
                    : Result<void>(
                          unexpected(put_config_back(hold_connect_lock(connect_), connect_, "claude", file_).error()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code(), kConfigUnreadable);
        const std::string msg = result.error().to_string();
        EXPECT_EQ(msg.rfind(want_start, 0), 0u) << msg;
        // The reader's own words between the parentheses are left open; only the text around them
        // is fixed. The record is shown up to "claude-", as the hash depends on the temporary
        // path.
        EXPECT_NE(msg.find("), so Strell leaves the file as it is and keeps the record (~/state/connect/claude-"),
                  std::string::npos) << msg;
        EXPECT_EQ(read_text(file_), R"({"a": 1})");
        EXPECT_EQ(read_text(record_of(file_)), "{not json");
    }
}

TEST_F(Journal, AFileChangedMeanwhileKeepsTheOtherProgramsText) {
    write_text(file_, R"({"a": 1})");
    // Prepared is reported once the prepared file is written and before the settings file is
    // replaced. A save at that moment is what the replacement has to notice by comparing the file
    // with the text it read.
    set_journal_step_observer([&](JournalStep step, const fs::path&) {
        if (step == JournalStep::Prepared) write_text(file_, R"({"theirs": 1})");
        return StepVerdict::GoOn;
    });
    auto r = write(file_, {edit({"a"}, "2")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kConfigChanged);
    EXPECT_EQ(r.error().to_string(),
              "~/.tool/settings.json changed while Strell was updating it, so Strell left it as it is; try again");
    EXPECT_EQ(read_text(file_), R"({"theirs": 1})");
    // Nothing of the write remains, as the settings file was never replaced. A prepared file left
    // here would describe a change that didn't happen.
    EXPECT_FALSE(fs::exists(record_of(file_)));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(file_))));

    // A put-back that would remove the file the journal made.
    set_journal_step_observer({});
    const fs::path made = tmp_ / "made/settings.json";
    // The observer is cleared before this write so that it goes through; the next observer is
    // meant for the put-back alone.
    ASSERT_TRUE(write(made, {edit({"a"}, "1")}));
    set_journal_step_observer([&](JournalStep step, const fs::path&) {
        if (step == JournalStep::Prepared) write_text(made, R"({"theirs": 1})");
        return StepVerdict::GoOn;
    });
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", made);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().code(), kConfigChanged);
    EXPECT_EQ(read_text(made), R"({"theirs": 1})");
    // Here a record existed before the failed step and it has to stay, since the file is still
    // connected and a later put-back needs it. Only the prepared file goes.
    EXPECT_TRUE(fs::exists(record_of(made)));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(made))));
}

TEST_F(Journal, FailuresByStructure) {
    // A folder where the record goes: the file is put back, the folders made go.
    const fs::path deep = tmp_ / "made/settings.json";
    // A folder at the record's path makes the record's write fail. The record comes after the
    // settings file, so by then the new file and its folder exist and have to be undone.
    fs::create_directories(record_of(deep));
    auto r = write(deep, {edit({"a"}, "1")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(tmp_ / "made"));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(deep))));

    // A file that can't be written (a name with no room for its temporary
    // file's, as a full disk would refuse it): the folders made for it go.
    const fs::path unwritable = tmp_ / "made/deeper" / (std::string(250, 'n') + ".json");
    // The 250 letters and ".json" make 255 bytes, the longest name that common file systems take.
    // The name itself is valid, but a temporary name made longer from it isn't, so the failure
    // comes after the folders were made.
    r = write(unwritable, {edit({"a"}, "1")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(tmp_ / "made"));
    EXPECT_FALSE(fs::exists(record_of(unwritable)));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(unwritable))));

    write_text(file_, R"({"a": 1})");
    fs::create_directories(record_of(file_));
    // The same failure with a file that existed: undoing it means writing the old text back, not
    // deleting the file.
    ASSERT_FALSE(write(file_, {edit({"a"}, "2")}));
    EXPECT_EQ(read_text(file_), R"({"a": 1})");
    // The folder is empty, so a plain remove is enough. It has to go, or the next write could fail
    // at the record again instead of at the prepared file.
    fs::remove(record_of(file_));

    // A folder where the prepared file goes: nothing is touched, and the
    // error names the file (the data folder may be on another disk than the
    // settings).
    const fs::path prepared = prepared_file_path(record_of(file_));
    fs::create_directories(prepared);
    r = write(file_, {edit({"a"}, "2")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
    EXPECT_NE(r.error().to_string().find("couldn't write " + platform::display_path(prepared) + ": "),
              std::string::npos)
        << r.error();
    EXPECT_EQ(read_text(file_), R"({"a": 1})");
    EXPECT_FALSE(fs::exists(record_of(file_)));
}

TEST_F(Journal, AFileTheToolSavesWhileTheRecordFailsKeepsTheToolsText) {
    struct Case {
        const char* what;
        std::optional<std::string> original;  // none: the journal makes the file
    };
    const std::vector<Case> cases = {{"an existing file", R"({"a": 1})"}, {"a file the write made", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both rounds use the same path, so the settings folder and the journal's folder are
        // cleared first; otherwise the second round would find the first one's file and prepared
        // record.
        const fs::path file = tmp_ / "made" / "settings.json";
        fs::remove_all(tmp_ / "made");
        fs::remove_all(connect_);
        if (c.original) write_text(file, *c.original);
        // Between the file's replacement and the record's write, the tool
        // saves the file and the record can't be written.
        set_journal_step_observer([&](JournalStep step, const fs::path&) {
            // At Replaced the new text is in place and the record isn't written yet. The inner
            // folder x keeps the record's path from being an empty folder, which a plain remove
            // could clear away.
            if (step == JournalStep::Replaced) {
                write_text(file, R"({"theirs": 1})");
                fs::create_directories(record_of(file) / "x");
            }
            return StepVerdict::GoOn;
        });
        auto r = write(file, {edit({"a"}, "2")});
        // The observer refers to file, a local of this round, so it must be gone before the round
        // ends.
        set_journal_step_observer({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreErrorKind::Io);
        // Undoing the write would normally bring the old text back or delete the file. It no
        // longer holds what the journal wrote, so either step would destroy the tool's save.
        EXPECT_EQ(read_text(file), R"({"theirs": 1})");
        auto prepared = read_prepared_record(record_of(file));
        ASSERT_TRUE(prepared) << "the prepared file stays for recovery";
        // For the file the write made, both sides are empty: the prepared file says that there was
        // no text before.
        EXPECT_EQ(prepared->before, c.original);
    }
}

TEST_F(Journal, AReplacementThatFailsWithTheNewTextInPlaceGoesOn) {
    log::Capture logs{"strell_core::connect"};
    write_text(file_, R"({"a": 1})");
    // Another writer puts the very text the journal is about to write: the
    // checked replacement fails, yet the file holds what was meant.
    set_journal_step_observer([&](JournalStep step, const fs::path&) {
        // The prepared file is already on disk at this step, so the text about to be written can
        // be read from its after member.
        if (step == JournalStep::Prepared) write_text(file_, *read_prepared_record(record_of(file_))->after);
        return StepVerdict::GoOn;
    });
    ASSERT_TRUE(write(file_, {edit({"a"}, "2")}));
    EXPECT_EQ(boost::json::parse(read_text(file_)), boost::json::parse(R"({"a": 2})"));
    // The record is completed as after a normal write, with the text that is really in the file,
    // so a later put-back can tell whether the user edited it.
    EXPECT_EQ(record(file_).written, read_text(file_));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(file_))));
    // The caller sees success, so this warning is the only sign that the replacement itself
    // reported an error; it carries that error in a field.
    auto warned = logs.find(log::Level::Warn, "config replaced, but not confirmed saved to disk");
    ASSERT_TRUE(warned) << logs.text();
    EXPECT_EQ(*warned->field("file"), "~/.tool/settings.json");
    EXPECT_NE(warned->field("error")->find("changed while Strell was updating it"), std::string::npos);

    // The same for a put-back.
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "claude", file_);
    // The observer stayed set during the put-back on purpose. There the prepared after text is the
    // original, so the file already held it when the put-back came to replace it.
    set_journal_step_observer({});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::Restored);
    EXPECT_EQ(read_text(file_), R"({"a": 1})");
    EXPECT_FALSE(fs::exists(record_of(file_)));
    EXPECT_FALSE(fs::exists(prepared_file_path(record_of(file_))));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "config put back, but not confirmed saved to disk",
                              {{"file", "~/.tool/settings.json"}}))
        << logs.text();
}

TEST_F(Journal, ALinkedSettingsFileStaysALink) {
    const fs::path real = tmp_ / "dotfiles/settings.json";
    write_text(real, R"({"a": 1})");
    fs::create_directories(file_.parent_path());
    fs::create_symlink(real, file_);
    // Mode 0640 is set on the link's target, so the check after the write shows that the
    // replacement took over the target's mode.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(write(file_, {edit({"a"}, "2")}));
    // Renaming a new file over the link's own path would turn it into a plain file and leave the
    // one in dotfiles unchanged; the write has to follow the link first.
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(boost::json::parse(read_text(real)), boost::json::parse(R"({"a": 2})"));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(*put_config_back(hold_connect_lock(connect_), connect_, "claude", file_), PutBack::Restored);
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(read_text(real), R"({"a": 1})");
}

// A project folder reached through a link and by its own path is one file:
// the second way in is refused, so that the one record keeps the user's text
// and its put-back gives it back.
TEST_F(Journal, OneFileKeepsOneRecordWhicheverPathReachesIt) {
    const fs::path real = tmp_ / "src/real";
    const fs::path linked = tmp_ / "src/linked";
    for (const bool existed : {true, false}) {
        for (const bool through_link_first : {true, false}) {
            SCOPED_TRACE(std::string(existed ? "a file of the user's" : "a file the connect makes") +
                         (through_link_first ? ", through the link first" : ", by its own path first"));
            // Each of the four combinations starts without files or records, since a record from
            // the round before would decide which path counts as the first.
            fs::remove_all(tmp_ / "src");
            fs::remove_all(connect_);
            fs::create_directories(real);
            fs::create_symlink(real, linked);
            if (existed) write_text(real / "opencode.json", R"({"theme": "mine"})");
            const fs::path first = (through_link_first ? linked : real) / "opencode.json";
            const fs::path second = (through_link_first ? real : linked) / "opencode.json";

            ASSERT_TRUE(write(first, {edit({"model"}, R"("served")")}, "opencode"));
            const std::string connected = read_text(real / "opencode.json");
            // The record's name is hashed from the path as given, so the second path has no record
            // of its own. Going on would store the served text as this path's original, and the
            // user's text could no longer be told from it.
            auto refused = write(second, {edit({"model"}, R"("other")")}, "opencode");
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code(), kConfigWriteFailed);
            EXPECT_EQ(refused.error().to_string(), platform::display_path(second) + " is already connected, as " +
                                                       platform::display_path(first) +
                                                       "; use that path to change or undo it");
            EXPECT_EQ(read_text(real / "opencode.json"), connected);
            EXPECT_FALSE(fs::exists(record_of(second, "opencode")));

            // Through the recorded path the file changes as before, and its
            // put-back gives the user's text back.
            ASSERT_TRUE(write(first, {edit({"model"}, R"("next")")}, "opencode"));
            // Two writes went through the first path, and the put-back goes behind both: it
            // returns the text from before the first write, or removes the file if there was none.
            auto back = put_config_back(hold_connect_lock(connect_), connect_, "opencode", first);
            ASSERT_TRUE(back) << back.error();
            if (existed)
                EXPECT_EQ(read_text(real / "opencode.json"), R"({"theme": "mine"})");
            else
                EXPECT_FALSE(fs::exists(real / "opencode.json"));
        }
    }
}

TEST_F(Journal, AStoppedWriteLeavesThePreparedFileForRecovery) {
    write_text(file_, R"({"a": 1})");
    // Stop ends the write straight after the settings file is replaced, so the steps that would
    // follow, the record and the clearing of the prepared file, don't take place.
    set_journal_step_observer([](JournalStep step, const fs::path&) {
        return step == JournalStep::Replaced ? StepVerdict::Stop : StepVerdict::GoOn;
    });
    ASSERT_FALSE(write(file_, {edit({"a"}, "2")}));
    auto prepared = read_prepared_record(record_of(file_));
    ASSERT_TRUE(prepared);
    // With before and after both kept, recovery can compare them with the file on disk and tell
    // whether the replacement happened; here the file equals after.
    EXPECT_EQ(prepared->before, R"({"a": 1})");
    EXPECT_EQ(prepared->after, read_text(file_));
    // No record existed before this write, so record_before is empty, while record_after holds the
    // text the record was to get. With it the write can be completed without working out the edits
    // again.
    EXPECT_FALSE(prepared->record_before);
    EXPECT_TRUE(prepared->record_after);
}

}  // namespace
}  // namespace strell_core::connect
