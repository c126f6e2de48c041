// Codex's integration from the outside: connect, disconnect, preview,
// refresh, waiting changes and texts over a user's config.toml, with a
// stand-in codex on a test PATH; the processes it counts as Codex's, with
// copies of /bin/sleep.

#include "core/connect/codex_integration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/connect/config_doc.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/recovery.hpp"
#include "core/log/capture.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/process_tree.hpp"
#include "tests/support/codex_stand_in.hpp"
#include "tests/support/connect_lock_hold.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using namespace std::chrono_literals;
using strell_test_support::CodexHome;
using strell_test_support::kBundledCodexCatalog;
using strell_test_support::kUsersCodexConfig;
using strell_test_support::read_text;
using strell_test_support::write_text;

// Runs CodexIntegration through connects, disconnects, refreshes and waiting changes, and compares
// the report texts, config.toml, the catalogue with its note and the journal's records with what
// each step should leave. The CodexConnect fixture holds the shared state: tests change `serving`,
// `chatgpt` or the files on disk, then call connect() or disconnect(). Crashes and stops come from
// a journal step observer that a test sets for one change and clears afterwards. The last test
// leaves the fixture aside and asks the real process table.
constexpr std::string_view kNoModelText = "no language model is serving on this device; deploy one and turn on serving in Control";

// The defaults draw no note from a connect: 65536 is above the 32768 below which one is given, and
// the model can call tools. A test that wants a note spoils one of the two fields.
ServingModel qwen(std::optional<std::uint32_t> context = 65536) {
    ServingModel m;
    m.name = "qwen";
    m.context_window = context;
    m.calls_tools = CallsTools::Yes;
    return m;
}

// Member order matters: codex_ is initialised from h, so h must be declared first. The process
// lookups inside `codex` capture `this`, which ties them to the fixture's lifetime.
class CodexConnect : public ::testing::Test {
protected:
    // Making the catalogue runs Codex, so the fake one needs its output set before the first
    // connect. The user's config is written afresh for each test, and a complete disconnect is
    // expected to give back exactly these bytes.
    CodexConnect() {
        codex_.prints(kBundledCodexCatalog);
        write_text(h.toml, kUsersCodexConfig);
    }
    // Observers capture by reference. A fatal assertion can leave a test between setting and
    // clearing one, and without this reset the next test's journal steps would call into a fixture
    // that is gone.
    ~CodexConnect() override { set_journal_step_observer({}); }

    // Reads `serving` as it stands at the call, so changes made to it beforehand count. Without a
    // model the choice is left to the integration, which settles on qwen while that is the one
    // model served.
    Result<ChangeReport> connect(std::optional<std::string> model = std::nullopt) {
        ConnectOptions options;
        options.model = std::move(model);
        return codex.connect(hold_connect_lock(h.connect), h.connect, serving, options);
    }
    // Takes no serving models, unlike connect(): what to undo comes from the files on disk, so a
    // test may change `serving` before calling it.
    Result<ChangeReport> disconnect() {
        return codex.disconnect(hold_connect_lock(h.connect), h.connect, std::nullopt, false);
    }
    // A function that returns a value can't use ASSERT_TRUE, so a failed listing is reported with
    // EXPECT_TRUE and comes back empty. Callers check the size, or use at(), before they read a
    // record.
    std::vector<ListedRecord> records() const {
        auto listed = list_connect_records(h.connect);
        EXPECT_TRUE(listed);
        return listed ? std::move(*listed) : std::vector<ListedRecord>{};
    }
    // The connect state folder's files but for its lock and the catalogue's note.
    std::vector<std::string> journal_files() const {
        std::vector<std::string> names;
        // directory_iterator throws on a folder that doesn't exist; here a missing folder simply
        // means that the journal left nothing.
        if (!fs::exists(h.connect)) return names;
        for (const auto& e : fs::directory_iterator(h.connect)) {
            const std::string name = e.path().filename().string();
            // What remains is the journal's own: a record, or the leftovers of an unfinished
            // change. So one name stands for a finished connect, and an empty list for a complete
            // undo.
            if (name != "connect.lock" && name != "codex-catalog.sha256") names.push_back(name);
        }
        return names;
    }

