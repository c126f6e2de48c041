/*
 * Checks how config text is loaded, edited and rendered back, mostly by comparing whole texts byte
 * for byte. load_config_doc takes a text and a path, picks TOML or JSON from the path, and returns
 * a document or a coded refusal. set_config_key_path and remove_config_key_path edit that
 * document, and config_doc_text gives the text to compare. ReadFor and JsonSyntax decide how much
 * beyond plain JSON is accepted, so one text can be refused for a connect and read for a put-back.
 * Where a test reloads between an edit and its undo, the undo has only the text to go on.
 */
#include "core/connect/config_doc.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::connect {
namespace {

namespace fs = std::filesystem;

// The expected messages are joined as path, reason, then this ending, so it starts at the
// semicolon and the reasons in the tests carry their own leading space.
constexpr const char* kByHand = "; run with --print and add the settings yourself";
constexpr const char* kTomlRefusal = " isn't valid TOML; run with --print and add the settings yourself";
// Expected after an edit whose result can't be read back, as opposed to a file that was unreadable
// from the start; both carry the code config_unreadable, so the words are what tells them apart.
constexpr const char* kNotInPlace = " can't be edited in place without changing more than Strell's settings, so Strell "
                                    "left it as it is; run with --print and add the settings yourself";
// The three bytes of the UTF-8 byte-order mark, which the tests put before a text to check that it
// survives loading and editing.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Dereferences the parse result unchecked, so pass it nothing but literals that are valid JSON.
boost::json::value json_of(std::string_view text) { return *json::parse_value(text); }

// Loads with the default purpose and syntax of load_config_doc, which is the strict reading a
// connect uses. Tests that need a put-back or comments call load_config_doc themselves.
ConfigDoc loaded(std::optional<std::string_view> text, const fs::path& path,
                 std::optional<std::string_view> schema = std::nullopt) {
    auto doc = load_config_doc(text, path, schema);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so can't be
    // used in a function that returns a document.
    EXPECT_TRUE(doc) << doc.error();
    return std::move(*doc);
}

// A failed ASSERT in here leaves this helper but not the test that called it, so the caller's
// later checks still run.
void expect_unreadable(const Result<ConfigDoc>& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Coded);
    EXPECT_EQ(r.error().code(), "config_unreadable");
    EXPECT_EQ(r.error().to_string(), message);
}

TEST(ConfigDocKind, ComesFromTheExactExtension) {
    // The extension counts from the last dot and its case matters: x.y.toml is TOML, while
    // config.toml.bak ends in .bak and config.TOML doesn't match. A name that is nothing but a
    // leading dot and letters, such as .toml, has no extension by the rules of std::filesystem, so
    // it falls to JSON, as does everything that isn't exactly .toml.
    const std::vector<std::pair<const char*, ConfigKind>> cases = {
        {"/home/u/.codex/config.toml", ConfigKind::Toml}, {"x.y.toml", ConfigKind::Toml},
        {"config.TOML", ConfigKind::Json},               {".toml", ConfigKind::Json},
        {"/a/.toml", ConfigKind::Json},                  {"config.toml.bak", ConfigKind::Json},
        {"opencode.json", ConfigKind::Json},             {"toml", ConfigKind::Json},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(config_kind(path), kind) << path;
    // A JSON object in a file named like TOML in capitals is read as JSON.
    EXPECT_EQ(loaded("{\"a\": 1}", "config.TOML").kind(), ConfigKind::Json);
    // The text is good TOML, so the refusal shows that the name alone picks the parser and that
    // the content isn't tried as the other kind.
    expect_unreadable(load_config_doc("a = 1", "config.TOML"), std::string("config.TOML isn't valid JSON") + kByHand);
}

TEST(ConfigDocToml, LoadingAndRenderingGivesTheTextOfEverySampleByteForByte) {
    const fs::path dir = fs::path(STRELL_SOURCE_DIR) / "fuzz/corpus/toml_editor";
    int count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        // Wrapping each sample in mixed white space and line ends makes the test cover what lies
        // before the first and after the last item too, where a parser that rebuilds its text
        // would most easily lose bytes.
        const std::string text = "\n \t\r\n" + strell_test_support::read_text(e.path()) + "\n\n  \n";
        const ConfigDoc doc = loaded(text, "config.toml");
        EXPECT_EQ(doc.kind(), ConfigKind::Toml);
        EXPECT_EQ(config_doc_text(doc), text);
        ++count;
    }
    // Guards against a folder that was moved or emptied, where the loop would check nothing and
    // still pass. Lower it if samples are taken away.
    EXPECT_GE(count, 14);
}

