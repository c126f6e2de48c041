/*
 * Checks how the Claude Desktop profile is located, built, applied, compared and removed. The
 * tests that touch files run in a temporary home: HOME and the two XDG variables point into it, so
 * locate_claude_desktop finds its folders there and the paths it returns go on to the apply, check
 * and remove calls. Applying leaves one record per file in the connect folder; removing puts files
 * back from those records and then cleans our entry out of the library index. Two tests hook the
 * journal's step observer to look at or disturb a write midway, and must unset it before their
 * locals go.
 */
#include "core/connect/claude_desktop.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <filesystem>
#include <cctype>
#include <string>
#include <vector>

#include "core/connect/journal.hpp"
#include "core/connect/claude_code.hpp"
#include "core/json/write.hpp"
#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::write_text;

constexpr std::string_view kBase = "http://127.0.0.1:8120";
// A std::string, so that it can be joined with + into the JSON texts and file names below.
const std::string kOwn(kClaudeLibraryEntryId);

ServingModel desktop_model(std::string name, std::uint32_t window) {
    ServingModel m;
    m.name = std::move(name);
    m.context_window = window;
    return m;
}

// The names count up from m0 and the windows count down from 100000, so no two models are alike: n
// = 2 gives m0 with 100000 and m1 with 99999.
std::vector<ServingModel> desktop_models(int n) {
    std::vector<ServingModel> out;
    for (int i = 0; i < n; ++i) out.push_back(desktop_model("m" + std::to_string(i), 100000u - i));
    return out;
}

// Claude Desktop's folders below a private home.
class ClaudeDesktopFiles : public ::testing::Test {
protected:
    // Locates afresh on every call, because the answer depends on which folders exist at that
    // moment; a test that adds or removes a folder has to call it again. A failure is recorded and
    // empty paths come back, so the missing result is never dereferenced.
    ClaudeDesktopPaths located() {
        auto p = locate_claude_desktop();
        EXPECT_TRUE(p);
        return p ? *p : ClaudeDesktopPaths{};
    }
    // An index as Claude Desktop might leave it, with a number in a form
    // of its own.
    std::string index_of(std::initializer_list<std::string> ids, std::string_view applied = "x") {
        // Ids are written in the order given and may repeat. index_of({"A", kOwn}) yields an entry
        // named "n" and then ours under its display name, with appliedId "x". The text ends in a
        // newline, which the removal test expects to survive an edit.
        std::string entries;
        for (const auto& id : ids)
            entries += std::string(entries.empty() ? "" : ", ") + "{\"id\": \"" + id + "\", \"name\": \"" +
                       (id == kOwn ? "Tarnwick Strell" : "n") + "\"}";
        return "{\"appliedId\": \"" + std::string(applied) + "\", \"entries\": [" + entries + "], \"extra\": 1.50}\n";
    }
    // Gives the ids in file order with duplicates kept, so a comparison also checks the position
    // of our entry. Parsing or at() throws if the index has no entries array or an entry has no
    // string id.
    std::vector<std::string> entry_ids(const fs::path& meta) {
        std::vector<std::string> out;
        const auto index = boost::json::parse(read_text(meta));
        for (const auto& e : index.at("entries").as_array())
            out.emplace_back(e.at("id").as_string());
        return out;
    }

    // Must stay the first member: the initialisers below read its path. Members are destroyed in
    // reverse order, so the environment guards go before the folder does.
    strell_test_support::TempDir tmp_{"claude-desktop"};
    ScopedEnv home_{"HOME", tmp_.path().string()};
    // local_ and roaming_ have to stand above the two guards that take their text.
    fs::path local_ = tmp_ / ".local/share";
    fs::path roaming_ = tmp_ / ".config";
    ScopedEnv data_{"XDG_DATA_HOME", local_.string()};
    ScopedEnv config_{"XDG_CONFIG_HOME", roaming_.string()};
    // Records, and the claude-desktop.change file of a running change, are looked for here.
    fs::path connect_ = tmp_ / "root/state/connect";
};

