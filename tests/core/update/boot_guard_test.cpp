#include "core/update/boot_guard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/log/capture.hpp"
#include "core/update/record.hpp"
#include "tests/core/update/record_print.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::update {
namespace {

namespace fs = std::filesystem;
using log::Level;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

constexpr std::string_view kOwn = "2.5.3";

// A rolled-back record carries the time of its rollback: it is checked to be
// this test's moment and then left out, so that records compare whole.
std::optional<Journal> without_rollback_time(std::optional<Journal> r) {
    if (!r) return r;
    EXPECT_EQ(r->rolled_back_at.has_value(), r->phase == UpdatePhase::rolled_back) << update_record_text(*r);
    if (r->rolled_back_at) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_LE(static_cast<std::int64_t>(*r->rolled_back_at), now);
        EXPECT_GE(static_cast<std::int64_t>(*r->rolled_back_at), now - 600);
        r->rolled_back_at.reset();
    }
    return r;
}

// A data root with the program files of an update on trial: the new version
// installed, the old one kept, a leftover staged file and package.
class BootGuard : public ::testing::Test {
protected:
    TempDir dir{"boot-guard"};
    fs::path root = dir / "root";
    fs::path installed = root / "tarnwick";
    fs::path previous = root / "previous" / "tarnwick";
    fs::path staged = root / "tarnwick-staged";
    fs::path package = root / "state" / "update.pkg";
    fs::path record_file = root / "state" / "update.json";
    std::vector<fs::path> restarts;
    std::optional<CoreError> restart_error;

    RestartAgent restart() {
        return [this](const fs::path& r) -> Result<void> {
            restarts.push_back(r);
            if (restart_error) return unexpected(*restart_error);
            return {};
        };
    }

    void SetUp() override {
        write_text(installed, "new program");
        write_text(previous, "old program");
        write_text(staged, "leftover");
        write_text(package, "package");
    }

    void put(const Journal& record) { ASSERT_TRUE(write_update_record(root, record)); }
    Result<void> guard(std::string_view own = kOwn) { return confirm_or_roll_back_update(root, own, restart()); }
    // The record as read, with the time of a rollback checked and left out.
    std::optional<Journal> record() const { return without_rollback_time(read_update_record(root)); }
};

TEST_F(BootGuard, NoRecordOrARolledBackOneIsLeftAsItIs) {
    const std::vector<std::optional<std::string>> records = {
        std::nullopt,
        std::string("{\"from\":\"2.5.2\",\"to\":\"2.5.3\",\"phase\":\"pending\"}"),
        std::string("not json"),
        update_record_text({"2.5.3", "2.6.0", UpdatePhase::rolled_back, 4}),
        update_record_text({"2.5.2", "2.5.3", UpdatePhase::rolled_back, 9}),
    };
    for (const auto& text : records) {
        SCOPED_TRACE(text.value_or("<no record>"));
        if (text) write_text(record_file, *text);
        for (int start = 0; start < 2; ++start) ASSERT_TRUE(guard());
        EXPECT_EQ(fs::exists(record_file), text.has_value());
        if (text) {
            EXPECT_EQ(read_text(record_file), *text);
        }
        EXPECT_EQ(read_text(installed), "new program");
        EXPECT_EQ(read_text(previous), "old program");
        EXPECT_EQ(read_text(staged), "leftover");
        EXPECT_EQ(read_text(package), "package");
        fs::remove(record_file);
    }
    EXPECT_TRUE(restarts.empty());
}

TEST_F(BootGuard, PendingRecordOfAnotherVersionGoesWithTheStagedFileAndPackage) {
    for (std::uint32_t attempts : {0u, 3u, 7u}) {
        SetUp();
        log::Capture logs{"strell_core::update"};
        put({"2.5.2", "2.6.0", UpdatePhase::pending, attempts});
        ASSERT_TRUE(guard());
        // A staging whose program never went on trial is said to be so.
        EXPECT_TRUE(logs.contains(Level::Warn, "staged update not applied: the agent ended before putting it in place",
                                  {{"version", "2.6.0"}}))
            << logs.text();
        EXPECT_FALSE(fs::exists(record_file)) << attempts;
        EXPECT_FALSE(fs::exists(staged)) << attempts;
        EXPECT_FALSE(fs::exists(package)) << attempts;
        EXPECT_EQ(read_text(installed), "new program");
        EXPECT_EQ(read_text(previous), "old program");
    }
    EXPECT_TRUE(restarts.empty());
}

