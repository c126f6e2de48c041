// Claude's integration from the outside, connect side: Claude Code's
// settings.json in a test CLAUDE_CONFIG_DIR and Claude Desktop's files in a
// private home, the stand-in claude on a test PATH for the session check,
// and a stand-in answer for whether Claude Desktop runs. The texts of the
// waiting changes and of the status rows.

#include "core/connect/claude_integration.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/connect/claude_code.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "tests/support/claude_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::ClaudeHome;
using strell_test_support::kUsersClaudeSettings;
using strell_test_support::kUsersDesktopConfig;
using strell_test_support::read_text;
using strell_test_support::write_text;
using Lines = std::vector<std::string>;

// Ends with a full stop because a report carries it as a note of its own. The texts of waiting
// changes put it last without that stop, so the tests there cut off its final character.
constexpr std::string_view kCheckFailedNote =
    "Strell can't tell whether a Claude Code session is open, as `claude agents --json` failed; an older Claude Code "
    "doesn't have it.";

// The 200000 tokens of context and the tool support keep a plain connect free of notes; the
// preview test lowers the context to get one.
ServingModel model(std::string name, std::optional<std::string> display = std::nullopt) {
    ServingModel m;
    m.name = std::move(name);
    m.display_name = std::move(display);
    m.context_window = 200000;
    m.calls_tools = CallsTools::Yes;
    return m;
}

// Keeps the order given, so a test can pass the names unsorted and see whether the integration
// sorts them itself.
std::vector<ServingModel> models(std::initializer_list<const char*> names) {
    std::vector<ServingModel> out;
    for (const char* n : names) out.push_back(model(n));
    return out;
}

// Follows the keys down through nested objects. A missing key, or a step into something that isn't
// an object, gives nullptr instead of throwing, so a test can check that a key is absent. The
// pointer leads into doc and is valid only as long as doc lives.
const boost::json::value* at(const boost::json::value& doc, std::initializer_list<std::string_view> keys) {
    const boost::json::value* v = &doc;
    for (std::string_view k : keys) {
        const auto* o = v->if_object();
        v = o ? o->if_contains(k) : nullptr;
        if (!v) return nullptr;
    }
    return v;
}

// The parse throws on text that isn't JSON, so a broken file fails the test right here.
boost::json::value file_json(const fs::path& p) { return boost::json::parse(read_text(p)); }

// The text at the keys; "<none>" when there is no text there.
std::string text_at(const boost::json::value& doc, std::initializer_list<std::string_view> keys) {
    const auto* v = at(doc, keys);
    return v && v->is_string() ? std::string(v->get_string()) : "<none>";
}

// Builds an expected change for the claude tool. The id and the time stay at their defaults, so
// compare it with waiting(), which blanks both, and not with the list as it was loaded.
state::Pending waiting_of(std::string part, state::PendingChange change, std::optional<std::string> dir) {
    state::Pending p;
    p.tool = "claude";
    p.part = std::move(part);
    p.change = std::move(change);
    p.dir = std::move(dir);
    return p;
}

// The waiting changes without what makes each unique.
std::vector<state::Pending> bare(std::vector<state::Pending> list) {
    // Works on its own copy of the list; the saved changes keep their ids and times.
    for (state::Pending& p : list) {
        p.id.clear();
        p.since = 0;
    }
    return list;
}