    CodexHome h;
    strell_test_support::FakeCodex codex_ = h.codex_on_path();
    // Read through the captured `this` at each lookup, so setting it takes effect at the next
    // call.
    bool chatgpt = false;
    // Fixed answers instead of the process table: a Codex or ChatGPT running on the developer's
    // machine would otherwise change the expected texts.
    CodexIntegration codex{CodexProcessLookups{.codex = [] { return std::vector<platform::Proc>{}; },
                                               .chatgpt_running = [this] { return chatgpt; }}};
    // The address has no path. The integration adds "/v1" itself, as the reports and the base_url
    // in the preview show.
    ServingNow serving{{qwen()}, "http://127.0.0.1:8100"};
    log::Capture logs{"strell_core::connect"};
};

TEST_F(CodexConnect, PointsConfigAndCatalogueAtTheGatewayAsOneChange) {
    chatgpt = true;
    // 16384 / 1024 gives the "16K" of the note below, and being under 32768 it draws that note.
    // config.toml gets the exact number, not the rounded one.
    serving.models.front().context_window = 16384;
    auto report = connect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, (std::vector<std::string>{
                                "Connected Codex to Tarnwick Strell in ~/.codex/config.toml, for its terminal "
                                "command, editor extension and app.",
                                "Default model: qwen (serving on http://127.0.0.1:8100/v1).",
                                "Tarnwick Strell keeps this up to date as models are deployed or stop serving.",
                            }));
    EXPECT_EQ(report->next,
              (std::vector<std::string>{"New Codex sessions use qwen via Tarnwick.", "ChatGPT switches when you reopen it."}));
    EXPECT_EQ(report->notes, std::vector<std::string>{"qwen has 16K of context; Codex works best with 32K or more. "
                                                      "Raise it in the model's settings."});
    EXPECT_TRUE(report->warnings.empty());

    const std::string toml = read_text(h.toml);
    // The catalogue is named by its full path in config.toml, while the report shortens paths
    // under the home folder to "~".
    EXPECT_NE(toml.find("model_catalog_json = \"" + h.catalogue.string() + "\"\n"), std::string::npos) << toml;
    EXPECT_NE(toml.find("model_context_window = 16384\n"), std::string::npos) << toml;
    EXPECT_NE(read_text(h.catalogue).find("\"slug\": \"qwen\""), std::string::npos);
    const auto listed = records();
    ASSERT_EQ(listed.size(), 1u) << "the catalogue leaves no record";
    EXPECT_EQ(listed[0].record.path, h.toml.string());
    // The record keeps the model chosen, although connect() was called without naming one.
    EXPECT_EQ(listed[0].record.chosen, "qwen");
    EXPECT_EQ(journal_files().size(), 1u) << "nothing of the change is left but the record";
    // Turns the record's full path back into the "~" form by means of the home folder passed in.
    EXPECT_EQ(codex.connected_location(listed, h.tmp.path(), std::nullopt), "~/.codex/config.toml");

    // Connected before: ChatGPT already switched.
    report = connect();
    ASSERT_TRUE(report) << report.error();
    // `chatgpt` is still true here, so the line about reopening is left out because of the earlier
    // connection, not because the app has closed.
    EXPECT_EQ(report->next, std::vector<std::string>{"New Codex sessions use qwen via Tarnwick."});
}

// The model is settled before anything else happens, so a refusal has nothing to undo. The two
// cases are no model served at all, and a name that isn't among those served.
TEST_F(CodexConnect, AModelThatCantBeHadTouchesNothing) {
    for (const auto& [models, model, code, message] :
         {std::tuple{std::vector<ServingModel>{}, std::optional<std::string>{}, kNoModelServed, std::string(kNoModelText)},
          std::tuple{std::vector<ServingModel>{qwen()}, std::optional<std::string>{"llama"}, kModelNotOffered,
                     std::string("'llama' isn't serving here; choose one of: qwen")}}) {
        serving.models = models;
        auto report = connect(model);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code(), code);
        EXPECT_EQ(report.error().to_string(), message);
        EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
        EXPECT_FALSE(fs::exists(h.catalogue));
        EXPECT_TRUE(journal_files().empty());
    }
    // The fake Codex collects its runs over the whole test, so one check after the loop covers
    // both cases.
    EXPECT_TRUE(codex_.runs().empty()) << "Codex isn't even asked";
}

