// Claude's integration from the outside, disconnect side: putting Claude
// Code and Claude Desktop back now or once their apps close, the notes on
// open sessions, and Claude in the shared walks (unticking, ticking again,
// carrying out waiting changes), over the private home of claude_stand_in.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/connect/claude_code.hpp"
#include "core/connect/claude_integration.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/opencode.hpp"
#include "core/connect/codex_integration.hpp"
#include "core/connect/paused.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/untick.hpp"
#include "core/connect/waiting.hpp"
#include "tests/support/claude_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/stub_integration.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::ClaudeHome;
using strell_test_support::kUsersClaudeSettings;
using strell_test_support::read_text;
using strell_test_support::write_text;
using Lines = std::vector<std::string>;

ServingModel served(std::string name) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = 200000;
    m.calls_tools = CallsTools::Yes;
    return m;
}

// Returns an empty string both when env is missing and when it has no base URL, so comparing with
// the gateway also covers a file that isn't connected. A missing or malformed file isn't covered:
// parsing it throws.
std::string env_base_url(const fs::path& settings) {
    const auto doc = boost::json::parse(read_text(settings));
    const auto* env = doc.as_object().if_contains("env");
    const auto* base = env ? env->as_object().if_contains("ANTHROPIC_BASE_URL") : nullptr;
    return base ? std::string(base->as_string()) : std::string();
}

// Builds a waiting change for one part of Claude. The folder is set afterwards, and leaving it out
// means a change that isn't tied to one folder, which for a disconnect covers all connected Claude
// Code files.
state::Pending change_of(std::string part, state::PendingChange change, std::optional<std::string> dir = std::nullopt) {
    state::Pending p = new_part_change("claude", part, std::move(change));
    p.dir = std::move(dir);
    return p;
}

class ClaudeDisconnect : public ::testing::Test {
protected:
    // The observer is set through a free function and would outlive the test, so it is cleared
    // even when an ASSERT returns early.
    ~ClaudeDisconnect() override { set_journal_step_observer({}); }

    // The lock is a temporary that lasts for this one call, so a test can go on to call functions
    // that are given only the connect folder.
    Result<ChangeReport> connect() { return claude.connect(hold_connect_lock(h.connect), h.connect, serving, {}); }
    // With now false, a part whose app is open gets a waiting change instead; with now true it is
    // put back at once.
    Result<ChangeReport> disconnect(bool now) {
        return claude.disconnect(hold_connect_lock(h.connect), h.connect, std::nullopt, now);
    }
    // A listing that fails reads as no records.
    std::vector<ListedRecord> records() const {
        auto listed = list_connect_records(h.connect);
        return listed ? std::move(*listed) : std::vector<ListedRecord>{};
    }
    // Pairs each waiting change's part with 1 for a disconnect and 0 for any other kind, so
    // {"desktop", 1} is a waiting disconnect of Claude Desktop.
    std::vector<std::pair<std::optional<std::string>, std::size_t>> waiting_parts() const {
        std::vector<std::pair<std::optional<std::string>, std::size_t>> out;
        for (const state::Pending& p : load_pending_changes(h.connect))
            out.emplace_back(p.part, std::holds_alternative<state::PendingDisconnect>(p.change) ? 1 : 0);
        return out;
    }

    // Declared before the integration, so the private home is set up first and torn down last.
    ClaudeHome h;
    bool desktop_running = false;
    // The lookup captures this and reads the flag when it is called, so setting desktop_running
    // between two calls opens or quits Claude Desktop for the next one.
    ClaudeIntegration claude{ClaudeLookups{.desktop_may_be_running = [this] { return desktop_running; }}};
    ServingNow serving{{served("qwen")}, "http://127.0.0.1:8100"};
};