class ClaudeConnect : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so a journal observer set during a test can't
    // carry over into the next one.
    ~ClaudeConnect() override { set_journal_step_observer({}); }

    // Connects the whole tool, on the requested model if there is one. The lock is taken anew for
    // this one call and passed as a temporary, so it isn't held between the steps of a test.
    Result<ChangeReport> connect(std::optional<std::string> requested = std::nullopt) {
        ConnectOptions options;
        options.model = std::move(requested);
        return claude.connect(hold_connect_lock(h.connect), h.connect, serving, options);
    }
    // Connects just the given files, with default options, so no model is asked for. An empty list
    // means the whole tool.
    Result<ChangeReport> connect_parts(std::vector<state::PausedFile> files) {
        return claude.connect_parts(hold_connect_lock(h.connect), h.connect, serving, {}, files);
    }
    // For comparing with waiting_of(). A test that must see whether the very same change is still
    // saved calls load_pending_changes itself, as the id counts there.
    std::vector<state::Pending> waiting() const { return bare(load_pending_changes(h.connect)); }
    // A listing that fails comes back as an empty vector, just like a listing without records.
    std::vector<ListedRecord> records() const {
        auto listed = list_connect_records(h.connect);
        return listed ? std::move(*listed) : std::vector<ListedRecord>{};
    }
    // The folder a waiting Claude Code change is expected to name. Claude Desktop's waiting change
    // has none.
    std::string code_dir() const { return h.claude_dir.string(); }

    ClaudeHome h;
    bool desktop_running = false;
    // The lambda captures the fixture and not the flag's value, so a test can flip desktop_running
    // between two calls and the next question gets the new answer.
    ClaudeIntegration claude{ClaudeLookups{.desktop_may_be_running = [this] { return desktop_running; }}};
    ServingNow serving{models({"qwen"}), "http://127.0.0.1:8100"};
};

// Runs connect and disconnect three times in the same home, with one, two and seven models. A
// round can only start clean if the one before it put everything back, which the checks at the end
// of the loop establish.
TEST_F(ClaudeConnect, BothAppsConnectNowAndGoBackByteForByte) {
    // An empty session list is what lets Claude Code switch at once; with a session in it the
    // connect would only wait.
    h.claude_lists("[]");
    h.install_desktop();
    struct Case {
        std::vector<ServingModel> models;
        Lines done;
        Lines next;
    };
    const std::string desktop_opens = "Claude Desktop opens in its third-party mode, on Tarnwick Strell.";
    const std::string chats =
        "Your claude.ai chats come back when you disconnect Claude, or with the regular sign-in in Claude Desktop.";
    const std::string code_uses =
        "Claude Code uses Tarnwick Strell now, in the terminal and editors, with your own setup, memory and sessions.";
    const std::string desktop_next = "Claude Desktop uses Tarnwick Strell when it next opens.";
    // Seven models are given as g to a, and a still comes first as the default, since they differ
    // only in name. Claude Desktop shows a to e, which is 5, and the report counts the other 7 - 5
    // = 2. Claude Code gets no such limit in its text. Claude Desktop's lines come before Claude
    // Code's.
    const Case cases[] = {
        {models({"qwen"}),
         {desktop_opens, "Claude Desktop's model: qwen.", chats, code_uses, "Model: qwen."},
         {desktop_next, "New Claude Code sessions use qwen via Tarnwick."}},
        {models({"qwen", "zeta"}),
         {desktop_opens, "Claude Desktop's models: qwen (the default), zeta.", chats, code_uses,
          "Default model: qwen; /model in Claude Code lists the others."},
         {desktop_next, "New Claude Code sessions use qwen via Tarnwick."}},
        {models({"g", "f", "e", "d", "c", "b", "a"}),
         {desktop_opens, "Claude Desktop's models: a (the default), b, c, d, e.",
          "Claude Desktop shows 5 models at most; 2 more serve here.", chats, code_uses,
          "Default model: a; /model in Claude Code lists the others."},
         {desktop_next, "New Claude Code sessions use a via Tarnwick."}},
    };
    // Taken once before the loop, so each round is compared with the user's original files and not
    // with what an earlier round left.
    const auto desktop_before = h.desktop_texts();
    for (const Case& c : cases) {
        serving.models = c.models;
        auto report = connect();
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->done, c.done);
        EXPECT_EQ(report->next, c.next);
        EXPECT_TRUE(report->notes.empty()) << report->notes.front();
        EXPECT_TRUE(report->warnings.empty());

        // The connect merges its keys into the user's settings.json: the gateway address is added
        // under env, while EDITOR in the same object and theme beside it keep their values.
        const auto settings = file_json(h.settings);
        EXPECT_EQ(text_at(settings, {"env", "ANTHROPIC_BASE_URL"}), strell_test_support::kClaudeTestGateway);
        EXPECT_EQ(text_at(settings, {"env", "EDITOR"}), "vi") << "the user's settings stay";
        EXPECT_EQ(text_at(settings, {"theme"}), "dark");
        // The gateway address goes into the entry file, and every configuration file has to be
        // switched to the third-party mode, not just one of them.
        const auto paths = h.desktop_paths();
        EXPECT_EQ(text_at(file_json(paths.entry_file), {"inferenceGatewayBaseUrl"}), strell_test_support::kClaudeTestGateway);
        for (const fs::path& config : paths.config_files) EXPECT_EQ(text_at(file_json(config), {"deploymentMode"}), "3p");
        EXPECT_EQ(records().size(), 5u) << "settings.json, the entry, the index and two configuration files";
        EXPECT_TRUE(waiting().empty());
        // A connect that went through leaves neither app's change file behind in the connect
        // folder.
        EXPECT_FALSE(fs::exists(h.connect / "claude.change"));
        EXPECT_FALSE(fs::exists(h.connect / "claude-desktop.change"));

        auto back = claude.disconnect(hold_connect_lock(h.connect), h.connect, std::nullopt, false);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->done, (Lines{"Claude Code is back on its own settings in ~/.claude/settings.json.",
                                     "Claude Desktop is back to its regular sign-in."}));
        EXPECT_TRUE(back->notes.empty());
        // Compared as raw text and not as parsed JSON, so a change in spacing or key order would
        // fail too.
        EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
        EXPECT_EQ(h.desktop_texts(), desktop_before);
        EXPECT_TRUE(records().empty());
    }
}