// The catalogue is an extra: when Codex exits with an error on checking it, the connect drops both
// the file and the model_catalog_json key that would point to it, logs a warning and still writes
// the other settings. A key left behind would name a file that doesn't exist.
TEST_F(CodexConnect, ACatalogueCodexRefusesStillConnectsWithoutIt) {
    codex_.check_exits(3);
    auto report = connect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(read_text(h.toml).find("model_catalog_json"), std::string::npos);
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              "Codex didn't read Strell's model catalog; it lists models by their serving names"));
}

// Whether config.toml can be edited is found out before Codex is run, so a refusal leaves no
// catalogue, note or record. Both messages offer --print, with which users can add the settings
// themselves.
TEST_F(CodexConnect, AConfigThatCantBeEditedIsRefusedAloneBeforeTheCatalogue) {
    // `text` goes into the file before `mode` is set, because a read-only file couldn't be written
    // afterwards.
    const struct {
        const char* what;
        std::string text;
        fs::perms mode;
        std::string says;
    } cases[] = {
        {"not TOML", "model = \"gpt-5\"\n[profiles\n", fs::perms(0644),
         "~/.codex/config.toml isn't valid TOML; run with --print and add the settings yourself"},
        {"read-only", std::string(kUsersCodexConfig), fs::perms(0444),
         "~/.codex/config.toml is read-only; make it writable, or run with --print"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(h.toml, c.text);
        fs::permissions(h.toml, c.mode);
        // Cleared in each round so that the check for no log events speaks of this case alone.
        logs.clear();
        auto report = connect();
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().to_string(), c.says);
        EXPECT_TRUE(codex_.runs().empty()) << "no catalogue was made";
        EXPECT_TRUE(logs.events().empty()) << logs.text();
        EXPECT_FALSE(fs::exists(h.catalogue));
        EXPECT_FALSE(fs::exists(h.note));
        // Compares with the case's own text, since the broken TOML must stay as the user left it
        // too.
        EXPECT_EQ(read_text(h.toml), c.text);
        EXPECT_TRUE(journal_files().empty());
        // Makes the file writable again for the next round and for the part after the loop.
        fs::permissions(h.toml, fs::perms(0644));
    }

    // A reconnect that fails keeps the catalogue it found, and its note
    // still names it, so a disconnect removes it.
    write_text(h.toml, kUsersCodexConfig);
    ASSERT_TRUE(connect());
    const std::string catalogue = read_text(h.catalogue);
    // The unclosed table header makes the file invalid TOML, so the next connect is refused in the
    // way the first case was.
    write_text(h.toml, read_text(h.toml) + "[profiles\n");
    // A larger context would change the catalogue's text, so finding the old text below shows that
    // the failed connect didn't rewrite it.
    serving.models.front().context_window = 131072;
    ASSERT_FALSE(connect());
    EXPECT_EQ(read_text(h.catalogue), catalogue);
    // Putting the user's text back by hand removes Strell's settings while the record and the note
    // stay. The disconnect has to cope with that and still find the catalogue.
    write_text(h.toml, kUsersCodexConfig);
    ASSERT_TRUE(disconnect());
    EXPECT_FALSE(fs::exists(h.catalogue));
}