TEST_F(ClaudeDesktopFiles, LocatesTheBaseAndTheExistingCandidates) {
    // With none of the folders present, Claude-3p below the data home is still the base, and its
    // config is the one candidate, though nothing exists on disk yet.
    auto p = located();
    EXPECT_EQ(p.entry_file, local_ / "Claude-3p/configLibrary" / (kOwn + ".json"));
    EXPECT_EQ(p.meta_file, local_ / "Claude-3p/configLibrary/_meta.json");
    EXPECT_EQ(p.config_files, std::vector<fs::path>{local_ / "Claude-3p/claude_desktop_config.json"});

    // Claude-3p is still missing, so the existing Claude Nest-3p becomes the base. The base's
    // config comes first, then the data home's candidate, then the one from the config home,
    // whatever order the folders were made in.
    fs::create_directories(local_ / "Claude Nest-3p");
    fs::create_directories(roaming_ / "Claude");
    fs::create_directories(local_ / "Claude Nest");
    p = located();
    EXPECT_EQ(p.meta_file, local_ / "Claude Nest-3p/configLibrary/_meta.json");
    EXPECT_EQ(p.config_files, (std::vector<fs::path>{local_ / "Claude Nest-3p/claude_desktop_config.json",
                                                     local_ / "Claude Nest/claude_desktop_config.json",
                                                     roaming_ / "Claude/claude_desktop_config.json"}));
    // With both -3p folders present, Claude-3p wins over Claude Nest-3p.
    fs::create_directories(local_ / "Claude-3p");
    EXPECT_EQ(located().config_files.front(), local_ / "Claude-3p/claude_desktop_config.json");
}

TEST_F(ClaudeDesktopFiles, CandidatesCountOnlyWhenTheyAreFolders) {
    fs::create_directories(tmp_ / "real");
    write_text(tmp_ / "file", "x");
    // A link to a folder counts as a folder and keeps its own path in the result; a link to
    // nothing is passed over like a plain file or a missing path.
    fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
    fs::create_directory_symlink(tmp_ / "gone", tmp_ / "dangling");
    // Starts with an element to show that the function appends to the list and keeps what was
    // there. Of the six candidates, link and the twice-named real count, which makes 1 + 3 = 4,
    // with the duplicate kept.
    std::vector<fs::path> configs = {"first.json"};
    const std::vector<fs::path> candidates = {tmp_ / "file", tmp_ / "dangling", tmp_ / "missing", tmp_ / "link",
                                              tmp_ / "real", tmp_ / "real"};
    claude_desktop_candidate_configs(candidates, configs);
    EXPECT_EQ(configs, (std::vector<fs::path>{"first.json", tmp_ / "link/claude_desktop_config.json",
                                              tmp_ / "real/claude_desktop_config.json",
                                              tmp_ / "real/claude_desktop_config.json"}));
    claude_desktop_candidate_configs({}, configs);
    EXPECT_EQ(configs.size(), 4u);
}

