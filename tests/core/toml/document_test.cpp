/*
 * Checks an editable TOML document: parsing keeps the text byte for byte, edits change as little
 * of it as they can, and the JSON view gives typed values. Most edit cases are rows of a table
 * holding the text before, a key path and the exact text after, so spacing, comments and line
 * breaks are part of the expectation. set writes a JSON value, or removes the key when given null,
 * while remove also clears away tables that the removal leaves empty. A second, independent reader
 * serves as the reference for what a text means.
 */
#include "core/toml/document.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/toml/reference.hpp"
#include "core/toml/tree.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::toml {
namespace {

namespace fs = std::filesystem;

// The TOML samples, which are also the editor fuzz target's seeds.
std::vector<fs::path> samples() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(STRELL_SOURCE_DIR) / "fuzz/corpus/toml_editor"))
        out.push_back(e.path());
    // Directory order is unspecified, so sorting makes runs and their failure output repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// A failed parse is recorded but does not stop the caller, which goes on with an empty document.
// The streamed message is evaluated only when the check fails, so error() is not asked of a good
// result.
Document parsed(std::string_view text) {
    auto d = Document::parse(text);
    EXPECT_TRUE(d) << d.error().message << " in:\n" << text;
    return d ? std::move(*d) : Document();
}

// The text must be valid JSON, because the result is dereferenced without a check; callers pass
// literals from the tables.
boost::json::value json_of(std::string_view text) { return *json::parse_value(text); }

std::vector<std::string> path(std::initializer_list<const char*> keys) { return {keys.begin(), keys.end()}; }

TEST(TomlDocument, EverySampleReadsAsTheReferenceReaderReadsItAndKeepsEveryByte) {
    const auto files = samples();
    // Without a lower limit, an empty folder would let the loop below pass without having checked
    // anything.
    ASSERT_GE(files.size(), 14u);
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        const std::string text = strell_test_support::read_text(file);
        // The parse refuses a text the two readers disagree on.
        Document d = parsed(text);
        EXPECT_EQ(d.text(), text);
        // Every byte belongs to one line, in order.
        auto tree = tree::parse(text);
        ASSERT_TRUE(tree);
        std::string joined;
        // Spans are half-open, so end - begin is the length with the line break included. If the
        // pieces join up to the whole text, there is no gap, overlap or reordering between lines.
        for (const auto& line : tree->lines) joined += text.substr(line.span.begin, line.span.end - line.span.begin);
        EXPECT_EQ(joined, text);
    }
}

TEST(TomlDocument, RefusesWhatIsNotTomlOrDefinesSomethingTwice) {
    // Some entries look plausible. "a.b = 1" already defines the table a, so a later [a] defines
    // it twice. A time without seconds and the escape \e are refused too, and a lone carriage
    // return does not count as a line break.
    for (const char* text : {"a = ", "a = 1\na = 2", "[t]\n[t]", "a.b = 1\n[a]", "a = [1, 2", "x = 1 y = 2",
                             "a = \"\\e\"", "a = 1979-05-27T07:32", "\"unclosed = 1", "a = 1\r b = 2"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Document::parse(text));
    }
}

// `before` and `after` are complete documents compared byte for byte; `what` names the row when a
// check fails.
struct SetCase {
    const char* what;
    const char* before;
    std::vector<std::string> keys;
    const char* value;  // JSON
    const char* after;
};

