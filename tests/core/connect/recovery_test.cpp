/*
 * Puts a settings folder into the states a killed process would leave, runs
 * recover_cut_short_changes over it, and checks the configuration files, their records and the
 * log. The states come from a step observer that makes a journalled write stop early, from a
 * change over several files whose handle goes out of scope uncommitted, or from files written by
 * hand. The observer is set outside the fixture object and stays in force, so tests clear it
 * before they run recovery. Each recovery takes the folder's connect lock first, and one test
 * checks that it waits for it.
 */
#include "core/connect/recovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/connect/config_helpers.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/prepared.hpp"
#include "core/connect/several_files.hpp"
#include "core/log/capture.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using strell_test_support::read_text;
using strell_test_support::write_text;

// Logged whether a single-file change was completed or undone, so a test that must tell the two
// apart has to look at the record as well.
constexpr std::string_view kFinished = "a change cut short was finished or undone";

// The states a crash leaves, made by stopping the journal's own operations
// at a named step.
class Recovery : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early. A Stop verdict left in place would cut short the
    // writes of the next test in the same process.
    ~Recovery() override { set_journal_step_observer({}); }

    // The value is given as JSON text, so a string needs its own quotes: "\"served\"" sets the key
    // to served, and "[]" sets an empty list. The lock is taken afresh for this one call.
    Result<void> write(const fs::path& file, std::string key, std::string_view json) {
        const std::vector<ConfigEdit> edits = {ConfigEdit{{std::move(key)}, boost::json::parse(json)}};
        return write_config_journalled(hold_connect_lock(connect_), connect_, {"codex", file, edits});
    }
    // Stops at the given step for whichever file reaches it, until the observer is replaced. A
    // write or put-back stopped this way returns a failure, which is why the tests expect false
    // from it.
    static void stop_after(JournalStep at) {
        set_journal_step_observer(
            [at](JournalStep step, const fs::path&) { return step == at ? StepVerdict::Stop : StepVerdict::GoOn; });
    }
    // Codex's change over its catalogue (not there yet) and config.toml.
    Result<PreparedChange> prepare() {
        const std::vector<fs::path> files = {catalogue_, toml_};
        return prepare_several_files(hold_connect_lock(connect_), connect_, "codex", "codex", files);
    }
    // That change, cut short after its first file.
    void cut_short_after_the_catalogue() {
        // config.toml exists beforehand and the catalogue doesn't, so undoing the change means
        // deleting the one and leaving the other as it was.
        write_text(toml_, "# mine\nmodel = \"o\"\n");
        // The handle dies at the end of this helper without a commit or drop_prepared_change, so
        // codex.change stays on disk for recovery to find.
        auto change = prepare();
        // A failed ASSERT returns from this helper only. A test that must stop too wraps the call
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(change);
        ASSERT_TRUE(write(catalogue_, "models", "[]"));
    }
    fs::path record(const fs::path& file) const { return record_file_path(connect_, "codex", file); }
    // Derived from the record's path, so a file's record and its prepared file are found from the
    // same tool name and file.
    fs::path prepared(const fs::path& file) const { return prepared_file_path(record(file)); }
    // Sorted because a directory iterator gives no fixed order. The folder must exist, or the
    // iterator throws; taking the lock beforehand sees to that.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(connect_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first because the members below build their paths from it. It is also destroyed
    // last, after HOME has been put back.
    strell_test_support::TempDir tmp_{"recovery"};
    // With HOME inside the temporary folder, the log shows the file as ~/.codex/config.toml, the
    // form the tests look for.
    strell_test_support::ScopedEnv home_{"HOME", tmp_.path().string()};
    fs::path connect_ = tmp_ / "state/connect";
    fs::path toml_ = tmp_ / ".codex/config.toml";
    fs::path catalogue_ = tmp_ / ".codex/tarnwick-models.json";
    // Collects from the fixture's construction on, so a test clears it before a run whose events
    // it wants to see alone.
    log::Capture logs_{"strell_core::connect"};
};

TEST_F(Recovery, AFolderWithNothingCutShortChangesNothingAndLogsNothing) {
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    // The lock file comes from taking the lock; recovery itself adds nothing.
    EXPECT_EQ(entries(), std::vector<std::string>{"connect.lock"});
    // Names that only look like the journal's files.
    for (const char* name : {".change", "x.CHANGE", ".prepared", "x.PREPARED", "x.json"}) write_text(connect_ / name, "{");
    // Each of these files holds a lone "{", which is no valid JSON. If recovery took one for a
    // change, it would have to warn about it or remove it, and the checks below would show either.
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    // Plain byte order: the dot sorts before letters, and x.CHANGE before x.json because capitals
    // come before small letters.
    EXPECT_EQ(entries(), (std::vector<std::string>{".change", ".prepared", "connect.lock", "x.CHANGE", "x.PREPARED",
                                                   "x.json"}));
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();
}