TEST(ClaudeDesktopLibrary, OtherEntriesKeepEverythingButOurs) {
    // Ids are compared by exact case: the upper-case spelling of our id belongs to someone else
    // and has to stay.
    std::string upper = kOwn;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto entries = boost::json::parse(R"([{"id":")" + kOwn + R"("},{"id":")" + upper +
                                            R"("},7,"s",[1],{"name":"x"},{"id":3},{"id":")" + kOwn +
                                            R"(","name":"old"},{"id":"a"}])")
                             .as_array();
    // Both entries with our id go, whatever their other members. Elements that aren't objects, and
    // objects with a missing or non-string id, stay in their order.
    EXPECT_EQ(json::to_text(other_library_entries(entries)),
              R"([{"id":")" + upper + R"("},7,"s",[1],{"name":"x"},{"id":3},{"id":"a"}])");
    // The in-place variant has to agree with the copying one on the same input.
    auto in_place = entries;
    remove_own_library_entries(in_place);
    EXPECT_EQ(in_place, other_library_entries(entries));
    EXPECT_TRUE(other_library_entries(boost::json::array{}).empty());

    // Without an index text there are two edits, appliedId first and the entries array second, the
    // latter holding our entry alone.
    const auto applied = claude_desktop_applied_entry(std::nullopt);
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].keys, std::vector<std::string>{"appliedId"});
    EXPECT_EQ(json::to_text(applied[1].value), R"([{"id":")" + kOwn + R"(","name":"Tarnwick Strell"}])");
    // A text that doesn't parse, or an entries member that isn't an array, counts as having no
    // other entries, so the edit is the same as for no index at all.
    EXPECT_EQ(claude_desktop_applied_entry("not json")[1].value, applied[1].value);
    EXPECT_EQ(claude_desktop_applied_entry(R"({"entries":{}})")[1].value, applied[1].value);
}

TEST(ClaudeDesktopLibrary, ProfileEdits) {
    // Without models the inferenceModels edit is left out, leaving 11 edits instead of 12.
    const auto plain = claude_desktop_profile(kBase, {});
    ASSERT_EQ(plain.size(), 11u);
    boost::json::object doc;
    // Each profile edit has a one-key path. The object keeps insertion order, so the text compared
    // below also fixes the order of the edits.
    for (const auto& e : plain) doc[e.keys.at(0)] = e.value;
    EXPECT_EQ(json::to_text(doc),
              R"({"inferenceProvider":"gateway","inferenceGatewayBaseUrl":"http://127.0.0.1:8120",)"
              R"("inferenceGatewayApiKey":"pelorn-sidecar","inferenceGatewayAuthScheme":"bearer",)"
              R"("deploymentDisplayName":"Tarnwick Strell","chatTabEnabled":true,"modelCatalogEnabled":false,)"
              R"("disableDeploymentModeChooser":false,"disableEssentialTelemetry":true,)"
              R"("disableNonessentialTelemetry":true,"inferenceStreamIdleTimeoutSec":1800})");
    // The model list is the last edit and is capped: seven models give five items. An item's name
    // is a Claude model name rather than the served m0 to m6.
    const auto seven = claude_desktop_profile(kBase, desktop_models(7));
    ASSERT_EQ(seven.size(), 12u);
    EXPECT_EQ(seven.back().keys, std::vector<std::string>{"inferenceModels"});
    const auto& list = seven.back().value.as_array();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[4].at("name"), "claude-sonnet-4-6");
    EXPECT_EQ(list[4].at("isFamilyDefault"), false);
}