// Claude Desktop alone could connect without a model, but here Claude Code is present and free to
// switch, and it needs one. The connect as a whole is refused, before Claude Desktop's files are
// touched. With a session open, the same lack of a model leads to a waiting change instead.
TEST_F(ClaudeConnect, NoModelAndNoSessionChangesNothing) {
    h.claude_lists("[]");
    h.install_desktop();
    serving.models.clear();
    const auto desktop_before = h.desktop_texts();
    auto report = connect();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), kNoModelServed);
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
    EXPECT_EQ(h.desktop_texts(), desktop_before) << "Claude Desktop is untouched too";
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(waiting().empty());
}

TEST_F(ClaudeConnect, AnOpenSessionMakesClaudeCodeWaitUnlessItStaysAsItIs) {
    // What a case starts from, what it asks for, and the report and waiting changes it should end
    // with. An empty waits means that nothing may be left waiting.
    struct Case {
        const char* name;
        std::optional<std::string> connected_on;  // connected on this model before the session opened
        std::vector<ServingModel> models;
        std::optional<std::string> requested;
        Lines done;
        Lines next;
        std::vector<state::Pending> waits;
    };
    // Whether Claude Code waits depends on what would change. Connected on A with A or nothing
    // asked, there is nothing to do, so it stays and no change is saved. Asking for B would change
    // the settings, so that waits, even though B isn't serving. The waiting change keeps the model
    // asked for, and none if none was asked.
    const Case cases[] = {
        {"not connected, nothing serves", std::nullopt, {}, std::nullopt, {},
         {"Claude Code switches to Tarnwick Strell once a model serves and no Claude Code session is open; until "
          "then, new sessions use your own setup."},
         {waiting_of("code", state::PendingConnect{}, code_dir())}},
        {"not connected, the model asked serves", std::nullopt, models({"qwen"}), "qwen", {},
         {"Claude Code switches to qwen via Tarnwick once no Claude Code session is open; until then, new sessions "
          "use your own setup."},
         {waiting_of("code", state::PendingConnect{"qwen"}, code_dir())}},
        {"connected on A, nothing asked", "A", models({"A"}), std::nullopt, {"Claude Code stays on Tarnwick Strell."}, {}, {}},
        {"connected on A, A asked", "A", models({"A"}), "A", {"Claude Code stays on Tarnwick Strell."}, {}, {}},
        {"connected on A, B asked", "A", models({"A"}), "B", {},
         {"Claude Code switches to B once no Claude Code session is open, but B isn't serving now; until then, new "
          "sessions stay on the model they use now."},
         {waiting_of("code", state::PendingConnect{"B"}, code_dir())}},
    };
    for (const Case& c : cases) {
        // The disconnect that follows clears what the previous case left, while that case's
        // session is still listed. Its result is ignored, as the first case has nothing to
        // disconnect.
        SCOPED_TRACE(c.name);
        (void)claude.disconnect(hold_connect_lock(h.connect), h.connect, std::nullopt, true);
        // This connect has to run with no session listed, or it would wait too. Only the wanted
        // model serves at that point, so it is the one picked without being asked for.
        if (c.connected_on) {
            h.claude_lists("[]");
            serving.models = models({c.connected_on->c_str()});
            ASSERT_TRUE(connect());
        }
        // The session opens only now, after the connect above, so the call under test is the first
        // to meet it.
        h.claude_lists(h.one_session());
        serving.models = c.models;
        // Read after the setup, so for a connected case this is the connected settings.json and
        // not the user's original.
        const std::string before = read_text(h.settings);
        auto report = connect(c.requested);
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->done, c.done);
        EXPECT_EQ(report->next, c.next);
        EXPECT_TRUE(report->notes.empty());
        EXPECT_EQ(waiting(), c.waits);
        EXPECT_EQ(read_text(h.settings), before) << "an open session's settings stay as they are";
    }
}

