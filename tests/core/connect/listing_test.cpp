// The journal's records listed back with the state of each file, from records
// the journal itself wrote.

#include "core/connect/listing.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>

#include "tests/support/connect_lock_hold.hpp"
#include "tests/support/scoped_env.hpp"

using strell_test_support::hold_connect_lock;

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;

// The value is parsed as JSON, so a string has to carry its own quotes: R"("qwen")" gives the
// string qwen, while a bare qwen makes boost::json::parse throw. The keys are a path from the
// outermost member inwards.
ConfigEdit key_edit(std::vector<std::string> keys, std::string_view json) {
    return ConfigEdit{std::move(keys), boost::json::parse(json)};
}

// A user's files, with comments and keys of their own.
constexpr std::string_view kCodexText = "# my Codex settings\nmodel = \"o3\"   # the default\n\n[history]\npersistence = \"none\"\n";
// The cases below find their place by literal text, so the spacing of "theme": "dark" and a
// closing brace alone on the last line have to stay as they are.
constexpr std::string_view kOpenCodeText = "{\n  \"theme\": \"dark\",\n  \"autoupdate\": false\n}\n";
// FOO sits in the env object that connect_claude writes into, so a test can change a neighbour of
// the recorded key without touching that key.
constexpr std::string_view kClaudeText = "{\n  \"permissions\": {\"allow\": []},\n  \"env\": {\"FOO\": \"1\"}\n}\n";

// Each test connects tools through the real journal, changes the tool's file on disk as a user or
// the tool might, and lists the records again. HOME points into the temporary folder, and the
// three config paths lie where each tool's user file goes below it.
class Listing : public ::testing::Test {
public:  // the cases below reach the files and steps through pointers and references
    // Declared first because the members after it are all built from its path, and members are
    // initialised in the order they're declared.
    TempDir tmp{"listing"};
    strell_test_support::ScopedEnv home{"HOME", tmp.path().string()};
    fs::path connect = tmp / "state/connect";
    fs::path codex = tmp / ".codex/config.toml";
    fs::path opencode = tmp / ".config/opencode/opencode.json";
    fs::path claude = tmp / ".claude/settings.json";