// An edit goes in before the white space that ends the file, and undoing it
// gives the file's bytes back, its final line feed included.
TEST(ConfigDocToml, AnEditAndItsUndoKeepTheWhiteSpaceAroundTheText) {
    struct Case {
        const char* text;
        const char* edited;
    };
    // The new line is joined on with a bare line feed and the file's ending stays behind it: in
    // the second case "\r\n\n" moves from after model to after k = 1. The third file has no final
    // line feed, and none is added.
    const std::vector<Case> cases = {
        {"# mine\nmodel = \"o\"\n", "# mine\nmodel = \"o\"\nk = 1\n"},
        {"\n\nmodel = \"o\"\r\n\n", "\n\nmodel = \"o\"\nk = 1\r\n\n"},
        {"model = \"o\"", "model = \"o\"\nk = 1"},
    };
    const std::vector<std::string> key = {"k"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigDoc doc = loaded(c.text, "config.toml");
        ASSERT_TRUE(set_config_key_path(doc, key, 1));
        EXPECT_EQ(config_doc_text(doc), c.edited);
        // Reading the edited text into a second document means the removal can't lean on anything
        // the first one remembered, just as a disconnect in a later run couldn't.
        ConfigDoc again = loaded(config_doc_text(doc), "config.toml");
        ASSERT_TRUE(remove_config_key_path(again, key));
        EXPECT_EQ(config_doc_text(again), c.text);
    }
}

TEST(ConfigDocToml, UnreadableTextIsRefusedWithThePathAsGiven) {
    // A missing value, a key given twice, a table opened twice and a byte that isn't UTF-8. All
    // four give the same words, and the tilde in the path comes back as it was passed in.
    for (const char* text : {"a = ", "a = 1\na = 2", "[t]\nx = 1\n[t]\ny = 2", "\xff = 1"}) {
        SCOPED_TRACE(text);
        expect_unreadable(load_config_doc(text, "~/.codex/config.toml"), std::string("~/.codex/config.toml") + kTomlRefusal);
    }
    // Blank text is a new document; a schema is for JSON only.
    for (std::optional<std::string_view> text : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>(" \n\t\r\n")}) {
        const ConfigDoc doc = loaded(text, "config.toml", "https://example.com/schema.json");
        // White space around real content is kept, but a file of nothing but white space renders
        // as empty text. A new TOML document therefore has no bytes at all, where a new JSON one
        // has an empty object.
        EXPECT_EQ(config_doc_text(doc), "");
        EXPECT_EQ(config_doc_to_json(doc), boost::json::object());
    }
}