TEST_F(ClaudeConnect, AFailedSessionCheckWaitsWithANote) {
    h.claude_fails();
    auto report = connect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->next, (Lines{"Claude Code switches to Tarnwick Strell once no Claude Code session is open, on "
                                   "the best model serving then; until then, new sessions use your own setup."}));
    EXPECT_EQ(report->notes, Lines{std::string(kCheckFailedNote)});
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
    // Has to be an ASSERT, as the next check takes the front of the list, which must not be empty.
    ASSERT_EQ(waiting().size(), 1u);
    EXPECT_EQ(claude.waiting_change_text(load_pending_changes(h.connect).front(), serving, h.connect),
              "Claude Code switches to Tarnwick Strell once no Claude Code session is open, on the best model serving "
              "then. " + std::string(kCheckFailedNote.substr(0, kCheckFailedNote.size() - 1)));
}

// No claude is set up here, so the reports are about Claude Desktop alone. A running Claude
// Desktop holds back only a connect that would change its files.
TEST_F(ClaudeConnect, ClaudeDesktopWaitsWhileItRunsAndIsLeftAloneWhenInPlace) {
    h.install_desktop();
    desktop_running = true;
    const auto before = h.desktop_texts();
    auto report = connect("qwen");
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->next, Lines{"Claude Desktop switches to Tarnwick Strell once you quit it, from its menu or tray."});
    EXPECT_TRUE(report->done.empty());
    EXPECT_EQ(waiting(), (std::vector{waiting_of("desktop", state::PendingConnect{}, std::nullopt)}))
        << "a waiting Claude Desktop connect names no model";
    EXPECT_EQ(h.desktop_texts(), before);

    // With Claude Desktop closed, the same connect goes through at once and also removes the
    // change that was waiting, which would otherwise be applied a second time.
    desktop_running = false;
    ASSERT_TRUE(connect());
    EXPECT_TRUE(waiting().empty()) << "the connect replaced the waiting one";
    const auto connected = h.desktop_texts();
    EXPECT_NE(connected, before);
    // With the files already as wanted, the answer to whether Claude Desktop runs makes no
    // difference: the report is empty and nothing waits, even while it runs.
    for (bool running : {false, true}) {
        desktop_running = running;
        report = connect();
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(*report, ChangeReport{}) << "connected as wanted already";
        EXPECT_EQ(h.desktop_texts(), connected);
        EXPECT_TRUE(waiting().empty());
    }
}

// The counterpart to NoModelAndNoSessionChangesNothing: without Claude Code, a missing model
// doesn't stop the connect, and Claude Desktop fills its list later.
TEST_F(ClaudeConnect, OnlyClaudeDesktopConnectsWhileNothingServes) {
    h.install_desktop();
    serving.models.clear();
    auto report = connect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, (Lines{"Claude Desktop opens in its third-party mode, on Tarnwick Strell.",
                                   "No language model is serving yet; Claude Desktop lists them once one does.",
                                   "Your claude.ai chats come back when you disconnect Claude, or with the regular "
                                   "sign-in in Claude Desktop."}));
    // The key is left out altogether while nothing serves; an empty list there would fail this
    // check.
    EXPECT_EQ(at(file_json(h.desktop_paths().entry_file), {"inferenceModels"}), nullptr);
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings) << "without claude, settings.json isn't Claude Code's";
}

