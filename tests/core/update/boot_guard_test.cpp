#include "core/update/boot_guard.hpp"

#include <gtest/gtest.h>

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
    Result<void> guard() { return confirm_or_roll_back_update(root, kOwn, restart()); }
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
        put({"2.5.2", "2.6.0", UpdatePhase::pending, attempts});
        ASSERT_TRUE(guard());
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
        EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, start}));
        EXPECT_EQ(read_text(installed), "new program");
        EXPECT_EQ(read_text(previous), "old program");
    }
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(logs.count("update kept failing to boot; rolling back"), 0u);

    ASSERT_TRUE(guard());
    EXPECT_TRUE(logs.contains(Level::Warn, "update kept failing to boot; rolling back",
                              {{"to", "2.5.3"}, {"attempts", "4"}}))
        << logs.text();
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(read_text(staged), "new program");
    EXPECT_EQ(read_text(installed), "old program");
    EXPECT_FALSE(fs::exists(previous));
    EXPECT_EQ(restarts, std::vector<fs::path>{root});

    // The previous version's later starts leave the record alone.
    ASSERT_TRUE(guard());
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(BootGuard, WithoutAPreviousProgramTheCountGoesOnAndNothingMoves) {
    fs::remove(previous);
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 3});
    for (std::uint32_t start = 4; start <= 5; ++start) {
        ASSERT_TRUE(guard());
        EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, start}));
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
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::pending, 4}));
    EXPECT_TRUE(restarts.empty());

    // Once the previous program is back, the next start rolls back.
    fs::remove_all(previous);
    write_text(previous, "old program");
    ASSERT_TRUE(guard());
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 5}));
    EXPECT_EQ(read_text(installed), "old program");
    EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(BootGuard, FailedRestartComesBackWithTheRollbackDone) {
    restart_error = CoreError::io(std::make_error_code(std::errc::permission_denied), "couldn't start it");
    put({"2.5.2", "2.5.3", UpdatePhase::pending, 3});
    auto guarded = guard();
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error().to_string(), restart_error->to_string());
    EXPECT_EQ(read_update_record(root), (Journal{"2.5.2", "2.5.3", UpdatePhase::rolled_back, 4}));
    EXPECT_EQ(read_text(installed), "old program");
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

}  // namespace
}  // namespace strell_core::update
