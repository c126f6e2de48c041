// Connected apps following what serves, from the outside: Codex, Claude Code
// and Claude Desktop connected by their real integrations in a private home
// (CODEX_HOME, CLAUDE_CONFIG_DIR, XDG_CONFIG_HOME), stand-in `claude` and
// `codex` programs on a test PATH, and a stand-in answer for whether Claude
// Desktop runs.

#include "core/connect/serving_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/connect/claude_desktop.hpp"
#include "core/connect/claude_integration.hpp"
#include "core/connect/codex_integration.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/untick.hpp"
#include "core/platform/process_helper.hpp"
#include "tests/support/claude_stand_in.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/flock_holder.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::write_text;

// Every model gets the same window and tool support, so only names decide the catalogue order: of
// qwen and llama, llama is first.
ServingNow serving_of(std::initializer_list<const char*> names) {
    ServingNow now{{}, "http://127.0.0.1:8100"};
    for (const char* n : names) {
        ServingModel m;
        m.name = n;
        m.context_window = 131072;
        m.calls_tools = CallsTools::Yes;
        now.models.push_back(std::move(m));
    }
    return now;
}

// True only when a run wrote nothing, put nothing off and failed at nothing, the result expected
// of a run with no work to do.
bool nothing_in(const AppSyncReport& report) {
    return report.applied.empty() && report.waiting.empty() && report.failed.empty();
}

class FollowServing : public ::testing::Test {
protected:
    FollowServing() {
        codex_.prints(strell_test_support::kBundledCodexCatalog);
        write_text(codex_toml_, strell_test_support::kUsersCodexConfig);
        // An empty list means no open sessions, so Claude Code's settings can be written unless a
        // test says otherwise.
        h.claude_lists("[]");
    }

    // Takes no lock from the caller, unlike the connect helpers below: the sync takes the connect
    // lock itself, so a test mustn't hold it around this call.
    Result<AppSyncReport> sync(const ServingNow& serving) { return sync_apps_to_serving(h.connect, serving); }
    void connect_codex(const ServingNow& serving) {
        auto connected = codex_integration().connect(hold_connect_lock(h.connect), h.connect, serving, {});
        ASSERT_TRUE(connected) << connected.error();
    }
    void connect_claude(const ServingNow& serving) {
        auto connected = claude_.connect(hold_connect_lock(h.connect), h.connect, serving, {});
        ASSERT_TRUE(connected) << connected.error();
    }
    fs::path record_of(std::string_view tool, const fs::path& file) const {
        return record_file_path(h.connect, tool, file);
    }
    // Returns a value, so it can't use ASSERT. A record that can't be read fails the test through
    // EXPECT and comes back empty, and is never dereferenced.
    Record read_record_of(std::string_view tool, const fs::path& file) const {
        auto record = read_record(read_text(record_of(tool, file)));
        EXPECT_TRUE(record);
        return record ? *record : Record{};
    }
    AppSyncEntry entry(std::string tool, fs::path file) const { return {std::move(tool), std::move(file)}; }
    fs::path desktop_entry() const { return h.desktop_paths().entry_file; }

    strell_test_support::ClaudeHome h;
    fs::path codex_dir_ = h.home / ".codex";
    fs::path codex_toml_ = codex_dir_ / "config.toml";
    strell_test_support::ScopedEnv codex_env_{"CODEX_HOME", codex_dir_.string()};
    strell_test_support::FakeCodex codex_{h.bin / "codex", h.tmp / "codex-state"};
    // The lookup below reads this through the fixture each time it is asked, so a test can open or
    // quit the app between two runs by setting it.
    bool desktop_running_ = false;
    ClaudeIntegration claude_{ClaudeLookups{.desktop_may_be_running = [this] { return desktop_running_; }}};
    ScopedIntegrations registered_{{&opencode_integration(), &claude_, &codex_integration()}};
};