// Two separate refusals: first neither app is found, then claude is found but there is no folder
// to look for its settings in.
TEST_F(ClaudeConnect, WhatKeepsAConnectFromStarting) {
    auto report = connect();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), "Claude isn't on this computer; get it from https://claude.ai/download");

    h.claude_lists("[]");
    // Both variables have to go, since either one leads to a settings.json. They stay unset until
    // the end of the test, so the location text below is also the one for a missing home, with
    // Claude Desktop's part only.
    const strell_test_support::ScopedEnv no_home{"HOME", std::nullopt};
    const strell_test_support::ScopedEnv no_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
    report = connect();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().to_string(), "no home folder");
    EXPECT_EQ(claude.config_location(std::nullopt), "Claude Desktop's third-party profile");
}

// Saving and cancelling waiting changes happens along the way, so a later failure has to put the
// saved list back. Two failures at different points check that.
TEST_F(ClaudeConnect, AFailedConnectLeavesTheWaitingChangesAsTheyWere) {
    // A step fails after an earlier one saved a waiting change: the first
    // folder's session is open, the second's settings.json isn't JSON.
    const fs::path second = h.tmp / "work/.claude-b/settings.json";
    write_text(second, "{ not json");
    h.claude_open_in({"-"});
    // Gets a fixed id, so the comparison after the failure shows that this very change is back and
    // not a new one that looks the same.
    state::Pending old = waiting_of("code", state::PendingConnect{"old"}, code_dir());
    old.id = "1-1";
    ASSERT_TRUE(save_pending_changes(h.connect, std::vector{old}));
    // The order matters: the first file has to save its waiting change, in place of the old one,
    // before the second file fails.
    auto report = connect_parts({{h.settings.string(), "code"}, {second.string(), "code"}});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().code(), "config_unreadable");
    EXPECT_EQ(load_pending_changes(h.connect), std::vector{old});

    // Claude Desktop fails after its waiting change was cancelled.
    h.claude_lists(h.one_session());
    h.install_desktop();
    desktop_running = true;
    ASSERT_TRUE(connect());
    const auto before = load_pending_changes(h.connect);
    // One change for each app: Claude Code waits for its session, Claude Desktop for being quit.
    ASSERT_EQ(before.size(), 2u);
    // Claude Desktop is free to change now, so the next connect gets as far as its files instead
    // of waiting again.
    desktop_running = false;
    // A folder takes the place of the configuration file, under the same name, so the connect
    // can't treat it as a file and fails at that point.
    fs::remove(h.roaming / "Claude/claude_desktop_config.json");
    fs::create_directories(h.roaming / "Claude/claude_desktop_config.json");
    report = connect();
    ASSERT_FALSE(report);
    // Compared with ids and times, so both changes must be the ones saved before and not fresh
    // copies.
    EXPECT_EQ(load_pending_changes(h.connect), before);
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
    EXPECT_TRUE(records().empty());
}