TEST(ConfigDocToml, EditsReportTheirFailuresInWords) {
    // Two kinds of obstacle for a key path: s is a string and p is an array of tables. Neither can
    // be stepped through, even though q does exist inside the one element of p.
    ConfigDoc doc = loaded("s = \"x\"\n[[p]]\nq = 1", "config.toml");
    const std::vector<std::string> through_string = {"s", "k"};
    auto r = set_config_key_path(doc, through_string, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().to_string(), "config key s isn't a table");
    const std::vector<std::string> through_tables = {"p", "q"};
    EXPECT_EQ(set_config_key_path(doc, through_tables, 1).error().to_string(), "config key p isn't a table");
    // An empty path is an error for a set, which has no place to put the value, but the removal
    // further down accepts it as nothing to do.
    EXPECT_EQ(set_config_key_path(doc, {}, 1).error().to_string(), "empty config key");
    // None of the three failed edits may leave a trace, such as a half-made parent table.
    EXPECT_EQ(config_doc_text(doc), "s = \"x\"\n[[p]]\nq = 1");
    EXPECT_TRUE(remove_config_key_path(doc, {}));
    // A text the edit made that doesn't read back (here a string that isn't
    // UTF-8) is never kept.
    const std::vector<std::string> key = {"t"};
    // The path is fine here and the value is what fails, so the error is a coded one about the
    // file instead of the plain one about a key. The document must be back at its earlier text
    // afterwards.
    auto bad = set_config_key_path(doc, key, boost::json::string("\xff"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "config_unreadable");
    EXPECT_EQ(bad.error().to_string(), std::string("config.toml") + kNotInPlace);
    EXPECT_EQ(config_doc_text(doc), "s = \"x\"\n[[p]]\nq = 1");
}

TEST(ConfigDocJson, EverySampleReadForAPutBackRendersAsItselfByteForByte) {
    int count = 0;
    for (const char* corpus : {"fuzz/corpus/json_editor", "fuzz/corpus/jsonc_put_back"}) {
        for (const auto& e : fs::directory_iterator(fs::path(STRELL_SOURCE_DIR) / corpus)) {
            SCOPED_TRACE(e.path().filename().string());
            const std::string text = strell_test_support::read_text(e.path());
            // The put-back reading is the lenient one, so every sample loads, including those with
            // comments, trailing commas or a member given twice.
            auto doc = load_config_doc(text, "settings.json", std::nullopt, ReadFor::PutBack);
            ASSERT_TRUE(doc) << doc.error();
            EXPECT_EQ(config_doc_text(*doc), text);
            // A connect takes only those without comments, trailing commas
            // or a member given twice.
            const bool plain = text.find("//") == std::string::npos && text.find("/*") == std::string::npos &&
                               text.find(",\n}") == std::string::npos && text.find(",\r\n}") == std::string::npos &&
                               e.path().stem() != "duplicate";
            EXPECT_EQ(load_config_doc(text, "settings.json").has_value(), plain);
            ++count;
        }
    }
    // The count runs over both folders together, so that a missing set of samples can't pass as
    // success.
    EXPECT_GE(count, 10);
}

TEST(ConfigDocJson, MissingEmptyAndBlankTextGiveANewDocument) {
    // The last text holds a no-break space, which JSON itself doesn't count as white space; for
    // deciding that a file is blank it does count.
    for (std::optional<std::string_view> text : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>("\n \u00a0\t")}) {
        EXPECT_EQ(config_doc_text(loaded(text, "opencode.json")), "{}\n");
        EXPECT_EQ(config_doc_text(loaded(text, "opencode.json", "https://opencode.ai/config.json")),
                  "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n");
    }
    // The schema is only for a new document, and a file read is its own text.
    EXPECT_EQ(config_doc_text(loaded("{\"a\":1}", "opencode.json", "https://opencode.ai/config.json")), "{\"a\":1}");
}

