/*
 * Checks the list of app changes that wait for their apps to close, kept in pending.json, along
 * with the records that editing it leaves for take_app_changes. A typical test stores entries,
 * makes one call, then compares the reloaded list, the file's text and the records. An entry may
 * carry an operation, and entries may share one; when an operation ends, a record says how. Taking
 * the records also empties them, so each take sees only what came since the last. The closing
 * tests cover the two locks: connect.lock comes before pending.lock when operations are aged, and
 * the wait for pending.lock ignores deadlines.
 */
#include "core/connect/pending.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/connect/app_change.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/files/fsutil.hpp"
#include "core/log/capture.hpp"
#include "core/platform/process_helper.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using state::Operation;
using state::OperationAction;
using state::OperationFrom;
using state::Pending;
using strell_test_support::read_text;
using strell_test_support::block_writes_of;
using strell_test_support::write_text;

constexpr std::string_view kDamagedWarning =
    "the list of app changes waiting for their apps to close can't be read; it's kept";

// Builds an entry with neither part nor folder. Without an operation its removal leaves no record,
// so tests pass one only where they count records.
Pending entry(std::string id, std::string tool, state::PendingChange change, std::uint64_t since = 100,
              std::optional<Operation> operation = std::nullopt) {
    Pending p;
    p.id = std::move(id);
    p.tool = std::move(tool);
    p.change = std::move(change);
    p.since = since;
    p.operation = std::move(operation);
    return p;
}

// The defaults suit tests that look at the id alone; the ageing test overrides them to show that
// action and origin reach the record.
Operation op(std::string id, OperationAction action = OperationAction::Disconnect,
             OperationFrom from = OperationFrom::Cli) {
    return Operation{std::move(id), action, from};
}

class PendingList : public ::testing::Test {
protected:
    // Records are drained before and after each test, so that the counts below include only what
    // the test itself caused.
    void SetUp() override { (void)take_app_changes(dir_); }
    void TearDown() override { (void)take_app_changes(dir_); }

    // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
    // on.
    void store(std::vector<Pending> list) { ASSERT_TRUE(save_pending_changes(dir_, list)); }

    strell_test_support::TempDir tmp_{"pending"};
    fs::path dir_ = tmp_ / "state" / "connect";
    fs::path file_ = dir_ / "pending.json";
    log::Capture logs_{"strell_core::connect"};
};