// Claude Desktop's file is second in the list, yet its lines lead the report: it is handled
// together with the first file, and only once. Each Claude Code file then adds its own two lines,
// so done has 3 + 2 + 2 = 7.
TEST_F(ClaudeConnect, ConnectPartsTakesClaudeDesktopWithTheFirstFile) {
    h.claude_lists("[]");
    h.install_desktop();
    // This file doesn't exist yet; the connect has to create it along with its folders.
    const fs::path second = h.tmp / "work/.claude-b/settings.json";
    auto report = connect_parts({{h.settings.string(), "code"},
                                 {h.desktop_paths().entry_file.string(), "desktop"},
                                 {second.string(), "code"}});
    ASSERT_TRUE(report) << report.error();
    const std::string code_uses =
        "Claude Code uses Tarnwick Strell now, in the terminal and editors, with your own setup, memory and sessions.";
    EXPECT_EQ(report->done,
              (Lines{"Claude Desktop opens in its third-party mode, on Tarnwick Strell.", "Claude Desktop's model: qwen.",
                     "Your claude.ai chats come back when you disconnect Claude, or with the regular sign-in in Claude "
                     "Desktop.",
                     code_uses, "Model: qwen.", code_uses, "Model: qwen."}));
    EXPECT_EQ(report->next, (Lines{"Claude Desktop uses Tarnwick Strell when it next opens.",
                                   "New Claude Code sessions use qwen via Tarnwick.",
                                   "New Claude Code sessions use qwen via Tarnwick."}));
    EXPECT_EQ(text_at(file_json(second), {"env", "ANTHROPIC_DEFAULT_MODEL"}), "qwen");
    // The five of a whole connect plus the second folder's settings.json.
    EXPECT_EQ(records().size(), 6u);

    // Clears the records first, so the counts below come from the call without files alone. The
    // second folder isn't part of it any more, hence five records and not six.
    ASSERT_TRUE(claude.disconnect(hold_connect_lock(h.connect), h.connect, std::nullopt, true));
    report = connect_parts({});
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done.size(), 5u) << "no files: the whole tool, as connect does";
    EXPECT_EQ(records().size(), 5u);
}

// The preview is called without a lock or a connect folder. It shows only what a connect would
// add, and names the files it would touch.
TEST_F(ClaudeConnect, PreviewShowsTheEditsOnAnEmptyDocumentAndTheFiles) {
    h.claude_lists("[]");
    // 65536 / 1024 = 64, which the note shows as 64K. With the usual 200000 there would be no
    // note.
    serving.models.front().context_window = 65536;
    auto preview = claude.preview_connect(serving, {});
    ASSERT_TRUE(preview) << preview.error();
    const auto doc = boost::json::parse(preview->text);
    EXPECT_EQ(text_at(doc, {"env", "ANTHROPIC_BASE_URL"}), strell_test_support::kClaudeTestGateway);
    EXPECT_EQ(at(doc, {"theme"}), nullptr) << "the user's file isn't part of it";
    ASSERT_EQ(preview->notes.size(), 1u);
    EXPECT_TRUE(preview->notes.front().starts_with("qwen has 64K of context;")) << preview->notes.front();
    EXPECT_EQ(preview->files, std::vector<fs::path>{h.settings});

    h.install_desktop();
    preview = claude.preview_connect(serving, {});
    ASSERT_TRUE(preview) << preview.error();
    const auto paths = h.desktop_paths();
    // The order is part of the check: settings.json, the entry, the index, then the configuration
    // files.
    std::vector<fs::path> files = {h.settings, paths.entry_file, paths.meta_file};
    files.insert(files.end(), paths.config_files.begin(), paths.config_files.end());
    EXPECT_EQ(preview->files, files);
    EXPECT_FALSE(fs::exists(h.connect)) << "nothing was written";
    EXPECT_EQ(read_text(h.settings), kUsersClaudeSettings);
}