// The catalogue is put in place before config.toml is changed, so a crash can fall between the
// two. Recovery must then undo the catalogue as well, or a file would stay behind that no setting
// points to.
TEST_F(CodexConnect, ACrashBetweenCatalogueAndConfigIsUndoneAtTheNextStart) {
    const auto crash_before_the_config = [&] {
        set_journal_step_observer([&](JournalStep step, const fs::path& file) -> StepVerdict {
            // Throws rather than returning StepVerdict::Stop. A Stop is an ordinary failure after
            // which connect() tidies up itself; the exception leaves the files as they stand,
            // which is what recovery has to deal with.
            if (step == JournalStep::Prepared && file == h.toml) throw std::runtime_error("stopped");
            return StepVerdict::GoOn;
        });
        EXPECT_THROW((void)connect(), std::runtime_error);
        // Recovery and the later connects go through journal steps as well, so the observer has to
        // be gone before they run.
        set_journal_step_observer({});
    };
    crash_before_the_config();
    // Without this the checks after the recovery could pass with nothing there to undo.
    ASSERT_TRUE(fs::exists(h.catalogue)) << "the catalogue was in place";

    recover_cut_short_changes(hold_connect_lock(h.connect), h.connect);
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
    EXPECT_TRUE(journal_files().empty());
    EXPECT_TRUE(records().empty());

    // Cut short over a connected Codex whose catalogue changes (the model's
    // context grew): the catalogue it had comes back with the note naming
    // it, so a disconnect still takes it away as the one written.
    ASSERT_TRUE(connect());
    const std::string catalogue = read_text(h.catalogue);
    serving.models.front().context_window = 131072;
    crash_before_the_config();
    // Shows that the crash came after the new catalogue had replaced the old one, so the recovery
    // really has something to put back.
    ASSERT_NE(read_text(h.catalogue), catalogue);

    const RecoveryReport recovered = recover_cut_short_changes(hold_connect_lock(h.connect), h.connect);
    EXPECT_EQ(read_text(h.catalogue), catalogue);
    // put_back lists the files to tell the user about. The note is put back too, but is left out
    // of the list.
    EXPECT_EQ(recovered.put_back, std::vector<fs::path>{h.catalogue}) << "the note is ours, not the user's";
    auto report = disconnect();
    ASSERT_TRUE(report) << report.error();
    // Two lines are the plain outcome. A catalogue that didn't match its note would add a "Kept
    // ..." line in front, so the count also proves that the note came back with the right
    // catalogue.
    EXPECT_EQ(report->next.size(), 2u) << report->next.front();
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_FALSE(fs::exists(h.note));
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
}

// The catalogue's note goes with the change, but one that can't be read
// (a folder in its place) only goes unwritten.
TEST_F(CodexConnect, ANoteThatCantBeReadDoesntStopTheConnect) {
    // Makes the connect folder above it as well, so the connect starts with a folder where it
    // wants to write a file.
    fs::create_directories(h.note);
    auto report = connect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_NE(read_text(h.toml).find("model_catalog_json"), std::string::npos);
    EXPECT_TRUE(fs::exists(h.catalogue));
    // Logged at Debug and not as a warning, because the connection itself is complete.
    EXPECT_TRUE(logs.contains(log::Level::Debug, "the catalog's note not written; a disconnect removes it anyway"))
        << logs.text();
}

// An untouched config.toml is put back whole, and the report says "restored". The wording differs
// when the user has edited the file meanwhile and the keys are taken out one by one.
TEST_F(CodexConnect, DisconnectPutsTheFileBackAndRemovesTheCatalogue) {
    ASSERT_TRUE(connect());
    auto report = disconnect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, std::vector<std::string>{"Disconnected Codex: restored ~/.codex/config.toml."});
    EXPECT_EQ(report->next, (std::vector<std::string>{
                                "New Codex sessions use your own setup; open ones keep Strell until they end.",
                                "A new Codex session may still start on qwen, the model Codex used last: pick yours "
                                "with /model. If /model lists only qwen, restart Codex's background server first: "
                                "codex app-server daemon restart",
                            }));
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_FALSE(fs::exists(h.note));
    EXPECT_TRUE(records().empty());

    // While ChatGPT runs, and with the catalogue edited by the user.
    ASSERT_TRUE(connect());
    // One added newline is enough for the catalogue to no longer match what the note says was
    // written. It then counts as the user's file, and the disconnect must not delete it.
    write_text(h.catalogue, read_text(h.catalogue) + "\n");
    chatgpt = true;
    report = disconnect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->next[0], "Kept ~/.codex/tarnwick-models.json: it was changed after Tarnwick Strell wrote it.");
    // With ChatGPT running, the sentence about open sessions names it too, since it keeps the old
    // settings until it is reopened.
    EXPECT_EQ(report->next[1],
              "New Codex sessions use your own setup; open ones, and ChatGPT until you reopen it, keep Strell.");
}