TEST_F(ClaudeDisconnect, NothingConnected) {
    // Having nothing to disconnect is a success with a message, not an error.
    auto report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, Lines{"Claude isn't connected."});

    // An open session turns the connect into a waiting change and no file is connected, so the
    // disconnect that follows has just that change to drop.
    h.claude_lists(h.one_session());
    ASSERT_TRUE(connect());
    ASSERT_EQ(load_pending_changes(h.connect).size(), 1u) << "a waiting connect";
    report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, Lines{"Cancelled Claude's waiting change; Claude isn't connected."});
    EXPECT_TRUE(load_pending_changes(h.connect).empty());
}

TEST_F(ClaudeDisconnect, ClaudeCodeWaitsForItsSessionsOrGoesBackNowWithNotes) {
    // An empty session list lets the connect go through at once.
    h.claude_lists("[]");
    ASSERT_TRUE(connect());
    // Kept to show that a waiting disconnect leaves the settings file exactly as it was.
    const std::string connected = read_text(h.settings);
    // Two open sessions; the second's folder can't be put into a command.
    h.claude_lists(R"([{"sessionId":"s1","name":"fix","cwd":")" + (h.home / "code/app").string() +
                   R"("},{"sessionId":"s2","cwd":"/srv/it's"}])");

    auto report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->done.empty());
    EXPECT_EQ(report->next, Lines{"Disconnect pending. Close all Claude Code sessions to apply; new sessions still use "
                                  "Tarnwick Strell until then."});
    EXPECT_TRUE(report->notes.empty());
    EXPECT_EQ(read_text(h.settings), connected);
    const auto waiting = load_pending_changes(h.connect);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].part, "code");
    EXPECT_TRUE(std::holds_alternative<state::PendingDisconnect>(waiting[0].change));
    EXPECT_EQ(waiting[0].dir, std::nullopt) << "every connected folder's sessions count";

    // Forcing it carries out the disconnect and also clears the change that the unforced call left
    // waiting.
    report = disconnect(true);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, Lines{"Claude Code is back on its own settings in ~/.claude/settings.json."});
    // Only s1 gets a command to resume it, as the quote in s2's folder rules one out. The tilde
    // stands outside the quotes in ~/'code/app' because a shell doesn't expand it inside them.
    EXPECT_EQ(report->notes,
              (Lines{"Open Claude Code sessions may keep Strell's settings and need restarting; their requests may fail "
                     "once Strell disconnects.",
                     "To pick fix in ~/code/app up again: cd ~/'code/app'; claude --resume s1"}));
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
    EXPECT_TRUE(load_pending_changes(h.connect).empty());

    // A failed check waits with its note; forced, it warns without commands.
    h.claude_lists("[]");
    ASSERT_TRUE(connect());
    // The check now fails instead of listing sessions. That counts as a session that may be open,
    // so the unforced disconnect waits and says why.
    h.claude_fails();
    report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->notes, Lines{"Strell can't tell whether a Claude Code session is open, as `claude agents --json` "
                                   "failed; an older Claude Code doesn't have it."});
    report = disconnect(true);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->notes, Lines{"Open Claude Code sessions may keep Strell's settings and need restarting; their "
                                   "requests may fail once Strell disconnects."});
}

TEST_F(ClaudeDisconnect, AClaudeCodeNoLongerFoundHasNoSessionToWaitFor) {
    h.claude_lists("[]");
    ASSERT_TRUE(connect());
    // Unlike a check that fails, a claude program that can't be found means no session can be
    // open, so the unforced disconnect goes through at once.
    h.no_claude();
    auto report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, Lines{"Claude Code is back on its own settings in ~/.claude/settings.json."});
    EXPECT_TRUE(load_pending_changes(h.connect).empty());
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
}