// A connect refuses what plain JSON doesn't allow, saying what is in the
// way; for a tool that reads comments, only what that tool can't read.
TEST(ConfigDocJson, AConnectReadsWhatTheFilesToolReadsAndSaysWhatIsInTheWay) {
    struct Case {
        const char* text;
        const char* plain;  // the refusal of plain JSON, after the path
        bool with_comments;  // a tool that reads comments takes it
    };
    // When a text has more than one obstacle, one is named: an array root comes before the
    // repeated member inside it, and comments before the trailing comma in the same text. A member
    // given twice is refused even when both values are equal, as with the two "k": 1. The last
    // column follows from the reason: comments, trailing commas and repeated members pass with the
    // wider syntax, while a wrong root, text after the root, a leading zero or bad UTF-8 fail in
    // both.
    const std::vector<Case> cases = {
        {"[1, 2]", " doesn't hold a JSON object", false},
        {"\"text\"", " doesn't hold a JSON object", false},
        {"5", " doesn't hold a JSON object", false},
        {"null", " doesn't hold a JSON object", false},
        {"[{\"k\": 1, \"k\": 2}]", " doesn't hold a JSON object", false},
        {"{\"a\": 1} x", " isn't valid JSON", false},
        {"{\"a\": 1} {}", " isn't valid JSON", false},
        {"{\"a\": 01}", " isn't valid JSON", false},
        {"{\"s\": \"\xff\"}", " isn't valid JSON", false},
        {"// settings\n{\"a\": 1}", " isn't plain JSON (it has comments)", true},
        {"{\"a\": 1, /* c */ \"b\": 2,}", " isn't plain JSON (it has comments)", true},
        {"{\"a\": [1,],}", " isn't plain JSON (it has a comma before a closing bracket)", true},
        {"{\"a\": 1, \"a\": 2}", " isn't plain JSON (it gives a member twice)", true},
        {"{\"o\": {\"k\": 1, \"k\": 1}}", " isn't plain JSON (it gives a member twice)", true},
    };
    const std::string path = "/home/u/.config/opencode/opencode.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_unreadable(load_config_doc(c.text, path), path + c.plain + kByHand);
        // The reader that returns a bare value has no error to give, so a refusal shows up as JSON
        // null.
        EXPECT_TRUE(load_config_as_json(c.text, "opencode.json").is_null());
        // Still a connect, but for a tool that reads comments. This shows that the syntax argument
        // widens what is accepted without switching to a put-back.
        auto commented = load_config_doc(c.text, path, std::nullopt, ReadFor::Connect, JsonSyntax::WithComments);
        EXPECT_EQ(commented.has_value(), c.with_comments);
        if (commented) EXPECT_EQ(config_doc_text(*commented), c.text);
        else expect_unreadable(commented, path + c.plain + kByHand);
    }
    // The user's files are named as people read them.
    strell_test_support::ScopedEnv home("HOME", "/home/u");
    // With HOME set to /home/u the same path is shown with a tilde. The loop above expects it in
    // full, so HOME has to be changed after it and not before.
    expect_unreadable(load_config_doc("{,}", path), std::string("~/.config/opencode/opencode.json isn't valid JSON") + kByHand);
}

// Claude Code and OpenCode read past a UTF-8 byte-order mark, and so does
// every reader of their files here; what is written keeps it.
TEST(ConfigDocJson, AByteOrderMarkIsReadPastAndKept) {
    const std::string text = std::string(kBom) + "{\n  \"env\": {\n    \"A\": \"1\"\n  }\n}\n";
    for (ReadFor read_for : {ReadFor::Connect, ReadFor::PutBack}) {
        // The helper can read only for a connect, so for the second round its document is replaced
        // by one read for a put-back.
        ConfigDoc doc = loaded(text, "settings.json");
        if (read_for == ReadFor::PutBack) {
            auto again = load_config_doc(text, "settings.json", std::nullopt, ReadFor::PutBack);
            ASSERT_TRUE(again) << again.error();
            doc = std::move(*again);
        }
        EXPECT_EQ(config_doc_text(doc), text);
        // The mark belongs to the text and must not show up in the value.
        EXPECT_EQ(json::to_text(config_doc_to_json(doc)), R"({"env":{"A":"1"}})");
        const std::vector<std::string> key = {"env", "B"};
        ASSERT_TRUE(set_config_key_path(doc, key, "2"));
        EXPECT_EQ(config_doc_text(doc), std::string(kBom) + "{\n  \"env\": {\n    \"A\": \"1\",\n    \"B\": \"2\"\n  }\n}\n");
        // The undo runs on the same document here, without a reload, and has to give back the mark
        // along with the rest.
        ASSERT_TRUE(remove_config_key_path(doc, key));
        EXPECT_EQ(config_doc_text(doc), text);
    }
    EXPECT_EQ(json::to_text(load_config_as_json(std::string(kBom) + "// c\n{\"a\": 1}", "opencode.json",
                                                JsonSyntax::WithComments)),
              R"({"a":1})");
    // A file of a mark alone is a new document that keeps it.
    EXPECT_EQ(config_doc_text(loaded(std::string(kBom) + "\n", "settings.json")), std::string(kBom) + "{}\n");
    // Only at the start, and only one.
    for (const std::string& misplaced : {"{\"a\": 1}" + std::string(kBom), std::string(kBom) + std::string(kBom) + "{}",
                                         " " + std::string(kBom) + "{}"})
        EXPECT_FALSE(load_config_doc(misplaced, "settings.json")) << misplaced;
}

