// Unticking connected apps while nothing serves and ticking them again.

#include "core/connect/untick.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/connect/connect_lock.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "core/log/capture.hpp"
#include "core/platform/process_helper.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/journal_tool.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using log::Level;
using strell_test_support::JournalTool;
using strell_test_support::read_text;
using strell_test_support::write_text;

// Has no model key, so model_in gives an empty string once a file is back to this text. The odd
// spacing of a rewrite would show too, as the cases compare the bytes.
constexpr std::string_view kOriginal = "{\n  \"theme\": \"dark\"\n}\n";

// An empty list of names stands for nothing serving, which is what makes the code under test take
// apps off.
ServingNow serving(std::vector<std::string> names) {
    ServingNow now{{}, "http://127.0.0.1:8100"};
    for (std::string& n : names) {
        ServingModel m;
        m.name = std::move(n);
        now.models.push_back(std::move(m));
    }
    return now;
}

// Keeps just the paths, for comparisons where the second field of a file entry doesn't matter.
std::vector<std::string> paths_of(const Paused& p) {
    std::vector<std::string> out;
    for (const auto& f : p.files) out.push_back(f.path);
    return out;
}

// Two registered tools share one connect folder: tool_ is taken off when nothing serves, while
// stays_ is built with false and keeps its connection then. The registration holds pointers to
// both, so it is declared after them and destroyed first.
class Unticking : public ::testing::Test {
protected:
    strell_test_support::TempDir tmp_{"untick"};
    fs::path dir_ = tmp_ / "state" / "connect";
    fs::path user_file_ = tmp_ / "home" / "tool.json";
    fs::path p1_ = tmp_ / "src" / "p1";
    fs::path p2_ = tmp_ / "src" / "p2";
    JournalTool tool_{kOpenCodeInfo, user_file_};
    JournalTool stays_{kClaudeInfo, tmp_ / "home" / "stays.json", false};
    ScopedIntegrations registered_{{&tool_, &stays_}};
    log::Capture logs_{"strell_core::connect"};

    // Resets the file to kOriginal before connecting, so a later comparison with kOriginal shows
    // that the untick put the user's text back. An ASSERT that fails here ends this helper and not
    // the case.
    void connect(const std::optional<fs::path>& project, std::string model,
                 std::optional<std::uint32_t> context = std::nullopt) {
        write_text(tool_.file_of(project), kOriginal);
        ASSERT_TRUE(tool_.connect_file(hold_connect_lock(dir_), dir_, project, std::move(model), context));
    }
    // Gives an empty string when the document isn't an object or has no model, which is how a
    // disconnected file reads.
    std::string model_in(const fs::path& file) {
        const boost::json::value doc = boost::json::parse(read_text(file));
        const auto* obj = doc.if_object();
        return obj && obj->contains("model") ? std::string(obj->at("model").as_string()) : "";
    }
};

TEST_F(Unticking, NothingServingPutsBackTheFilesOfToolsThatUntickAndRemembersThem) {
    connect(std::nullopt, "qwen", 16000);
    ASSERT_TRUE(stays_.connect_file(hold_connect_lock(dir_), dir_, std::nullopt, "m"));

    auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
    ASSERT_TRUE(unticked) << unticked.error().to_string();
    const Paused expected{"opencode", std::nullopt, "qwen", 16000, {{user_file_.string(), std::nullopt}}};
    EXPECT_EQ(*unticked, std::vector{expected});
    EXPECT_EQ(read_text(user_file_), kOriginal);
    // The returned list and paused.json must agree, since the entry on disk is what a later
    // reconnect goes by.
    EXPECT_EQ(load_paused(dir_), std::vector{expected});
    EXPECT_EQ(model_in(tmp_ / "home" / "stays.json"), "m") << "a tool that stays connected while nothing serves";
}

// Three ways a file can stop being what the connect wrote: edited, deleted, and replaced by a
// folder. None of them may be overwritten, and none may be ticked again later.
TEST_F(Unticking, FilesNoLongerAsWrittenAreNeitherTouchedNorRemembered) {
    const fs::path p3 = tmp_ / "src" / "p3";
    for (const fs::path& p : {p1_, p2_, p3}) connect(p, "qwen");
    write_text(tool_.file_of(p1_), "{\"model\": \"mine\"}\n");
    fs::remove(tool_.file_of(p2_));
    fs::remove(tool_.file_of(p3));
    fs::create_directory(tool_.file_of(p3));

    auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
    ASSERT_TRUE(unticked);
    EXPECT_TRUE(unticked->empty());
    // With nothing to remember, the file isn't created at all, not even with an empty list.
    EXPECT_FALSE(fs::exists(dir_ / kPausedFile));
    EXPECT_EQ(read_text(tool_.file_of(p1_)), "{\"model\": \"mine\"}\n");
    EXPECT_EQ(list_connect_records(dir_)->size(), 3u) << "every record stays";
}