TEST_F(PendingList, StoredFormReadsBackAndIsWrittenPrettyWithoutOptionalMembers) {
    struct Case {
        const char* name;
        std::string stored;
        std::string rewritten;  // after a read and a save of what was read
    };
    // Serves as both input and expected output, so it pins the member order, the two-space indent
    // and the lack of a final newline.
    const std::string full =
        "[\n  {\n    \"id\": \"1-2\",\n    \"tool\": \"claude\",\n    \"part\": \"desktop\",\n"
        "    \"change\": {\n      \"kind\": \"connect\",\n      \"model\": \"qwen\"\n    },\n"
        "    \"since\": 7,\n    \"dir\": \"/home/u/.claude\",\n"
        "    \"operation\": {\n      \"id\": \"op\",\n      \"action\": \"change_model\",\n      \"from\": \"desktop\"\n"
        "    }\n  }\n]";
    // The second case shows which gaps survive a save: a missing id becomes "" and is written, and
    // a connect without a model gets "model": null, while an absent part, dir or operation is left
    // out.
    const std::vector<Case> cases = {
        {"every member", full, full},
        {"optional members null or missing, no id, unknown members",
         R"([{"tool":"codex","part":null,"change":{"kind":"connect","x":1},"since":5,"dir":null,"operation":null,"y":2},)"
         R"({"tool":"opencode","change":{"kind":"update"},"since":6}])",
         "[\n  {\n    \"id\": \"\",\n    \"tool\": \"codex\",\n    \"change\": {\n      \"kind\": \"connect\",\n"
         "      \"model\": null\n    },\n    \"since\": 5\n  },\n  {\n    \"id\": \"\",\n    \"tool\": \"opencode\",\n"
         "    \"change\": {\n      \"kind\": \"update\"\n    },\n    \"since\": 6\n  }\n]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(file_, c.stored);
        const std::vector<Pending> list = load_pending_changes(dir_);
        ASSERT_FALSE(list.empty());
        ASSERT_TRUE(save_pending_changes(dir_, list));
        EXPECT_EQ(read_text(file_), c.rewritten);
        // Reading the rewritten text must give an equal list, so nothing dropped by the save
        // carried meaning.
        EXPECT_EQ(load_pending_changes(dir_), list);
    }
    // The file still holds the last case, whose first entry is a connect; std::get would throw for
    // another kind of change.
    EXPECT_FALSE(std::get<state::PendingConnect>(load_pending_changes(dir_)[0].change).model);

    ASSERT_TRUE(save_pending_changes(dir_, {}));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_TRUE(load_pending_changes(dir_).empty());
    ASSERT_TRUE(save_pending_changes(dir_, {}));  // already gone
    // A list the agent makes afresh is for its user only.
    store({entry("1-2", "codex", state::PendingDisconnect{})});
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();
}

TEST_F(PendingList, ADamagedListReadsEmptyAndIsKeptAsideInsteadOfOverwritten) {
    // Each text breaks one rule: an unknown kind, a negative time, no tool, no change, an
    // operation without action and origin, text after the array, and a cut-off array. The first
    // also holds a sound entry "a", which shows that one bad entry makes the whole list read as
    // empty.
    const std::vector<std::string> damaged = {
        R"([{"id":"a","tool":"codex","change":{"kind":"disconnect"},"since":1},)"
        R"({"id":"b","tool":"codex","change":{"kind":"pause"},"since":1}])",
        R"([{"id":"a","tool":"codex","change":{"kind":"disconnect"},"since":-1}])",
        R"([{"id":"a","change":{"kind":"disconnect"},"since":1}])",
        R"([{"id":"a","tool":"codex","since":1}])",
        R"([{"id":"a","tool":"codex","change":{"kind":"disconnect"},"since":1,"operation":{"id":"o"}}])",
        R"([{"id":"a","tool":"codex","change":{"kind":"disconnect"},"since":1}] x)",
        "{",
    };
    for (const std::string& text : damaged) {
        SCOPED_TRACE(text);
        // Cleared for each text, so that the count of one event below belongs to this round.
        logs_.clear();
        // Put back each round to show that the newest damaged text replaces an older copy.
        write_text(dir_ / "pending.json.damaged", "older");
        write_text(file_, text);
        EXPECT_TRUE(load_pending_changes(dir_).empty());
        EXPECT_FALSE(fs::exists(file_));
        EXPECT_EQ(read_text(dir_ / "pending.json.damaged"), text);
        const auto warning = logs_.find(Level::Warn, kDamagedWarning);
        ASSERT_TRUE(warning) << logs_.text();
        EXPECT_NE(warning->field("error"), nullptr);
        // The next read finds nothing and says nothing; a save starts afresh.
        EXPECT_TRUE(load_pending_changes(dir_).empty());
        EXPECT_EQ(logs_.events().size(), 1u) << logs_.text();
        store({entry("n", "claude", state::PendingDisconnect{})});
        EXPECT_EQ(load_pending_changes(dir_).size(), 1u);
        EXPECT_EQ(read_text(dir_ / "pending.json.damaged"), text);
    }

    // A list that can't be read at all (a folder in its place) stays put.
    fs::remove(file_);
    // Unlike damaged text, a folder is neither moved aside nor warned about, though the list reads
    // as empty in both cases.
    fs::create_directories(file_);
    logs_.clear();
    EXPECT_TRUE(load_pending_changes(dir_).empty());
    EXPECT_TRUE(fs::is_directory(file_));
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();
}

TEST_F(PendingList, SavingRefusesAFolderThatIsNotText) {
    Pending p = entry("a", "claude", state::PendingDisconnect{});
    // The byte 0xff can't occur in UTF-8. The save fails as a whole, before any pending.json
    // appears.
    p.dir = std::string("/home/\xff");
    auto saved = save_pending_changes(dir_, std::vector{p});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), CoreErrorKind::Json);
    EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PendingList, NewEntriesAreNamedByTheTimeInNanosecondsAndTheProcess) {
    const std::string pid = std::to_string(::getpid());
    // One clock reading gives both values: the id keeps all the nanoseconds, while since is cut to
    // whole seconds, 1700000000.
    runtime::ManualClock clock(runtime::Clock::SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
    const Pending p = new_waiting_change("codex", state::PendingConnect{"m"}, clock);
    EXPECT_EQ(p.id, "1700000000123456789-" + pid);
    EXPECT_EQ(p.since, 1'700'000'000u);
    EXPECT_EQ(p.tool, "codex");
    EXPECT_FALSE(p.part || p.dir || p.operation);

    // Five seconds before 1970 is a negative count. It is raised to 0 in both places; as an
    // unsigned number it would wrap to a huge time.
    runtime::ManualClock before_1970(runtime::Clock::SystemTime(-std::chrono::seconds(5)));
    const Pending early = new_waiting_change("codex", state::PendingUpdate{}, before_1970);
    EXPECT_EQ(early.id, "0-" + pid);
    EXPECT_EQ(early.since, 0u);
}

TEST_F(PendingList, CancellingAndRemovingEntries) {
    // Without pending.json nothing is created, not even the folder.
    auto none = cancel_waiting_change(dir_, "claude");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(tmp_ / "state"));

    // An app without changes: the list is written again, unknown members gone.
    write_text(file_, R"([{"id":"a","tool":"codex","change":{"kind":"update"},"since":3,"extra":true}])");
    auto other = cancel_waiting_change(dir_, "claude");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    EXPECT_EQ(read_text(file_), "[\n  {\n    \"id\": \"a\",\n    \"tool\": \"codex\",\n    \"change\": {\n"
                                "      \"kind\": \"update\"\n    },\n    \"since\": 3\n  }\n]");
    // The lock file stays behind after the call; its presence doesn't mean that the lock is held.
    EXPECT_TRUE(fs::exists(dir_ / "pending.lock"));

    // The tool's entries go, letter case counting; its operation is reported.
    store({entry("a", "codex", state::PendingUpdate{}), entry("b", "claude", state::PendingDisconnect{}, 1, op("x")),
           entry("c", "Claude", state::PendingDisconnect{})});
    auto cancelled = cancel_waiting_change(dir_, "claude");
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    const std::vector<Pending> left = load_pending_changes(dir_);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, "a");
    EXPECT_EQ(left[1].id, "c");
    const std::vector<AppChange> records = take_app_changes(dir_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].change_id, "x");
    EXPECT_EQ(records[0].app, "claude");
    // A plain cancel gives no reason, whereas one caused by age carries "timed_out".
    EXPECT_EQ(records[0].step, (AppChangeStep{StepResolved{ChangeOutcome::Cancelled, std::nullopt}}));

    // Inside an app change run the runner reports instead.
    store({entry("b", "claude", state::PendingDisconnect{}, 1, op("y"))});
    // The flag holds back only the record: the entry is still removed, and with it the file. It
    // isn't tied to dir_, so it is turned off right after the call.
    set_app_change_running(true);
    ASSERT_TRUE(cancel_waiting_change(dir_, "claude"));
    set_app_change_running(false);
    EXPECT_TRUE(take_app_changes(dir_).empty());
    EXPECT_FALSE(fs::exists(file_));

    // A list that can't be parsed is saved empty, which removes the file.
    write_text(file_, "[1]");
    auto unparsable = cancel_waiting_change(dir_, "claude");
    ASSERT_TRUE(unparsable);
    EXPECT_FALSE(*unparsable);
    EXPECT_FALSE(fs::exists(file_));

    // Removal by id; no ids touch nothing at all.
    store({entry("a", "codex", state::PendingUpdate{}), entry("b", "codex", state::PendingUpdate{}),
           entry("c", "claude", state::PendingUpdate{})});
    const std::string before = read_text(file_);
    // With the lock file deleted first, its absence after the call shows that an empty set of ids
    // returns before any lock is taken.
    fs::remove(dir_ / "pending.lock");
    ASSERT_TRUE(remove_waiting_changes(dir_, {}));
    EXPECT_EQ(read_text(file_), before);
    EXPECT_FALSE(fs::exists(dir_ / "pending.lock"));
    // Ids are matched whatever the tool is, and "zz", which no entry has, is passed over without
    // an error.
    const std::vector<std::string> ids = {"a", "c", "zz"};
    ASSERT_TRUE(remove_waiting_changes(dir_, ids));
    ASSERT_EQ(load_pending_changes(dir_).size(), 1u);
    EXPECT_EQ(load_pending_changes(dir_)[0].id, "b");
}

