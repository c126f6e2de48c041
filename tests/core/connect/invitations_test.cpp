/*
 * Checks the record of when each app was last offered a connection, and the search for connects
 * still waiting. Taking an offer counts it and stamps its time in one JSON file; refusals and a
 * don't-ask choice in the same record hold back later offers until it is reset or forgotten. Time
 * is passed in as a number, so weeks go by without waiting. The file's exact text is compared,
 * since its form is part of what must hold.
 */
#include "core/connect/invitations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "core/connect/pending.hpp"
#include "core/log/capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::write_text;

constexpr std::uint64_t kNow = 1'760'000'000;
// Seven days in seconds, 7 * 24 * 3600, the same unit as the times passed in.
constexpr std::uint64_t kWeek = 604800;

class InvitationStore : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp_{"invitations"};
    fs::path dir_ = tmp_ / "state" / "connect";
    fs::path file_ = dir_ / "invitations.json";
    // Lets a test require that nothing was logged, or exactly one event.
    log::Capture logs_{"strell_core::connect"};

    // An error fails the test here and comes back as false, so callers deal only with offered or
    // not. The message is built only on failure, so error() isn't called on a success.
    bool take(std::string_view app, std::uint64_t now) {
        auto offered = take_invitation(dir_, app, now);
        EXPECT_TRUE(offered) << offered.error().to_string();
        return offered && *offered;
    }
};

TEST_F(InvitationStore, OffersOnceAWeekAndWritesTheRecordInItsExactForm) {
    // Reading an app without a record gives the defaults and doesn't create the folder.
    EXPECT_EQ(read_invitation(dir_, "codex"), Invitation{});
    EXPECT_FALSE(fs::exists(dir_));

    // The folder is made by the first write.
    EXPECT_TRUE(take("codex", kNow));
    EXPECT_EQ(read_text(file_),
              "{\n  \"codex\": {\n    \"suppressed\": false,\n    \"shown\": 1,\n    \"refusals\": 0,\n"
              "    \"last_shown\": 1760000000\n  }\n}");
    EXPECT_FALSE(take("codex", kNow));
    // One second short of a week is still too early, and exactly a week is enough.
    EXPECT_FALSE(take("codex", kNow + kWeek - 1));
    EXPECT_EQ(read_invitation(dir_, "codex").shown, 1u);
    EXPECT_TRUE(take("codex", kNow + kWeek));
    EXPECT_EQ(read_invitation(dir_, "codex"), (Invitation{false, 2, 0, kNow + kWeek}));

    // Keys in byte order.
    EXPECT_TRUE(take("claude", kNow));
    EXPECT_TRUE(take("Z", kNow));
    const std::string text = read_text(file_);
    // "Z" was added last and comes first, since capitals precede small letters in byte order.
    EXPECT_LT(text.find("\"Z\""), text.find("\"claude\""));
    EXPECT_LT(text.find("\"claude\""), text.find("\"codex\""));
    EXPECT_TRUE(logs_.events().empty()) << logs_.text();
}

TEST_F(InvitationStore, RefusalsAndDontAskSwitchOffersOffUntilForgotten) {
    // One refusal still lets the next offer through; the second switches offers off, however much
    // time passes.
    ASSERT_TRUE(note_refusal(dir_, "codex"));
    EXPECT_TRUE(take("codex", kNow));
    ASSERT_TRUE(note_refusal(dir_, "codex"));
    EXPECT_TRUE(invitations_off(read_invitation(dir_, "codex")));
    EXPECT_FALSE(take("codex", kNow + 100 * kWeek));
    ASSERT_TRUE(forget_invitation(dir_, "codex"));
    EXPECT_EQ(read_text(file_), "{}");
    EXPECT_TRUE(take("codex", kNow + 100 * kWeek));

    ASSERT_TRUE(set_dont_ask(dir_, "claude", true));
    EXPECT_FALSE(take("claude", kNow));
    // Back to the default: the record goes.
    ASSERT_TRUE(set_dont_ask(dir_, "claude", false));
    // Codex was offered again above, so its record has to go too before the file can be empty.
    ASSERT_TRUE(forget_invitation(dir_, "codex"));
    EXPECT_EQ(read_text(file_), "{}");
}