// A put-back reads what the tools that take comments read, and says what to
// do about what it can't read.
TEST(ConfigDocJson, APutBackReadsCommentsAndTrailingCommas) {
    struct Case {
        const char* text;
        const char* meaning;  // none: refused
    };
    const std::vector<Case> cases = {
        {"// settings\n{\"a\": 1}", R"({"a":1})"},
        {"{\"a\": 1, /* c */ \"b\": [2, 3,],}", R"({"a":1,"b":[2,3]})"},
        {"{\"u\": \"http://x//y /* z */\" // end\n}", R"({"u":"http://x//y /* z */"})"},
        {"{\"a\": 1, \"a\": 2}", R"({"a":2})"},
        {"{\"a\": 1 /* open", nullptr},
        {"{\"a\": 1,,}", nullptr},
        {"{\"a\": 01}", nullptr},
        {"[1]", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = load_config_doc(c.text, "opencode.json", std::nullopt, ReadFor::PutBack);
        if (!c.meaning) {
            // A put-back has one message for every refusal. Even the array root, which a connect
            // describes as not holding a JSON object, is called invalid JSON here.
            expect_unreadable(doc, "opencode.json isn't valid JSON, so Strell can't take its settings back out; fix "
                                   "the file, then disconnect again");
            continue;
        }
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_EQ(json::to_text(config_doc_to_json(*doc)), c.meaning);
        // Leniency is in the reading alone: the comments, the trailing commas and both copies of a
        // repeated member are still in the text.
        EXPECT_EQ(config_doc_text(*doc), c.text);
    }
    expect_unreadable(load_config_doc("a = = 1", "config.toml", std::nullopt, ReadFor::PutBack),
                      "config.toml isn't valid TOML, so Strell can't take its settings back out; fix the file, then "
                      "disconnect again");
}

// Edits go in the file's own layout and change nothing else of it.
TEST(ConfigDocJson, EditsSpliceOnlyWhatTheyChange) {
    // The value is JSON text that json_of parses, so a string needs its own quotes inside the
    // literal.
    struct Edit {
        std::vector<std::string> keys;
        std::optional<const char*> value;  // none: remove
    };
    struct Case {
        const char* what;
        const char* text;
        std::vector<Edit> edits;
        const char* edited;
    };
    // New members copy the layout found around them. With a step of four spaces, provider sits at
    // 4, t at 8, npm at 12 and the numbers in limit at 24. In the one-line file the two spaces
    // before "b" are repeated before "c". An equal value is not rewritten, so setting 1.0 leaves
    // 1.0e0 alone. Removing the last member of an object removes the object too: taking out
    // env.A.B also drops A and env, but the root stays as {}.
    const std::vector<Case> cases = {
        {"four spaces", "{\n    \"theme\": \"dark\",\n    \"env\": {\n        \"A\": \"1\"\n    }\n}\n",
         {{{"env", "URL"}, "\"http://127.0.0.1:8120\""}, {{"model"}, "\"x\""}},
         "{\n    \"theme\": \"dark\",\n    \"env\": {\n        \"A\": \"1\",\n        \"URL\": \"http://127.0.0.1:8120\"\n"
         "    },\n    \"model\": \"x\"\n}\n"},
        {"a new object at the file's step", "{\n    \"theme\": \"dark\"\n}",
         {{{"provider", "t"}, R"({"npm": "p", "models": {"m": {"limit": [1, 2]}}, "none": {}})"}},
         "{\n    \"theme\": \"dark\",\n    \"provider\": {\n        \"t\": {\n            \"npm\": \"p\",\n"
         "            \"models\": {\n                \"m\": {\n                    \"limit\": [\n"
         "                        1,\n                        2\n                    ]\n                }\n"
         "            },\n            \"none\": {}\n        }\n    }\n}"},
        {"tabs, line ends and no space after the colon", "{\r\n\t\"a\":1\r\n}\r\n", {{{"b"}, "2"}},
         "{\r\n\t\"a\":1,\r\n\t\"b\":2\r\n}\r\n"},
        {"one line", "{\"a\": 1,  \"b\": {}}", {{{"c"}, R"({"d": [1]})"}, {{"b", "e"}, "true"}},
         "{\"a\": 1,  \"b\": {\"e\": true},  \"c\": {\"d\": [1]}}"},
        {"a value replaced in place", "{\n  \"model\" :  \"o\" ,\n  \"n\": 1\n}\n", {{{"model"}, "\"tarnwick/q\""}},
         "{\n  \"model\" :  \"tarnwick/q\" ,\n  \"n\": 1\n}\n"},
        {"an equal value left as written", "{\n  \"n\":   1.0e0,\n  \"o\": {\"k\": [ 1 ]}\n}",
         {{{"n"}, "1.0"}, {{"o"}, R"({"k": [1]})"}}, "{\n  \"n\":   1.0e0,\n  \"o\": {\"k\": [ 1 ]}\n}"},
        {"an empty root", "{}\n", {{{"a", "b"}, "1"}}, "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n"},
        {"the first, middle and last member out", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"d\": 4\n}\n",
         {{{"a"}, std::nullopt}, {{"c"}, std::nullopt}, {{"d"}, std::nullopt}}, "{\n  \"b\": 2\n}\n"},
        {"the only member out, up to the root", "{\n  \"keep\": 0,\n  \"env\": {\n    \"A\": {\"B\": 1}\n  }\n}\n",
         {{{"env", "A", "B"}, std::nullopt}}, "{\n  \"keep\": 0\n}\n"},
        {"the root emptied", "{\n  \"a\": 1\n}\n", {{{"a"}, std::nullopt}}, "{}\n"},
        {"numbers no double holds keep their text",
         "{\"exact\": 9007199254740993, \"beyond\": 18446744073709551616, \"long\": 3.14159265358979323846}",
         {{{"added"}, "0.1"}},
         "{\"exact\": 9007199254740993, \"beyond\": 18446744073709551616, \"long\": 3.14159265358979323846, "
         "\"added\": 0.1}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigDoc doc = loaded(c.text, "settings.json");
        // All edits of a case go to one document with no reload in between, so each must leave it
        // fit for the next.
        for (const Edit& e : c.edits) {
            if (e.value) ASSERT_TRUE(set_config_key_path(doc, e.keys, json_of(*e.value)));
            else ASSERT_TRUE(remove_config_key_path(doc, e.keys));
        }
        EXPECT_EQ(config_doc_text(doc), c.edited);
    }
}

// What a connect adds, a put-back takes out again to the byte, with the
// user's comments, edits and layout around it.
TEST(ConfigDocJson, AMemberAddedAndTakenOutAgainLeavesTheFileAsItWas) {
    // Chosen for awkward endings: trailing commas with and without a line end, spaces or tabs on
    // either side of a comma, mixed and doubled line ends, a closing brace on the last member's
    // line, and comments after a value. Each is a place where an added comma or indent could be
    // left behind or too much taken out.
    const std::vector<const char*> texts = {
        "{\n  \"theme\": \"system\"\n}\n",
        "{\n    \"theme\": \"system\", // mine\n    /* the rest */\n    \"x\": [1, 2]\n}",
        "{\n  \"theme\": \"system\",\n}\n",
        "{\n  \"theme\": \"system\",}\n",
        "{\r\n \"a\": null,  }",
        "{\r\n  \"a\": 0,\t\n}\r\n",
        "{\n  \"a\": 0\t\n}",
        "{\r\n  \"a\": 0\n}",
        "{\r\n  \"a\": 0\r\n,\r}\n",
        "{\r\n  \"a\": 0,\r\r\n\n}",
        "{ \"a\": 0,\r\n \"b\": 5,\n}\n",
        "{ \"a\": 0, \r\n \"b\": 5,  \n}",
        "{ \"a\": 0, \r\n \"b\": 5}",
        "{\n  \"a\": \"b\"\r\r\n}\r\n",
        "{\r\n\t\"a\": {\"b\": 1}\r\n}\r\n",
        "{\"a\":1,\"b\":2}",
        "{ \"a\": 1 /* one */ }",
        "{\n  \"a\": 1}",
        "\n  {\"a\": 1}  \n",
    };
    // None of the texts has a provider member, so the set makes both levels and the single removal
    // of the inner key has to clear both.
    const std::vector<std::string> keys = {"provider", "tarnwick"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The put-back reading is used for adding as well, because several of these texts have
        // comments or trailing commas that a plain connect would refuse.
        auto read = load_config_doc(text, "opencode.json", std::nullopt, ReadFor::PutBack);
        ASSERT_TRUE(read);
        ConfigDoc& edited = *read;
        ASSERT_TRUE(set_config_key_path(edited, keys, json_of(R"({"npm": "p", "options": {"baseURL": "u"}})")));
        ASSERT_TRUE(set_config_key_path(edited, std::vector<std::string>{"model"}, "tarnwick/q"));
        auto again = load_config_doc(config_doc_text(edited), "opencode.json", std::nullopt, ReadFor::PutBack);
        ASSERT_TRUE(again) << config_doc_text(edited);
        // Members come out in the reverse of the order they went in, model first, with a comma to
        // put right at each step.
        ASSERT_TRUE(remove_config_key_path(*again, std::vector<std::string>{"model"}));
        ASSERT_TRUE(remove_config_key_path(*again, keys));
        EXPECT_EQ(config_doc_text(*again), text);
    }
}

TEST(ConfigDocJson, APathThroughAValueFailsAndChangesNothing) {
    ConfigDoc doc = loaded(R"({"a": 5, "z": 1})", "settings.json");
    const std::string before = config_doc_text(doc);
    const std::vector<std::string> keys = {"a", "b"};
    auto r = set_config_key_path(doc, keys, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    // The same failure in a TOML document says "table" where this says "object".
    EXPECT_EQ(r.error().to_string(), "config key a isn't an object");
    EXPECT_EQ(config_doc_text(doc), before);
    EXPECT_EQ(set_config_key_path(doc, {}, 1).error().to_string(), "empty config key");
    // z holds a number, so nothing can lie below it. A set through such a value fails, but a
    // removal finds its goal already met and succeeds.
    const std::vector<std::string> nowhere = {"z", "x", "y"};
    ASSERT_TRUE(remove_config_key_path(doc, nowhere));
    EXPECT_EQ(config_doc_text(doc), before);
}

TEST(ConfigDocAsJson, TomlByTypeAndUnreadableTextAsNull) {
    // JSON has no NaN and no date type, so these become null and a string; an array of tables
    // becomes an array of objects.
    const auto v = load_config_as_json("a = nan\nb = 1979-05-27T07:32:00Z\n[[t]]\nx = { y = 1 }", "config.toml");
    EXPECT_EQ(json::to_text(v), R"({"a":null,"b":"1979-05-27T07:32:00Z","t":[{"x":{"y":1}}]})");
    // Unreadable text gives null and empty text gives an empty object, which lets a caller tell a
    // broken file from one with no settings yet.
    EXPECT_TRUE(load_config_as_json("a = = 1", "config.toml").is_null());
    EXPECT_EQ(load_config_as_json("", "config.toml"), boost::json::object());
    EXPECT_EQ(json::to_text(load_config_as_json(R"({"k": [1, "x"]})", "settings.json")), R"({"k":[1,"x"]})");
}

}  // namespace
}  // namespace strell_core::connect
