/*
 * Checks how routing policy documents and routing refusals are read from JSON and written back,
 * down to the exact output text and error messages. The larger tests are tables: each row pairs an
 * input with what must come out of it, and a loop after the table runs the rows and prints the
 * input of a row that fails. Policy documents can enter by two paths, directly from text or from a
 * parsed boost::json value, and the tables spell out where the two may answer differently. The
 * strings and the builder at the top are shared, so a change to one of them shifts expected
 * outputs and error columns in many rows.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/state/routing_policy.hpp"
#include "tests/core/state/round_trip.hpp"

namespace json = strell_core::json;
namespace state = strell_core::state;

namespace {

// Ties the two readers and the writer together in a fixed order: from text, from a parsed value,
// then the writer. The tables below use it to get the rewritten text of an input, or the error
// that either reader gives for it.
const auto policy_doc = strell_core::state::testing::RoundTrip{
    [](std::string_view in) { return state::read_routing_policy(in); },
    [](const boost::json::value& v) { return state::routing_policy_from_value(v); },
    [](json::Writer& w, const auto& doc) { state::write_routing_policy(w, doc); }};

// A document around the given members, which come before `default`.
std::string doc_with(std::string_view members) {
    // The members must bring their own trailing comma. The fixed part before them is 58 characters
    // long, so they start at column 59, and the columns expected in Refusals build on that. With
    // `"rules":null,` the name ends at column 65, the colon is 66 and null fills 67 to 70, which
    // is where the error is placed.
    return R"({"policy_id":"p","policy_source":"pinned","revision":"r1",)" + std::string(members) +
           R"("default":{"kind":"device"}})";
}

// `override`, `rules` and `refs` are written even when the input lacks them, while an absent
// `meta` and an empty `default_backups` are not. The last character is the document's closing
// brace, which the rows that insert `meta` just before the end count on. The string also serves as
// valid input further down.
constexpr const char* kMinimalOut =
    R"({"policy_id":"p","policy_source":"pinned","revision":"r1","override":null,"rules":[],)"
    R"("default":{"kind":"device"},"refs":{"key_ids":[],"peer_device_ids":[]}})";

// Input form of a rule, with a whole number as the condition's value and no `chain`, so that
// writing it back has something to change.
constexpr const char* kRule =
    R"({"id":"r","name":"n","match":{"any":[{"all":[{"signal":"device.cpu_pct","op":">","value":90}]}]},)"
    R"("hold_minutes":2,"to":{"kind":"key","key_id":"k1","provider":"openai","model":"g"},"exit":"leaves"})";
// What kRule must turn into: 90 becomes 90.0 because a condition's number is held as floating
// point, and an empty `chain` appears between `to` and `exit`. The 2 of `hold_minutes` stays a
// whole number.
constexpr const char* kRuleOut =
    R"({"id":"r","name":"n","match":{"any":[{"all":[{"signal":"device.cpu_pct","op":">","value":90.0}]}]},)"
    R"("hold_minutes":2,"to":{"kind":"key","key_id":"k1","provider":"openai","model":"g"},"chain":[],"exit":"leaves"})";

// The input lists its members in the reverse of the written order, so the test also shows that
// input order has no effect on the output.
TEST(RoutingPolicy, MinimalDocumentGainsItsAlwaysWrittenMembers) {
    auto doc = state::read_routing_policy(R"({"default":{"kind":"device"},"revision":"r1","policy_source":"pinned","policy_id":"p"})");
    // An ASSERT, since the lines below dereference doc. The streamed text is evaluated only when
    // the check fails, so error() is not called on a successful read.
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_FALSE(doc->override);
    EXPECT_TRUE(doc->rules.empty());
    EXPECT_TRUE(doc->default_backups.empty());
    EXPECT_EQ(doc->refs, state::Refs{});
    // An absent meta is kept apart from an empty one, unlike refs, where a missing member simply
    // reads as empty lists.
    EXPECT_FALSE(doc->meta);
    // The desired-state file's layout: two spaces per level.
    EXPECT_EQ(json::write_pretty(*doc),
              "{\n"
              "  \"policy_id\": \"p\",\n"
              "  \"policy_source\": \"pinned\",\n"
              "  \"revision\": \"r1\",\n"
              "  \"override\": null,\n"
              "  \"rules\": [],\n"
              "  \"default\": {\n"
              "    \"kind\": \"device\"\n"
              "  },\n"
              "  \"refs\": {\n"
              "    \"key_ids\": [],\n"
              "    \"peer_device_ids\": []\n"
              "  }\n"
              "}");
}

TEST(RoutingPolicy, ReadAndWriteBack) {
    // Both the object input and the array input have to arrive at this one text. The
    // config_version is 2^64 - 1, the largest u64, which a detour through a double would round up
    // to 2^64. The override's `endpoint` is written as null although the object input leaves it
    // out.
    const std::string full_out =
        std::string(R"({"policy_id":"pol-1","policy_source":"org_default","revision":"","override":{"kind":"peer","device_id":"d2","model":"m","endpoint":null},)") +
        R"("rules":[)" + kRuleOut + R"(],"default":{"kind":"key","key_id":"k1","provider":"anthropic","model":"c"},)" +
        R"("default_backups":[{"kind":"device","model":"local"},{"kind":"peer","device_id":"d2","model":"m","endpoint":"http://h:1","context":8192}],)" +
        R"("refs":{"key_ids":["k1"],"peer_device_ids":["d2"]},)" +
        R"("meta":{"config_version":18446744073709551615,"operation_id":"op","routing_attempt_id":"ra","workflow_attempt_id":"wa"}})";
    struct Case {
        std::string in;
        std::string out;
    };
    // Array forms go by position, and nested records do the same: in
    // `[[[[["device.cpu_pct",">",90]]]]]` the five levels are the match, its `any` list, a group,
    // its `all` list and the condition. In the meta rows, inserting at size() - 1 puts the new
    // member inside the closing brace of kMinimalOut. A config_version of 0 is a value and is
    // written, whereas null counts as absent and is dropped.
    const Case cases[] = {
        // Every member, in a shuffled order, with an unknown member that is dropped.
        {std::string(R"({"meta":{"workflow_attempt_id":"wa","routing_attempt_id":"ra","operation_id":"op","config_version":18446744073709551615},)") +
             R"("unknown":{"deep":[1,{"x":null}]},"refs":{"peer_device_ids":["d2"],"key_ids":["k1"]},)" +
             R"("default_backups":[{"kind":"device","model":"local"},{"kind":"peer","device_id":"d2","model":"m","endpoint":"http://h:1","context":8192}],)" +
             R"("default":{"kind":"key","key_id":"k1","provider":"anthropic","model":"c"},"rules":[)" + kRule + "]," +
             R"("override":{"kind":"peer","device_id":"d2","model":"m"},"revision":"","policy_source":"org_default","policy_id":"pol-1"})",
         full_out},
        // The same in the array form, with every nested record in its array form too.
        {std::string(R"(["pol-1","org_default","",["peer","d2","m",null],[["r","n",[[[[["device.cpu_pct",">",90]]]]],2,["key","k1","openai","g"],[],"leaves"]],)") +
             R"(["key","k1","anthropic","c"],[["device",null,"local"],["peer","d2","m","http://h:1",8192]],)" +
             R"([["k1"],["d2"]],[18446744073709551615,"op","ra","wa"]])",
         full_out},
        // Six elements make a whole document.
        {R"(["p","pinned","r1",null,[],{"kind":"device"}])", kMinimalOut},
        {R"(["p","pinned","r1",null,[],{"kind":"device"},[],{},null])", kMinimalOut},
        {doc_with(R"("override":null,)"), kMinimalOut},
        {doc_with(R"("meta":null,)"), kMinimalOut},
        {doc_with(R"("default_backups":[],)"), kMinimalOut},
        {doc_with(R"("refs":[],)"), kMinimalOut},
        {doc_with(R"("refs":{"key_ids":[]},)"), kMinimalOut},
        // A present meta is written even when empty; inside it only what is present.
        {doc_with(R"("meta":{},)"), std::string(kMinimalOut).insert(std::string(kMinimalOut).size() - 1, R"(,"meta":{})")},
        {doc_with(R"("meta":[],)"), std::string(kMinimalOut).insert(std::string(kMinimalOut).size() - 1, R"(,"meta":{})")},
        {doc_with(R"("meta":{"config_version":null,"operation_id":null,"routing_attempt_id":"ra"},)"),
         std::string(kMinimalOut).insert(std::string(kMinimalOut).size() - 1, R"(,"meta":{"routing_attempt_id":"ra"})")},
        {doc_with(R"("meta":[0],)"),
         std::string(kMinimalOut).insert(std::string(kMinimalOut).size() - 1, R"(,"meta":{"config_version":0})")},
    };
    for (const auto& c : cases) EXPECT_EQ(policy_doc.rewritten(c.in), c.out) << c.in;
}

// An unknown source name is not an error but reads as Other, and since names are case sensitive
// `Pinned` ends up there too. The unknown spelling is not kept: `fleet` goes in and `other` comes
// out. A name may also be given as an object whose single member is null.
TEST(RoutingPolicy, PolicySourceNames) {
    struct Case {
        const char* in;
        state::PolicySource read;
    };
    const Case cases[] = {
        {R"("pinned")", state::PolicySource::Pinned},      {R"("selector")", state::PolicySource::Selector},
        {R"("org_default")", state::PolicySource::OrgDefault}, {R"("other")", state::PolicySource::Other},
        {R"("fleet")", state::PolicySource::Other},        {R"("")", state::PolicySource::Other},
        {R"("Pinned")", state::PolicySource::Other},       {R"({"selector":null})", state::PolicySource::Selector},
        {R"({"fleet":null})", state::PolicySource::Other},
    };
    for (const auto& c : cases) {
        // The input is pasted in as raw JSON and carries its own quotes or braces, which lets one
        // table hold both the string form and the object form.
        auto text = R"({"policy_id":"p","revision":"r","default":{"kind":"device"},"policy_source":)" + std::string(c.in) + "}";
        auto doc = state::read_routing_policy(text);
        ASSERT_TRUE(doc) << c.in << ": " << doc.error().text();
        EXPECT_EQ(doc->policy_source, c.read) << c.in;
        // The same text goes through the second reader by way of a parsed value, so both are held
        // to the same expectations.
        auto value = json::parse_value(text);
        ASSERT_TRUE(value);
        auto from_value = state::routing_policy_from_value(*value);
        ASSERT_TRUE(from_value) << c.in << ": " << from_value.error().text();
        EXPECT_EQ(from_value->policy_source, c.read) << c.in;
        // Written back as one of the four names.
        auto out = json::write_compact(*doc);
        // The closing quote is part of the searched text, so a longer name that merely starts the
        // same way would not match.
        EXPECT_NE(out.find(std::string("\"policy_source\":\"") + std::string(state::text_of(c.read)) + "\""),
                  std::string::npos)
            << out;
    }
    // The loop takes its expected spelling from text_of itself; this line ties one name to a
    // literal.
    EXPECT_EQ(state::text_of(state::PolicySource::OrgDefault), "org_default");
}

// Seven entries in each list show that nothing is capped, sorted or merged, not even rules with
// equal ids.
TEST(RoutingPolicy, EveryRuleAndBackupIsKeptInOrder) {
    std::string backups, rules;
    for (int i = 0; i < 7; ++i) {
        // The comma operator puts both appends under the one `if`, so neither list starts with a
        // comma.
        if (i) backups += ",", rules += ",";
        backups += R"({"kind":"key","key_id":"k)" + std::to_string(i) + R"(","provider":"p","model":"m"})";
        // Rules sharing an id are the routing subsystem's to refuse, not the reader's.
        rules += R"(["same","n)" + std::to_string(i) + R"(",[[]],0,["device"],[],"sticky"])";
    }
    auto doc = state::read_routing_policy(doc_with(R"("default_backups":[)" + backups + R"(],"rules":[)" + rules + "],"));
    ASSERT_TRUE(doc) << doc.error().text();
    // Both sizes are asserted, not just expected, because the loop below indexes up to 6 in each
    // list.
    ASSERT_EQ(doc->default_backups.size(), 7u);
    ASSERT_EQ(doc->rules.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        // std::get throws if the entry was read as another kind of backup, so this line checks the
        // kind along with the key id.
        EXPECT_EQ(std::get<state::BackupKey>(doc->default_backups[i]).key_id, "k" + std::to_string(i));
        EXPECT_EQ(doc->rules[i].name, "n" + std::to_string(i));
    }
    // Comparing whole documents after a second read also covers the fields the loop does not look
    // at, such as the shared rule id.
    auto again = state::read_routing_policy(json::write_pretty(*doc));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *doc);
}

// Pins down the message and the place of each refusal. If several required members are missing,
// the first in written order is named: given only `default` and `policy_id`, that is
// `policy_source`, not `revision`. The place is then the closing brace, as the object has to end
// before a member is known to be missing.
TEST(RoutingPolicy, Refusals) {
    struct Case {
        std::string in;
        std::string from_text;
        std::string from_value;  // empty: the text's message without its place
    };
    auto no_place = [](const std::string& t) { return t.substr(0, t.rfind(" at line ")); };
    // A parsed object holds one member per name, so a repeated name can be refused only from text,
    // and the value side reads fine. -1 is an integer out of range, hence an invalid value, but
    // 2^64 does not fit a u64, becomes floating point and is an invalid type. The array
    // `["p","pinned","r"]` is reported with length 5, not 3: `override` and `rules` at positions 3
    // and 4 may be absent, so `default` at position 5 is the first element truly lacking.
    const Case cases[] = {
        {R"({"policy_id":"p","policy_source":"pinned","revision":"r"})", "missing field `default` at line 1 column 57", ""},
        {R"({"policy_source":"pinned","revision":"r"})", "missing field `policy_id` at line 1 column 41", ""},
        {R"({"default":{"kind":"device"},"policy_id":"p"})", "missing field `policy_source` at line 1 column 45", ""},
        {R"({"policy_id":"p","policy_source":"pinned","default":{"kind":"device"}})",
         "missing field `revision` at line 1 column 70", ""},
        // A wrong type is found before the missing members.
        {R"({"revision":7})", "invalid type: integer `7`, expected a string at line 1 column 13", ""},
        {R"({"policy_id":null})", "invalid type: null, expected a string at line 1 column 17", ""},
        {doc_with(R"("rules":[],"rules":[],)"), "duplicate field `rules` at line 1 column 76", "(read fine)"},
        {doc_with(R"("override":null,"override":null,)"), "duplicate field `override` at line 1 column 84", "(read fine)"},
        {doc_with(R"("meta":{"operation_id":"a","operation_id":"b"},)"), "duplicate field `operation_id` at line 1 column 99",
         "(read fine)"},
        {doc_with(R"("refs":{"key_ids":[],"key_ids":[]},)"), "duplicate field `key_ids` at line 1 column 88", "(read fine)"},
        // null is no list and no Refs.
        {doc_with(R"("rules":null,)"), "invalid type: null, expected a sequence at line 1 column 70", ""},
        {doc_with(R"("default_backups":null,)"), "invalid type: null, expected a sequence at line 1 column 80", ""},
        {doc_with(R"("refs":null,)"), "invalid type: null, expected struct Refs at line 1 column 69", ""},
        {doc_with(R"("refs":5,)"), "invalid type: integer `5`, expected struct Refs at line 1 column 66", ""},
        {doc_with(R"("refs":{"key_ids":null},)"), "invalid type: null, expected a sequence at line 1 column 80", ""},
        {doc_with(R"("refs":{"peer_device_ids":[7]},)"), "invalid type: integer `7`, expected a string at line 1 column 86", ""},
        {doc_with(R"("refs":[[],[],[]],)"), "trailing characters at line 1 column 73",
         "invalid length 3, expected fewer elements in array"},
        {doc_with(R"("meta":"m",)"), "invalid type: string \"m\", expected struct RoutingMeta at line 1 column 68", ""},
        {doc_with(R"("meta":{"config_version":-1},)"), "invalid value: integer `-1`, expected u64 at line 1 column 85", ""},
        {doc_with(R"("meta":{"config_version":1.5},)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 86", ""},
        {doc_with(R"("meta":{"config_version":18446744073709551616},)"),
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 103", ""},
        {doc_with(R"("meta":{"workflow_attempt_id":1},)"), "invalid type: integer `1`, expected a string at line 1 column 89", ""},
        {R"({"policy_source":5})", "expected value at line 1 column 18", "invalid type: integer `5`, expected string or map"},
        {R"({"policy_source":{"selector":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 30", ""},
        {R"({"policy_source":{"selector":{}}})", "invalid type: map, expected unit variant at line 1 column 29", ""},
        {R"({"policy_source":{}})", "expected value at line 1 column 18", "invalid value: map, expected map with a single key"},
        {R"({"policy_source":{"pinned":null,"selector":null}})", "expected value at line 1 column 31",
         "invalid value: map, expected map with a single key"},
        // Array form.
        {R"([])", "invalid length 0, expected struct RoutingPolicyDocument with 9 elements at line 1 column 2", ""},
        {R"(["p","pinned","r"])", "invalid length 5, expected struct RoutingPolicyDocument with 9 elements at line 1 column 18", ""},
        {R"(["p","pinned","r",null,[]])", "invalid length 5, expected struct RoutingPolicyDocument with 9 elements at line 1 column 26", ""},
        {R"(["p","pinned","r",null,[],["device"],[],{},null,1])", "trailing characters at line 1 column 49",
         "invalid length 10, expected fewer elements in array"},
        {R"("policy")", "invalid type: string \"policy\", expected struct RoutingPolicyDocument at line 1 column 8", ""},
        {R"(7)", "invalid type: integer `7`, expected struct RoutingPolicyDocument at line 1 column 1", ""},
        // A nested record's failure is the document's.
        {doc_with(R"("override":{"kind":"key"},)"), "missing field `key_id` at line 1 column 83", ""},
        {R"({"default":{"kind":"local"}})",
         "unknown variant `local`, expected one of `device`, `key`, `peer` at line 1 column 26", ""},
        {doc_with(R"("default_backups":[{"kind":"device","model":"m"},["device","m"]],)"),
         "invalid length 1, expected struct variant BackupDestination::Device with 3 elements at line 1 column 121", ""},
        {doc_with(R"("rules":[{"id":"r"}],)"), "missing field `name` at line 1 column 77", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy_doc.text_error(c.in), c.from_text) << c.in;
        EXPECT_EQ(policy_doc.value_error(c.in), c.from_value.empty() ? no_place(c.from_text) : c.from_value) << c.in;
    }
}

TEST(RoutingPolicy, OptionalFormReadsNullAsNone) {
    // There are two layers here: the outer result says whether the read succeeded, the inner
    // optional whether there is a document. For null the read succeeds and the optional is empty.
    auto none = json::read_text<std::optional<state::RoutingPolicyDocument>>("null");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(*none);
    auto some = json::read_text<std::optional<state::RoutingPolicyDocument>>(kMinimalOut);
    ASSERT_TRUE(some) << some.error().text();
    // The inner optional needs its own check before the next line reaches through both layers.
    ASSERT_TRUE(*some);
    EXPECT_EQ((*some)->policy_id, "p");
    EXPECT_EQ(json::write_compact(std::optional<state::RoutingPolicyDocument>()), "null");
}

// `revision` may be missing or null and is written as null either way, while `reason` is required
// but may be an empty string.
TEST(RoutingRefusal, ReadAndWrite) {
    struct Case {
        const char* in;
        const char* result;  // the written record, or the error from text
    };
    // Omitting `revision` is fine in an object but not in an array, where each slot has to be
    // there: `[null,"x"]` reads, `[]` already fails at length 0.
    const Case cases[] = {
        {R"({"reason":"invalid routing_policy: missing field `default`"})",
         R"({"revision":null,"reason":"invalid routing_policy: missing field `default`"})"},
        {R"({"note":1,"reason":"x","revision":"r7"})", R"({"revision":"r7","reason":"x"})"},
        {R"({"revision":null,"reason":""})", R"({"revision":null,"reason":""})"},
        {R"([null,"x"])", R"({"revision":null,"reason":"x"})"},
        {R"({"revision":"r7"})", "missing field `reason` at line 1 column 17"},
        {R"({"revision":7,"reason":"x"})", "invalid type: integer `7`, expected a string at line 1 column 13"},
        {R"(["r7"])", "invalid length 1, expected struct RoutingRefusal with 2 elements at line 1 column 6"},
        {R"([])", "invalid length 0, expected struct RoutingRefusal with 2 elements at line 1 column 2"},
    };
    for (const auto& c : cases) {
        auto r = json::read_text<state::RoutingRefusal>(c.in);
        // One column serves both outcomes, so a row that unexpectedly succeeds or fails shows the
        // actual record or error next to the expected text.
        EXPECT_EQ(r ? json::write_compact(*r) : r.error().text(), c.result) << c.in;
    }
}

}  // namespace