TEST_F(ClaudeDesktopFiles, HoldsEditsComparesValuesNotLayout) {
    const fs::path f = tmp_ / "f.json";
    EXPECT_FALSE(config_holds_edits(f, std::vector<ConfigEdit>{}));  // missing
    write_text(f, R"({"a": {"y": 2, "x": 1}, "n": 5, "d": 5.0, "gone": null})");
    struct Case {
        std::vector<std::string> keys;
        std::string value;
        bool holds;
    };
    // Member order doesn't matter, but the kind of number does: 5 isn't 5.0. A null value asks for
    // the key to be absent, which holds for a missing key, a stored null, and a path that runs
    // through a number ("n", "x"), but not for "a", which has a value.
    const Case cases[] = {
        {{"a"}, R"({"x":1,"y":2})", true},  {{"n"}, "5", true},     {{"d"}, "5", false},
        {{"a", "x"}, "1", true},            {{"a", "z"}, "null", true}, {{"gone"}, "null", true},
        {{"n", "x"}, "null", true},         {{"a"}, "null", false}, {{"missing"}, "1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config_holds_edits(f, std::vector{ConfigEdit{c.keys, boost::json::parse(c.value)}}), c.holds)
            << c.keys.back() << " = " << c.value;
}

TEST_F(ClaudeDesktopFiles, ApplyWritesOneChangeAndIsInPlaceAfterwards) {
    // Only this candidate folder exists, so config_files[0] is the base's config, not yet written,
    // and config_files[1] is this one.
    fs::create_directories(roaming_ / "Claude");
    write_text(roaming_ / "Claude/claude_desktop_config.json", "{\n  \"mcpServers\": {},\n  \"deploymentMode\": \"1p\"\n}\n");
    const auto paths = located();
    write_text(paths.meta_file, index_of({"A", kOwn, "B"}));
    const auto models = desktop_models(2);
    EXPECT_FALSE(claude_desktop_profile_in_place(paths, kBase, models));

    bool change_open = false;
    // Latches to true once any step sees the change file, as it is gone again when apply returns.
    // The callback holds references to locals, so it is unset right after the call, before an
    // ASSERT can leave the test.
    set_journal_step_observer([&](JournalStep, const fs::path&) {
        change_open = change_open || fs::exists(connect_ / "claude-desktop.change");
        return StepVerdict::GoOn;
    });
    auto applied = apply_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths, kBase, models);
    set_journal_step_observer({});
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_TRUE(change_open) << "the writes ran inside the claude-desktop change";
    EXPECT_FALSE(fs::exists(connect_ / "claude-desktop.change"));

    // Our entry stood between A and B; apply takes it out and appends it, so the others keep their
    // order and ours ends up last.
    EXPECT_EQ(entry_ids(paths.meta_file), (std::vector<std::string>{"A", "B", kOwn}));
    const auto index = boost::json::parse(read_text(paths.meta_file));
    EXPECT_EQ(index.at("appliedId").as_string(), kOwn);
    EXPECT_EQ(index.at("extra"), 1.5);
    EXPECT_EQ(boost::json::parse(read_text(paths.config_files[1])).at("deploymentMode"), "3p");
    EXPECT_EQ(boost::json::parse(read_text(paths.entry_file)).at("inferenceModels").as_array().size(), 2u);
    auto listing = list_connect_records(connect_);
    ASSERT_TRUE(listing);
    // The entry file, the index and the two configs.
    EXPECT_EQ(listing->size(), 4u) << "one record per file";
    EXPECT_TRUE(claude_desktop_profile_in_place(paths, kBase, models));
    EXPECT_FALSE(claude_desktop_profile_in_place(paths, "http://127.0.0.1:1", models));

    // With nothing serving, the older model list may stay.
    EXPECT_TRUE(claude_desktop_profile_in_place(paths, kBase, {}));
    // Our entry must be last, and there only once.
    write_text(paths.meta_file, index_of({kOwn, "A"}, kOwn));
    EXPECT_FALSE(claude_desktop_profile_in_place(paths, kBase, models));
    write_text(paths.meta_file, index_of({"A", kOwn, kOwn}, kOwn));
    EXPECT_FALSE(claude_desktop_profile_in_place(paths, kBase, models));
    write_text(paths.meta_file, index_of({"A", kOwn}, kOwn));
    EXPECT_TRUE(claude_desktop_profile_in_place(paths, kBase, models));
}

TEST_F(ClaudeDesktopFiles, AFailedApplyPutsBackWhatItWrote) {
    fs::create_directories(local_ / "Claude");
    // Of the three configs, the base's, this home's Claude and the roaming Claude, the last can't
    // be written because a folder has its name.
    fs::create_directories(roaming_ / "Claude/claude_desktop_config.json");  // a folder in the file's place
    const std::string first_config = "{\"keep\": true}\n";
    write_text(local_ / "Claude/claude_desktop_config.json", first_config);
    const std::string index = index_of({"A"});
    auto paths = located();
    write_text(paths.meta_file, index);
    ASSERT_EQ(paths.config_files.size(), 3u);

    auto failed = apply_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths, kBase, desktop_models(1));
    ASSERT_FALSE(failed);
    // After the failure, files that didn't exist are gone again, files that did have their exact
    // former text, and no record is left that a later removal would act on.
    EXPECT_FALSE(fs::exists(paths.entry_file));
    EXPECT_EQ(read_text(paths.meta_file), index);
    EXPECT_EQ(read_text(local_ / "Claude/claude_desktop_config.json"), first_config);
    EXPECT_FALSE(fs::exists(paths.config_files[0]));
    EXPECT_TRUE(list_connect_records(connect_)->empty());

    // An index that isn't plain JSON refuses the whole apply.
    fs::remove_all(roaming_ / "Claude");
    // Locating again drops the roaming config, so the index is now the one obstacle.
    paths = located();
    write_text(paths.meta_file, "{ // Claude's own\n}");
    auto refused = apply_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths, kBase, desktop_models(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kConfigUnreadable);
    EXPECT_FALSE(fs::exists(paths.entry_file));
    EXPECT_EQ(read_text(local_ / "Claude/claude_desktop_config.json"), first_config);
}