// The journal's own temporary files: a write whose process was killed goes
// at once, a running process's (process 1's, this one's) once a minute old.
TEST_F(Recovery, TemporaryFilesGoOnceTheirWriterHasGoneOrTheyAreAMinuteOld) {
    // One fixed time sets the files' ages and is passed to recovery as well. With a second clock
    // reading, the 59-second file could turn 60 seconds old while the test runs.
    const auto now = fs::file_time_type::clock::now();
    const std::string mine = "mine.prepared." + std::to_string(::getpid()) + ".0.tmp";
    // Process 1 lives, so age decides: 59 seconds stays, exactly 60 goes, and a time one hour
    // ahead counts as young. The bare .tmp names no process and stays even at an hour old. Process
    // 999999999 doesn't exist, so its file goes at age zero, while this process's new one stays.
    const std::vector<std::pair<std::string, fs::file_time_type>> files = {
        {"young.json.1.1.tmp", now - 59s}, {"old.json.1.2.tmp", now - 60s}, {"ahead.json.1.3.tmp", now + 1h},
        {".tmp", now - 1h}, {"killed.prepared.999999999.0.tmp", now}, {mine, now},
    };
    for (const auto& [name, time] : files) {
        write_text(connect_ / name, "x");
        // Set after the write, which would otherwise stamp the file with the current time.
        fs::last_write_time(connect_ / name, time);
    }
    recover_cut_short_changes(hold_connect_lock(connect_), connect_, now);
    EXPECT_EQ(entries(),
              (std::vector<std::string>{".tmp", "ahead.json.1.3.tmp", "connect.lock", mine, "young.json.1.1.tmp"}));
}

// What a killed write leaves beside the files the journal edits goes by our
// own names only: a gone process's at once, a live one's once a minute old.
TEST_F(Recovery, OurTemporaryFilesBesideTheEditedFilesGoAndNothingElse) {
    // The change left behind names both the catalogue and config.toml, so recovery looks for
    // leftovers of both names in their folder.
    cut_short_after_the_catalogue();
    const auto now = fs::file_time_type::clock::now();
    const std::string gone = "999999999";  // above any process id the system hands out
    const std::string alive = std::to_string(::getpid());
    const fs::path codex = toml_.parent_path();
    // Two spellings count as ours: name.pid.number.tmp and .name.pid-number.new. The near misses
    // each break one part: x stands where the process id belongs, other.toml isn't part of the
    // change, and the last name has a dot where the hyphen belongs.
    const struct {
        std::string name;
        fs::file_time_type time;
        bool goes;
    } files[] = {
        {"config.toml." + gone + ".0.tmp", now, true},
        {".tarnwick-models.json." + gone + "-0.new", now, true},
        {"tarnwick-models.json." + gone + ".3.tmp", now, true},
        {"config.toml." + alive + ".1.tmp", now - 10s, false},
        {"config.toml." + alive + ".2.tmp", now - 60s, true},
        {"config.toml.bak", now - 1h, false},
        {"config.toml.tmp", now - 1h, false},
        {"config.toml.x.1.tmp", now - 1h, false},
        {"other.toml." + gone + ".0.tmp", now - 1h, false},
        {".config.toml." + gone + ".0.new", now - 1h, false},
    };
    for (const auto& f : files) {
        write_text(codex / f.name, "x");
        fs::last_write_time(codex / f.name, f.time);
    }
    // Name and process id both match, so only its being a folder keeps it.
    fs::create_directories(codex / ("config.toml." + gone + ".9.tmp"));
    recover_cut_short_changes(hold_connect_lock(connect_), connect_, now);
    // Passes when exactly one side is true: a file that goes must be missing, and one that stays
    // must exist.
    for (const auto& f : files) EXPECT_NE(fs::exists(codex / f.name), f.goes) << f.name;
    EXPECT_TRUE(fs::is_directory(codex / ("config.toml." + gone + ".9.tmp"))) << "only files are ours";
}