TEST_F(ClaudeDisconnect, ClaudeDesktopWaitsWhileItRunsUnlessForced) {
    h.install_desktop();
    // Taken before connecting, to compare with after the forced disconnect; the texts taken after
    // connecting serve the waiting case.
    const auto before = h.desktop_texts();
    ASSERT_TRUE(connect());
    const auto connected = h.desktop_texts();

    desktop_running = true;
    auto report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->done.empty());
    EXPECT_EQ(report->next, Lines{"Claude Desktop goes back to its own setup once you quit it; it stays on Tarnwick "
                                  "Strell until then."});
    EXPECT_EQ(h.desktop_texts(), connected);
    // Claude Code isn't in the list: the desktop part waits by itself.
    EXPECT_EQ(waiting_parts(), (decltype(waiting_parts()){{"desktop", 1}}));

    report = disconnect(true);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, Lines{"Claude Desktop is back to its regular sign-in."});
    // The warning is needed because Claude Desktop can write its settings again on quitting, after
    // the files were put back.
    EXPECT_EQ(report->warnings, Lines{"Claude Desktop is open, and saves its own settings when it quits; if it still "
                                      "opens on Tarnwick Strell, choose the regular sign-in in Claude Desktop."});
    EXPECT_EQ(h.desktop_texts(), before);
    EXPECT_TRUE(load_pending_changes(h.connect).empty());

    // With the app closed, the unforced disconnect goes through at once and has nothing to warn
    // about.
    desktop_running = false;
    ASSERT_TRUE(connect());
    report = disconnect(false);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, Lines{"Claude Desktop is back to its regular sign-in."});
    EXPECT_TRUE(report->warnings.empty());
}

TEST_F(ClaudeDisconnect, AClaudeDesktopFileThatCantGoBackFailsTheDisconnect) {
    h.install_desktop();
    ASSERT_TRUE(connect());
    const fs::path config = h.roaming / "Claude/claude_desktop_config.json";
    fs::remove(config);
    // A folder under the config's name keeps that one file from being put back.
    fs::create_directories(config);
    auto report = disconnect(true);
    // remove_claude_desktop_profile reports such a file in its failed list and still succeeds; the
    // integration turns that into an error, so a half-done disconnect isn't shown as done.
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), kConfigWriteFailed);
    // Only the beginning is compared, as the underlying error's own text follows it.
    EXPECT_TRUE(report.error().to_string().starts_with(
        "Claude Desktop couldn't be fully switched back (couldn't restore ~/.config/Claude/claude_desktop_config.json: "))
        << report.error().to_string();
}

TEST_F(ClaudeDisconnect, WaitingChangesAreCarriedOutByPart) {
    h.claude_lists("[]");
    h.install_desktop();
    // A Claude Code connect without a folder is for the default settings file.
    auto report = claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                              change_of("code", state::PendingConnect{"qwen"}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(env_base_url(h.settings), strell_test_support::kClaudeTestGateway);
    EXPECT_EQ(report->next, Lines{"New Claude Code sessions use qwen via Tarnwick."});

    // A change with a folder goes to the settings.json in that folder instead of the default one.
    // It names no model either, and is still carried out.
    const fs::path other = h.tmp / "work/.claude-b";
    ASSERT_TRUE(claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                            change_of("code", state::PendingConnect{}, other.string())));
    EXPECT_EQ(env_base_url(other / "settings.json"), strell_test_support::kClaudeTestGateway);

    report = claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                         change_of("desktop", state::PendingConnect{}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done.front(), "Claude Desktop opens in its third-party mode, on Tarnwick Strell.");

    // An update of Claude Code, an unknown part and a change without a part all do nothing here:
    // each gives a successful, empty report and leaves the connected files alone.
    for (const state::Pending& nothing : {change_of("code", state::PendingUpdate{}),
                                          change_of("elsewhere", state::PendingDisconnect{}), state::Pending{}}) {
        report = claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving, nothing);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(*report, ChangeReport{});
    }
    // Two Claude Code settings files, the default one and the other folder's, plus four Claude
    // Desktop files.
    EXPECT_EQ(records().size(), 6u);

    // No folder is given, so both Claude Code files go back.
    report = claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                         change_of("code", state::PendingDisconnect{}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done.size(), 2u) << "every Claude Code file";
    report = claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                         change_of("desktop", state::PendingDisconnect{}));
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);

    // Without either variable there is no default settings file to find, so a connect without a
    // folder fails. The guards need names: an unnamed one would be destroyed at the end of its own
    // line.
    const strell_test_support::ScopedEnv no_home{"HOME", std::nullopt};
    const strell_test_support::ScopedEnv no_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
    report = claude.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                         change_of("code", state::PendingConnect{}));
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), "no home folder");
}