TEST_F(FollowServing, CodexFollowsTheServedModelsThroughTheJournalOnce) {
    connect_codex(serving_of({"qwen"}));
    // Makes sure the file starts out on qwen, or finding llama later would prove nothing.
    ASSERT_NE(read_text(codex_toml_).find("model = \"qwen\""), std::string::npos);

    auto first = sync(serving_of({"llama"}));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->applied, std::vector{entry("codex", codex_toml_)});
    EXPECT_TRUE(first->waiting.empty());
    EXPECT_TRUE(first->failed.empty());
    const std::string rewritten = read_text(codex_toml_);
    EXPECT_NE(rewritten.find("model = \"llama\""), std::string::npos) << rewritten;
    EXPECT_NE(rewritten.find("# My Codex settings"), std::string::npos) << "the user's comments stay";

    // The same models again: the file already says what it should, so the run must neither report
    // nor rewrite anything.
    auto again = sync(serving_of({"llama"}));
    ASSERT_TRUE(again);
    EXPECT_TRUE(nothing_in(*again));
    EXPECT_EQ(read_text(codex_toml_), rewritten);

    // The sync rewrote a file that was already connected, yet its record still leads back to the
    // user's own text, not to the qwen version in between.
    ASSERT_TRUE(put_config_back(hold_connect_lock(h.connect), h.connect, "codex", codex_toml_));
    EXPECT_EQ(read_text(codex_toml_), strell_test_support::kUsersCodexConfig);
}

TEST_F(FollowServing, AModelPickedInCodexIsNotedByItsRecord) {
    const ServingNow both = serving_of({"qwen", "llama"});
    connect_codex(both);
    // Taken from the record so that the test doesn't depend on which of the two models connecting
    // picks.
    const std::optional<std::string> chosen = read_record_of("codex", codex_toml_).chosen;
    ASSERT_TRUE(chosen);
    const std::string other = *chosen == "qwen" ? "llama" : "qwen";
    // Codex's /model rewrites the file itself.
    std::string text = read_text(codex_toml_);
    const std::string was = "model = \"" + *chosen + "\"";
    const auto at = text.find(was);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, was.size(), "model = \"" + other + "\"");
    write_text(codex_toml_, text);

    // The served models haven't changed, so the user's pick must stay in the file. What the run
    // brings up to date is the record, and that counts as applied.
    auto noted = sync(both);
    ASSERT_TRUE(noted) << noted.error();
    EXPECT_EQ(noted->applied, std::vector{entry("codex", codex_toml_)});
    EXPECT_EQ(read_record_of("codex", codex_toml_).chosen, other);
    EXPECT_NE(read_text(codex_toml_).find("model = \"" + other + "\""), std::string::npos);
    auto again = sync(both);
    ASSERT_TRUE(again);
    EXPECT_TRUE(nothing_in(*again));
}

TEST_F(FollowServing, AKeyTheEditsNoLongerSetIsTakenOut) {
    const ServingNow serving = serving_of({"qwen"});
    connect_codex(serving);
    // An earlier write that also set a key the edits no longer set.
    Record record = read_record_of("codex", codex_toml_);
    // Placed in front because a top-level TOML key has to come before the first table; at the end
    // it would belong to whichever table is last.
    record.written = "stale_setting = 1\n" + record.written;
    record.keys.push_back("stale_setting");
    // The file gets the very text the record claims was written, so the extra key counts as the
    // connection's own and not as an edit by the user.
    write_text(codex_toml_, record.written);
    write_text(record_of("codex", codex_toml_), *write_record(record));

    // Served models are the same as when connecting, so the leftover key is the only reason to
    // write.
    auto report = sync(serving);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->applied, std::vector{entry("codex", codex_toml_)});
    EXPECT_EQ(read_text(codex_toml_).find("stale_setting"), std::string::npos) << read_text(codex_toml_);
}

TEST_F(FollowServing, ClaudeCodeWaitsOnceForItsOpenSessionsAndIsWrittenOnceTheyEnd) {
    connect_claude(serving_of({"qwen"}));
    const std::string connected = read_text(h.settings);
    h.claude_lists(h.one_session());
    // Run twice because the second run finds the change already waiting: it must report it again
    // but still leave one entry in the list, not two.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto report = sync(serving_of({"llama"}));
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->waiting, std::vector{entry("claude", h.settings)});
        EXPECT_TRUE(report->applied.empty());
        EXPECT_EQ(read_text(h.settings), connected);
        const auto waiting = load_pending_changes(h.connect);
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].tool, "claude");
        EXPECT_EQ(waiting[0].part, "code");
        // The waiting change names the Claude folder it is for. The one for Claude Desktop, in the
        // next test, has no folder.
        EXPECT_EQ(waiting[0].dir, h.claude_dir.string());
        EXPECT_TRUE(std::holds_alternative<state::PendingUpdate>(waiting[0].change));
    }

    h.claude_lists("[]");
    // With the session gone an ordinary run writes the file; nothing has to be done about the
    // waiting entry first.
    auto closed = sync(serving_of({"llama"}));
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(closed->applied, std::vector{entry("claude", h.settings)});
    EXPECT_NE(read_text(h.settings).find("\"ANTHROPIC_DEFAULT_MODEL\": \"llama\""), std::string::npos);

    // Takes the claude program away, so the sessions can't be asked about. zeta is a new model,
    // which gives the run something to write.
    h.no_claude();
    auto not_found = sync(serving_of({"zeta"}));
    ASSERT_TRUE(not_found) << not_found.error();
    EXPECT_EQ(not_found->applied, std::vector{entry("claude", h.settings)}) << "no claude, no session to wait for";
}