// Edited by the user while connected, with another model picked in Codex:
// the disconnect takes out only Strell's settings, model_reasoning_effort
// comes back on its own line as it stood, and the user's model it replaces
// is named.
TEST_F(CodexConnect, AnEditedConfigGoesBackKeyByKeyNamingTheUsersValueItReplaced) {
    ASSERT_TRUE(connect());
    // text.replace() with npos would throw, so text that isn't found is reported and the string
    // returned unchanged. The first match is the one replaced.
    const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // The doubled spaces are the user's own spelling and must match the file exactly to be found.
    const std::string policy = "approval_policy  =  'on-request'";
    // Two kinds of edit at once: `model` is a key Strell wrote, approval_policy is one it never
    // touched. Either makes the file differ from what was written, so it can't be restored whole.
    write_text(h.toml, replaced(replaced(read_text(h.toml), "model = \"qwen\"", "model = \"llama\""), policy,
                                "approval_policy = 'never'"));
    auto report = disconnect();
    ASSERT_TRUE(report) << report.error();
    // The model went from "gpt-5" to "qwen" at the connect and to "llama" by hand. Going back to
    // "gpt-5" discards the user's latest choice, so the report has to name it.
    EXPECT_EQ(report->done, std::vector<std::string>{"Disconnected Codex: removed the Tarnwick Strell settings from "
                                                     "~/.codex/config.toml (your other edits are kept; model is "
                                                     "\"gpt-5\" again, not your \"llama\")."});
    // Byte for byte the user's first file but for the one line they edited themselves.
    EXPECT_EQ(read_text(h.toml), replaced(std::string(kUsersCodexConfig), policy, "approval_policy = 'never'"));
}

// The Codex home a connect made, and the catalogue in it, go with the
// settings: at a disconnect, and while nothing serves.
TEST_F(CodexConnect, WhatTheConnectMadeGoesWithTheSettings) {
    // Takes away the folder with the config.toml the fixture wrote, so the connect has to make
    // both.
    fs::remove_all(h.codex_dir);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(fs::exists(h.catalogue));
    const auto listed = records();
    ASSERT_EQ(listed.size(), 1u);
    // The record remembers which folder the connect made. That is how the disconnect tells its own
    // folder from one the user already had, which must stay even when the catalogue is removed.
    EXPECT_EQ(listed[0].record.created_dir, h.codex_dir.string());
    ASSERT_TRUE(disconnect());
    EXPECT_FALSE(fs::exists(h.codex_dir));

    // Taken off while nothing serves: the settings and the catalogue go.
    write_text(h.toml, kUsersCodexConfig);
    ASSERT_TRUE(connect());
    // untick_record() works from a record instead of looking up the config path itself, and it has
    // to clear the catalogue away just as a disconnect does.
    ASSERT_TRUE(codex.untick_record(hold_connect_lock(h.connect), h.connect, records().at(0)));
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_TRUE(fs::exists(h.codex_dir)) << "the user's own";

    // A connect whose config.toml can't be written (a full disk), once the
    // catalogue is in place, takes the home it made away again.
    fs::remove_all(h.codex_dir);
    set_journal_step_observer([&](JournalStep step, const fs::path& file) {
        // The test is on the file as well as the step: the catalogue passes through the journal
        // too and must get through, so that it is in place when config.toml fails.
        return step == JournalStep::Checking && file == h.toml ? StepVerdict::Stop : StepVerdict::GoOn;
    });
    ASSERT_FALSE(connect());
    set_journal_step_observer({});
    EXPECT_FALSE(fs::exists(h.codex_dir));
    // The failed connect undoes its own work here, with no recovery run in between.
    EXPECT_TRUE(journal_files().empty());
}