TEST(TomlDocument, SetChangesOnlyWhatItMust) {
    // A new root key has to stand before the first header, since any line after a header belongs
    // to that table; hence "b = 2" lands right after "a = 1" and not at the end. A byte-order mark
    // must remain the first three bytes, so insertions go behind it. In the row expecting "b = 2"
    // after the mark the literal is split in two, because the letter b is a hex digit and would
    // otherwise be read as part of the \xBF escape.
    const std::vector<SetCase> cases = {
        {"a value keeps its key, spacing and comment", "model = \"o3\"   # mine\nother = 1", path({"model"}),
         R"("gpt-5")", "model = \"gpt-5\"   # mine\nother = 1"},
        {"a new root key goes after the root's last key, not under the last table",
         "a = 1\n\n# the table\n[t]\nx = 1\n\n[u]\ny = 2", path({"b"}), "2",
         "a = 1\nb = 2\n\n# the table\n[t]\nx = 1\n\n[u]\ny = 2"},
        {"a new root key in a file of tables only goes before the first header and its comment",
         "# about t\n[t]\nx = 1", path({"b"}), "2", "b = 2\n\n# about t\n[t]\nx = 1"},
        {"a new table is one header, without its parent's", "model = \"o3\"",
         path({"model_providers", "tarnwick", "base_url"}), R"("http://127.0.0.1:8100/v1")",
         "model = \"o3\"\n\n[model_providers.tarnwick]\nbase_url = \"http://127.0.0.1:8100/v1\""},
        {"a sibling table goes after the last table below the parent",
         "[model_providers.openai]\nname = \"OpenAI\"  # theirs\n\n# Profiles\n[profiles.work]\nmodel = \"o3\"",
         path({"model_providers", "tarnwick", "name"}), R"("Tarnwick")",
         "[model_providers.openai]\nname = \"OpenAI\"  # theirs\n\n[model_providers.tarnwick]\nname = "
         "\"Tarnwick\"\n\n# Profiles\n[profiles.work]\nmodel = \"o3\""},
        {"a key of a table goes after its last key", "[t]\na = 1\n\n[u]", path({"t", "b"}), "2",
         "[t]\na = 1\nb = 2\n\n[u]"},
        {"a table named only by the headers below it gets its own header above them", "[a.b]\nc = 1",
         path({"a", "d"}), "5", "[a]\nd = 5\n\n[a.b]\nc = 1"},
        {"a table defined by dotted keys is set in place as a dotted key",
         "tui.theme = \"dark\"\nother = 1\n\n[t]", path({"tui", "theme"}), R"("light")",
         "tui.theme = \"light\"\nother = 1\n\n[t]"},
        {"a new key of a dotted table is another dotted key", "tui.theme = \"dark\"\nother = 1", path({"tui", "mode"}),
         "1", "tui.theme = \"dark\"\ntui.mode = 1\nother = 1"},
        {"a key inside an inline table changes there", "env = { A = \"1\", B = \"2\" }  # vars",
         path({"env", "B"}), R"("3")", "env = { A = \"1\", B = \"3\" }  # vars"},
        {"a new key of an inline table goes inside it", "env = { A = \"1\" }\nenv2 = {}", path({"env2", "x", "y"}),
         "1", "env = { A = \"1\" }\nenv2 = { x = { y = 1 } }"},
        {"null removes the key and nothing else", "# keep\na = 1 # a\nb = 2 # b\n\n[t]\nc = 3", path({"b"}), "null",
         "# keep\na = 1 # a\n\n[t]\nc = 3"},
        {"null leaves the emptied table's header", "[memories]\nenabled = true\n\n[t]", path({"memories", "enabled"}),
         "null", "[memories]\n\n[t]"},
        {"null on a missing path changes nothing", "a = 1", path({"x", "y"}), "null", "a = 1"},
        {"null on the last key of a dotted table leaves no trace of it", "tui.theme = \"dark\"\nother = 1",
         path({"tui", "theme"}), "null", "other = 1"},
        {"null on a table named only by its header's path takes the header", "[a.b]\nc = 1\n\n[z]", path({"a", "b"}),
         "null", "[z]"},
        {"objects and arrays become inline, their nulls left out", "a = 1", path({"v"}),
         R"({"k": [1, null, "x"], "gone": null, "o": {}, "e": []})", "a = 1\nv = { k = [1, \"x\"], o = {}, e = [] }"},
        {"a whole number beyond 64 signed bits becomes a float", "a = 1", path({"n"}), "18446744073709551615",
         "a = 1\nn = 1.8446744073709552e19"},
        {"doubles keep a fraction or exponent", "a = 1", path({"f"}), "[5.0, 0.1, 1e300, -0.0]",
         "a = 1\nf = [5.0, 0.1, 1e300, -0.0]"},
        {"a table's value replaces its header and lines", "[t]\nx = 1\n\n[u]\ny = 2", path({"t"}), "5",
         "t = 5\n\n[u]\ny = 2"},
        {"an array of tables replaced by a value", "a = 1\n\n[[p]]\nx = 1\n\n[[p]]\nx = 2\n\n[p.sub]\nq = 1",
         path({"p"}), "[1]", "a = 1\np = [1]"},
        {"dotted keys replaced by one value where the first was", "a.x = 1\nb = 2\na.y = 3", path({"a"}), "7",
         "a = 7\nb = 2"},
        {"an empty document", "", path({"a", "b", "c"}), "1", "[a.b]\nc = 1\n"},
        {"line breaks follow the file's", "a = 1\r\n\r\n[t]\r\nx = 1", path({"t", "y"}), "2",
         "a = 1\r\n\r\n[t]\r\nx = 1\r\ny = 2"},
        {"a new root key goes after a byte-order mark", "\xEF\xBB\xBF# about t\n[t]\nx = 1", path({"b"}), "2",
         "\xEF\xBB\xBF" "b = 2\n\n# about t\n[t]\nx = 1"},
        {"a first table replaced by a value keeps the byte-order mark", "\xEF\xBB\xBF[t]\nx = 1", path({"t"}), "5",
         "\xEF\xBB\xBFt = 5"},
        {"a new table in a CRLF file", "a = 1\r\n", path({"t", "x"}), "1", "a = 1\r\n\r\n[t]\r\nx = 1\r\n"},
        {"a key indented like the one before it", "[t]\n  a = 1\n  b = 2", path({"t", "c"}), "3",
         "[t]\n  a = 1\n  b = 2\n  c = 3"},
        {"a table after a file ending in an array of tables",
         "[[p]]\nx = 1", path({"q", "r"}), "1", "[[p]]\nx = 1\n\n[q]\nr = 1"},
        {"a quoted header keeps its quoting for the tables below it",
         "[projects.\"/home/u/my app\"]\ntrust = 1", path({"projects", "/home/u/my app", "more", "x"}), "1",
         "[projects.\"/home/u/my app\"]\ntrust = 1\n\n[projects.\"/home/u/my app\".more]\nx = 1"},
    };
    // Values without a direct TOML form are adapted. TOML has no null, so [1, null, "x"] becomes
    // [1, "x"] and later elements move up. 18446744073709551615 is above the signed 64-bit maximum
    // of 9223372036854775807 and is written as the float 1.8446744073709552e19, while 5.0 keeps
    // its fraction so that it does not read back as an integer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Document d = parsed(c.before);
        auto r = d.set(c.keys, json_of(c.value));
        // Success is also expected where nothing changes, as with null on the missing path x.y.
        // ASSERT leaves the whole test, so rows after a refused edit are not run.
        ASSERT_TRUE(r) << static_cast<int>(r.error().kind);
        EXPECT_EQ(d.text(), c.after);
    }
}