TEST_F(FollowServing, ClaudeDesktopWaitsWhileItRuns) {
    // Has to come before connecting, so that there is a Desktop entry file for the sync to follow.
    h.install_desktop();
    connect_claude(serving_of({"qwen"}));
    const std::string entry_text = read_text(desktop_entry());
    desktop_running_ = true;
    auto running = sync(serving_of({"llama"}));
    ASSERT_TRUE(running) << running.error();
    // The two files of one tool are judged apart: no session is open, so the settings are written,
    // while the Desktop entry waits for the app to quit.
    EXPECT_EQ(running->applied, std::vector{entry("claude", h.settings)});
    EXPECT_EQ(running->waiting, std::vector{entry("claude", desktop_entry())});
    EXPECT_EQ(read_text(desktop_entry()), entry_text);
    const auto waiting = load_pending_changes(h.connect);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].part, "desktop");
    EXPECT_EQ(waiting[0].dir, std::nullopt);

    desktop_running_ = false;
    auto quit = sync(serving_of({"llama"}));
    ASSERT_TRUE(quit) << quit.error();
    // The settings took llama in the run before, so only the Desktop entry is left to write.
    EXPECT_EQ(quit->applied, std::vector{entry("claude", desktop_entry())});
    EXPECT_NE(read_text(desktop_entry()).find("llama"), std::string::npos);
}

