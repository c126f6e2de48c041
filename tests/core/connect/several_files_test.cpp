/*
 * Runs changes that span several config files through their whole life, on real files under a
 * temporary home folder. Preparing a change writes a change file with a snapshot; journalled
 * writes then add one prepared file per record; and the change ends by being dropped, undone, or
 * released unfinished for a later recovery. The cases check what each ending leaves on disk: the
 * user's files, their records, the prepared files and the change file. The fixture supplies one
 * connected file and one that doesn't exist yet, so an undo has to restore the first and delete
 * the second.
 */
#include "core/connect/several_files.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/recovery.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::write_text;

// A change over Codex's two files: config.toml (there already, with a record
// of an earlier connect) and the model catalogue (not there yet).
class SeveralFiles : public ::testing::Test {
protected:
    // The first connect is a finished write outside a change, so config.toml has a record before a
    // case begins. EXPECT is used because the ASSERT macros return from the function, which a
    // constructor doesn't allow.
    SeveralFiles() {
        write_text(toml_, "# mine\nmodel = \"o\"\n");
        EXPECT_TRUE(write(toml_, "model", "\"first\""));
        toml_record_text_ = read_text(record(toml_));
    }
    // The observer outlives the case that sets it. Clearing it here covers a case that an ASSERT
    // ends early, which would otherwise leave its lambda in place for the next one.
    ~SeveralFiles() override { set_journal_step_observer({}); }

    // Sets one key through the journal, taking the connect lock for this call. The value is JSON
    // text, so a string needs its own quotes: "\"second\"" sets second, while "[]" sets an empty
    // array.
    Result<void> write(const fs::path& file, std::string key, std::string_view json) {
        const std::vector<ConfigEdit> edits = {ConfigEdit{{std::move(key)}, boost::json::parse(json)}};
        return write_config_journalled(hold_connect_lock(connect_), connect_, {"codex", file, edits});
    }
    fs::path record(const fs::path& file) const { return record_file_path(connect_, "codex", file); }
    // The order given here, catalogue before config.toml, is the order of the snapshot and of the
    // messages an undo returns. The name picks the change file (codex-models gives
    // codex-models.change), while the tool stays codex, so two changes under different names share
    // the same records.
    Result<PreparedChange> prepare(std::string name = "codex") {
        const std::vector<fs::path> files = {catalogue_, toml_};
        return prepare_several_files(hold_connect_lock(connect_), connect_, "codex", name, files);
    }
    std::size_t prepared_files() const { return list_files_with_extension(connect_, "prepared").size(); }

    // Declared first because the members below build their values from it; it is also destroyed
    // last, after HOME has been dealt with.
    strell_test_support::TempDir tmp_{"several"};
    // With HOME inside the temporary folder, the undo messages show the files as ~/.codex/...,
    // which the cases compare word for word.
    strell_test_support::ScopedEnv home_{"HOME", tmp_.path().string()};
    fs::path connect_ = tmp_ / "state/connect";
    fs::path toml_ = tmp_ / ".codex/config.toml";
    fs::path catalogue_ = tmp_ / ".codex/tarnwick-models.json";
    fs::path change_file_ = connect_ / "codex.change";
    // The record as the first connect left it, which an undo must bring back byte for byte.
    std::string toml_record_text_;
};

