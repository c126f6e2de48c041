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

constexpr const char* kJsonRefusal =
    " isn't plain JSON (it may have comments); run with --print and add the settings yourself";
constexpr const char* kTomlRefusal = " isn't valid TOML; run with --print and add the settings yourself";

boost::json::value json_of(std::string_view text) { return *json::parse_value(text); }

ConfigDoc loaded(std::optional<std::string_view> text, const fs::path& path,
                 std::optional<std::string_view> schema = std::nullopt) {
    auto doc = load_config_doc(text, path, schema);
    EXPECT_TRUE(doc) << doc.error();
    return std::move(*doc);
}

void expect_unreadable(const Result<ConfigDoc>& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Coded);
    EXPECT_EQ(r.error().code(), "config_unreadable");
    EXPECT_EQ(r.error().to_string(), message);
}

TEST(ConfigDocKind, ComesFromTheExactExtension) {
    const std::vector<std::pair<const char*, ConfigKind>> cases = {
        {"/home/u/.codex/config.toml", ConfigKind::Toml}, {"x.y.toml", ConfigKind::Toml},
        {"config.TOML", ConfigKind::Json},               {".toml", ConfigKind::Json},
        {"/a/.toml", ConfigKind::Json},                  {"config.toml.bak", ConfigKind::Json},
        {"opencode.json", ConfigKind::Json},             {"toml", ConfigKind::Json},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(config_kind(path), kind) << path;
    // A JSON object in a file named like TOML in capitals is read as JSON.
    EXPECT_EQ(loaded("{\"a\": 1}", "config.TOML").kind(), ConfigKind::Json);
    expect_unreadable(load_config_doc("a = 1", "config.TOML"), std::string("config.TOML") + kJsonRefusal);
}

TEST(ConfigDocToml, LoadingAndRenderingGivesTheTextOfEverySampleByteForByte) {
    const fs::path dir = fs::path(STRELL_SOURCE_DIR) / "fuzz/corpus/toml_editor";
    int count = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        const std::string text = "\n \t\r\n" + strell_test_support::read_text(e.path()) + "\n\n  \n";
        const ConfigDoc doc = loaded(text, "config.toml");
        EXPECT_EQ(doc.kind(), ConfigKind::Toml);
        EXPECT_EQ(config_doc_text(doc), text);
        ++count;
    }
    EXPECT_GE(count, 14);
}

// An edit goes in before the white space that ends the file, and undoing it
// gives the file's bytes back, its final line feed included.
TEST(ConfigDocToml, AnEditAndItsUndoKeepTheWhiteSpaceAroundTheText) {
    struct Case {
        const char* text;
        const char* edited;
    };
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
        ConfigDoc again = loaded(config_doc_text(doc), "config.toml");
        ASSERT_TRUE(remove_config_key_path(again, key));
        EXPECT_EQ(config_doc_text(again), c.text);
    }
}

TEST(ConfigDocToml, UnreadableTextIsRefusedWithThePathAsGiven) {
    for (const char* text : {"a = ", "a = 1\na = 2", "[t]\nx = 1\n[t]\ny = 2", "\xff = 1"}) {
        SCOPED_TRACE(text);
        expect_unreadable(load_config_doc(text, "~/.codex/config.toml"), std::string("~/.codex/config.toml") + kTomlRefusal);
    }
    // Blank text is a new document; a schema is for JSON only.
    for (std::optional<std::string_view> text : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>(" \n\t\r\n")}) {
        const ConfigDoc doc = loaded(text, "config.toml", "https://example.com/schema.json");
        EXPECT_EQ(config_doc_text(doc), "");
        EXPECT_EQ(config_doc_to_json(doc), boost::json::object());
    }
}

TEST(ConfigDocToml, EditsReportTheirFailuresInWords) {
    ConfigDoc doc = loaded("s = \"x\"\n[[p]]\nq = 1", "config.toml");
    const std::vector<std::string> through_string = {"s", "k"};
    auto r = set_config_key_path(doc, through_string, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().to_string(), "config key s isn't a table");
    const std::vector<std::string> through_tables = {"p", "q"};
    EXPECT_EQ(set_config_key_path(doc, through_tables, 1).error().to_string(), "config key p isn't a table");
    EXPECT_EQ(set_config_key_path(doc, {}, 1).error().to_string(), "empty config key");
    EXPECT_EQ(config_doc_text(doc), "s = \"x\"\n[[p]]\nq = 1");
    EXPECT_TRUE(remove_config_key_path(doc, {}));
    // A text the edit made that doesn't read back (here a string that isn't
    // UTF-8) is never kept.
    const std::vector<std::string> key = {"t"};
    auto bad = set_config_key_path(doc, key, boost::json::string("\xff"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "config_unreadable");
    EXPECT_EQ(bad.error().to_string(), std::string("config.toml") + kTomlRefusal);
    EXPECT_EQ(config_doc_text(doc), "s = \"x\"\n[[p]]\nq = 1");
}

TEST(ConfigDocJson, MissingEmptyAndBlankTextGiveANewDocument) {
    for (std::optional<std::string_view> text : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                                 std::optional<std::string_view>("\n \u00a0\t")}) {
        EXPECT_EQ(config_doc_text(loaded(text, "opencode.json")), "{}\n");
        EXPECT_EQ(config_doc_text(loaded(text, "opencode.json", "https://opencode.ai/config.json")),
                  "{\n  \"$schema\": \"https://opencode.ai/config.json\"\n}\n");
    }
    // The schema is only for a new document.
    EXPECT_EQ(config_doc_text(loaded("{\"a\":1}", "opencode.json", "https://opencode.ai/config.json")),
              "{\n  \"a\": 1\n}\n");
}