TEST_F(FollowServing, NothingIsWrittenOnceTheShutdownUnticked) {
    h.install_desktop();
    connect_claude(serving_of({"qwen"}));
    // A running Claude Desktop keeps its files until it quits.
    desktop_running_ = true;
    // The app is running, so the untick can't take its entry off, and the check on qwen below
    // confirms that it is still there.
    ASSERT_TRUE(untick_for_shutdown(h.connect));
    desktop_running_ = false;
    const std::string entry_text = read_text(desktop_entry());
    ASSERT_NE(entry_text.find("qwen"), std::string::npos);
    // Desktop has quit and another model serves, which is enough for a write in the test above.
    // After the untick it must not be: updating the entry would connect the app again.
    auto report = sync(serving_of({"llama"}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(nothing_in(*report));
    EXPECT_EQ(read_text(desktop_entry()), entry_text);
}

TEST_F(FollowServing, ARecordChangedAfterTheListingIsNotWrittenOver) {
    connect_claude(serving_of({"qwen"}));
    const std::string connected = read_text(h.settings);
    const fs::path record = record_of("claude", h.settings);
    // Another process rewrites the record while the session check runs.
    write_text(h.tmp / "other-record", *rewrite_record_text(read_text(record)));
    // The copy happens when the sync asks claude for its sessions, which falls between listing the
    // records and writing. The empty list it then prints leaves no session to wait for, so only
    // the changed record can hold the write back. cp is given by its full path because the test
    // sets its own PATH.
    strell_test_support::write_script(h.bin / "claude", "/bin/cp '" + (h.tmp / "other-record").string() + "' '" +
                                                            record.string() + "'\necho '[]'\n");
    auto report = sync(serving_of({"llama"}));
    ASSERT_TRUE(report) << report.error();
    // Counts neither as waiting nor as failed: the run simply leaves the file to whoever changed
    // the record.
    EXPECT_TRUE(nothing_in(*report));
    EXPECT_EQ(read_text(h.settings), connected);
}

// A comment the user adds to opencode.json (which OpenCode reads) is no
// edit of the connection: the file goes on following what serves, is
// taken off while nothing serves and comes back, the comment kept each time.
TEST_F(FollowServing, OpenCodesFileFollowsWithTheCommentsTheUserAdded) {
    const strell_test_support::ScopedEnv config{"XDG_CONFIG_HOME", (h.home / ".config").string()};
    const fs::path file = h.home / ".config/opencode/opencode.json";
    write_text(file, "{\n  \"theme\": \"dark\"\n}\n");
    ASSERT_TRUE(opencode_integration().connect(hold_connect_lock(h.connect), h.connect, serving_of({"qwen"}), {}));
    // Inserts after the first opening brace and its line break, replacing nothing, so the comment
    // becomes the first line inside the object. The text must contain such a brace.
    const auto with_comment = [&](std::string text) { return text.replace(text.find("{\n") + 2, 0, "  // mine\n"); };
    write_text(file, with_comment(read_text(file)));

    auto followed = sync(serving_of({"llama"}));
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->applied, std::vector{entry("opencode", file)});
    const std::string rewritten = read_text(file);
    EXPECT_NE(rewritten.find("\"model\": \"tarnwick/llama\""), std::string::npos) << rewritten;
    // Both the comment and the user's theme keep their place in front of what the connection adds.
    EXPECT_TRUE(rewritten.starts_with("{\n  // mine\n  \"theme\": \"dark\",")) << rewritten;

    auto unticked = untick_when_nothing_serves(hold_connect_lock(h.connect), h.connect, false);
    ASSERT_TRUE(unticked) << unticked.error();
    ASSERT_EQ(unticked->size(), 1u);
    // The user's first text plus the comment: the connection's keys are gone, but the later edit
    // isn't undone with them.
    EXPECT_EQ(read_text(file), "{\n  // mine\n  \"theme\": \"dark\"\n}\n");
    auto ticked = reconnect_after_restart(hold_connect_lock(h.connect), h.connect, serving_of({"llama"}));
    ASSERT_TRUE(ticked) << ticked.error();
    ASSERT_EQ(ticked->size(), 1u);
    // Ticking again gives the same text as before the untick, byte for byte, with the comment
    // still in it.
    EXPECT_EQ(read_text(file), rewritten);
}

TEST_F(FollowServing, RecordsOfOtherAppsArePassedOver) {
    // Neither name belongs to a registered integration; the second differs from codex by its
    // capital only, so tools must be matched exactly.
    for (const char* app : {"openwhispr", "Codex"}) {
        SCOPED_TRACE(app);
        const fs::path file = h.tmp / app / "config.json";
        write_text(file, "{}\n");
        const std::vector<ConfigEdit> edits = {{{"model"}, boost::json::value("qwen")}};
        // Leaves a real record with a model key set to qwen. The run therefore sees the file and
        // passes it over for its tool's name, not for want of a record.
        ASSERT_TRUE(write_config_journalled(hold_connect_lock(h.connect), h.connect, {app, file, edits}));
        const std::string written = read_text(file);
        auto report = sync(serving_of({"llama"}));
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(nothing_in(*report));
        EXPECT_EQ(read_text(file), written);
    }
}

TEST_F(FollowServing, WhatKeepsARunOrAFileFromBeingUpdated) {
    connect_claude(serving_of({"qwen"}));
    const std::string connected = read_text(h.settings);
    h.no_claude();  // nothing to ask before the lock
    {
        // Optional so that it can be started inside the block with the system's PATH and still
        // hold the lock after that PATH is gone.
        std::optional<strell_test_support::FlockHolder> holder;
        {
            // The holder's own programs are found on the system's PATH.
            const strell_test_support::ScopedEnv system_path{"PATH", "/usr/bin:/bin"};
            holder.emplace(h.connect / kConnectLockFile, h.tmp / "held");
        }
        // Limits the wait for the lock to 200 milliseconds; the holder doesn't let go before this
        // block ends.
        platform::BlockingDeadlineScope deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        auto locked = sync(serving_of({"llama"}));
        ASSERT_TRUE(locked) << locked.error();
        // A lock that can't be had doesn't fail the run as a whole. The file that would have been
        // updated is listed as failed with the reason, and stays as it was.
        ASSERT_EQ(locked->failed.size(), 1u);
        EXPECT_EQ(locked->failed[0].tool, "claude");
        EXPECT_EQ(locked->failed[0].file, h.settings);
        EXPECT_EQ(locked->failed[0].error.to_string(), kConnectLockTimeLimit);
        EXPECT_TRUE(locked->applied.empty());
        EXPECT_EQ(read_text(h.settings), connected);
    }

    const strell_test_support::TempDir elsewhere{"follow-file"};
    // A plain file where the connect folder should be means the records can't even be listed. With
    // no files to report on, the whole call fails instead of returning a report.
    write_text(elsewhere / "connect", "a file where the folder belongs");
    auto unlisted = sync_apps_to_serving(elsewhere / "connect", serving_of({"llama"}));
    ASSERT_FALSE(unlisted);
    EXPECT_THAT(unlisted.error().to_string(), ::testing::HasSubstr("couldn't list"));
}

}  // namespace
}  // namespace strell_core::connect