// The wording depends on the part, the kind of change, the models serving, whether Claude Desktop
// has a record yet and whether the session check failed. The test goes through these in turn, so
// its sections can't be reordered freely.
TEST_F(ClaudeConnect, WaitingChangeTexts) {
    h.install_desktop();
    // The change is built on the spot and never saved; the text comes from the change passed in,
    // together with the current serving state and the records.
    const auto text = [&](std::string part, state::PendingChange change) {
        return claude.waiting_change_text(waiting_of(std::move(part), std::move(change), std::nullopt), serving,
                                          h.connect);
    };
    const std::string product = "Tarnwick Strell";
    struct Case {
        std::string part;
        state::PendingChange change;
        std::vector<ServingModel> models;
        std::string text;
    };
    // Without a record, Claude Desktop's waiting connect is a first switch to the product, so the
    // text names no model, even with b asked for. Claude Code's text does name the model asked
    // for, and says so if it isn't serving. An unknown part is worded as Claude Code's.
    const std::vector<Case> unrecorded = {
        {"desktop", state::PendingConnect{"b"}, models({"qwen"}),
         "Claude Desktop switches to Tarnwick Strell once you quit it, from its menu or tray"},
        {"desktop", state::PendingDisconnect{}, models({"qwen"}), "Claude Desktop goes back to its own setup once you quit it"},
        {"desktop", state::PendingUpdate{}, models({"qwen"}),
         "Claude Desktop lists the models serving now once you quit and reopen it"},
        {"code", state::PendingConnect{}, {}, "Claude Code switches to Tarnwick Strell once a model serves and no Claude Code session is open"},
        {"code", state::PendingConnect{"qwen"}, models({"qwen"}),
         "Claude Code switches to qwen via Tarnwick once no Claude Code session is open"},
        {"code", state::PendingConnect{"b"}, models({"qwen"}),
         "Claude Code switches to b once no Claude Code session is open, but b isn't serving now"},
        {"code", state::PendingDisconnect{}, {},
         "Disconnect pending. Close all Claude Code sessions to apply; new sessions still use Tarnwick Strell until then"},
        {"code", state::PendingUpdate{}, {}, "Claude Code takes up the models serving now once no Claude Code session is open"},
        {"other", state::PendingUpdate{}, {}, "Claude Code takes up the models serving now once no Claude Code session is open"},
    };
    for (const Case& c : unrecorded) {
        serving.models = c.models;
        EXPECT_EQ(text(c.part, c.change), c.text);
    }
    state::Pending no_part;
    no_part.change = state::PendingUpdate{};
    EXPECT_EQ(claude.waiting_change_text(no_part, serving, h.connect),
              "Claude Code takes up the models serving now once no Claude Code session is open")
        << "no part: Claude Code's";

    // Once Claude Desktop has a record, a waiting connect says what it takes up.
    serving.models = models({"qwen"});
    // Only Claude Desktop is installed here, so this connect gives it its record and leaves Claude
    // Code out.
    ASSERT_TRUE(connect());
    // With a record, the text names the model asked for, or the one that would be picked if none
    // was. When nothing serves at all, it speaks only of "the change", without a name.
    const std::vector<Case> recorded = {
        {"desktop", state::PendingConnect{"qwen"}, {}, "Claude Desktop takes up the change once you quit it, from its menu or tray"},
        {"desktop", state::PendingConnect{"b"}, models({"qwen"}),
         "Claude Desktop switches to b once you quit it, from its menu or tray, but b isn't serving now"},
        {"desktop", state::PendingConnect{}, models({"qwen"}),
         "Claude Desktop switches to qwen via Tarnwick once you quit it, from its menu or tray"},
        {"desktop", state::PendingConnect{"qwen"}, models({"zeta", "qwen"}),
         "Claude Desktop switches to qwen via Tarnwick once you quit it, from its menu or tray"},
    };
    for (const Case& c : recorded) {
        serving.models = c.models;
        EXPECT_EQ(text(c.part, c.change), c.text);
    }

    // After a failed check, each of Claude Code's texts says so.
    h.claude_fails();
    // The outcome of an earlier session check is remembered. Without dropping it, the texts below
    // could still rest on that answer and lack the note about the failure.
    forget_claude_session_check();
    serving.models.clear();
    const std::string suffix = ". " + std::string(kCheckFailedNote.substr(0, kCheckFailedNote.size() - 1));
    EXPECT_EQ(text("code", state::PendingUpdate{}),
              "Claude Code takes up the models serving now once no Claude Code session is open" + suffix);
    EXPECT_EQ(text("code", state::PendingDisconnect{}),
              "Disconnect pending. Close all Claude Code sessions to apply; new sessions still use " + product +
                  " until then" + suffix);
    EXPECT_EQ(text("code", state::PendingConnect{}),
              "Claude Code switches to Tarnwick Strell once a model serves and no Claude Code session is open" + suffix);
    // Claude Desktop waits for being quit and not for sessions, so the failed check leaves its
    // text alone.
    EXPECT_EQ(text("desktop", state::PendingDisconnect{}), "Claude Desktop goes back to its own setup once you quit it");
}