TEST_F(SeveralFiles, TheSnapshotHoldsEveryFileAndRecordAndTheRecordsAreHeldUntilCommit) {
    auto change = prepare();
    ASSERT_TRUE(change) << change.error();
    auto snapshot = read_snapshot(read_text(change_file_));
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    // An empty optional stands for something that wasn't there: the catalogue has neither text nor
    // record yet, config.toml has both. An undo reads the first as "delete" and the second as "put
    // back".
    const std::vector<Before> want = {
        {catalogue_.string(), std::nullopt, record(catalogue_).string(), std::nullopt},
        {toml_.string(), read_text(toml_), record(toml_).string(), toml_record_text_},
    };
    EXPECT_EQ(snapshot->before, want);
    EXPECT_EQ(change->snapshot(), want);
    EXPECT_TRUE(change_record_registered(record(toml_)));
    // The change file holds the full text of the user's config, so it must be readable and
    // writable by its owner and by nobody else.
    EXPECT_EQ((fs::status(change_file_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    // One file written twice: one prepared file, the first before and the last after.
    const std::string before = read_text(toml_);
    // The model goes from first to second to third within one change. The prepared file must pair
    // the text with first and the text with third, since an undo goes straight back to the start
    // and compares the file with the last write.
    ASSERT_TRUE(write(toml_, "model", "\"second\""));
    ASSERT_TRUE(write(toml_, "model", "\"third\""));
    ASSERT_TRUE(write(catalogue_, "models", "[]"));
    // Three writes over two files leave two prepared files, because the second write to
    // config.toml updates the one already there.
    EXPECT_EQ(prepared_files(), 2u);
    auto prepared = read_prepared_record(record(toml_));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->before, before);
    EXPECT_EQ(prepared->after, read_text(toml_));
    EXPECT_EQ(prepared->record_before, toml_record_text_);
    EXPECT_EQ(prepared->record_after, read_text(record(toml_)));

    // Dropping commits the change: the prepared files and the change file go and the record is
    // released, but the written text stays.
    drop_prepared_change(std::move(*change));
    EXPECT_EQ(prepared_files(), 0u);
    EXPECT_FALSE(fs::exists(change_file_));
    EXPECT_FALSE(change_record_registered(record(toml_)));
    EXPECT_EQ(read_text(toml_), "# mine\nmodel = \"third\"\n");
}

TEST_F(SeveralFiles, AFailureAfterTheFirstFileUndoesItAndLeavesTheRestAlone) {
    // The catalogue is written; config.toml's write never comes.
    auto change = prepare();
    ASSERT_TRUE(change);
    const std::string toml_text = read_text(toml_);
    ASSERT_TRUE(write(catalogue_, "models", "[]"));
    // An undo returns one message for each file it couldn't put back, so an empty list means that
    // it finished.
    EXPECT_TRUE(undo_several_files(std::move(*change)).empty());
    EXPECT_FALSE(fs::exists(catalogue_));
    // The catalogue had no record before the change, so its new record is deleted along with the
    // file rather than rewritten.
    EXPECT_FALSE(fs::exists(record(catalogue_)));
    EXPECT_EQ(read_text(toml_), toml_text);
    EXPECT_EQ(read_text(record(toml_)), toml_record_text_);
    EXPECT_EQ(prepared_files(), 0u);
    EXPECT_FALSE(fs::exists(change_file_));
    EXPECT_FALSE(change_record_registered(record(catalogue_)));

    // Both written: both go back, config.toml to its bytes and its record.
    auto both = prepare();
    ASSERT_TRUE(both);
    ASSERT_TRUE(write(catalogue_, "models", "[]"));
    ASSERT_TRUE(write(toml_, "model", "\"second\""));
    EXPECT_TRUE(undo_several_files(std::move(*both)).empty());
    EXPECT_EQ(read_text(toml_), toml_text);
    EXPECT_EQ(read_text(record(toml_)), toml_record_text_);
    EXPECT_FALSE(fs::exists(catalogue_));
}

// Files made in folders that weren't there take those folders with them when
// the change is undone, in the change's own undo as in the recovery of one cut
// short, whatever order the files were written in; a folder the user has put
// something into meanwhile stays.
TEST_F(SeveralFiles, FoldersTheChangeMadeForItsFilesGoWhenItIsUndone) {
    const fs::path base = tmp_ / ".local/share";
    // This folder exists before the change, so it must outlast each undo; Claude-3p and
    // configLibrary below it are made by the writes.
    fs::create_directories(base);
    const fs::path made = base / "Claude-3p";
    const fs::path top = made / "claude_desktop_config.json";
    const fs::path entry = made / "configLibrary/entry.json";
    const fs::path meta = made / "configLibrary/_meta.json";
    const auto change_over = [&](std::vector<fs::path> files) {
        return prepare_several_files(hold_connect_lock(connect_), connect_, "codex", "claude-desktop", files);
    };
    // Each order is the change's as well as the order its files are written in.
    const auto write_all = [&](const std::vector<fs::path>& order) {
        // An ASSERT inside a lambda leaves just the lambda. A failed write is reported, but the
        // case goes on to its undo.
        for (const fs::path& f : order) ASSERT_TRUE(write(f, "k", "1")) << f;
    };
    // The order decides which write makes which folder. With top first, it makes Claude-3p and
    // entry adds configLibrary; with entry first, that one write makes both and top makes none.
    // The undo must clear the nested folders in each split.
    const std::vector<std::vector<fs::path>> orders = {{top, entry, meta}, {entry, meta, top}, {meta, top, entry}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.front().filename().string());
        fs::remove_all(made);  // what an order before this one may have left
        auto change = change_over(order);
        ASSERT_TRUE(change);
        write_all(order);
        EXPECT_TRUE(undo_several_files(std::move(*change)).empty());
        EXPECT_FALSE(fs::exists(made));
        EXPECT_TRUE(fs::exists(base));

        // Cut short: the next recovery undoes it.
        {
            // Leaving the block destroys the change without a drop or an undo. That releases its
            // records but keeps the change file, which is what the recovery below works from.
            auto cut = change_over(order);
            ASSERT_TRUE(cut);
            write_all(order);
        }
        recover_cut_short_changes(hold_connect_lock(connect_), connect_);
        EXPECT_FALSE(fs::exists(made));
        EXPECT_FALSE(fs::exists(change_file_.parent_path() / "claude-desktop.change"));
    }

    auto change = change_over({top, entry, meta});
    ASSERT_TRUE(change);
    write_all({top, entry, meta});
    // A file the change didn't write keeps configLibrary from being empty, and so keeps Claude-3p
    // above it, while the change's own files there still go.
    write_text(made / "configLibrary/theirs.json", "{}");
    EXPECT_TRUE(undo_several_files(std::move(*change)).empty());
    EXPECT_EQ(read_text(made / "configLibrary/theirs.json"), "{}");
    EXPECT_FALSE(fs::exists(top));
    EXPECT_FALSE(fs::exists(entry));
}

TEST_F(SeveralFiles, AFileTheUserEditedBeforeTheUndoKeepsTheirText) {
    auto change = prepare();
    ASSERT_TRUE(change);
    ASSERT_TRUE(write(toml_, "model", "\"second\""));
    // The text now differs from what the prepared file holds as written, so the undo must not
    // replace it, although the model value is the same.
    write_text(toml_, "# theirs\nmodel = \"second\"\n");
    const std::vector<std::string> left = undo_several_files(std::move(*change));
    EXPECT_EQ(left, std::vector<std::string>{"~/.codex/config.toml changed meanwhile, so it was left as it is"});
    EXPECT_EQ(read_text(toml_), "# theirs\nmodel = \"second\"\n");
    auto kept = read_record(read_text(record(toml_)));
    ASSERT_TRUE(kept);
    // The record isn't rolled back, since the file still carries the connect's edits. It is kept
    // and marked keys_only instead.
    EXPECT_TRUE(kept->keys_only);
    // A file left alone this way counts as settled: the change closes and isn't kept for another
    // undo.
    EXPECT_FALSE(fs::exists(change_file_));
    EXPECT_EQ(prepared_files(), 0u);
}

TEST_F(SeveralFiles, AFileSavedJustAsItGoesBackKeepsTheSave) {
    auto change = prepare();
    ASSERT_TRUE(change);
    ASSERT_TRUE(write(catalogue_, "models", "[]"));
    ASSERT_TRUE(write(toml_, "model", "\"second\""));
    // The undo finds each file as the change left it; the tool saves it
    // before it goes back.
    set_journal_step_observer([](JournalStep step, const fs::path& file) {
        if (step == JournalStep::Undoing) write_text(file, file.extension() == ".toml" ? "model = \"theirs\"\n" : "{}");
        return StepVerdict::GoOn;
    });
    const std::vector<std::string> left = undo_several_files(std::move(*change));
    set_journal_step_observer({});
    EXPECT_EQ(left, (std::vector<std::string>{"~/.codex/tarnwick-models.json changed meanwhile, so it was left as it is",
                                              "~/.codex/config.toml changed meanwhile, so it was left as it is"}));
    EXPECT_EQ(read_text(catalogue_), "{}");
    EXPECT_EQ(read_text(toml_), "model = \"theirs\"\n");
    // The catalogue had no record before the change, yet its record is kept too, because the file
    // itself stays.
    for (const fs::path& file : {catalogue_, toml_}) {
        auto kept = read_record(read_text(record(file)));
        ASSERT_TRUE(kept) << file;
        EXPECT_TRUE(kept->keys_only) << file;
    }
    EXPECT_EQ(prepared_files(), 0u);
    EXPECT_FALSE(fs::exists(change_file_));
}

TEST_F(SeveralFiles, ARecordThatCantBeWrittenKeepsTheChangeForTheNextUndo) {
    auto change = prepare();
    ASSERT_TRUE(change);
    const std::string toml_text = read_text(toml_);
    ASSERT_TRUE(write(toml_, "model", "\"second\""));
    // A folder in the record's place: the file goes back, its record can't.
    fs::remove(record(toml_));
    // The folder inside makes the one in the record's place non-empty, so a plain remove fails on
    // it and a file can't be renamed over it.
    fs::create_directories(record(toml_) / "x");
    // Copied before the change is moved into the undo, because the retry below builds a new
    // PreparedChange from it.
    const std::vector<Before> snapshot = change->snapshot();
    auto left = undo_several_files(std::move(*change));
    ASSERT_EQ(left.size(), 1u);
    // Checks just the start of the message; what follows the colon is the error's own wording.
    EXPECT_EQ(left[0].rfind("~/.codex/config.toml: ", 0), 0u) << left[0];
    EXPECT_EQ(read_text(toml_), toml_text);
    // Unlike a file the user edited, a failed write leaves the job open, so both files an undo
    // works from must stay.
    EXPECT_TRUE(fs::exists(change_file_));
    EXPECT_TRUE(fs::exists(prepared_file_path(record(toml_))));

    // Once the record can be written, undoing again finishes the job.
    fs::remove_all(record(toml_));
    // config.toml already has its old text by now. The retry must accept that as done, not take it
    // for a user's edit, and go on to the record.
    EXPECT_TRUE(undo_several_files(PreparedChange(change_file_, snapshot)).empty());
    EXPECT_EQ(read_text(record(toml_)), toml_record_text_);
    EXPECT_EQ(read_text(toml_), toml_text);
    EXPECT_FALSE(fs::exists(change_file_));
    EXPECT_EQ(prepared_files(), 0u);
}

TEST_F(SeveralFiles, AChangeReleasedUnfinishedLeavesItsFilesAndHoldsNothing) {
    {
        auto change = prepare();
        ASSERT_TRUE(change);
        // The end of this block stands for a run cut short: the destructor frees the record but
        // neither commits nor undoes.
        ASSERT_TRUE(write(toml_, "model", "\"second\""));
    }
    EXPECT_TRUE(fs::exists(change_file_));
    EXPECT_TRUE(fs::exists(prepared_file_path(record(toml_))));
    EXPECT_FALSE(change_record_registered(record(toml_)));
}

TEST_F(SeveralFiles, ARecordHeldByTwoChangesKeepsItsPreparedFileUntilBothCommit) {
    auto first = prepare("codex");
    auto second = prepare("codex-models");
    ASSERT_TRUE(first && second);
    // Both changes cover this record, yet they share one prepared file. Dropping the first must
    // leave it, or the second could no longer undo the write.
    ASSERT_TRUE(write(toml_, "model", "\"second\""));
    drop_prepared_change(std::move(*first));
    EXPECT_TRUE(fs::exists(prepared_file_path(record(toml_))));
    EXPECT_TRUE(fs::exists(connect_ / "codex-models.change"));
    drop_prepared_change(std::move(*second));
    EXPECT_FALSE(fs::exists(prepared_file_path(record(toml_))));
}

TEST_F(SeveralFiles, PrepareFailsHoldingNothing) {
    // A catalogue that isn't UTF-8 can't be snapshot; a folder where the
    // change file goes can't be written.
    write_text(catalogue_, "\xff\xfe");
    auto refused = prepare();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CoreErrorKind::Io);
    fs::remove(catalogue_);
    // Nor can a record that isn't: the change file would hold it raw and
    // never read back.
    const std::string record_text = read_text(record(toml_));
    write_text(record(toml_), "{\"tool\": \"codex\xff\"}");
    auto raw_record = prepare();
    ASSERT_FALSE(raw_record);
    EXPECT_EQ(raw_record.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(change_file_));
    // Putting the good record back leaves the folder in the change file's place as the one reason
    // for the last refusal.
    write_text(record(toml_), record_text);
    fs::create_directories(change_file_ / "x");
    auto unwritable = prepare();
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind(), CoreErrorKind::Io);
    // A prepare that fails hands back no change to release the records later, so they must be free
    // when it returns.
    EXPECT_FALSE(change_record_registered(record(toml_)));
    EXPECT_FALSE(change_record_registered(record(catalogue_)));
}

}  // namespace
}  // namespace strell_core::connect
