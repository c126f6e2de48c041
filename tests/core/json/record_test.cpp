/*
 * Checks how C++ structs and variants are read from JSON text or from an already parsed value, and
 * how they are written back, down to the exact wording and column of a refusal. Small sample types
 * come first, then the specializations that give their member names, presence rules and variant
 * names. Those stand between the two halves of the unnamed namespace, because a template can be
 * specialized only in a namespace that encloses its own. Table rows go through text_error or
 * value_error, which reduce a read to one string. The last tests cover number formatting and the
 * plain parser.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"

namespace json = strell_core::json;

namespace {

struct Inner {
    // Sixteen bits wide, so 65536 and -1 are refused as invalid values, while 3.0 is refused by
    // its type: a floating point number is not taken even when it is whole.
    std::uint16_t port = 0;
    std::optional<std::string> label;
    // Lets PresenceRules compare a whole record in one expectation.
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
    std::string name;
    bool on = false;
    std::optional<Inner> inner;
    std::vector<std::uint32_t> list;
};

struct Payload {
    std::uint8_t a = 0, b = 0, c = 0;
};

struct Circle { double r = 0; };
struct Square { std::uint32_t side = 0; };
// Has no members, so its tag alone carries it through JSON: `{"kind":"dot"}`.
struct Dot {};
using Shape = std::variant<Circle, Square, Dot>;

struct Holder {
    Shape shape;
    std::vector<Shape> more;
};

using Either = std::variant<Inner, std::string>;
struct EitherHolder { Either e; };

struct Off {};
using Mode = std::variant<Off, Inner>;

}  // namespace

// omit_none drops an empty label when writing, so port 80 alone gives `{"port":80}`. It does not
// shorten the array form, where `[5]` is refused because two elements are expected.
template <> struct json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto members = std::make_tuple(req("port", &Inner::port), opt("label", &Inner::label).omit_none());
};
// One record with all three presence kinds: `name` must be there, `on` and `list` keep their C++
// initial value when absent, and `inner` may be absent or null. A null for `on` is refused, since
// a default covers absence and not null. Without omit_none an empty `inner` is written as null.
template <> struct json::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto members = std::make_tuple(req("name", &Outer::name), def("on", &Outer::on),
                                                    opt("inner", &Outer::inner), def("list", &Outer::list));
};
template <> struct json::Record<Payload> {
    static constexpr std::string_view name = "Payload";
    // With this set an unknown member fails as soon as its key is read: `{"a":1,"z":2}` stops at
    // column 10, the closing quote of "z", before the missing `b` and `c` are noticed. The records
    // without it skip such members.
    static constexpr bool deny_unknown = true;
    static constexpr auto members =
        std::make_tuple(req("a", &Payload::a), req("b", &Payload::b), req("c", &Payload::c));
};
template <> struct json::Record<Circle> {
    static constexpr std::string_view name = "Circle";
    static constexpr auto members = std::make_tuple(req("r", &Circle::r));
};
template <> struct json::Record<Square> {
    static constexpr std::string_view name = "Square";
    static constexpr auto members = std::make_tuple(req("side", &Square::side));
};
template <> struct json::Record<Dot> {
    static constexpr std::string_view name = "Dot";
    static constexpr auto members = std::make_tuple();
};
// The names pair with the variant's alternatives by position, so both lists must keep the same
// order: "dot" is third and gives index 2. The name sits in a `kind` member beside the record's
// own members.
template <> struct json::Tagged<Shape> {
    static constexpr std::string_view name = "Shape";
    static constexpr std::array<std::string_view, 3> kinds{"circle", "square", "dot"};
};
template <> struct json::Record<Holder> {
    static constexpr std::string_view name = "Holder";
    static constexpr auto members = std::make_tuple(req("shape", &Holder::shape), def("more", &Holder::more));
};
// No name in the JSON tells the alternatives apart; the shape of the value decides. An object with
// a port becomes Inner, a string becomes the string, and 5 fits neither, which gives one general
// refusal instead of the reason from each alternative.
template <> struct json::Untagged<Either> {
    static constexpr std::string_view name = "Either";
};
template <> struct json::Record<EitherHolder> {
    static constexpr std::string_view name = "EitherHolder";
    static constexpr auto members = std::make_tuple(req("e", &EitherHolder::e));
};
template <> struct json::Record<Off> {
    static constexpr std::string_view name = "Off";
    static constexpr auto members = std::make_tuple();
};
// Here the name wraps the content instead of sitting inside it: Off is the bare string "off", and
// Inner becomes `{"fixed":{...}}`. The names follow the order of the variant's alternatives.
template <> struct json::External<Mode> {
    static constexpr std::string_view name = "Mode";
    static constexpr std::array<std::string_view, 2> kinds{"off", "fixed"};
};

namespace {

// Reads straight from text, so a refusal can carry a line and column. Success also gives a string,
// which lets a row of the same table expect that a read passes.
template <class T>
std::string text_error(std::string_view text) {
    auto r = json::read_text<T>(text);
    if (r) return "(read fine)";
    return r.error().text();
}

// Parses to a tree first and reads the record from that, by which time places in the text are
// gone. The "(not json)" prefix keeps a syntax error in a row's input from passing for a refusal
// by the record reader.
template <class T>
std::string value_error(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v) return "(not json) " + v.error().text();
    auto r = json::read_value<T>(*v);
    if (r) return "(read fine)";
    return r.error().text();
}

struct RefusalCase {
    const char* what;
    // A plain function pointer, so that rows reading different types can share one table.
    std::string (*read)(std::string_view);
    const char* input;
    const char* expected;
};

// Columns count from 1 and mostly point at the last character read. In `{"name":"a","name":"b"}`
// the duplicate is reported at column 18, the closing quote of the second key; in `{"on":true}`
// the missing name is known only at the closing brace, column 11.
TEST(RecordReader, RefusalsFromTextCarryTheirPlace) {
    // Members are checked in the order of the text and absences at the end, so a wrong type for
    // `on` wins over a missing `name`. A refusal inside tagged content has no place of its own: as
    // the whole document it shows none, and nested it takes the place the outer reader has
    // reached, such as column 36, the brace that closes the shape.
    const RefusalCase cases[] = {
        {"missing", text_error<Outer>, R"({"on":true})", "missing field `name` at line 1 column 11"},
        {"duplicate", text_error<Outer>, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
        {"unknown in payload", text_error<Payload>, R"({"a":1,"z":2})",
         "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 10"},
        {"unknown skipped elsewhere", text_error<Inner>, R"({"x":{"deep":[1,{"y":null}]},"port":1})", "(read fine)"},
        {"invalid type", text_error<Outer>, R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {"invalid type before missing", text_error<Outer>, R"({"on":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 11"},
        {"null for a defaulted member", text_error<Outer>, R"({"name":"a","on":null})",
         "invalid type: null, expected a boolean at line 1 column 21"},
        {"array where a string goes", text_error<Outer>, R"({"name":[1]})",
         "invalid type: sequence, expected a string at line 1 column 8"},
        {"out of range", text_error<Outer>, R"({"name":"x","inner":{"port":65536}})",
         "invalid value: integer `65536`, expected u16 at line 1 column 33"},
        {"negative", text_error<Inner>, R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {"fraction", text_error<Inner>, R"({"port":3.0})", "invalid type: floating point `3.0`, expected u16 at line 1 column 11"},
        {"exponent", text_error<Inner>, R"({"port":3e0})", "invalid type: floating point `3.0`, expected u16 at line 1 column 11"},
        {"array form too short", text_error<Inner>, "[]", "invalid length 0, expected struct Inner with 2 elements at line 1 column 2"},
        {"array form needs the optional", text_error<Inner>, "[5]",
         "invalid length 1, expected struct Inner with 2 elements at line 1 column 3"},
        {"array form too long", text_error<Inner>, R"([1,"x",3])", "trailing characters at line 1 column 8"},
        {"record from a string", text_error<Inner>, R"("x")", "invalid type: string \"x\", expected struct Inner at line 1 column 3"},
        {"unknown variant", text_error<Shape>, R"({"kind":"hexagon"})",
         "unknown variant `hexagon`, expected one of `circle`, `square`, `dot` at line 1 column 17"},
        {"missing kind", text_error<Shape>, R"({"r":1})", "missing field `kind` at line 1 column 7"},
        {"two kinds", text_error<Shape>, R"({"kind":"dot","kind":"dot"})", "duplicate field `kind` at line 1 column 20"},
        {"tagged from a number", text_error<Shape>, "5",
         "invalid type: integer `5`, expected internally tagged enum Shape at line 1 column 1"},
        {"tagged content, whole document", text_error<Shape>, R"({"kind":"square","side":-1})",
         "invalid value: integer `-1`, expected u32"},
        {"tagged content, nested", text_error<Holder>, R"({"shape":{"kind":"square","side":-1}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 36"},
        {"tagged content in a list", text_error<Holder>, R"({"shape":{"kind":"dot"},"more":[{"kind":"circle"} ]})",
         "missing field `r` at line 1 column 50"},
        {"no untagged match", text_error<Either>, "5", "data did not match any variant of untagged enum Either"},
        {"no untagged match, nested", text_error<EitherHolder>, R"({"e":true })",
         "data did not match any variant of untagged enum Either at line 1 column 10"},
        {"second line", text_error<Outer>, "{\n  \"name\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 11"},
        {"syntax", text_error<Outer>, R"({"name":"a",})", "trailing comma at line 1 column 13"},
        {"comment", text_error<Outer>, "{/* c */}", "key must be a string at line 1 column 2"},
        {"trailing", text_error<Outer>, R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
        {"external, two members", text_error<Mode>, R"({"off":null,"fixed":{"port":1}})", "expected value at line 1 column 11"},
    };
    // The row's label is printed on failure, since the line number is the same for every row.
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what;
}