TEST(ConfigDocJson, AnythingButPlainJsonObjectsIsRefused) {
    for (const char* text : {"[1, 2]", "{\"a\": 1} x", "{\"a\": 1} {}", "// settings\n{\"a\": 1}",
                             "{\"a\": 1, /* c */ \"b\": 2}", "{\"a\": 1,}", "{\"a\": 1, \"a\": 2}",
                             "{\"o\": {\"k\": 1, \"k\": 1}}", "[{\"k\": 1, \"k\": 2}]", "\"text\"", "5", "null", "true",
                             "{\"s\": \"\xff\"}"}) {
        SCOPED_TRACE(text);
        expect_unreadable(load_config_doc(text, "/home/u/.config/opencode/opencode.json"),
                          std::string("/home/u/.config/opencode/opencode.json") + kJsonRefusal);
        EXPECT_TRUE(load_config_as_json(text, "opencode.json").is_null());
    }
}

TEST(ConfigDocJson, EditsKeepMemberOrderAndWriteTwoSpacePrettyText) {
    ConfigDoc doc = loaded(R"({"b": 1, "a": {"x": true}, "c": [1, {}]})", "settings.json");
    const std::vector<std::vector<std::string>> keys = {{"a"}, {"new"}, {"n", "m", "l"}, {"nil"}, {"c"}};
    ASSERT_TRUE(set_config_key_path(doc, keys[0], json_of(R"({"y": []})")));
    ASSERT_TRUE(set_config_key_path(doc, keys[1], json_of(R"("v")")));
    ASSERT_TRUE(set_config_key_path(doc, keys[2], 3));
    ASSERT_TRUE(set_config_key_path(doc, keys[3], nullptr));
    EXPECT_EQ(config_doc_text(doc), R"({
  "b": 1,
  "a": {
    "y": []
  },
  "c": [
    1,
    {}
  ],
  "new": "v",
  "n": {
    "m": {
      "l": 3
    }
  },
  "nil": null
}
)");
    ASSERT_TRUE(remove_config_key_path(doc, keys[2]));
    ASSERT_TRUE(remove_config_key_path(doc, keys[4]));
    const std::vector<std::string> nowhere = {"b", "x", "y"};
    ASSERT_TRUE(remove_config_key_path(doc, nowhere));
    EXPECT_EQ(json::to_text(config_doc_to_json(doc)), R"({"b":1,"a":{"y":[]},"new":"v","nil":null})");
}

TEST(ConfigDocJson, APathThroughAValueFailsAndChangesNothing) {
    ConfigDoc doc = loaded(R"({"a": 5, "z": 1})", "settings.json");
    const std::string before = config_doc_text(doc);
    const std::vector<std::string> keys = {"a", "b"};
    auto r = set_config_key_path(doc, keys, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().to_string(), "config key a isn't an object");
    EXPECT_EQ(config_doc_text(doc), before);
    EXPECT_EQ(set_config_key_path(doc, {}, 1).error().to_string(), "empty config key");
}

TEST(ConfigDocJson, NumbersNoDoubleHoldsKeepTheirText) {
    ConfigDoc doc = loaded(
        R"({"exact": 9007199254740993, "max": 18446744073709551615, "neg": -9223372036854775808,
            "beyond": 18446744073709551616, "long": 3.14159265358979323846264338327950288, "tiny": 1e-400,
            "plain": 1.50, "exp": 1E2, "zero": -0})",
        "settings.json");
    const std::vector<std::string> keys = {"added"};
    ASSERT_TRUE(set_config_key_path(doc, keys, 0.1));
    EXPECT_EQ(config_doc_text(doc), R"({
  "exact": 9007199254740993,
  "max": 18446744073709551615,
  "neg": -9223372036854775808,
  "beyond": 18446744073709551616,
  "long": 3.14159265358979323846264338327950288,
  "tiny": 1e-400,
  "plain": 1.5,
  "exp": 100.0,
  "zero": -0.0,
  "added": 0.1
}
)");
}

TEST(ConfigDocAsJson, TomlByTypeAndUnreadableTextAsNull) {
    const auto v = load_config_as_json("a = nan\nb = 1979-05-27T07:32:00Z\n[[t]]\nx = { y = 1 }", "config.toml");
    EXPECT_EQ(json::to_text(v), R"({"a":null,"b":"1979-05-27T07:32:00Z","t":[{"x":{"y":1}}]})");
    EXPECT_TRUE(load_config_as_json("a = = 1", "config.toml").is_null());
    EXPECT_EQ(load_config_as_json("", "config.toml"), boost::json::object());
    EXPECT_EQ(json::to_text(load_config_as_json(R"({"k": [1, "x"]})", "settings.json")), R"({"k":[1,"x"]})");
}

}  // namespace
}  // namespace strell_core::connect