// Stopped (Ctrl-C) once config.toml is back and its record gone: what lists
// or undoes connections next finds the catalogue and its note and removes
// them, but keeps a catalogue the user changed.
TEST_F(CodexConnect, ADisconnectStoppedOnceTheSettingsAreBackLeavesNoCatalogue) {
    // Stops at the last step for config.toml, before the catalogue is dealt with. Each use needs a
    // connect first, and leaves the user's file back, no record, and the catalogue with its note
    // still in place.
    const auto stopped_disconnect = [&] {
        set_journal_step_observer([&](JournalStep step, const fs::path& file) {
            return step == JournalStep::RecordWritten && file == h.toml ? StepVerdict::Stop : StepVerdict::GoOn;
        });
        EXPECT_FALSE(disconnect());
        set_journal_step_observer({});
        EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
        EXPECT_TRUE(records().empty());
    };
    ASSERT_TRUE(connect());
    stopped_disconnect();
    // stopped_disconnect() has already listed the records through records(), so the plain listing
    // leaves the catalogue alone. The settled listing below is the one that removes it.
    ASSERT_TRUE(fs::exists(h.catalogue));
    auto settled = list_settled_connect_records(h.connect);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_TRUE(settled->empty());
    EXPECT_FALSE(fs::exists(h.catalogue));
    EXPECT_FALSE(fs::exists(h.note));

    ASSERT_TRUE(connect());
    write_text(h.catalogue, read_text(h.catalogue) + "\n");
    stopped_disconnect();
    // Recovery does the same clearing up as the settled listing, but the added newline makes this
    // catalogue the user's, so it stays along with its note.
    recover_cut_short_changes(hold_connect_lock(h.connect), h.connect);
    EXPECT_TRUE(fs::exists(h.catalogue));
    EXPECT_TRUE(fs::exists(h.note));
}

TEST_F(CodexConnect, DisconnectWithoutARecordStillCleansUpTheCatalogue) {
    ASSERT_TRUE(connect());
    // With the record gone, nothing says that config.toml is connected, and the report states so.
    // The catalogue is still found through its own note.
    fs::remove(record_file_path(h.connect, "codex", h.toml));
    auto report = disconnect();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->done, std::vector<std::string>{"Codex isn't connected through ~/.codex/config.toml."});
    EXPECT_TRUE(report->next.empty());
    EXPECT_FALSE(fs::exists(h.catalogue));

    // Without HOME there is no folder to look for .codex in. Calls that return a Result fail with
    // that reason.
    strell_test_support::ScopedEnv no_home{"HOME", std::nullopt};
    for (auto result : {connect(), disconnect()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "no home folder");
    }
    EXPECT_FALSE(codex.preview_connect(serving, {}));
    // A location is text for display, so it gives a placeholder instead of failing.
    EXPECT_EQ(codex.config_location(std::nullopt), "?");
}

TEST_F(CodexConnect, RefreshRewritesTheCatalogueAndUntickPutsTheFileBack) {
    ASSERT_TRUE(connect());
    const auto listed = records();
    ASSERT_EQ(listed.size(), 1u);
    ServingModel llama;
    llama.name = "llama";
    llama.context_window = 131072;
    serving.models.push_back(llama);
    const boost::json::value current = load_config_as_json(read_text(h.toml), h.toml);
    // The file still names qwen, the model written at the connect, so no model was picked in Codex
    // and the preferred "llama" is taken. The edits are only returned for the caller to write,
    // whereas the catalogue file is rewritten by the call itself.
    const auto edits = codex.refreshed_edits(h.connect, listed[0].written_doc, current, serving, std::nullopt, "llama");
    ASSERT_TRUE(edits);
    // Positions follow the order in which the edits are made: 1 is the model, 4 the catalogue's
    // path. A new edit placed before them would shift both.
    EXPECT_EQ((*edits)[1].value, boost::json::value("llama"));
    EXPECT_EQ((*edits)[4].value, boost::json::value(h.catalogue.string()));
    EXPECT_NE(read_text(h.catalogue).find("\"slug\": \"llama\""), std::string::npos);
    EXPECT_EQ(records().size(), 1u) << "a refreshed catalogue leaves no record either";
    // With no model to point Codex at there are no edits at all, which differs from an empty list
    // of edits.
    serving.models.clear();
    EXPECT_EQ(codex.refreshed_edits(h.connect, listed[0].written_doc, current, serving, std::nullopt, std::nullopt),
              std::nullopt);

    // The record was read before the refresh rewrote the catalogue and must still serve to undo
    // everything.
    ASSERT_TRUE(codex.untick_record(hold_connect_lock(h.connect), h.connect, listed[0]));
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
    EXPECT_TRUE(records().empty());
}