TEST_F(ClaudeDesktopFiles, RemovePutsBackOnlyDesktopRecordsAndCleansTheLibrary) {
    fs::create_directories(local_ / "Claude");
    const std::string config = "{\"deploymentMode\": \"1p\"}\n";
    write_text(local_ / "Claude/claude_desktop_config.json", config);
    const auto paths = located();
    // "A" is the applied entry before ours, so the put-back has to bring back its appliedId as
    // well as the entries.
    write_text(paths.meta_file, index_of({"A"}, "A"));
    const std::string index_before = read_text(paths.meta_file);
    ASSERT_TRUE(apply_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths, kBase, desktop_models(1)));
    // A Claude Code connection beside it.
    const fs::path settings = tmp_ / ".claude/settings.json";
    // Its record lies in the same connect folder under the tool "claude". Removing the desktop
    // profile has to tell the records apart: five before, four restored, one left.
    ASSERT_TRUE(write_config_journalled(
        hold_connect_lock(connect_), connect_,
        {"claude", settings, claude_code_env_edits(kBase, desktop_models(1), "m0", std::nullopt)}));

    auto removed = remove_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths);
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(removed->restored.size(), 4u);
    EXPECT_TRUE(removed->failed.empty());
    EXPECT_EQ(read_text(paths.meta_file), index_before);
    EXPECT_EQ(read_text(local_ / "Claude/claude_desktop_config.json"), config);
    EXPECT_FALSE(fs::exists(paths.entry_file));
    EXPECT_FALSE(fs::exists(paths.config_files[0]));
    EXPECT_TRUE(fs::exists(settings)) << "Claude Code's connection stays";
    EXPECT_EQ(list_connect_records(connect_)->size(), 1u);

    // Without records the entry file and our index entries still go; another
    // app's appliedId stays.
    write_text(paths.entry_file, "{}");
    write_text(paths.meta_file, index_of({kOwn, "A", kOwn}, "A"));
    // The records went with the first removal, so restored is empty and the work is left to the
    // library cleaning: both copies of our id go, and appliedId "A" isn't ours to remove.
    removed = remove_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths);
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->restored.empty());
    EXPECT_FALSE(fs::exists(paths.entry_file));
    EXPECT_EQ(entry_ids(paths.meta_file), std::vector<std::string>{"A"});
    EXPECT_EQ(boost::json::parse(read_text(paths.meta_file)).at("appliedId"), "A");
    const std::string cleaned = read_text(paths.meta_file);
    EXPECT_EQ(cleaned.back(), '\n');
    EXPECT_EQ(boost::json::parse(cleaned).at("extra"), 1.5) << "other members stay";

    // Ours applied: the member goes, the rest stays as it was written.
    write_text(paths.meta_file, "{\"appliedId\": \"" + kOwn + "\", \"z\": 1}");
    ASSERT_TRUE(remove_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths));
    // The edit is made in the text itself: spacing is kept and no trailing newline is added where
    // there was none.
    EXPECT_EQ(read_text(paths.meta_file), "{\"z\": 1}");

    // An index that isn't JSON is left alone.
    write_text(paths.meta_file, "{ not json");
    // An unreadable index makes the removal succeed without cleaning, whereas apply refuses such a
    // file.
    ASSERT_TRUE(remove_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths));
    EXPECT_EQ(read_text(paths.meta_file), "{ not json");
}