TEST_F(BootGuard, CountsTheFirstThreeStartsAndRollsBackAtTheFourth) {
    log::Capture logs{"strell_core::update"};
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 0});
    for (std::uint32_t start = 1; start <= 3; ++start) {
        ASSERT_TRUE(guard());
        EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, start}));
        EXPECT_EQ(read_text(installed), "new program");
        EXPECT_EQ(read_text(previous), "old program");
    }
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(logs.count("update kept failing to boot; rolling back"), 0u);

    ASSERT_TRUE(guard());
    EXPECT_TRUE(logs.contains(Level::Warn, "update kept failing to boot; rolling back",
                              {{"from", "2.5.3"}, {"to", "2.5.2"}, {"attempts", "4"}}))
        << logs.text();
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(read_text(staged), "new program");
    EXPECT_EQ(read_text(installed), "old program");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_EQ(restarts, std::vector<fs::path>{root});

    // The previous version's later starts leave the record alone.
    ASSERT_TRUE(guard());
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(BootGuard, WithoutAPreviousProgramTheCountGoesOnAndNothingMoves) {
    fs::remove(previous);
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 3});
    for (std::uint32_t start = 4; start <= 5; ++start) {
        ASSERT_TRUE(guard());
        EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, start}));
    }
    EXPECT_EQ(read_text(installed), "new program");
    EXPECT_EQ(read_text(staged), "leftover");
    EXPECT_TRUE(restarts.empty());
}

TEST_F(BootGuard, FailedRestoreKeepsTheNewVersionAndTheTrialForTheNextStart) {
    fs::remove(previous);
    fs::create_directories(previous / "inside");  // present, but no program to put back
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 3});
    auto guarded = guard();
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(read_text(installed), "new program");
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 4}));
    EXPECT_TRUE(restarts.empty());

    // Once the previous program is back, the next start rolls back.
    fs::remove_all(previous);
    write_text(previous, "old program");
    ASSERT_TRUE(guard());
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 5}));
    EXPECT_EQ(read_text(installed), "old program");
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(BootGuard, FailedRestartComesBackWithTheRollbackDone) {
    restart_error = CoreError::io(std::make_error_code(std::errc::permission_denied), "couldn't start it");
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 3});
    auto guarded = guard();
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().to_string(), restart_error->to_string());
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(read_text(installed), "old program");
}

// A kill at any point of a rollback leaves what the next start, of whichever
// version is installed then, carries to the end.
TEST_F(BootGuard, ARollbackStoppedAtEachStepIsFinishedByTheNextStart) {
    struct Case {
        UpdateStep at;
        bool from_outside;
    };
    for (const Case c : {Case{UpdateStep::RollbackDecided, false}, Case{UpdateStep::RollbackRestored, false},
                         Case{UpdateStep::RollbackDecided, true}, Case{UpdateStep::RollbackRestored, true}}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.at)) + (c.from_outside ? " from outside" : " by the guard"));
        fs::remove_all(root);
        SetUp();
        restarts.clear();
        put({"2.5.2", "2.5.3", UpdatePhase::pending, c.from_outside ? 0u : 3u});
        set_update_step_observer([&](UpdateStep step) { return step == c.at; });
        EXPECT_FALSE(c.from_outside ? roll_back_unconfirmed_update(root, RollbackCause::failed) : guard());
        set_update_step_observer(nullptr);
        EXPECT_TRUE(restarts.empty());

        // The version installed now starts.
        const bool old_installed = read_text(installed) == "old program";
        EXPECT_EQ(old_installed, c.at == UpdateStep::RollbackRestored);
        ASSERT_TRUE(guard(old_installed ? "2.5.2" : "2.5.3"));
        EXPECT_EQ(read_text(installed), "old program");
        EXPECT_EQ(read_text(staged), "new program");
        EXPECT_EQ(record()->phase, UpdatePhase::rolled_back);
        EXPECT_GE(record()->attempts, kRollBackAtStart);
        // Only the new version's start restarts into the old one.
        EXPECT_EQ(restarts.size(), old_installed ? 0u : 1u);
    }
}