// A settings file kept elsewhere through a link is replaced at its target,
// so a write killed there leaves its temporary file beside the target, under
// the target's name.
TEST_F(Recovery, OurTemporaryFilesBesideALinkedFilesTargetGoToo) {
    // The target is called codex.toml and the link config.toml, so a search under the link's name
    // would miss the leftover.
    const fs::path target = tmp_ / "dotfiles/codex.toml";
    write_text(target, "model = \"o\"\n");
    fs::create_directories(toml_.parent_path());
    fs::create_symlink(target, toml_);
    // Stopping here leaves the target's text alone but a prepared file in the connect folder, and
    // that is what leads recovery to the linked file.
    stop_after(JournalStep::Prepared);
    ASSERT_FALSE(write(toml_, "model", "\"served\""));
    set_journal_step_observer({});
    const std::string gone = "999999999";
    const fs::path killed = target.parent_path() / ("codex.toml." + gone + ".0.tmp");
    // Same folder and same gone process as the file above, so only the name can save it.
    const fs::path other = target.parent_path() / ("other.toml." + gone + ".0.tmp");
    write_text(killed, "x");
    write_text(other, "x");
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(other));
    // Recovery must neither turn the link into a plain file nor touch the target's text, as the
    // write never got as far as replacing it.
    EXPECT_TRUE(fs::is_symlink(toml_));
    EXPECT_EQ(read_text(target), "model = \"o\"\n");
}

TEST_F(Recovery, SingleWritesCutShortBringTheRecordToWhatTheFileHolds) {
    struct Case {
        const char* what;
        bool file_there;       // the configuration file exists before the write
        bool put_back;         // the operation cut short is a put-back, not a write
        JournalStep stopped;   // the last step done
        bool record_kept;      // a record remains afterwards
        bool record_is_after;  // ... and it is the one the operation meant to leave
    };
    // The file's text decides. After Replaced it holds the new text, so the record meant for it is
    // written, or dropped where the put-back removed the file. After Prepared it holds the old
    // text, so the record stays as it was: none for a first write, the earlier one for a put-back.
    const std::vector<Case> cases = {
        {"write done but for the record", true, false, JournalStep::Replaced, true, true},
        {"write never begun", true, false, JournalStep::Prepared, false, false},
        {"first write of a new file never begun", false, false, JournalStep::Prepared, false, false},
        {"removal done but for the record", false, true, JournalStep::Replaced, false, false},
        {"put-back never begun", true, true, JournalStep::Prepared, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders go, so no record or file of the previous case can sway this one.
        fs::remove_all(tmp_ / ".codex");
        fs::remove_all(connect_);
        if (c.file_there) write_text(toml_, "model = \"o\"\n");
        if (c.put_back) {
            // A put-back needs a finished write with its record, so this runs before the observer
            // is set.
            ASSERT_TRUE(write(toml_, "model", "\"served\""));
        }
        // Compared only in the case of the put-back never begun, where the write above has left a
        // record.
        const std::string record_before = read_text(record(toml_));
        stop_after(c.stopped);
        if (c.put_back) {
            ASSERT_FALSE(put_config_back(hold_connect_lock(connect_), connect_, "codex", toml_));
        } else {
            ASSERT_FALSE(write(toml_, "model", "\"served\""));
        }
        set_journal_step_observer({});
        // Read now because recovery deletes the prepared file, and with it the only copy of the
        // record the operation meant to leave.
        auto meant = read_prepared(read_text(prepared(toml_)));
        ASSERT_TRUE(meant);
        const std::string file_text = read_text(toml_);
        logs_.clear();

        recover_cut_short_changes(hold_connect_lock(connect_), connect_);
        EXPECT_FALSE(fs::exists(prepared(toml_)));
        EXPECT_EQ(read_text(toml_), file_text);  // only the record changes
        ASSERT_EQ(fs::exists(record(toml_)), c.record_kept);
        if (c.record_kept) {
            // record_after is dereferenced only for the write that was done but for its record; an
            // operation that means to leave no record has none to give.
            EXPECT_EQ(read_text(record(toml_)), c.record_is_after ? *meant->record_after : record_before);
        }
        EXPECT_TRUE(logs_.contains(Level::Info, kFinished, {{"file", "~/.codex/config.toml"}})) << logs_.text();
    }
}

TEST_F(Recovery, AFileChangedMeanwhileKeepsARecordThatTakesOnlyItsOwnKeysBack) {
    write_text(toml_, "# mine\nmodel = \"o\"\n");
    stop_after(JournalStep::Prepared);
    // The prepared file now knows two texts, the one without provider and the one with it. The
    // text saved below matches neither because of its extra user line.
    ASSERT_FALSE(write(toml_, "provider", "\"strell\""));
    set_journal_step_observer({});
    // Neither the text before nor the one meant: the write went through and
    // the user saved the file since, say.
    write_text(toml_, "# mine\nmodel = \"o\"\nprovider = \"strell\"\nuser = 1\n");

    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    auto kept = read_record(read_text(record(toml_)));
    ASSERT_TRUE(kept);
    // Putting the whole earlier text back would lose the user's line, so the record is marked to
    // take back its own keys only.
    EXPECT_TRUE(kept->keys_only);
    auto back = put_config_back(hold_connect_lock(connect_), connect_, "codex", toml_);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, PutBack::KeysPutBack);
    // Only provider is gone; the comment, model and the line added by the user remain.
    EXPECT_EQ(read_text(toml_), "# mine\nmodel = \"o\"\nuser = 1\n");
}