// The file still goes back, but an entry in paused.json would have the app ticked again once a
// model serves, against the disconnect that is waiting.
TEST_F(Unticking, AToolWithAWaitingDisconnectIsPutBackWithoutBeingRemembered) {
    connect(std::nullopt, "qwen");
    ASSERT_TRUE(save_pending_changes(dir_, std::vector{new_waiting_change("opencode", state::PendingDisconnect{})}));
    auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
    ASSERT_TRUE(unticked);
    EXPECT_TRUE(unticked->empty());
    EXPECT_EQ(read_text(user_file_), kOriginal);
    EXPECT_FALSE(fs::exists(dir_ / kPausedFile));
}

TEST_F(Unticking, EntriesAreKeptOnePerToolAndProject) {
    connect(p1_, "qwen");
    connect(p2_, "qwen");
    auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
    ASSERT_TRUE(unticked);
    ASSERT_EQ(unticked->size(), 2u);
    EXPECT_EQ((*unticked)[0].project, p1_.string());
    EXPECT_EQ((*unticked)[1].project, p2_.string());

    // Unticked again with the same file: one entry, the file not repeated,
    // the newer model and context in place of the remembered ones.
    const std::string other = (tmp_ / "other.json").string();
    // Replaces the list from the first untick, so the p2 entry is gone. The p1 entry names its own
    // file and one more, and the entry without a project has no files, which stands for the whole
    // tool.
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, std::vector<Paused>{
                                      {"opencode", p1_.string(), "old", 1, {{tool_.file_of(p1_).string(), {}}, {other, {}}}},
                                      {"opencode", std::nullopt, "old", 1, {}},
                                  }));
    connect(p1_, "new", 2);
    // Connected without a context, so the merge has no newer number to put in place of the
    // remembered 1.
    connect(std::nullopt, "new");
    ASSERT_TRUE(untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false));
    // Merged entries go to the end of the list, in the listing's order.
    const std::vector<Paused> remembered = load_paused(dir_);
    ASSERT_EQ(remembered.size(), 2u);
    EXPECT_EQ(remembered[0].project, std::nullopt);
    // Adding the file to this entry would narrow it from the whole tool to a single file.
    EXPECT_TRUE(remembered[0].files.empty()) << "an entry for the whole tool stays one";
    EXPECT_EQ(remembered[0].model, "new");
    // The model is replaced but the context of 1 stays, because the new connect had none; the p1
    // entry below takes the newer 2.
    EXPECT_EQ(remembered[0].context, 1u);
    EXPECT_EQ(remembered[1].project, p1_.string());
    // The file of the new connect is already in the entry and isn't added twice, and other.json
    // stays although this untick didn't touch it.
    EXPECT_EQ(paths_of(remembered[1]), (std::vector{tool_.file_of(p1_).string(), other}));
    EXPECT_EQ(remembered[1].model, "new");
    EXPECT_EQ(remembered[1].context, 2u);
}

TEST_F(Unticking, AFileThatCantBeTakenOffIsLoggedAndStaysConnected) {
    connect(std::nullopt, "qwen");
    tool_.fail_untick = true;
    auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
    // One tool's refusal is logged and doesn't fail the call; the app is simply missing from the
    // returned list and keeps its record.
    ASSERT_TRUE(unticked);
    EXPECT_TRUE(unticked->empty());
    EXPECT_TRUE(logs_.contains(Level::Warn, "not unticked", {{"tool", "opencode"}, {"error", "untick refused"}}))
        << logs_.text();
    EXPECT_EQ(model_in(user_file_), "qwen");
    EXPECT_EQ(list_connect_records(dir_)->size(), 1u);
}