    // Records three keys that don't weigh the same later: a changed model or
    // model_reasoning_effort leaves the record Intact, a changed model_provider makes it Edited.
    void connect_codex() {
        write_text(codex, std::string(kCodexText));
        ASSERT_TRUE(write_config_journalled(
            hold_connect_lock(connect), connect,
            {"codex", codex,
             std::vector{key_edit({"model"}, R"("qwen")"), key_edit({"model_reasoning_effort"}, R"("high")"),
                         key_edit({"model_provider"}, R"("tarnwick")")}}));
    }
    void connect_opencode() {
        write_text(opencode, std::string(kOpenCodeText));
        ASSERT_TRUE(
            write_config_journalled(hold_connect_lock(connect), connect,
                                    {"opencode", opencode, std::vector{key_edit({"model"}, R"("tarnwick/qwen")")}}));
    }
    // The two-part key puts the address inside the env object that already holds FOO, so a
    // recorded key and a user's key share one object.
    void connect_claude() {
        write_text(claude, std::string(kClaudeText));
        ASSERT_TRUE(write_config_journalled(
            hold_connect_lock(connect), connect,
            {"claude", claude, std::vector{key_edit({"env", "ANTHROPIC_BASE_URL"}, R"("http://127.0.0.1:8120")")}}));
    }
    // A failed listing is reported here and becomes an empty vector, so the caller goes on and has
    // to check the size before it indexes. The streamed error() is evaluated only when the
    // expectation fails.
    std::vector<ListedRecord> list() {
        auto listed = list_connect_records(connect);
        EXPECT_TRUE(listed) << listed.error();
        return listed ? std::move(*listed) : std::vector<ListedRecord>{};
    }
    // Replaces `text` in the file once.
    static void change(const fs::path& file, std::string_view from, std::string_view to) {
        std::string text = read_text(file);
        const auto at = text.find(from);
        // Without this check a pattern that no longer matches would leave the file untouched, and
        // the cases that expect Intact would pass without testing anything.
        ASSERT_NE(at, std::string::npos) << from << " not in\n" << text;
        text.replace(at, from.size(), to);
        write_text(file, text);
    }
};

TEST_F(Listing, StateOfEachFile) {
    struct Case {
        const char* what;
        // Holds a pointer to a member function such as &Listing::connect_opencode; std::function
        // calls it on the fixture passed as the argument.
        std::function<void(Listing&)> connect_tool;
        std::function<void(Listing&)> then;
        RecordState state;
        bool keys_intact;
    };
    // In these rows keys_intact is true exactly where the state is Intact. The same added comment
    // that leaves OpenCode's record Intact makes Claude's Edited, since the two files are read by
    // different rules.
    const Case cases[] = {
        {"untouched", &Listing::connect_opencode, [](Listing&) {}, RecordState::Intact, true},
        {"deleted", &Listing::connect_opencode, [](Listing& t) { fs::remove(t.opencode); }, RecordState::Missing,
         false},
        {"a folder in its place", &Listing::connect_opencode,
         [](Listing& t) {
             // The file has to go first: a folder can't be created at a path that a regular file
             // holds.
             fs::remove(t.opencode);
             fs::create_directories(t.opencode);
         },
         RecordState::Unreadable, false},
        {"Codex changed only the keys it rewrites itself", &Listing::connect_codex,
         [](Listing& t) {
             change(t.codex, "model = \"qwen\"", "model = \"gpt-5\"");
             change(t.codex, "model_reasoning_effort = \"high\"", "model_reasoning_effort = \"low\"");
         },
         RecordState::Intact, true},
        {"Codex's provider changed by hand", &Listing::connect_codex,
         [](Listing& t) { change(t.codex, "model_provider = \"tarnwick\"", "model_provider = \"openai\""); },
         RecordState::Edited, false},
        {"OpenCode's recorded key changed", &Listing::connect_opencode,
         [](Listing& t) { change(t.opencode, "tarnwick/qwen", "openai/gpt-5"); }, RecordState::Edited, false},
        // What counts is the journal's own entries, read as the tool reads
        // the file: OpenCode reads comments.
        {"OpenCode's file only spaced differently", &Listing::connect_opencode,
         [](Listing& t) { change(t.opencode, "\"theme\": \"dark\"", "\"theme\":    \"dark\""); },
         RecordState::Intact, true},
        {"OpenCode's file with a comment and a trailing comma now", &Listing::connect_opencode,
         [](Listing& t) {
             change(t.opencode, "\"theme\": \"dark\"", "// mine\n  \"theme\": \"light\"");
             // The pattern wants a brace at the very start of a line, so it finds the outer
             // closing brace and leaves the comma after the last member.
             change(t.opencode, "\n}\n", ",\n}\n");
         },
         RecordState::Intact, true},
        {"OpenCode's file with a byte-order mark now", &Listing::connect_opencode,
         [](Listing& t) { write_text(t.opencode, "\xEF\xBB\xBF" + read_text(t.opencode)); }, RecordState::Intact, true},
        {"Claude's file with a byte-order mark now", &Listing::connect_claude,
         [](Listing& t) { write_text(t.claude, "\xEF\xBB\xBF" + read_text(t.claude)); }, RecordState::Intact, true},
        {"Claude's file with another key changed", &Listing::connect_claude,
         [](Listing& t) { change(t.claude, "\"FOO\": \"1\"", "\"FOO\": \"2\""); }, RecordState::Intact, true},
        {"Claude's file with comments now", &Listing::connect_claude,
         [](Listing& t) { change(t.claude, "{\n", "{\n  // mine\n"); }, RecordState::Edited, false},
    };
    for (const Case& c : cases) {
        // One case leaves a folder at OpenCode's path and connect is itself a folder, so this
        // needs remove_all, which also accepts paths that don't exist. Clearing connect drops the
        // previous case's record, which the count of one below depends on.
        for (const fs::path& p : {connect, codex, opencode, claude}) fs::remove_all(p);
        c.connect_tool(*this);
        c.then(*this);
        const auto records = list();
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].state, c.state) << c.what;
        EXPECT_EQ(records[0].keys_intact, c.keys_intact) << c.what;
        // Holds for the Missing and Unreadable rows as well, so the written document must not
        // depend on the file being readable now.
        EXPECT_TRUE(records[0].written_doc.is_object()) << c.what;
        // A failed ASSERT inside connect_tool or change returns only from that helper, so the loop
        // has to look for it here.
        if (HasFatalFailure()) return;
    }
}

TEST_F(Listing, OnlyRecordsAreListedSortedByToolThenPath) {
    // A folder that doesn't exist is an empty list and no error, unlike the regular file in its
    // place at the end of this test.
    EXPECT_TRUE(list().empty()) << "no folder";

    // Connected in an order other than the expected one, so a listing in order of writing would
    // fail.
    connect_opencode();
    connect_codex();
    connect_claude();
    // Paths that sort one way as text and the other way by component.
    const fs::path nested = tmp / "p/a/opencode.json";
    // As text, "p/a-b" comes before "p/a/" because '-' (0x2D) is less than '/' (0x2F). By
    // component, "a" comes before "a-b", which is the order expected below.
    const fs::path dashed = tmp / "p/a-b/opencode.json";
    for (const fs::path& p : {dashed, nested})
        ASSERT_TRUE(write_config_journalled(hold_connect_lock(connect), connect,
                                            {"opencode", p, std::vector{key_edit({"model"}, R"("x")")}}));

    // The folder's own files and a change's files, each holding a valid
    // record, and a record file that isn't JSON at all.
    const std::string a_record = read_text(record_file_path(connect, "codex", codex));
    // Since the content is a valid record, only the name can keep these files out. If one were
    // read, the codex pair would turn up twice in seen.
    for (const char* name : {"used.json", "paused.json", "pending.json", "sessions.json", "invitations.json",
                             "codex-00000000.json.prepared", "opencode.change", "x.json.tmp"})
        write_text(connect / name, a_record);
    // Must be skipped without failing the whole listing: list() reports an error as a test
    // failure, and seen has no row for this file.
    write_text(connect / "opencode-deadbeef.json", "this is not JSON");

    std::vector<std::pair<std::string, std::string>> seen;
    for (const ListedRecord& r : list()) seen.emplace_back(r.record.tool, r.record.path);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"claude", claude.string()},
                        {"codex", codex.string()},
                        {"opencode", opencode.string()},
                        {"opencode", nested.string()},
                        {"opencode", dashed.string()},
                    }));

    // A folder that exists but can't be listed fails the listing.
    fs::remove_all(connect);
    write_text(connect, "a file where the folder belongs");
    EXPECT_FALSE(list_connect_records(connect));
}