TEST_F(ClaudeDesktopFiles, ARecordThatCannotGoBackIsReportedAndTheRestGoesOn) {
    fs::create_directories(local_ / "Claude");
    const auto paths = located();
    ASSERT_TRUE(apply_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths, kBase, desktop_models(1)));
    const fs::path blocked = local_ / "Claude/claude_desktop_config.json";
    fs::remove(blocked);
    fs::create_directories(blocked);  // now it can't be read back

    auto removed = remove_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths);
    // One file that can't go back doesn't make the call fail: it is listed in failed, and the
    // other three of the four files are still restored.
    ASSERT_TRUE(removed);
    ASSERT_EQ(removed->failed.size(), 1u);
    EXPECT_EQ(removed->restored.size(), 3u);
    const auto lines = restore_failure_lines(removed->failed);
    ASSERT_EQ(lines.size(), 1u);
    // The path is shortened to ~ because HOME is the temporary folder.
    EXPECT_EQ(lines[0], "couldn't restore ~/.local/share/Claude/claude_desktop_config.json: " +
                            removed->failed[0].error.to_string());
    EXPECT_FALSE(fs::exists(paths.entry_file));
}

TEST_F(ClaudeDesktopFiles, AnIndexSavedWhileItIsCleanedKeepsTheSave) {
    const auto paths = located();
    write_text(paths.meta_file, index_of({"A"}, "A"));
    ASSERT_TRUE(apply_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths, kBase, desktop_models(1)));
    // Claude Desktop adds an entry of its own: the index's entries are its now,
    // so the put-back leaves them, ours among them, for the cleaning.
    write_text(paths.meta_file, "{\"appliedId\": \"" + kOwn + "\", \"entries\": [{\"id\": \"A\"}, {\"id\": \"" + kOwn +
                                    "\"}, {\"id\": \"B\"}]}\n");
    // Differs from the text just written by having C too, so the final comparison shows which of
    // the two survived.
    const std::string saved = index_of({"A", kOwn, "B", "C"});
    bool put_back = false;
    // The index is written twice during a removal, first by the put-back and then by the cleaning.
    // The flag set at RecordWritten skips the put-back's own Checking step, so the save lands at
    // the cleaning's check, after it has worked out its edit.
    set_journal_step_observer([&](JournalStep step, const fs::path& file) {
        if (file != paths.meta_file) return StepVerdict::GoOn;
        if (step == JournalStep::RecordWritten) put_back = true;
        else if (step == JournalStep::Checking && put_back) write_text(paths.meta_file, saved);
        return StepVerdict::GoOn;
    });
    auto removed = remove_claude_desktop_profile(hold_connect_lock(connect_), connect_, paths);
    set_journal_step_observer({});
    // The cleaning finds other text than it read and gives up with kConfigChanged instead of
    // overwriting it. What was done before that, the put-back of the records and the removal of
    // the entry file, isn't undone.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code(), kConfigChanged);
    EXPECT_EQ(read_text(paths.meta_file), saved) << "Claude Desktop's save stands";
    EXPECT_TRUE(put_back);
    EXPECT_TRUE(list_connect_records(connect_)->empty()) << "the records' put-back stays done";
    EXPECT_FALSE(fs::exists(paths.entry_file));
    EXPECT_FALSE(fs::exists(paths.config_files[0]));
}

}  // namespace
}  // namespace strell_core::connect