// The same reader rules over a parsed tree, where some outcomes differ from those for text. A
// repeated name is settled by the parser, which keeps the last, so the wrongly typed first one is
// not seen. An array's length is known at once, so `[1,"x",3]` is refused for its length 3 and not
// for trailing characters.
TEST(RecordReader, RefusalsFromValuesHaveNoPlace) {
    const RefusalCase cases[] = {
        {"missing", value_error<Outer>, R"({"on":true})", "missing field `name`"},
        {"repeated member keeps the last", value_error<Outer>, R"({"name":1,"name":"b"})", "(read fine)"},
        {"unknown in payload", value_error<Payload>, R"({"a":1,"b":2,"c":3,"d":4})",
         "unknown field `d`, expected one of `a`, `b`, `c`"},
        {"array form too long", value_error<Inner>, R"([1,"x",3])", "invalid length 3, expected fewer elements in array"},
        {"array form too short", value_error<Inner>, "[]", "invalid length 0, expected struct Inner with 2 elements"},
        {"unknown variant", value_error<Shape>, R"({"kind":"x"})", "unknown variant `x`, expected one of `circle`, `square`, `dot`"},
        {"external, two members", value_error<Mode>, R"({"off":null,"fixed":{"port":1}})",
         "invalid value: map, expected map with a single key"},
        {"external, a number", value_error<Mode>, "5", "invalid type: integer `5`, expected string or map"},
        {"external, unknown name", value_error<Mode>, R"("on")", "unknown variant `on`, expected `off` or `fixed`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what;
}

TEST(RecordReader, KindMayStandAnywhereAndUnknownMembersAreSkipped) {
    auto a = json::read_text<Shape>(R"({"kind":"square","side":3})");
    // The tag comes last here, so the members before it must be held until the type is known;
    // `side` still arrives as 3 and `extra` is dropped.
    auto b = json::read_text<Shape>(R"({"side":3,"extra":{"x":[1,2]},"kind":"square"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::get<Square>(*a).side, 3u);
    EXPECT_EQ(std::get<Square>(*b).side, 3u);
    auto dot = json::read_text<Shape>(R"({"kind":"dot","whatever":1})");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->index(), 2u);
    // In array form the tag is the first element and the record's members follow in declared
    // order, so 1.5 becomes `r`.
    auto arr = json::read_text<Shape>(R"(["circle", 1.5])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(std::get<Circle>(*arr).r, 1.5);
}

// Covers the reads that succeed; the matching refusals are in the table for text.
TEST(RecordReader, PresenceRules) {
    auto r = json::read_text<Outer>(R"({"name":"n","inner":null})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->inner);
    EXPECT_FALSE(r->on);
    EXPECT_TRUE(r->list.empty());
    // The null fills the label's position, which the array form requires even though the member is
    // optional.
    auto arr = json::read_text<Inner>(R"([7,null])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(*arr, (Inner{7, std::nullopt}));
    // The object matches Inner, the first alternative; the string further down fails there and
    // falls to the second.
    auto untagged = json::read_text<Either>(R"({"port":2})");
    ASSERT_TRUE(untagged);
    EXPECT_EQ(std::get<Inner>(*untagged).port, 2);
    auto untagged_str = json::read_text<Either>(R"("text")");
    ASSERT_TRUE(untagged_str);
    EXPECT_EQ(std::get<std::string>(*untagged_str), "text");
}

// Output follows the order of the member tuple. In the first record the empty label vanishes,
// while in the second the empty `inner` is written as null and the empty list stays `[]` on one
// line even in the pretty form.
TEST(RecordWriter, MembersInDeclaredOrderWithOmissionRules) {
    Outer o{"a \"q\"\n", true, Inner{80, std::nullopt}, {1, 2}};
    EXPECT_EQ(json::write_compact(o), R"({"name":"a \"q\"\n","on":true,"inner":{"port":80},"list":[1,2]})");
    EXPECT_EQ(json::write_pretty(o),
              "{\n  \"name\": \"a \\\"q\\\"\\n\",\n  \"on\": true,\n  \"inner\": {\n    \"port\": 80\n  },\n"
              "  \"list\": [\n    1,\n    2\n  ]\n}");
    Outer empty{"x", false, std::nullopt, {}};
    EXPECT_EQ(json::write_pretty(empty), "{\n  \"name\": \"x\",\n  \"on\": false,\n  \"inner\": null,\n  \"list\": []\n}");
    Holder h{Square{4}, {Dot{}}};
    EXPECT_EQ(json::write_compact(h), R"({"shape":{"kind":"square","side":4},"more":[{"kind":"dot"}]})");
    EXPECT_EQ(json::write_compact(Mode{Off{}}), R"("off")");
    EXPECT_EQ(json::write_compact(Mode{Inner{1, "l"}}), R"({"fixed":{"port":1,"label":"l"}})");
    // Reading the output back shows that the tag written for each shape is the one the reader
    // expects.
    auto back = json::read_text<Holder>(json::write_compact(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Square>(back->shape).side, 4u);
}

// Whole numbers keep a ".0" so they read back as floating point. The exponent form starts between
// 1e15 and 1e16 for large values, and 0.0001 is still written plainly. NaN and infinity have no
// form in JSON and become null.
TEST(JsonWriter, Numbers) {
    struct Case { double v; const char* text; };
    const Case cases[] = {
        {0.7, "0.7"}, {1.0, "1.0"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {123456789012345680.0, "1.2345678901234568e17"},
        {3.25, "3.25"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.v), c.text) << c.v;
    // Needs a formatter of its own: 0.1f widened to double would print as 0.10000000149011612.
    EXPECT_EQ(json::format_float(0.1f), "0.1");
    EXPECT_EQ(json::format_float(16.5f), "16.5");
    // The display form writes out the digits where format_double would use an exponent, as for
    // 1e-7 and 1e20.
    EXPECT_EQ(json::display_double(1e-7), "0.0000001");
    EXPECT_EQ(json::display_double(1e20), "100000000000000000000.0");
    EXPECT_EQ(json::display_double(2.5), "2.5");
}

TEST(JsonReader, SyntaxAndDepth) {
    // The nesting limit lies between these two: 127 open arrays pass and 128 do not. Both texts
    // are balanced, so depth alone can cause the refusal.
    std::string ok(127, '['), deep(128, '[');
    ok += std::string(127, ']');
    deep += std::string(128, ']');
    EXPECT_TRUE(json::parse_value(ok));
    auto r = json::parse_value(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    const std::pair<const char*, const char*> bad[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
    };
    for (const auto& [text, error] : bad) {
        auto e = json::parse_value(text);
        ASSERT_FALSE(e) << text;
        EXPECT_EQ(e.error().text(), error) << text;
    }
}

TEST(JsonReader, FreeValuesKeepOrderAndNumberKinds) {
    auto v = json::parse_value(R"({"z":1,"a":-2,"m":2.0,"big":18446744073709551615,"s":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(v);
    const auto& o = v->as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "big", "s"}));
    EXPECT_TRUE(o.at("z").is_int64());
    EXPECT_TRUE(o.at("m").is_double());
    EXPECT_TRUE(o.at("big").is_uint64());
    EXPECT_EQ(json::to_text(*v), R"({"z":1,"a":-2,"m":2.0,"big":18446744073709551615,"s":"é😀"})");
}

}  // namespace