TEST_F(BootGuard, AnOrderlyStopGivesItsStartBack) {
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 0});
    for (int run = 0; run < 6; ++run) {
        ASSERT_TRUE(guard());
        give_back_start(root, kOwn);
    }
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 0}));
    // Runs that end without an orderly stop still count, and roll back at the fourth.
    for (int run = 0; run < 4; ++run) ASSERT_TRUE(guard());
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(restarts.size(), 1u);

    // Anything but this version's trial short of a rollback is left alone.
    for (const Journal& other : {Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 4},
                                 Journal{"2.5.3", "2.6.0", UpdatePhase::pending, 2},
                                 Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4, 1700000000}}) {
        put(other);
        give_back_start(root, kOwn);
        EXPECT_EQ(read_update_record(root), other);
    }
}

TEST_F(BootGuard, AnUpdateThatFailsBeforeItsGuardIsRolledBackFromOutside) {
    log::Capture logs{"strell_core::update"};
    EXPECT_EQ(update_on_trial(root), std::nullopt);
    ASSERT_TRUE(roll_back_unconfirmed_update(root, RollbackCause::failed));  // nothing on trial: nothing moves
    EXPECT_EQ(read_text(installed), "new program");

    put({"2.5.2", "2.5.3", UpdatePhase::pending, 0});
    const auto look = update_on_trial(root);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->starts, 0u);
    // A start counted and given back again is a write the watch sees.
    ASSERT_TRUE(guard("2.5.3"));
    give_back_start(root, "2.5.3");
    const auto again = update_on_trial(root);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->starts, 0u);
    EXPECT_NE(again->written, look->written);
    ASSERT_TRUE(roll_back_unconfirmed_update(root, RollbackCause::failed));
    EXPECT_TRUE(logs.contains(Level::Warn, "update failed before it confirmed; rolling back",
                              {{"from", "2.5.3"}, {"to", "2.5.2"}}))
        << logs.text();
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, kRollBackAtStart}));
    EXPECT_EQ(update_on_trial(root), std::nullopt);
    EXPECT_EQ(read_text(installed), "old program");
    EXPECT_EQ(read_text(staged), "new program");
    EXPECT_FALSE(fs::exists(previous));
    // The old version's start leaves it so, and nothing restarts.
    ASSERT_TRUE(guard("2.5.2"));
    EXPECT_EQ(record()->phase, UpdatePhase::rolled_back);
    EXPECT_TRUE(restarts.empty());

    // Without a previous program there is no way back: said, nothing moves.
    fs::remove_all(root);
    write_text(installed, "new program");
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 1});
    auto missing = roll_back_unconfirmed_update(root, RollbackCause::failed);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().to_string().find("can't be rolled back"), std::string::npos) << missing.error();
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 1}));
    EXPECT_EQ(read_text(installed), "new program");
}

TEST_F(BootGuard, StagingLeftoversNoRecordNamesGoAtStart) {
    struct Case {
        std::optional<Journal> record;
        bool staged_kept;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 1}, false},
        // The rolled-back version is kept where the rollback put it.
        {Journal{"2.5.2", "2.6.0", UpdatePhase::rolled_back, 4, 1700000000}, true},
    };
    const fs::path staged_part = root / "tarnwick-staged.part";
    const fs::path package_part = root / "state" / "update.pkg.part";
    const fs::path other = root / "state" / "desired.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record ? update_record_text(*c.record) : "<no record>");
        SetUp();
        for (const fs::path& p : {staged_part, package_part, other}) write_text(p, "x");
        fs::remove(record_file);
        if (c.record) put(*c.record);
        remove_staging_leftovers(root);
        EXPECT_EQ(fs::exists(staged), c.staged_kept);
        for (const fs::path& p : {package, staged_part, package_part}) EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::exists(other));
        EXPECT_EQ(read_text(installed), "new program");
        EXPECT_EQ(read_text(previous), "old program");
        EXPECT_EQ(fs::exists(record_file), c.record.has_value());
    }
    remove_staging_leftovers(root);  // nothing left: nothing fails
}