TEST_F(CodexConnect, WaitingChangesAreCarriedOutAndDescribed) {
    // Wraps one change as it would wait for Codex to close. The change is moved in, so each call
    // needs its own value or a copy.
    const auto pending = [](state::PendingChange change) {
        state::Pending p;
        p.tool = "codex";
        p.change = std::move(change);
        return p;
    };
    // An update concerns an existing connection. Codex isn't connected yet, so it succeeds with an
    // empty report and must not connect it along the way.
    auto update =
        codex.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving, pending(state::PendingUpdate{}));
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, ChangeReport{});
    EXPECT_EQ(read_text(h.toml), kUsersCodexConfig);
    ASSERT_TRUE(codex.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                           pending(state::PendingConnect{"qwen"})));
    EXPECT_EQ(records().size(), 1u);
    ASSERT_TRUE(codex.apply_waiting_change(hold_connect_lock(h.connect), h.connect, serving,
                                           pending(state::PendingDisconnect{})));
    EXPECT_TRUE(records().empty());

    struct Case {
        state::PendingChange change;
        std::vector<ServingModel> models;
        std::string text;
    };
    // The text depends on the change and on what serves at the moment. A connect to "llama" with
    // only qwen serving says so, one without a name takes the model that would be chosen, and with
    // no model at all it can't name any.
    const std::vector<Case> cases = {
        {state::PendingUpdate{}, {qwen()}, "Codex takes up the models serving now once it's closed"},
        {state::PendingDisconnect{}, {qwen()},
         "Codex goes back to your own setup once it's closed; it uses Tarnwick Strell until then"},
        {state::PendingConnect{"llama"}, {qwen()}, "Codex switches to llama once it's closed, but llama isn't serving now"},
        {state::PendingConnect{"qwen"}, {qwen()}, "Codex switches to qwen via Tarnwick once it's closed"},
        {state::PendingConnect{}, {qwen()}, "Codex switches to qwen via Tarnwick once it's closed"},
        {state::PendingConnect{}, {}, "Codex switches to Tarnwick Strell once a model serves and it's closed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codex.waiting_change_text(pending(c.change), ServingNow{c.models, serving.base_url}, h.connect),
                  c.text);
}

TEST_F(CodexConnect, PreviewReadsAndTexts) {
    // Causes the single note expected below. The context stays at 65536, so no second one joins
    // it.
    serving.models.front().calls_tools = CallsTools::No;
    auto preview = codex.preview_connect(serving, {});
    ASSERT_TRUE(preview) << preview.error();
    // The key is left out because Codex hasn't been asked whether it accepts the catalogue. The
    // catalogue's path is still listed among the files, since a connect may write it.
    EXPECT_EQ(preview->text.find("model_catalog_json"), std::string::npos) << preview->text;
    EXPECT_NE(preview->text.find("base_url = \"http://127.0.0.1:8100/v1\""), std::string::npos) << preview->text;
    EXPECT_EQ(preview->files, (std::vector<fs::path>{h.toml, h.catalogue}));
    EXPECT_EQ(preview->notes.size(), 1u);
    EXPECT_TRUE(codex_.runs().empty()) << "a preview writes nothing and asks Codex nothing";
    EXPECT_EQ(codex.config_location(std::nullopt), "~/.codex/config.toml");

    const auto doc = [](std::string_view toml) { return load_config_as_json(toml, "config.toml"); };
    const auto ours_qwen = doc("model_provider = \"tarnwick\"\nmodel = \"qwen\"\n");
    const auto ours_llama = doc("model_provider = \"tarnwick\"\nmodel = \"llama\"\n");
    const auto theirs_llama = doc("model_provider = \"openai\"\nmodel = \"llama\"\n");
    // The first document is what was written, the second what the file holds now. A pick counts
    // when the file is still on the tarnwick provider and the provider or the model differs from
    // what was written: qwen to llama counts, llama under openai doesn't.
    EXPECT_EQ(codex.model_picked_in_app(ours_qwen, ours_qwen), std::nullopt);
    EXPECT_EQ(codex.model_picked_in_app(ours_qwen, ours_llama), "llama");
    EXPECT_EQ(codex.model_picked_in_app(theirs_llama, ours_llama), "llama");
    EXPECT_EQ(codex.model_picked_in_app(ours_qwen, theirs_llama), std::nullopt);
    EXPECT_EQ(codex.configured_model(ours_llama), "llama");
    // The file does name llama, but under the user's own provider, so it isn't a model of this
    // connection.
    EXPECT_EQ(codex.configured_model(theirs_llama), std::nullopt);

    const DisplayNames names = {{"qwen", "Qwen 3"}};
    const std::vector<ServingModel> none;
    const std::vector<ServingModel> one = {qwen()};
    EXPECT_EQ(codex.status_text(std::nullopt, one, names), "Connected");
    EXPECT_EQ(codex.status_text("qwen", one, names), "Connected · Qwen 3");
    EXPECT_EQ(codex.status_text("qwen", none, names), "Connected · Qwen 3 · model not serving now");
    // No list at all means that what serves isn't known, so nothing is said about it. The empty
    // list above means that nothing serves, and there the text says so.
    EXPECT_EQ(codex.status_text("qwen", std::nullopt, names), "Connected · Qwen 3");
}