TEST_F(InvitationStore, CountsStopAtTheirLargestValues) {
    // The count of offers is already the largest 32-bit value, where one more would wrap to 0.
    // Members left out take their defaults.
    write_text(file_, R"({"codex":{"shown":4294967295,"refusals":1},"opencode":{"last_shown":18446744073709551615},)"
                      R"("claude":{"suppressed":true}})");
    EXPECT_EQ(read_invitation(dir_, "claude"), (Invitation{true, 0, 0, std::nullopt}));
    EXPECT_TRUE(take("codex", kNow));
    EXPECT_EQ(read_invitation(dir_, "codex").shown, std::numeric_limits<std::uint32_t>::max());
    // Adding a week to the largest 64-bit time would wrap to 604799, which looks long past, so the
    // check must not let the sum overflow and make an offer.
    EXPECT_FALSE(take("opencode", std::numeric_limits<std::uint64_t>::max() - 1));

    write_text(file_, R"({"codex":{"refusals":4294967295}})");
    ASSERT_TRUE(note_refusal(dir_, "codex"));
    EXPECT_EQ(read_invitation(dir_, "codex").refusals, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(InvitationStore, EveryChangeRewritesTheFileAndDropsUnknownMembers) {
    write_text(file_, R"({"codex": {"suppressed": true, "colour": "blue"}})");
    EXPECT_TRUE(read_invitation(dir_, "codex").suppressed);
    const auto before = fs::last_write_time(file_);
    // Gives the second write a later file time even where times are coarse.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Not offered, and still written.
    EXPECT_FALSE(take("codex", kNow));
    EXPECT_GT(fs::last_write_time(file_), before);
    EXPECT_EQ(read_text(file_),
              "{\n  \"codex\": {\n    \"suppressed\": true,\n    \"shown\": 0,\n    \"refusals\": 0,\n"
              "    \"last_shown\": null\n  }\n}");
}

TEST_F(InvitationStore, ADamagedFileReadsAsEmptyAndIsKeptAsideBeforeTheNextWrite) {
    // A repeated key, text that isn't JSON, a value of the wrong type and text after the end each
    // make the whole file damaged.
    for (const std::string damaged : {R"({"claude":{"suppressed":true,"suppressed":true}})", "not json",
                                      R"({"claude":{"shown":"one"}})", R"({"claude":{}} x)"}) {
        SCOPED_TRACE(damaged);
        write_text(file_, damaged);
        // An older copy is already there, so keeping the damaged file aside has to replace it.
        write_text(dir_ / "invitations.damaged", "older");
        EXPECT_EQ(read_invitation(dir_, "claude"), Invitation{});
        EXPECT_EQ(read_text(file_), damaged) << "reading alone moves nothing";

        ASSERT_TRUE(note_refusal(dir_, "codex"));
        EXPECT_EQ(read_text(file_),
                  "{\n  \"codex\": {\n    \"suppressed\": false,\n    \"shown\": 0,\n    \"refusals\": 1,\n"
                  "    \"last_shown\": null\n  }\n}");
        EXPECT_EQ(read_text(dir_ / "invitations.damaged"), damaged);
        // The read and the write together log a single event; clearing it starts the next round
        // from none.
        EXPECT_EQ(logs_.events().size(), 1u) << logs_.text();
        logs_.clear();
    }
}

TEST_F(InvitationStore, AFailedWriteIsAnErrorAndKeepsNothing) {
    // A plain file where a parent folder is needed makes creating the store's folder fail.
    write_text(tmp_ / "state", "a file where the folder belongs");
    auto taken = take_invitation(dir_, "codex", kNow);
    ASSERT_FALSE(taken);
    // Searching backwards from position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(taken.error().to_string().rfind("io: ", 0), 0u) << taken.error().to_string();
    EXPECT_FALSE(forget_invitation(dir_, "codex"));
    EXPECT_EQ(read_invitation(dir_, "codex"), Invitation{});
}

TEST_F(InvitationStore, WaitingConnectsAreFoundOnlyAmongTheAppsOwnConnects) {
    EXPECT_FALSE(has_waiting_connect(dir_, "codex"));
    // Cut-off JSON counts as nothing waiting, just like the absent file before it.
    write_text(dir_ / "pending.json", "[");
    EXPECT_FALSE(has_waiting_connect(dir_, "codex"));

    // Codex gets a disconnect and an update but no connect, so neither another kind of change nor
    // Claude's connect may count for it.
    ASSERT_TRUE(save_pending_changes(dir_, std::vector{new_waiting_change("codex", state::PendingDisconnect{}),
                                                       new_waiting_change("codex", state::PendingUpdate{}),
                                                       new_waiting_change("claude", state::PendingConnect{})}));
    EXPECT_FALSE(has_waiting_connect(dir_, "codex"));
    EXPECT_TRUE(has_waiting_connect(dir_, "claude"));
    // The app's own changes come back in the order they were saved, without Claude's.
    const auto codex = pending_changes_for_app(dir_, "codex");
    ASSERT_EQ(codex.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<state::PendingDisconnect>(codex[0].change));
    EXPECT_TRUE(std::holds_alternative<state::PendingUpdate>(codex[1].change));
}

}  // namespace
}  // namespace strell_core::connect