// What a run cut short while it puts a file back (the shutdown killed, a
// crash) leaves in paused.json: the app of that file must be there already,
// or the next agent never ticks it again.
TEST_F(Unticking, AnAppIsRememberedBeforeItsFileGoesBack) {
    struct Case {
        const char* what;
        bool refuse_second;
        bool disconnect_waits;
    };
    for (const Case& c : {Case{"both go back", false, false}, Case{"the second stays connected", true, false},
                          Case{"a disconnect waits", false, true}}) {
        SCOPED_TRACE(c.what);
        // Clears the records, the waiting change and paused.json of the case before, as they share
        // this folder.
        fs::remove_all(dir_);
        connect(p1_, "qwen");
        connect(p2_, "qwen");
        if (c.disconnect_waits) {
            ASSERT_TRUE(save_pending_changes(dir_, std::vector{new_waiting_change("opencode", state::PendingDisconnect{})}));
        }
        std::vector<std::string> missing_at_untick;
        // Runs inside the untick of each file, before the result is settled, so reading
        // paused.json here shows what a run killed at this point would leave behind. It is set
        // anew for each case because it captures that case's own variables.
        tool_.on_untick = [&](const fs::path& file) {
            // Decided file by file: in the second case p1 goes back and p2 is refused.
            tool_.fail_untick = c.refuse_second && file == tool_.file_of(p2_);
            bool remembered = false;
            for (const Paused& p : load_paused(dir_))
                for (const auto& f : p.files) remembered = remembered || fs::path(f.path) == file;
            // The expectation flips with the case. Without a waiting disconnect, a file not yet
            // remembered is reported (false == false); with one, a file that is remembered is
            // reported (true == true).
            if (remembered == c.disconnect_waits) missing_at_untick.push_back(file.string());
        };

        auto unticked = untick_when_nothing_serves(hold_connect_lock(dir_), dir_, false);
        ASSERT_TRUE(unticked) << unticked.error().to_string();
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(missing_at_untick.empty()) << (c.disconnect_waits ? "remembered: " : "not yet remembered: ")
                                               << missing_at_untick.front();
        // Afterwards paused.json holds what really went back, as before.
        std::vector<std::optional<std::string>> projects;
        for (const Paused& p : load_paused(dir_)) projects.push_back(p.project);
        std::vector<std::optional<std::string>> expected;
        // Gives p1 and p2 when both go back, p1 alone when the second is refused, and nothing when
        // a disconnect waits. In the middle case p2 was written down before its untick and has to
        // be taken out again.
        if (!c.disconnect_waits) expected.push_back(p1_.string());
        if (!c.disconnect_waits && !c.refuse_second) expected.push_back(p2_.string());
        EXPECT_EQ(projects, expected);
        EXPECT_EQ(model_in(tool_.file_of(p2_)), c.refuse_second ? "qwen" : "");
        tool_.fail_untick = false;
    }
}

TEST_F(Unticking, RememberedAppsAreTickedAgainOnceAModelServes) {
    // The first entry's tool can be connected again; openwhispr is merely recognised, so its entry
    // could never be used up.
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_,
                            std::vector<Paused>{{"opencode", p1_.string(), "m", 16000, {}},
                                                {"openwhispr", std::nullopt, std::nullopt, std::nullopt, {}}}));
    // With nothing serving no app is ticked, but the list is still tidied: two entries go in and
    // one is left.
    auto nothing = reconnect_after_restart(hold_connect_lock(dir_), dir_, serving({}));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    ASSERT_EQ(load_paused(dir_).size(), 1u) << "an app that is only recognised is dropped";
    EXPECT_TRUE(tool_.reconnects.empty());

    // The names are given out of order on purpose: b-model comes first, yet the app must get
    // a-model, so the position in this list doesn't decide.
    auto ticked = reconnect_after_restart(hold_connect_lock(dir_), dir_, serving({"b-model", "a-model"}));
    ASSERT_TRUE(ticked);
    ASSERT_EQ(ticked->size(), 1u);
    EXPECT_EQ((*ticked)[0].project, p1_.string());
    ASSERT_EQ(tool_.reconnects.size(), 1u);
    EXPECT_EQ(tool_.reconnects[0].model, std::nullopt) << "m no longer serves";
    EXPECT_EQ(tool_.reconnects[0].project, p1_);
    // The remembered context is passed on even though the model it was used with is gone.
    EXPECT_EQ(tool_.reconnects[0].context, 16000u);
    EXPECT_EQ(model_in(tool_.file_of(p1_)), "a-model") << "the catalogue's first";
    // The last entry has been used up, so the file goes rather than staying with an empty list.
    EXPECT_FALSE(fs::exists(dir_ / kPausedFile));

    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_,
                            std::vector<Paused>{{"opencode", std::nullopt, "b-model", std::nullopt, {}}}));
    ASSERT_TRUE(reconnect_after_restart(hold_connect_lock(dir_), dir_, serving({"a-model", "b-model"})));
    // The remembered model still serves and is kept, although a-model would be picked for an app
    // without one.
    EXPECT_EQ(tool_.reconnects.back().model, "b-model");
}