// Claude in the shared walks, as the registry holds it.
class ClaudeWalks : public ClaudeDisconnect {
protected:
    // Puts this fixture's integration in Claude's place, so the walks see its desktop_running
    // switch. As a member of the derived class it is built after claude and destroyed before it,
    // which keeps the pointer valid.
    ScopedIntegrations registry{{&opencode_integration(), &claude, &codex_integration()}};
};

TEST_F(ClaudeWalks, ClaudeStaysWhileNothingServesAndIsUntickedAtShutdown) {
    h.claude_lists("[]");
    h.install_desktop();
    const auto desktop_before = h.desktop_texts();
    ASSERT_TRUE(connect());
    const std::string settings_connected = read_text(h.settings);
    const auto desktop_connected = h.desktop_texts();

    // An empty ServingNow means no model is served. This walk leaves Claude connected and reports
    // nothing paused.
    auto synced = sync_paused_with_serving(h.connect, ServingNow{});
    ASSERT_TRUE(synced) << synced.error();
    EXPECT_TRUE(synced->empty());
    EXPECT_EQ(read_text(h.settings), settings_connected);
    EXPECT_EQ(h.desktop_texts(), desktop_connected);

    // Unticking, in contrast, puts all of Claude's files back and remembers them as paused,
    // together with the model.
    auto unticked = untick_when_nothing_serves(hold_connect_lock(h.connect), h.connect, true);
    ASSERT_TRUE(unticked) << unticked.error();
    ASSERT_EQ(unticked->size(), 1u);
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
    EXPECT_EQ(h.desktop_texts(), desktop_before);
    const auto paused = load_paused(h.connect);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].tool, "claude");
    EXPECT_EQ(paused[0].model, "qwen");
    std::map<std::string, std::size_t> parts;
    // A file without a part would be counted under the empty string and make the comparison below
    // fail.
    for (const state::PausedFile& f : paused[0].files) ++parts[f.part.value_or("")];
    // One paused entry covers both parts: one settings file and four desktop files.
    EXPECT_EQ(parts, (std::map<std::string, std::size_t>{{"code", 1}, {"desktop", 4}}));
    EXPECT_EQ(paused[0].files[0], (state::PausedFile{h.settings.string(), "code"}));

    // Ticking again works from the remembered files, writes the same texts as the first connect
    // and then clears the paused entry, so it can't be applied twice.
    auto ticked = reconnect_after_restart(hold_connect_lock(h.connect), h.connect, serving);
    ASSERT_TRUE(ticked) << ticked.error();
    EXPECT_EQ(ticked->size(), 1u);
    EXPECT_EQ(read_text(h.settings), settings_connected);
    EXPECT_EQ(h.desktop_texts(), desktop_connected);
    EXPECT_TRUE(load_paused(h.connect).empty());
}

TEST_F(ClaudeWalks, AtShutdownARunningClaudeDesktopGetsAWaitingDisconnect) {
    h.install_desktop();
    ASSERT_TRUE(connect());
    const auto connected = h.desktop_texts();
    desktop_running = true;
    // An open Claude Desktop isn't touched even at shutdown: its files stay connected and the
    // disconnect is left waiting for it to quit.
    auto unticked = untick_for_shutdown(h.connect);
    ASSERT_TRUE(unticked) << unticked.error();
    EXPECT_EQ(h.desktop_texts(), connected);
    EXPECT_EQ(waiting_parts(), (decltype(waiting_parts()){{"desktop", 1}}));
}