TEST(TomlDocument, StringsAndKeysThatNeedQuotingReadBackAsThemselves) {
    const std::vector<std::string> texts = {"say \"hi\"",    "C:\\Users\\me", "both ' and \\", "tab\tand\nline",
                                            "bell\x07 del\x7f", "Grüße 日本語 😀", "",            "it's"};
    // One document collects all the edits, so each new table is added to a text that already holds
    // the awkward keys and strings before it.
    Document d = parsed("a = 1");
    for (const auto& s : texts) {
        SCOPED_TRACE(s);
        // Each text serves as table name, as key and as value, which puts it through quoting in
        // all three places. The empty text goes under a table named x, with the empty string still
        // used as the key and the value.
        const std::vector<std::string> keys = {s.empty() ? "x" : s, s};
        ASSERT_TRUE(d.set(keys, boost::json::string(s)));
        const auto* table = d.to_json().if_contains(keys[0]);
        ASSERT_TRUE(table && table->is_object());
        EXPECT_EQ(table->as_object().at(s), boost::json::value(boost::json::string(s)));
    }
    // Every text the edits made reads back the same in the reference reader.
    auto reference = read_reference(d.text());
    ASSERT_TRUE(reference) << reference.error();
    // Agreement with the reference reader shows that the quoting is valid TOML, and not merely
    // something this parser accepts from itself.
    EXPECT_EQ(*reference, d.to_json());
    // A text with backslashes but no single quote is written in single quotes, where TOML takes a
    // backslash literally, so the path is not doubled up with escapes.
    EXPECT_NE(d.text().find("'C:\\Users\\me'"), std::string::npos) << d.text();
}

// Plain values, arrays and arrays of tables all block a longer path. The error names the first key
// that is in the way, so s.k.l reports s and never gets as far as k.
TEST(TomlDocument, PathsThroughValuesFailAndChangeNothing) {
    const std::string text = "s = \"x\"\na = [1, 2]\n\n[[p]]\nx = 1";
    for (const auto& [keys, in_the_way] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {path({"s", "k"}), "s"}, {path({"a", "k"}), "a"}, {path({"p", "x"}), "p"}, {path({"s", "k", "l"}), "s"}}) {
        Document d = parsed(text);
        // Null is refused here as well. That differs from null on a path that is simply missing,
        // which succeeds and changes nothing.
        for (const char* value : {"1", "null"}) {
            auto r = d.set(keys, json_of(value));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, EditError::Kind::NotATable);
            EXPECT_EQ(r.error().key, in_the_way);
            EXPECT_EQ(d.text(), text);
        }
    }
    Document d = parsed(text);
    // An empty path would mean the whole document, and it has its own error kind.
    EXPECT_EQ(d.set({}, json_of("1")).error().kind, EditError::Kind::EmptyPath);
}