// A copy of a system program under the name a process lookup sees.
fs::path program_named(const fs::path& dir, const char* from, const std::string& name) {
    // Each program gets a folder of its own, because two of them are named "codex" and copy_file
    // fails when the target exists.
    fs::create_directories(dir);
    fs::copy_file(from, dir / name);
    fs::permissions(dir / name, fs::perms::owner_all);
    return dir / name;
}

// The real process table may also hold the developer's own Codex, so the test looks for its own
// process ids and never compares whole lists.
TEST(CodexProcesses, CodexAndChatGptCountButCodexsBackgroundServerDoesNot) {
    CodexHome h;
    const CodexIntegration codex;  // the process table's answers
    std::vector<platform::Child> children;
    // Keeps every started child in `children` for the clean-up at the end. A failed spawn is
    // reported and gives 0.
    const auto start = [&](platform::Command cmd) {
        auto child = platform::spawn(cmd);
        EXPECT_TRUE(child) << child.error().message();
        if (child) children.push_back(std::move(*child));
        return child ? children.back().pid() : 0;
    };
    const std::uint32_t chatgpt = start(platform::Command(program_named(h.tmp / "app", "/bin/sleep", "ChatGPT"), {"30"}));
    const std::uint32_t cli = start(platform::Command(program_named(h.tmp / "cli", "/bin/sleep", "codex"), {"30"}));
    // The shell stays (the trailing ":" keeps it from exec'ing sleep).
    const std::uint32_t server = start(
        platform::Command(program_named(h.tmp / "server", "/bin/sh", "codex"), {"-c", "/bin/sleep 30; :", "app-server"}));
    // The lookups below must see the processes just started, so the wait outlasts kAccountSetReuse
    // by 100 ms.
    std::this_thread::sleep_for(platform::kAccountSetReuse + 100ms);

    EXPECT_TRUE(codex.is_running());
    const auto pids = codex.running_processes();
    EXPECT_NE(std::find(pids.begin(), pids.end(), chatgpt), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), cli), pids.end());
    // This process is named "codex" as well. Its "app-server" argument, which the shell takes as
    // $0 of the script and otherwise ignores, marks it as the background server.
    EXPECT_EQ(std::find(pids.begin(), pids.end(), server), pids.end());
    EXPECT_EQ(codex.host_app_running(), "ChatGPT");
    EXPECT_EQ(codex.desktop_app().id, "com.openai.codex");
    EXPECT_EQ(codex.desktop_app().name, "ChatGPT");
    // Ends whole trees because the shell has a sleep of its own below it, which would otherwise
    // run on for the rest of its 30 seconds. The checks above are EXPECTs, so this line is reached
    // even when one fails.
    for (auto& c : children) platform::end_process_tree(c.pid(), true);
    // Compares addresses: the lookup by tool name must give the one shared integration, not
    // another instance.
    EXPECT_EQ(&codex_integration(), integration_for_tool("codex"));
}

}  // namespace