TEST_F(ClaudeConnect, StatusAndLocationTexts) {
    const DisplayNames names;
    std::vector<ServingModel> seven = models({"g", "f", "e", "d", "c", "b", "a"});
    // The last in the list is a, so the status text should show Alpha in its place while the
    // others go by their names.
    seven.back().display_name = "Alpha";
    const std::vector<ServingModel> none;
    // Three states of the serving models are told apart: a list, an empty list, and nullopt when
    // they aren't known. With qwen chosen, the list of seven lacks it, so it counts as not
    // serving; with nullopt nothing is claimed about it. With no model chosen, the first five are
    // listed, without a count of the rest.
    EXPECT_EQ(claude.status_text("qwen", std::span<const ServingModel>(seven), names),
              "Connected · qwen · model not serving now");
    EXPECT_EQ(claude.status_text("qwen", std::nullopt, names), "Connected · qwen");
    EXPECT_EQ(claude.status_text(std::nullopt, std::span<const ServingModel>(seven), names),
              "Connected · Alpha, b, c, d, e");
    EXPECT_EQ(claude.status_text(std::nullopt, std::span<const ServingModel>(none), names),
              "Connected · lists models once one serves");
    EXPECT_EQ(claude.status_text(std::nullopt, std::nullopt, names), "Connected");

    EXPECT_EQ(claude.config_location(std::nullopt), "~/.claude/settings.json, and Claude Desktop's third-party profile");
    // Without records, the place named is where a connect would write.
    EXPECT_EQ(claude.connected_location({}, h.data_root, std::nullopt), claude.config_location(std::nullopt));
    h.claude_lists("[]");
    h.install_desktop();
    ASSERT_TRUE(connect());
    // Lies under the home folder, so that the text can shorten it to a path starting with ~.
    const fs::path second = h.home / "work/.claude-b/settings.json";
    ASSERT_TRUE(connect_parts({{second.string(), "code"}}));
    // Each recorded settings.json is named, while Claude Desktop's four records together make a
    // single mention.
    EXPECT_EQ(claude.connected_location(records(), h.data_root, std::nullopt),
              "~/.claude/settings.json, and ~/work/.claude-b/settings.json, and Claude Desktop's third-party profile");

    struct Note {
        std::vector<std::string> parts;
        bool claude_found;
        bool desktop_installed;
        std::optional<std::string> note;
    };
    // The note appears only when one app is connected and the other is present but isn't. With
    // Claude Desktop not installed, "Claude Code only" would say nothing useful, so there is no
    // note; the same goes for no parts or both.
    const Note notes[] = {
        {{"code"}, true, true, "Claude Code only"},
        {{"code"}, true, false, std::nullopt},
        {{"desktop"}, true, true, "Claude Desktop only"},
        {{"desktop"}, false, true, std::nullopt},
        {{"code", "desktop"}, true, true, std::nullopt},
        {{}, true, true, std::nullopt},
    };
    for (const Note& n : notes) {
        if (n.claude_found) h.claude_lists("[]");
        else h.no_claude();
        // Removing the program file is enough for Claude Desktop to count as not installed; its
        // other files stay. A later row installs it again, so the rows don't depend on each other.
        if (!n.desktop_installed) fs::remove(h.local / "Programs/Claude/Claude");
        else h.install_desktop();
        EXPECT_EQ(claude.scope_note(n.parts), n.note) << n.parts.size();
    }

    EXPECT_EQ(claude.part_label("code"), "Claude Code");
    EXPECT_EQ(claude.part_label("desktop"), "Claude Desktop");
    // An unknown part gets Claude Desktop's label and, below, its shorter interval of 5 seconds.
    // The texts of waiting changes go the other way and treat it as Claude Code.
    EXPECT_EQ(claude.part_label("anything"), "Claude Desktop");
    EXPECT_EQ(claude.recheck_interval("code"), std::chrono::seconds(15));
    EXPECT_EQ(claude.recheck_interval("desktop"), std::chrono::seconds(5));
    EXPECT_EQ(claude.recheck_interval("other"), std::chrono::seconds(5));
}

}  // namespace