TEST_F(ClaudeWalks, UntickingPutsBackOnlyTheFilesItRemembers) {
    h.claude_lists("[]");
    const fs::path second = h.home / "work/.claude-b/settings.json";
    ASSERT_TRUE(connect());
    // Connects one named file in addition to the default one, so that there are two records to
    // treat differently.
    ASSERT_TRUE(claude.connect_parts(hold_connect_lock(h.connect), h.connect, serving, {},
                                     std::vector<state::PausedFile>{{second.string(), "code"}}));
    // The user's own edit of a gateway key makes the second file theirs.
    auto doc = boost::json::parse(read_text(second));
    doc.as_object()["env"].as_object()["ANTHROPIC_DEFAULT_MODEL"] = "mine";
    // Serialising changes the layout too, so the text read back below is what has to stay
    // unchanged.
    write_text(second, boost::json::serialize(doc));
    const std::string edited = read_text(second);
    // A waiting change of the first folder goes with its untick.
    ASSERT_TRUE(save_waiting_change(h.connect, change_of("code", state::PendingUpdate{}, h.claude_dir.string())));

    auto unticked = untick_when_nothing_serves(hold_connect_lock(h.connect), h.connect, true);
    ASSERT_TRUE(unticked) << unticked.error();
    ASSERT_EQ(unticked->size(), 1u);
    // Two files were connected but one is remembered. Remembering the edited one as well would
    // make a later reconnect write over the user's change.
    EXPECT_EQ(unticked->front().files, (std::vector<state::PausedFile>{{h.settings.string(), "code"}}));
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
    EXPECT_EQ(read_text(second), edited) << "a file edited since is neither unticked nor remembered";
    const auto left = records();
    ASSERT_EQ(left.size(), 1u);
    // The edited file's record stays, since the file wasn't put back.
    EXPECT_EQ(left[0].record.path, second.string());
    EXPECT_TRUE(load_pending_changes(h.connect).empty());
}

// Uses made-up clock times rather than sleeping. The open session keeps the change waiting, so the
// number of claude runs shows when a check was due.
TEST_F(ClaudeWalks, WaitingClaudeCodeChangesAreAskedAboutTheirFolderAtTheirPace) {
    h.claude_lists(h.one_session());
    const fs::path folder = h.tmp / "work/.claude-b";
    ASSERT_TRUE(save_waiting_change(h.connect, change_of("code", state::PendingConnect{}, folder.string())));
    // Carries the time of the next check from one call to the next; with a fresh one for each call
    // there would be no pacing.
    NextChecks schedule;
    const auto start = std::chrono::steady_clock::now();
    const auto runs = [&] { return h.claude_runs().size(); };
    // Pairs of seconds since the start and total runs by then. The check at 0 s isn't repeated at
    // 13 s but is at 14 s; from there 27 s is again 13 s later and too early, and 28 s brings the
    // third run.
    for (const auto& [after, asked] : {std::pair{0s, 1u}, {13s, 1u}, {14s, 2u}, {20s, 2u}, {27s, 2u}, {28s, 3u}}) {
        auto applied = apply_waiting_changes_paced(h.connect, serving, schedule, start + after);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_TRUE(applied->empty());
        EXPECT_EQ(runs(), asked) << after.count();
    }
    EXPECT_EQ(h.claude_runs().front(), "agents --json|" + folder.string()) << "that folder's settings.json is asked about";

    // Without a folder: the connected folders' sessions (here the default one).
    ASSERT_TRUE(remove_waiting_changes(h.connect, std::vector{load_pending_changes(h.connect).front().id}));
    // The list is emptied so the connect goes through, then filled again so the disconnect has a
    // session to wait for.
    h.claude_lists("[]");
    ASSERT_TRUE(connect());
    h.claude_lists(h.one_session());
    ASSERT_TRUE(save_waiting_change(h.connect, change_of("code", state::PendingDisconnect{})));
    // The index of the next run in the log, so at(before) is the first check made by the following
    // call.
    const std::size_t before = runs();
    ASSERT_TRUE(apply_waiting_changes(h.connect, serving));
    EXPECT_EQ(h.claude_runs().at(before), "agents --json|-");
    EXPECT_EQ(load_pending_changes(h.connect).size(), 1u);
    EXPECT_EQ(env_base_url(h.settings), strell_test_support::kClaudeTestGateway);

    // Once the last session is closed, the same call carries out the disconnect and removes the
    // waiting change.
    h.claude_lists("[]");
    ASSERT_TRUE(apply_waiting_changes(h.connect, serving));
    EXPECT_TRUE(load_pending_changes(h.connect).empty());
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
}