TEST_F(PendingList, ReplacingOneToolsChanges) {
    store({entry("a", "claude", state::PendingDisconnect{}, 1, op("x")), entry("b", "codex", state::PendingUpdate{}),
           entry("c", "claude", state::PendingUpdate{})});
    // The tool's old entries go and the new ones are added after those that stay: a, b, c becomes
    // b, d, e.
    ASSERT_TRUE(pending_changes_locked(dir_, "claude",
                                       {entry("d", "claude", state::PendingConnect{}), entry("e", "claude", state::PendingUpdate{})}));
    std::vector<std::string> ids;
    for (const Pending& p : load_pending_changes(dir_)) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "e"}));
    // The one record is for "x", carried by the replaced entry a; c had no operation to report.
    ASSERT_EQ(take_app_changes(dir_).size(), 1u);

    // With no replacements the call simply clears the tool's entries.
    ASSERT_TRUE(pending_changes_locked(dir_, "claude", {}));
    ASSERT_EQ(load_pending_changes(dir_).size(), 1u);
    EXPECT_EQ(load_pending_changes(dir_)[0].id, "b");
}

TEST_F(PendingList, AChangeOfAPartReplacesThoseOfTheSamePartAndFolder) {
    const auto part_change = [](std::string id, std::string tool, std::string part, std::optional<std::string> dir,
                                std::optional<Operation> operation = std::nullopt) {
        Pending p = entry(std::move(id), std::move(tool), state::PendingDisconnect{}, 1, std::move(operation));
        p.part = std::move(part);
        p.dir = std::move(dir);
        return p;
    };
    // Reads from disk on each call, so the comparisons see what was stored and in which order.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const Pending& p : load_pending_changes(dir_)) out.push_back(p.id);
        return out;
    };

    // Without pending.json a cancel answers false and creates nothing.
    auto none = cancel_matching_waiting_changes(dir_, "claude", "code", std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(tmp_ / "state"));

    // Only f and "any" give way to the new change: f has the same tool, part and folder, with
    // "/h//F" equal to "/h/F" as a path, and "any" has no folder and so matches. The others differ
    // in part (desk), folder (g) or tool (other).
    store({part_change("f", "claude", "code", "/h/F", op("x")), part_change("any", "claude", "code", std::nullopt),
           part_change("desk", "claude", "desktop", "/h/F"), part_change("g", "claude", "code", "/h/G"),
           part_change("other", "codex", "code", "/h/F")});
    ASSERT_TRUE(save_waiting_change(dir_, part_change("new", "claude", "code", "/h//F")));
    EXPECT_EQ(ids(), (std::vector<std::string>{"desk", "g", "other", "new"}));
    const std::vector<AppChange> records = take_app_changes(dir_);
    ASSERT_EQ(records.size(), 1u) << "the replaced change's operation has no change left";
    EXPECT_EQ(records[0].change_id, "x");

    // A change without a folder matches every folder of its part.
    auto cancelled = cancel_matching_waiting_changes(dir_, "claude", "code", std::nullopt);
    ASSERT_TRUE(cancelled);
    EXPECT_TRUE(*cancelled);
    EXPECT_EQ(ids(), (std::vector<std::string>{"desk", "other"}));
    // No code part of claude is left to match: desk is another part and other belongs to another
    // tool.
    auto again = cancel_matching_waiting_changes(dir_, "claude", "code", fs::path("/h/G"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST_F(PendingList, OperationsOfEntriesAWeekOldAreGivenUpWhileTheEntriesWait) {
    const std::uint64_t now = 1'800'000'000;
    // Seven days in seconds. The limit is inclusive: an entry aged exactly 604800 gives up its
    // operation, one aged 604799 keeps it.
    const std::uint64_t week = 604800;
    // Two entries share "x", one ten seconds old and one exactly a week old, to show that age in
    // one ends the operation for both. The entry old-bare is the oldest but has no operation, so
    // it yields no record.
    store({entry("young-x", "claude", state::PendingDisconnect{}, now - 10, op("x")),
           entry("old-x", "codex", state::PendingDisconnect{}, now - week, op("x")),
           entry("old-y", "opencode", state::PendingConnect{}, now - week - 1, op("y", OperationAction::Connect, OperationFrom::Desktop)),
           entry("old-bare", "codex", state::PendingUpdate{}, 0),
           entry("almost-z", "claude", state::PendingDisconnect{}, now - week + 1, op("z"))});

    ASSERT_TRUE(expire_waiting_operations(dir_, now));
    const std::vector<Pending> list = load_pending_changes(dir_);
    // Ageing takes away operations, not entries, so all five still wait for their apps.
    ASSERT_EQ(list.size(), 5u);
    // This entry is only ten seconds old; it loses "x" because old-x reached the limit.
    EXPECT_FALSE(list[0].operation);
    EXPECT_FALSE(list[1].operation);
    EXPECT_FALSE(list[2].operation);
    ASSERT_TRUE(list[4].operation);
    EXPECT_EQ(list[4].operation->id, "z");

    const std::vector<AppChange> records = take_app_changes(dir_);
    const AppChangeStep timed_out = StepResolved{ChangeOutcome::Cancelled, "timed_out"};
    // The shared "x" is reported once, under codex, the tool of the entry that aged, not under
    // claude. The time is the one passed in, and origin and action come from the stored operation.
    EXPECT_EQ(records, (std::vector<AppChange>{
                           {"x", "codex", timed_out, now, ChangeOrigin::Cli, ChangeAction::Disconnect},
                           {"y", "opencode", timed_out, now, ChangeOrigin::Desktop, ChangeAction::Connect},
                       }));

    // Nothing old enough: nothing is written.
    const std::string kept = read_text(file_);
    // Only "z" is left, one second short of the limit, so a second pass at the same time has
    // nothing to do.
    ASSERT_TRUE(expire_waiting_operations(dir_, now));
    EXPECT_EQ(read_text(file_), kept);
    EXPECT_TRUE(take_app_changes(dir_).empty());

    // A clock before the first week ages only entries from 1970 itself.
    store({entry("zero", "codex", state::PendingDisconnect{}, 0, op("w")),
           entry("one", "codex", state::PendingDisconnect{}, 1, op("v"))});
    ASSERT_TRUE(expire_waiting_operations(dir_, 1000));
    const std::vector<AppChange> early = take_app_changes(dir_);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].change_id, "w");

    // A save that fails reports nothing and leaves the list.
    store({entry("old", "codex", state::PendingDisconnect{}, 0, op("u"))});
    const std::string before = read_text(file_);
    // Records must follow a stored list. If one were left despite the failed save, the operation
    // would be reported as ended while the file still carried it.
    block_writes_of(file_);
    auto failed = expire_waiting_operations(dir_, now);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreErrorKind::Io);
    EXPECT_EQ(read_text(file_), before);
    EXPECT_TRUE(take_app_changes(dir_).empty());
}