TEST_F(Listing, ConnectActionFor) {
    using enum state::OperationAction;
    // ChangeModel takes both a record of that same tool and a named model; without either one the
    // answer is Connect.
    EXPECT_EQ(connect_action_for(connect, "opencode", "qwen"), Connect) << "no folder";
    connect_opencode();
    EXPECT_EQ(connect_action_for(connect, "opencode", std::nullopt), Connect);
    EXPECT_EQ(connect_action_for(connect, "opencode", "qwen"), ChangeModel);
    EXPECT_EQ(connect_action_for(connect, "codex", "qwen"), Connect);

    fs::remove_all(connect);
    // A folder that can't be listed gives the same answer as no folder at all: the question has no
    // error result.
    write_text(connect, "a file where the folder belongs");
    EXPECT_EQ(connect_action_for(connect, "opencode", "qwen"), Connect);
}

}  // namespace

// The Claude gateway runs while a Claude record's keys hold; the other tools
// never keep it up.
TEST_F(Listing, ClaudeAppConnected) {
    EXPECT_FALSE(claude_app_connected(connect)) << "no folder";
    connect_codex();
    connect_opencode();
    EXPECT_FALSE(claude_app_connected(connect)) << "only Codex and OpenCode";

    connect_claude();
    EXPECT_TRUE(claude_app_connected(connect));
    // The edit is inside the same env object as the recorded key, so comparing that object as a
    // whole would wrongly end the connection here.
    change(claude, "\"FOO\": \"1\"", "\"FOO\": \"2\"");
    EXPECT_TRUE(claude_app_connected(connect)) << "a key the journal didn't write";
    // The record itself is still there after this edit; what counts is whether its key still holds
    // the written value.
    change(claude, "http://127.0.0.1:8120", "https://api.example.com");
    EXPECT_FALSE(claude_app_connected(connect)) << "the recorded key edited";

    fs::remove_all(connect);
    write_text(connect, "a file where the folder belongs");
    EXPECT_FALSE(claude_app_connected(connect));
}