// An OpenCode whose waiting disconnect never goes through.
class StuckOpenCode : public strell_test_support::StubIntegration {
public:
    StuckOpenCode() : StubIntegration(kOpenCodeInfo) {}
    ChangeResult apply_waiting_change(const ConnectRecordsLock&, const fs::path&, const ServingNow&,
                                      const state::Pending&) const override {
        // An error leaves the change waiting, which keeps OpenCode in the count of what is still
        // to be finished.
        return unexpected(CoreError::other("stuck"));
    }
};

TEST_F(ClaudeDisconnect, FinishingDisconnectsWaitsForTheShortestInterval) {
    const StuckOpenCode opencode;
    // Registers just these two, so no other integration's interval can decide the result.
    const ScopedIntegrations stuck{{&opencode, &claude}};
    h.claude_lists("[]");
    ASSERT_TRUE(connect());
    h.claude_lists(h.one_session());
    ASSERT_TRUE(save_waiting_change(h.connect, change_of("code", state::PendingDisconnect{})));
    ASSERT_TRUE(save_waiting_change(h.connect, new_waiting_change("opencode", state::PendingDisconnect{})));
    // A round tries the waiting disconnects and returns how long to wait before the next. The
    // stuck one doesn't make the round fail.
    auto round = finish_disconnects_round(h.data_root);
    ASSERT_TRUE(round) << round.error();
    // Both are still waiting: OpenCode asks for 5 s and Claude Code for 15 s, and the shorter
    // wins.
    EXPECT_EQ(*round, 5s);
    // With OpenCode's change cancelled, Claude Code's open session is all that is waited for, so
    // the interval rises to 15 s.
    ASSERT_TRUE(cancel_waiting_change(h.connect, "opencode"));
    round = finish_disconnects_round(h.data_root);
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(*round, 15s);
}

// Uses the registry as it is, without ScopedIntegrations, to show that Claude is part of it and
// that its entries survive the walks.
TEST(ClaudeRegistry, TheWalksKeepClaudesWaitingAndPausedEntries) {
    strell_test_support::TempDir tmp{"claude-registry"};
    // PATH holds just a folder that the test never creates, so a claude program installed on the
    // machine can't be found and run.
    const strell_test_support::ScopedEnv path{"PATH", (tmp / "bin").string()};
    const fs::path dir = tmp / "state/connect";
    ASSERT_NE(integration_for_tool("claude"), nullptr);
    EXPECT_EQ(all_integrations()[1]->id(), "claude");

    ASSERT_TRUE(save_waiting_change(dir, change_of("code", state::PendingConnect{}, (tmp / ".claude").string())));
    Paused paused;
    paused.tool = "claude";
    paused.files.push_back({(tmp / ".claude/settings.json").string(), "code"});
    ASSERT_TRUE(save_paused(hold_connect_lock(dir), dir, std::vector{paused}));

    // Nothing is served, so neither walk can connect Claude. Both have to succeed and keep their
    // entries, or the wish to connect would be lost before a model is up.
    ASSERT_TRUE(apply_waiting_changes(dir, ServingNow{}));
    ASSERT_TRUE(reconnect_after_restart(hold_connect_lock(dir), dir, ServingNow{}));
    EXPECT_EQ(load_pending_changes(dir).size(), 1u) << "waits for a model to serve";
    EXPECT_EQ(load_paused(dir), std::vector{paused});
}

}  // namespace