TEST_F(Recovery, ARecordThatCantBeWrittenIsLeftForTheNextRun) {
    write_text(toml_, "model = \"o\"\n");
    stop_after(JournalStep::Replaced);
    ASSERT_FALSE(write(toml_, "model", "\"served\""));
    set_journal_step_observer({});
    // A folder with something in it at the record's path can't be replaced by a file, so writing
    // the record fails after the configuration file is already done.
    fs::create_directories(record(toml_) / "x");
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_TRUE(logs_.contains(Level::Warn, "a change cut short is still to recover", {{"file", "~/.codex/config.toml"}}))
        << logs_.text();
    // The prepared file has to outlive the failure, as the second run below builds the missing
    // record from it.
    EXPECT_TRUE(fs::exists(prepared(toml_)));

    fs::remove_all(record(toml_));
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_FALSE(fs::exists(prepared(toml_)));
    EXPECT_TRUE(read_record(read_text(record(toml_))));
}

TEST_F(Recovery, ChangesAcrossSeveralFilesAreUndone) {
    ASSERT_NO_FATAL_FAILURE(cut_short_after_the_catalogue());
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    // The catalogue didn't exist before the change, so undoing it means removing it.
    EXPECT_FALSE(fs::exists(catalogue_));
    EXPECT_EQ(read_text(toml_), "# mine\nmodel = \"o\"\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"connect.lock"});
    EXPECT_TRUE(logs_.contains(Level::Info, "a change to several files cut short was undone")) << logs_.text();

    // Cut short after both, and the user saved config.toml since.
    {
        // The block ends the handle's life without a commit, this time after both files were
        // written.
        auto change = prepare();
        ASSERT_TRUE(change);
        ASSERT_TRUE(write(catalogue_, "models", "[]"));
        ASSERT_TRUE(write(toml_, "model", "\"served\""));
    }
    // Neither the text before the change nor the one it wrote, so recovery can't put this file
    // back without losing the user's edit.
    write_text(toml_, "# theirs\nmodel = \"served\"\n");
    logs_.clear();
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_FALSE(fs::exists(catalogue_));
    EXPECT_EQ(read_text(toml_), "# theirs\nmodel = \"served\"\n");
    EXPECT_TRUE(read_record(read_text(record(toml_)))->keys_only);
    EXPECT_TRUE(logs_.contains(Level::Warn, "a change to several files cut short was undone in part",
                               {{"left", "~/.codex/config.toml changed meanwhile, so it was left as it is"}}))
        << logs_.text();
    // A file left alone because its user changed it is settled, and the change file goes. Contrast
    // the next test, where a failed removal keeps it for another try.
    EXPECT_FALSE(fs::exists(connect_ / "codex.change"));
}

TEST_F(Recovery, AChangeUndoneInPartKeepsItsPreparedFilesForItsOwnNextUndo) {
    ASSERT_NO_FATAL_FAILURE(cut_short_after_the_catalogue());
    // The catalogue's record can't be removed: the undo notes a problem and
    // keeps the change, whose prepared file then isn't settled on its own.
    // The folder is spelled another way than in the change file.
    fs::remove(record(catalogue_));
    fs::create_directories(record(catalogue_) / "x");
    // Gives state/./connect, the same folder under a path that compares unequal, so matching
    // prepared files to the change by plain path comparison would fail.
    const fs::path respelled = connect_.parent_path() / "." / connect_.filename();
    recover_cut_short_changes(hold_connect_lock(respelled), respelled);
    EXPECT_FALSE(fs::exists(catalogue_));
    EXPECT_TRUE(fs::exists(connect_ / "codex.change"));
    EXPECT_TRUE(fs::exists(prepared(catalogue_)));
    EXPECT_TRUE(logs_.find(Level::Warn, "a change to several files cut short was undone in part")) << logs_.text();
    // Neither this line nor the finished one may appear: either would mean the prepared file had
    // been handled as a single write, outside the change it belongs to.
    EXPECT_FALSE(logs_.find("a change cut short is still to recover")) << logs_.text();
    EXPECT_FALSE(logs_.find(kFinished)) << logs_.text();

    // With the obstacle gone, the kept change file and prepared file are enough for the next run
    // to finish the undo.
    fs::remove_all(record(catalogue_));
    logs_.clear();
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_EQ(entries(), std::vector<std::string>{"connect.lock"});
    EXPECT_TRUE(logs_.contains(Level::Info, "a change to several files cut short was undone")) << logs_.text();
}

TEST_F(Recovery, AChangeFileWithoutPreparedFilesLeavesEveryFileAsItIs) {
    write_text(toml_, "# mine\nmodel = \"o\"\n");
    // Cut short right after it was prepared.
    { ASSERT_TRUE(prepare()); }
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_EQ(entries(), std::vector<std::string>{"connect.lock"});
    EXPECT_FALSE(fs::exists(catalogue_));
    EXPECT_EQ(read_text(toml_), "# mine\nmodel = \"o\"\n");
    EXPECT_TRUE(logs_.contains(Level::Info, "a change to several files cut short was undone")) << logs_.text();

    // A commit stopped after its prepared files went, before the change file.
    auto change = prepare();
    ASSERT_TRUE(change);
    ASSERT_TRUE(write(catalogue_, "models", "[]"));
    ASSERT_TRUE(write(toml_, "model", "\"served\""));
    // Saved because drop_prepared_change takes the change file away too. Writing it back
    // afterwards gives the state between the two removals.
    const std::string change_text = read_text(connect_ / "codex.change");
    const std::string catalogue_text = read_text(catalogue_), toml_text = read_text(toml_);
    const std::string toml_record = read_text(record(toml_));
    drop_prepared_change(std::move(*change));
    write_text(connect_ / "codex.change", change_text);
    logs_.clear();
    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    // Without prepared files there is nothing to undo, so both written files and their records
    // stand. Only the leftover change file goes, though the log line is the one for a full undo.
    EXPECT_EQ(read_text(catalogue_), catalogue_text);
    EXPECT_EQ(read_text(toml_), toml_text);
    EXPECT_EQ(read_text(record(toml_)), toml_record);
    EXPECT_TRUE(fs::exists(record(catalogue_)));
    EXPECT_FALSE(fs::exists(connect_ / "codex.change"));
    EXPECT_TRUE(logs_.contains(Level::Info, "a change to several files cut short was undone")) << logs_.text();
}

TEST_F(Recovery, AnUnreadableChangeIsKeptAndItsFilesAreSettledOneByOne) {
    write_text(toml_, "model = \"o\"\n");
    stop_after(JournalStep::Replaced);
    ASSERT_FALSE(write(toml_, "model", "\"served\""));
    set_journal_step_observer({});
    // JSON that breaks off in the middle, so the files of this change can't be known.
    write_text(connect_ / "codex.change", "{\"before\": [");

    recover_cut_short_changes(hold_connect_lock(connect_), connect_);
    EXPECT_TRUE(logs_.contains(Level::Warn, "a change cut short can't be read; it's kept",
                               {{"file", (connect_ / "codex.change").string()}}))
        << logs_.text();
    EXPECT_TRUE(fs::exists(connect_ / "codex.change"));
    // A readable change keeps its files' prepared copies for its own undo. This one claims none,
    // so the write is settled like any single one.
    EXPECT_FALSE(fs::exists(prepared(toml_)));
    EXPECT_TRUE(logs_.contains(Level::Info, kFinished)) << logs_.text();
}

TEST_F(Recovery, WaitsForAnotherProcessHoldingTheLock) {
    write_text(toml_, "model = \"o\"\n");
    stop_after(JournalStep::Replaced);
    ASSERT_FALSE(write(toml_, "model", "\"served\""));
    set_journal_step_observer({});

    strell_test_support::FlockHolder holder(connect_ / "connect.lock", tmp_ / "held");
    // Atomic because the recovering thread sets it while this one reads it.
    std::atomic<bool> done{false};
    std::thread recovering([&] {
        recover_cut_short_changes(hold_connect_lock(connect_), connect_);
        done = true;
    });
    // A slow machine can't make this fail wrongly: if the thread hasn't started yet, done is still
    // false. The checks that follow are EXPECTs, since returning early with the thread unjoined
    // would end the process.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::exists(prepared(toml_)));
    // Must come before the join, which would otherwise wait for a thread that is itself waiting
    // for this lock.
    holder.stop();
    recovering.join();
    EXPECT_FALSE(fs::exists(prepared(toml_)));
}

}  // namespace
}  // namespace strell_core::connect