TEST(ConfirmUpdate, EndsOnlyThisVersionsTrial) {
    struct Case {
        Journal record;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {{"2.5.2", "2.5.3", UpdatePhase::pending, 2}, true},
        {{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}, false},
        {{"2.5.3", "2.6.0", UpdatePhase::pending, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(update_record_text(c.record));
        TempDir dir;
        const fs::path root = dir / "root";
        write_text(root / "previous" / "tarnwick", "old program");
        ASSERT_TRUE(write_update_record(root, c.record));
        log::Capture logs{"strell_core::update"};
        confirm_update_healthy(root, kOwn);
        EXPECT_EQ(logs.count("update confirmed healthy"), c.confirmed ? 1u : 0u);
        if (c.confirmed) {
            EXPECT_TRUE(logs.contains(Level::Info, "update confirmed healthy", {{"from", "2.5.2"}, {"to", "2.5.3"}}));
        }
        EXPECT_EQ(fs::exists(root / "state" / "update.json"), !c.confirmed);
        EXPECT_EQ(fs::exists(root / "previous" / "tarnwick"), !c.confirmed);
    }
    TempDir empty;
    confirm_update_healthy(empty / "root", kOwn);  // no record: nothing, no failure
}

// The layout of this version's updates: the installed program stays the
// last confirmed one, and the new version runs from tarnwick-trial beside it.
class TrialBeside : public BootGuard {
protected:
    fs::path trial = root / "tarnwick-trial";

    void SetUp() override {
        write_text(installed, "old program");
        write_text(trial, "new program");
        write_text(package, "package");
    }
    // The installed program is never touched by a trial or its end.
    void expect_installed(std::string_view program) { EXPECT_EQ(read_text(installed), program); }
};

TEST_F(TrialBeside, TheGuardCountsTheTrialsStartsAndPutsItAsideAtTheFourth) {
    log::Capture logs{"strell_core::update"};
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 0});
    for (std::uint32_t start = 1; start <= 3; ++start) {
        ASSERT_TRUE(guard());
        EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, start}));
    }
    ASSERT_TRUE(guard());
    EXPECT_TRUE(logs.contains(Level::Warn, "update kept failing to boot; rolling back",
                              {{"from", "2.5.3"}, {"to", "2.5.2"}, {"attempts", "4"}}))
        << logs.text();
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_FALSE(fs::exists(trial));
    EXPECT_EQ(read_text(staged), "new program");
    expect_installed("old program");
    EXPECT_EQ(restarts, std::vector<fs::path>{root});
}

// Before each start the supervisor learns what to start; a trial whose
// rollback is decided or due is rolled back there, without its program.
TEST_F(TrialBeside, TheSupervisorStartsTheTrialUntilItsRollbackIsDueAndThenFinishesIt) {
    struct Case {
        const char* what;
        std::optional<Journal> record;
        bool trial_left;                      // the program on trial still there
        platform::TrialStart start;           // what the supervisor is told
        std::optional<Journal> after;         // the record then (none: as it was)
    } cases[] = {
        {"no record", std::nullopt, true, {}, std::nullopt},
        {"a trial", Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 2}, true, {trial, true}, std::nullopt},
        {"its fourth start is due", Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 3}, false, {},
         Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}},
        {"its rollback was decided", Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 6}, false, {},
         Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 6}},
        {"rolled back", Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4, 1700000000}, true, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        SetUp();
        if (c.record) put(*c.record);
        EXPECT_EQ(start_for_trial(root).program, c.start.program);
        EXPECT_EQ(start_for_trial(root).on_trial, c.start.on_trial);
        EXPECT_EQ(fs::exists(trial), c.trial_left);
        if (!c.trial_left) {
            EXPECT_EQ(read_text(staged), "new program");
        }
        if (c.after) {
            EXPECT_EQ(record(), c.after);
        } else if (c.record) {
            EXPECT_EQ(read_update_record(root), c.record);
        }
        expect_installed("old program");
    }
    EXPECT_TRUE(restarts.empty());

    // An earlier version's layout: the installed program is the one on trial.
    fs::remove_all(root);
    write_text(installed, "new program");
    write_text(previous, "old program");
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 1});
    EXPECT_EQ(start_for_trial(root).program, std::nullopt);
    EXPECT_TRUE(start_for_trial(root).on_trial);
}