// As in SetCase, both texts are whole documents; there is no value, since removal needs only the
// path.
struct RemoveCase {
    const char* what;
    const char* before;
    std::vector<std::string> keys;
    const char* after;
};

TEST(TomlDocument, RemoveTakesEmptiedTablesAlongAndNothingElse) {
    // Removal works upwards from the key. In the first row, dropping `enabled` empties
    // features.memories, whose header goes, and that in turn empties features, leaving "model =
    // 1". It stops at a parent that still has keys, as [a] does with x. A comment inside an
    // emptied table outlives the header, so "# x = 5" stays behind. A table that was empty from
    // the start goes too when it lies on the path, even if the last key was never there.
    const std::vector<RemoveCase> cases = {
        {"the only key of a table takes its header, then its emptied parent's",
         "model = 1\n\n[features]\n\n[features.memories]\nenabled = true", path({"features", "memories", "enabled"}),
         "model = 1"},
        {"a parent with other keys stays", "[a]\nx = 1\n\n[a.b]\nc = 1\n\n[z]", path({"a", "b", "c"}),
         "[a]\nx = 1\n\n[z]"},
        {"the root stays when it empties", "model = 1", path({"model"}), ""},
        {"other keys' comments stay", "# about a\na = 1 # a\n# about b\nb = 2 # b", path({"a"}),
         "# about a\n# about b\nb = 2 # b"},
        {"a comment inside an emptied table stays", "a = 1\n\n[t]\n# x = 5\ny = 1", path({"t", "y"}),
         "a = 1\n\n# x = 5"},
        {"dotted keys go with their last key", "tui.theme = \"dark\"\nother = 1", path({"tui", "theme"}),
         "other = 1"},
        {"an emptied inline table goes from its parent", "a = { b = { c = 1 }, d = 2 }", path({"a", "b", "c"}),
         "a = { d = 2 }"},
        {"an inline member in the middle", "a = { x = 1, y = 2, z = 3 }", path({"a", "y"}), "a = { x = 1, z = 3 }"},
        {"an empty table on the path goes too", "a = 1\n\n[memories]", path({"memories", "x"}), "a = 1"},
        {"a path through a missing table changes nothing", "[t]\nx = 1", path({"u", "x"}), "[t]\nx = 1"},
        {"a path through a value changes nothing", "s = 1", path({"s", "x"}), "s = 1"},
        {"a missing last key changes nothing", "[t]\nx = 1", path({"t", "y"}), "[t]\nx = 1"},
        {"a whole table", "a = 1\n\n[t]\nx = 1\n\n[t.u]\ny = 1\n\n[v]\nz = 1", path({"t"}),
         "a = 1\n\n[v]\nz = 1"},
        {"an array of tables", "a = 1\n\n[[p]]\nx = 1\n\n[[p]]\nx = 2", path({"p"}), "a = 1"},
        {"a first table keeps the byte-order mark", "\xEF\xBB\xBF[t]\nx = 1\n\n[u]\ny = 1", path({"t", "x"}),
         "\xEF\xBB\xBF[u]\ny = 1"},
        {"line breaks of a CRLF file", "a = 1\r\nb = 2\r\n\r\n[t]\r\nx = 1", path({"b"}),
         "a = 1\r\n\r\n[t]\r\nx = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Document d = parsed(c.before);
        // Removing what is not there counts as success, even when the path runs through a plain
        // value, where set reports NotATable.
        ASSERT_TRUE(d.remove(c.keys));
        EXPECT_EQ(d.text(), c.after);
    }
}

TEST(TomlDocument, JsonViewByType) {
    Document d = parsed(R"(s = "x"
i = -3
f = 1.5
b = true
nan = nan
inf = -inf
odt = 1979-05-27 07:32:00.500+05:30
ldt = 1979-05-27T07:32:00
ld = 1979-05-27
lt = 07:32:00
arr = [1, [2], { k = "v" }]
inline = { z = 1, a.b = 2 }
[[aot]]
x = 1
[[aot]]
[t]
y = 2
)");
    // Comparing the text and not the values also fixes the member order, which follows the
    // document. The second [[aot]] has no keys and still appears as {}.
    EXPECT_EQ(json::to_text(d.to_json()),
              R"({"s":"x","i":-3,"f":1.5,"b":true,"nan":null,"inf":null,"odt":"1979-05-27T07:32:00.5+05:30",)"
              R"("ldt":"1979-05-27T07:32:00","ld":"1979-05-27","lt":"07:32:00","arr":[1,[2],{"k":"v"}],)"
              R"("inline":{"z":1,"a":{"b":2}},"aot":[{"x":1},{}],"t":{"y":2}})");
}

}  // namespace
}  // namespace strell_core::toml