TEST_F(Unticking, AnAppThatCantBeTickedAgainStaysRemembered) {
    const std::vector<Paused> list{{"opencode", std::nullopt, "m", std::nullopt, {}}};
    ASSERT_TRUE(save_paused(hold_connect_lock(dir_), dir_, list));
    // The model serves and the tool itself refuses, so the entry must stay for a later try. The
    // call still succeeds, with the refusal in the log.
    tool_.fail_connect = true;
    auto ticked = reconnect_after_restart(hold_connect_lock(dir_), dir_, serving({"m"}));
    ASSERT_TRUE(ticked);
    EXPECT_TRUE(ticked->empty());
    EXPECT_TRUE(logs_.contains(Level::Warn, "not reconnected after the restart",
                               {{"tool", "opencode"}, {"error", "connect refused"}}))
        << logs_.text();
    EXPECT_EQ(load_paused(dir_), list);
}

TEST_F(Unticking, TheShutdownUnticksEveryToolAndThisProcessTicksNothingAgain) {
    connect(std::nullopt, "qwen");
    ASSERT_TRUE(stays_.connect_file(hold_connect_lock(dir_), dir_, std::nullopt, "m"));
    // Takes no lock argument because it takes the connect lock itself. Unlike the untick when
    // nothing serves, it also takes off the tool that otherwise stays connected.
    auto unticked = untick_for_shutdown(dir_);
    ASSERT_TRUE(unticked);
    ASSERT_EQ(unticked->size(), 2u);
    // opencode was connected first, yet claude is listed first, so the result doesn't follow the
    // order of connecting.
    EXPECT_EQ((*unticked)[0].tool, "claude");
    EXPECT_EQ((*unticked)[1].tool, "opencode");
    // The mark belongs to one connect folder, so another folder in the same process isn't
    // affected, and the path is compared by meaning, not by spelling.
    EXPECT_TRUE(unticked_for_shutdown(dir_));
    EXPECT_FALSE(unticked_for_shutdown(tmp_ / "elsewhere"));
    EXPECT_TRUE(unticked_for_shutdown(fs::path(tmp_.path().string() + "//state//connect")))
        << "the same folder spelled otherwise";

    const std::string stored = read_text(dir_ / kPausedFile);
    // The model serves and the entries are there, but the mark stops the reconnect, which would
    // otherwise undo the shutdown's work. paused.json must stay byte for byte as it was, for a
    // later run to use.
    auto ticked = reconnect_after_restart(hold_connect_lock(dir_), dir_, serving({"qwen"}));
    ASSERT_TRUE(ticked);
    EXPECT_TRUE(ticked->empty());
    EXPECT_EQ(read_text(dir_ / kPausedFile), stored);
    EXPECT_EQ(read_text(user_file_), kOriginal);
}

TEST_F(Unticking, AShutdownThatCantHaveTheLockUnticksNothingAndMarksNothing) {
    connect(std::nullopt, "qwen");
    // Taken after the connect above, which needs the same lock.
    strell_test_support::FlockHolder holder(dir_ / kConnectLockFile, tmp_ / "held");
    {
        // Limits the wait for the lock to 200 ms; the block ends the limit before the checks that
        // follow.
        platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        auto unticked = untick_for_shutdown(dir_);
        ASSERT_FALSE(unticked);
        EXPECT_EQ(unticked.error().to_string(), kConnectLockTimeLimit);
    }
    // A failed untick must leave no mark, or this process would refuse to tick apps again although
    // it never took them off.
    EXPECT_FALSE(unticked_for_shutdown(dir_));
    EXPECT_EQ(model_in(user_file_), "qwen");
    EXPECT_FALSE(fs::exists(dir_ / kPausedFile));
}

TEST_F(Unticking, FollowingWhatServesNeverTakesAnAppOffWhileAModelServes) {
    connect(std::nullopt, "qwen");
    // Takes the lock itself, like the shutdown. One call covers both directions: it takes apps off
    // when the list is empty and ticks remembered ones again when it isn't.
    auto kept = sync_paused_with_serving(dir_, serving({"qwen"}));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
    EXPECT_EQ(model_in(user_file_), "qwen");

    auto off = sync_paused_with_serving(dir_, serving({}));
    ASSERT_TRUE(off);
    ASSERT_EQ(off->size(), 1u);
    EXPECT_EQ(read_text(user_file_), kOriginal);

    auto on = sync_paused_with_serving(dir_, serving({"qwen"}));
    ASSERT_TRUE(on);
    // The result names the apps this call changed: none while qwen kept serving, one taken off,
    // and now the same one ticked again.
    ASSERT_EQ(on->size(), 1u);
    EXPECT_EQ(model_in(user_file_), "qwen");
    EXPECT_FALSE(fs::exists(dir_ / kPausedFile));
}

}  // namespace
}  // namespace strell_core::connect