TEST_F(PendingList, AgeingTakesConnectLockBeforePendingLock) {
    store({entry("old", "codex", state::PendingDisconnect{}, 0, op("u"))});
    const std::string before = read_text(file_);
    // Removed so that its absence at the end proves the call got no further than connect.lock.
    fs::remove(dir_ / "pending.lock");
    strell_test_support::FlockHolder other(dir_ / "connect.lock", tmp_ / "held");
    // Bounds the wait for the held connect.lock, so the call fails with the time limit message
    // after about 100 ms instead of hanging. The entry dates from second 0 and would have aged, so
    // the unchanged file shows that no work was done.
    platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + 100ms);
    auto r = expire_waiting_operations(dir_, 1'800'000'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), std::string(kConnectLockTimeLimit));
    EXPECT_FALSE(fs::exists(dir_ / "pending.lock"));
    EXPECT_EQ(read_text(file_), before);
    EXPECT_TRUE(take_app_changes(dir_).empty());
}

TEST_F(PendingList, ALockHeldByAnotherProcessIsWaitedForWithoutATimeLimit) {
    store({entry("a", "claude", state::PendingDisconnect{})});
    strell_test_support::FlockHolder other(dir_ / "pending.lock", tmp_ / "held");
    // Polled while the waiter runs and therefore atomic; outcome can be a plain value because it
    // is read only after the join.
    std::atomic<bool> done{false};
    Result<bool> outcome = false;
    std::thread waiter([&] {
        // A deadline long gone doesn't cut this wait short.
        platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now());
        outcome = cancel_waiting_change(dir_, "claude");
        done = true;
    });
    // Gives the waiter time to reach the lock. Had the expired deadline applied, the call would
    // have returned by now and set done.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::exists(file_));
    // The lock has to be released before the join, since the waiter can't finish while it is held.
    other.stop();
    waiter.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace strell_core::connect
