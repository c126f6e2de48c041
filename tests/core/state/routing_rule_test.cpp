/*
 * Checks reading and writing of a single routing rule together with the records nested in it:
 * match, groups, conditions, destination and chain. Tables compare the rewritten text and the
 * error messages, the latter for both the text reader and the reader of parsed values. Separate
 * tests cover the operator names, equality between rules, and a number that JSON cannot express.
 * Most inputs are complete rules, but many refused ones are fragments, which works because a wrong
 * value is reported before missing members are looked for.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/state/routing_rule.hpp"
#include "tests/core/state/round_trip.hpp"

namespace json = strell_core::json;
namespace state = strell_core::state;

namespace {

// Supplies the readers and the writer that the tables drive; the text reader comes first, the
// value reader second, the writer last.
const auto rule_doc = strell_core::state::testing::RoundTrip{
    [](std::string_view in) { return state::read_rule(in); },
    [](const boost::json::value& v) { return state::rule_from_value(v); },
    [](json::Writer& w, const auto& doc) { state::write_rule(w, doc); }};

// A rule around one condition whose value is given as JSON text.
std::string rule_with_value(std::string_view value) {
    // The value goes in unquoted, so a caller that wants a text has to pass the quotes along: 30
    // gives a number, `"30"` a string. It starts at column 92, which places null at columns 92 to
    // 95 and explains the column 95 expected in Refusals.
    return R"({"id":"r1","name":"hot","match":{"any":[{"all":[{"signal":"device.temp_c","op":">","value":)" +
           std::string(value) + R"(}]}]},"hold_minutes":5,"to":{"kind":"device"},"exit":"leaves"})";
}

// Has two groups, a text value beside numbers, a key destination and a chain of two unlike
// entries. Equality relies on these details: it swaps the chain entries, edits the destination as
// a key, and changes a hold of 10 and an exit of `sticky`. Keep them in place when editing this
// rule.
constexpr const char* kFullRule =
    R"({"id":"r1","name":"On battery","match":{"any":[{"all":[{"signal":"device.power","op":"==","value":"battery"},)"
    R"({"signal":"device.cpu_pct","op":">=","value":80}]},{"all":[{"signal":"llm.tok_s","op":"<","value":2.5}]}]},)"
    R"("hold_minutes":10,"to":{"kind":"key","key_id":"k1","provider":"anthropic","model":"m"},)"
    R"("chain":[{"kind":"device"},{"kind":"key","key_id":"k2","provider":"openai","model":"g"}],"exit":"sticky"})";

// Shows which differences in the input disappear on writing, such as member order, number spelling
// and unknown members, and which survive, such as the type of a condition's value.
TEST(RoutingRules, ReadAndWriteBack) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Shared by the three spellings of thirty, which must all give 30.0.
    const std::string minimal_out =
        R"({"id":"r1","name":"hot","match":{"any":[{"all":[{"signal":"device.temp_c","op":">","value":30.0}]}]},)"
        R"("hold_minutes":5,"to":{"kind":"device"},"chain":[],"exit":"leaves"})";
    // The same characters can mean different things to a condition: `"30"` stays a text and true
    // stays a boolean, neither being turned into a number. A hold of 4294967295 is 2^32 - 1, the
    // largest u32. Empty `any` and `all` lists, empty names and an unfamiliar signal name are
    // accepted as they stand, so reading alone does not judge whether a rule makes sense.
    const Case cases[] = {
        {kFullRule,
         R"({"id":"r1","name":"On battery","match":{"any":[{"all":[{"signal":"device.power","op":"==","value":"battery"},)"
         R"({"signal":"device.cpu_pct","op":">=","value":80.0}]},{"all":[{"signal":"llm.tok_s","op":"<","value":2.5}]}]},)"
         R"("hold_minutes":10,"to":{"kind":"key","key_id":"k1","provider":"anthropic","model":"m"},)"
         R"("chain":[{"kind":"device"},{"kind":"key","key_id":"k2","provider":"openai","model":"g"}],"exit":"sticky"})"},
        // Without `chain`: written as an empty list. 30 and 30.0 both come back as 30.0.
        {rule_with_value("30"), minimal_out},
        {rule_with_value("30.0"), minimal_out},
        {rule_with_value("3e1"), minimal_out},
        {rule_with_value("true"), R"({"id":"r1","name":"hot","match":{"any":[{"all":[{"signal":"device.temp_c","op":">","value":true}]}]},)"
                                  R"("hold_minutes":5,"to":{"kind":"device"},"chain":[],"exit":"leaves"})"},
        {rule_with_value(R"("30")"), R"({"id":"r1","name":"hot","match":{"any":[{"all":[{"signal":"device.temp_c","op":">","value":"30"}]}]},)"
                                     R"("hold_minutes":5,"to":{"kind":"device"},"chain":[],"exit":"leaves"})"},
        {rule_with_value("-2"), R"({"id":"r1","name":"hot","match":{"any":[{"all":[{"signal":"device.temp_c","op":">","value":-2.0}]}]},)"
                                R"("hold_minutes":5,"to":{"kind":"device"},"chain":[],"exit":"leaves"})"},
        // `exit` as a one-member object is written back as its plain text; unknown members are dropped.
        {R"({"description":"x","exit":{"sticky":null},"to":["device"],"hold_minutes":4294967295,"match":{"any":[]},"name":"","id":""})",
         R"({"id":"","name":"","match":{"any":[]},"hold_minutes":4294967295,"to":{"kind":"device"},"chain":[],"exit":"sticky"})"},
        {R"({"id":"a","name":"b","match":{"any":[{"all":[]}],"note":1},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})",
         R"({"id":"a","name":"b","match":{"any":[{"all":[]}]},"hold_minutes":0,"to":{"kind":"device"},"chain":[],"exit":"leaves"})"},
        {R"({"id":"a","name":"b","match":{"any":[{"all":[{"unit":"%","signal":"no.such.signal","value":1.5,"op":{"!=":null}}]}]},)"
         R"("hold_minutes":1,"to":{"kind":"device"},"exit":"leaves"})",
         R"({"id":"a","name":"b","match":{"any":[{"all":[{"signal":"no.such.signal","op":"!=","value":1.5}]}]},)"
         R"("hold_minutes":1,"to":{"kind":"device"},"chain":[],"exit":"leaves"})"},
        // The array forms of all four records.
        {R"(["a","b",[[[[["s","<=",1]]]]],3,["key","k","p","m"],[["device"]],"leaves"])",
         R"({"id":"a","name":"b","match":{"any":[{"all":[{"signal":"s","op":"<=","value":1.0}]}]},"hold_minutes":3,)"
         R"("to":{"kind":"key","key_id":"k","provider":"p","model":"m"},"chain":[{"kind":"device"}],"exit":"leaves"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rule_doc.rewritten(c.in), c.out) << c.in;
}

// Runs each operator through reading, its enum value and writing, so a name that was mapped to the
// wrong operator in one direction would show up.
TEST(RoutingRules, EveryOperatorReadsBackToItself) {
    for (const char* op : {"<", "<=", ">", ">=", "==", "!="}) {
        std::string in = R"({"id":"a","name":"b","match":{"any":[{"all":[{"signal":"s","op":")" + std::string(op) +
                         R"(","value":1}]}]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})";
        auto rule = state::read_rule(in);
        ASSERT_TRUE(rule) << op << ": " << rule.error().text();
        // at() throws on an empty list, where operator[] would read out of bounds.
        const auto op_read = rule->match.any.at(0).all.at(0).op;
        EXPECT_EQ(state::text_of(op_read), op);
        // Both quotes belong to the searched text; without the closing one, `<` would also be
        // found in a written `<=`.
        EXPECT_NE(json::write_compact(*rule).find(std::string("\"op\":\"") + op + "\""), std::string::npos) << op;
    }
}

// Each row gives the message from text with its place, and where the value reader words it
// differently, that message as well.
TEST(RoutingRules, Refusals) {
    struct Case {
        std::string in;
        std::string from_text;
        std::string from_value;  // empty: the text's message without its place
    };
    // Used only for rows with an empty third column, since a parsed value has no line or column to
    // report.
    auto no_place = [](const std::string& t) { return t.substr(0, t.rfind(" at line ")); };
    // Kept in one string because each misspelt operator must list the same six names in the same
    // order.
    const std::string ops = "expected one of `<`, `<=`, `>`, `>=`, `==`, `!=`";
    // For `hold_minutes`, 2^32 and -1 are integers out of range and give an invalid value, while
    // 30.0 and `"30"` are the wrong kind and give an invalid type, even though 30.0 is whole. A
    // condition's value is read to its end before it is refused, so `{"v":30}` fails at column 99,
    // its closing brace. The five-element array form is reported with length 6: the chain at
    // position 5 may be absent, so `exit` at position 6 is what is lacking. For a chain entry the
    // leading tag is not counted, and `["key","k","p"]` has length 2.
    const Case cases[] = {
        {R"({"id":"a","name":"b","match":{"any":[]},"hold_minutes":0,"to":{"kind":"device"}})",
         "missing field `exit` at line 1 column 80", ""},
        {R"({"id":"a","match":{"any":[]},"hold_minutes":0,"to":{"kind":"device"}})", "missing field `name` at line 1 column 69", ""},
        {R"({"id":"a","name":"b","hold_minutes":0,"to":{"kind":"device"},"exit":"leaves","match":{"all":[]}})",
         "missing field `any` at line 1 column 95", ""},
        {R"({"id":"a","name":"b","match":{"any":[{}]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})",
         "missing field `all` at line 1 column 39", ""},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", "missing field `name`"},
        {R"("rule")", "invalid type: string \"rule\", expected struct Rule at line 1 column 6", ""},
        {R"({"match":5})", "invalid type: integer `5`, expected struct Match at line 1 column 10", ""},
        {R"({"match":{"any":[true]}})", "invalid type: boolean `true`, expected struct Group at line 1 column 21", ""},
        {R"({"match":{"any":[{"all":["x"]}]}})", "invalid type: string \"x\", expected struct Condition at line 1 column 28", ""},
        {R"({"match":{"any":{}}})", "invalid type: map, expected a sequence at line 1 column 16", ""},
        // null where a list, a name or a number goes.
        {R"({"id":"a","name":"b","match":{"any":[]},"hold_minutes":0,"to":{"kind":"device"},"chain":null,"exit":"leaves"})",
         "invalid type: null, expected a sequence at line 1 column 92", ""},
        {R"({"exit":null})", "expected value at line 1 column 9", "invalid type: null, expected string or map"},
        {R"({"match":{"any":[{"all":[{"op":null}]}]}})", "expected value at line 1 column 32",
         "invalid type: null, expected string or map"},
        {R"({"hold_minutes":null})", "invalid type: null, expected u32 at line 1 column 20", ""},
        {R"({"hold_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 26", ""},
        {R"({"hold_minutes":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18", ""},
        {R"({"hold_minutes":30.0})", "invalid type: floating point `30.0`, expected u32 at line 1 column 20", ""},
        {R"({"hold_minutes":"30"})", "invalid type: string \"30\", expected u32 at line 1 column 20", ""},
        // The condition's value: a boolean, a number or a text only.
        {rule_with_value("null"), "data did not match any variant of untagged enum Scalar at line 1 column 95", ""},
        {rule_with_value("[30]"), "data did not match any variant of untagged enum Scalar at line 1 column 95", ""},
        {rule_with_value(R"({"v":30})"), "data did not match any variant of untagged enum Scalar at line 1 column 99", ""},
        {R"({"match":{"any":[{"all":[{"op":"=<"}]}]}})", "unknown variant `=<`, " + ops + " at line 1 column 35", ""},
        {R"({"match":{"any":[{"all":[{"op":"="}]}]}})", "unknown variant `=`, " + ops + " at line 1 column 34", ""},
        {R"({"match":{"any":[{"all":[{"op":"<>"}]}]}})", "unknown variant `<>`, " + ops + " at line 1 column 35", ""},
        {R"({"exit":"Sticky"})", "unknown variant `Sticky`, expected `leaves` or `sticky` at line 1 column 16", ""},
        {R"({"exit":{"stays":null}})", "unknown variant `stays`, expected `leaves` or `sticky` at line 1 column 16", ""},
        {R"({"exit":{"sticky":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 19", ""},
        {R"({"exit":{}})", "expected value at line 1 column 9", "invalid value: map, expected map with a single key"},
        {R"({"exit":{"leaves":null,"sticky":null}})", "expected value at line 1 column 22",
         "invalid value: map, expected map with a single key"},
        {R"({"exit":{"sticky":{}}})", "invalid type: map, expected unit variant at line 1 column 18", ""},
        // Array forms too short.
        {R"(["a","b",{"any":[]},3,{"kind":"device"}])", "invalid length 6, expected struct Rule with 7 elements at line 1 column 40", ""},
        {R"(["a","b",{"any":[]}])", "invalid length 3, expected struct Rule with 7 elements at line 1 column 20", ""},
        {R"({"match":[]})", "invalid length 0, expected struct Match with 1 element at line 1 column 11", ""},
        {R"({"match":{"any":[[]]}})", "invalid length 0, expected struct Group with 1 element at line 1 column 19", ""},
        {R"({"match":{"any":[[[["s","<"]]]]}})", "invalid length 2, expected struct Condition with 3 elements at line 1 column 28", ""},
        {R"(["a","b",{"any":[]},3,{"kind":"device"},[],"leaves",1])", "trailing characters at line 1 column 53",
         "invalid length 8, expected fewer elements in array"},
        // A destination's or chain entry's error is the rule's error.
        {R"({"to":{"kind":"key","key_id":"k"}})", "missing field `provider` at line 1 column 33", ""},
        {R"({"chain":[{"kind":"peer"}]})", "unknown variant `peer`, expected `device` or `key` at line 1 column 24", ""},
        {R"({"chain":[{"kind":"device"},["key","k","p"]]})",
         "invalid length 2, expected struct variant ChainDestination::Key with 3 elements at line 1 column 43", ""},
    };
    // EXPECT does not stop the loop, so one run reports all failing rows and both readers for
    // each.
    for (const auto& c : cases) {
        EXPECT_EQ(rule_doc.text_error(c.in), c.from_text) << c.in;
        EXPECT_EQ(rule_doc.value_error(c.in), c.from_value.empty() ? no_place(c.from_text) : c.from_value) << c.in;
    }
}

// Two rules are equal when their contents are, however the JSON was spelled; a difference in value
// type, chain order or a single field makes them unequal.
TEST(RoutingRules, Equality) {
    // The lambda returns a value, which rules out ASSERT since that needs a void return. A failed
    // read is recorded by EXPECT and an empty rule is returned, so the optional-like result is
    // never dereferenced without a value.
    auto read = [](const std::string& text) {
        auto r = state::read_rule(text);
        EXPECT_TRUE(r) << text << ": " << r.error().text();
        return r ? *r : state::Rule{};
    };
    // Both spellings are held as the same floating point number, so nothing remembers whether a
    // decimal point was there.
    EXPECT_EQ(read(rule_with_value("30")), read(rule_with_value("30.0")));
    EXPECT_NE(read(rule_with_value("30")), read(rule_with_value(R"("30")")));
    // The kind of value counts before its content: 1 is a number and true a boolean, so they
    // differ.
    EXPECT_NE(read(rule_with_value("1")), read(rule_with_value("true")));
    EXPECT_NE(read(rule_with_value("true")), read(rule_with_value("false")));

    const std::string with_chain = R"({"id":"a","name":"b","match":{"any":[]},"hold_minutes":0,"to":{"kind":"device"},"chain":[],"exit":"leaves"})";
    const std::string without = R"({"id":"a","name":"b","match":{"any":[]},"hold_minutes":0,"to":{"kind":"device"},"exit":"leaves"})";
    // A missing chain and an empty one leave no trace of which it was, in line with `chain` being
    // written in both cases.
    EXPECT_EQ(read(with_chain), read(without));

    // Each copy below starts from this rule and changes one thing, so an inequality can come only
    // from that change.
    state::Rule base = read(kFullRule);
    state::Rule swapped = base;
    // Same entries, other order: the chain is a sequence, not a set.
    std::swap(swapped.chain[0], swapped.chain[1]);
    EXPECT_NE(base, swapped);
    state::Rule other_exit = base;
    other_exit.exit = state::RuleExit::Leaves;
    EXPECT_NE(base, other_exit);
    state::Rule other_to = base;
    // std::get needs the destination of kFullRule to be a key and throws for any other kind. Only
    // the id inside it changes, from `k1` to `k9`, so the comparison has to look into the
    // destination, not just at its kind.
    std::get<state::DestinationKey>(other_to.to).key_id = "k9";
    EXPECT_NE(base, other_to);
    state::Rule other_hold = base;
    other_hold.hold_minutes = 11;
    EXPECT_NE(base, other_hold);
}

// JSON has no notation for infinity, so the writer puts null there. This goes one way only: in
// Refusals a null value for a condition is turned away.
TEST(RoutingRules, NonFiniteNumberIsWrittenAsNull) {
    // Built in memory because no JSON input can supply an infinite number.
    state::Condition c{"s", state::ConditionOp::Lt, state::Scalar(std::numeric_limits<double>::infinity())};
    // The fields are set by position, in the written order from id to exit. The empty braces for
    // the last three show their defaults in the output: destination `device`, an empty chain and
    // exit `leaves`.
    EXPECT_EQ(json::write_compact(state::Rule{"a", "b", state::Match{{state::Group{{c}}}}, 0, {}, {}, {}}),
              R"({"id":"a","name":"b","match":{"any":[{"all":[{"signal":"s","op":"<","value":null}]}]},)"
              R"("hold_minutes":0,"to":{"kind":"device"},"chain":[],"exit":"leaves"})");
}

}  // namespace