// Wherever a kill stops a rollback, whatever starts next finishes it: the
// supervisor before its next start, or the guard of either version.
TEST_F(TrialBeside, ARollbackStoppedAtEachStepIsFinishedByWhateverStartsNext) {
    struct Case {
        UpdateStep at;
        const char* next;  // "supervisor", or the version whose agent starts
    };
    for (const Case c : {Case{UpdateStep::RollbackDecided, "supervisor"}, Case{UpdateStep::RollbackRestored, "supervisor"},
                         Case{UpdateStep::RollbackDecided, "2.5.2"}, Case{UpdateStep::RollbackRestored, "2.5.2"},
                         Case{UpdateStep::RollbackDecided, "2.5.3"}}) {
        SCOPED_TRACE(std::string(update_step_name(c.at)) + ", then " + c.next);
        fs::remove_all(root);
        SetUp();
        restarts.clear();
        put({"2.5.2", "2.5.3", UpdatePhase::pending, 1});
        set_update_step_observer([&](UpdateStep step) { return step == c.at; });
        EXPECT_FALSE(roll_back_unconfirmed_update(root, RollbackCause::failed));
        set_update_step_observer(nullptr);
        EXPECT_EQ(fs::exists(trial), c.at == UpdateStep::RollbackDecided);

        if (std::string_view(c.next) == "supervisor") {
            EXPECT_EQ(start_for_trial(root).program, std::nullopt);
        } else {
            ASSERT_TRUE(guard(c.next));
        }
        EXPECT_EQ(record()->phase, UpdatePhase::rolled_back);
        EXPECT_FALSE(fs::exists(trial));
        EXPECT_EQ(read_text(staged), "new program");
        expect_installed("old program");
        // Only the new version's own start restarts, into the installed one.
        EXPECT_EQ(restarts.size(), std::string_view(c.next) == "2.5.3" ? 1u : 0u);
    }
}

TEST_F(TrialBeside, AConfirmedTrialTakesTheInstalledProgramsPlace) {
    log::Capture logs{"strell_core::update"};
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 1});
    confirm_update_healthy(root, "2.6.0");  // not this version's trial
    EXPECT_TRUE(fs::exists(trial));
    confirm_update_healthy(root, kOwn);
    EXPECT_TRUE(logs.contains(Level::Info, "update confirmed healthy", {{"from", "2.5.2"}, {"to", "2.5.3"}}));
    expect_installed("new program");
    EXPECT_FALSE(fs::exists(trial));
    EXPECT_FALSE(fs::exists(record_file));

    // One that can't be put in place goes on with its trial.
    fs::remove_all(root);
    SetUp();
    fs::remove(installed);
    fs::create_directories(installed / "inside");
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 1});
    confirm_update_healthy(root, kOwn);
    EXPECT_EQ(logs.count("confirmed update couldn't take the installed program's place; its trial goes on"), 1u);
    EXPECT_EQ(read_text(trial), "new program");
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 1}));
}

TEST_F(TrialBeside, APersonsRollbackIsRecordedAsTheirChoice) {
    log::Capture logs{"strell_core::update"};
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 0});
    ASSERT_TRUE(roll_back_unconfirmed_update(root, RollbackCause::chosen));
    EXPECT_TRUE(logs.contains(Level::Info, "update rolled back as asked", {{"from", "2.5.3"}, {"to", "2.5.2"}}))
        << logs.text();
    EXPECT_EQ(logs.count("update failed before it confirmed; rolling back"), 0u);
    Journal chosen{"2.5.2", "2.5.3", UpdatePhase::rolled_back, kRollBackAtStart};
    chosen.by_choice = true;
    EXPECT_EQ(record(), chosen);
    EXPECT_EQ(read_text(staged), "new program");
    expect_installed("old program");

    // One already decided for a failure stays a failure, whoever finishes it.
    fs::remove_all(root);
    SetUp();
    put({"2.5.2", "2.5.3", UpdatePhase::pending, kRollBackAtStart});
    ASSERT_TRUE(roll_back_unconfirmed_update(root, RollbackCause::chosen));
    EXPECT_EQ(record(), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, kRollBackAtStart}));
}

TEST_F(TrialBeside, ItsRecordAndProgramWaitWhileAnotherVersionRunsAndGoWithoutARecord) {
    // The installed version's agent started without its supervisor's watch:
    // the trial waits for the supervisor's next start.
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 1});
    ASSERT_TRUE(guard("2.5.2"));
    remove_staging_leftovers(root);
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 1}));
    EXPECT_EQ(read_text(trial), "new program");

    // A start that ended uncounted is counted from outside; a decided
    // rollback's count stays as it is.
    count_trial_start(root);
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 2}));
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 5});
    count_trial_start(root);
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 5}));

    // Without a pending record a program on trial is a leftover.
    fs::remove(record_file);
    remove_staging_leftovers(root);
    EXPECT_FALSE(fs::exists(trial));
    expect_installed("old program");
}

}  // namespace
}  // namespace strell_core::update
