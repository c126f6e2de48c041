/*
 * Checks how routes and destinations are read from JSON, refused, compared and written back.
 * Accepted inputs go through rewritten, which reads both the text and the parsed value, wants
 * equal records and then reads its own output again. Refused inputs go through text_error and
 * value_error, whose messages have to agree once the place is cut off. The tables hold pointers to
 * instances of these templates, so one loop serves several record types.
 */
#include <gtest/gtest.h>

#include "core/json/record.hpp"
#include "core/state/routing_destination.hpp"

namespace json = strell_core::json;
namespace state = strell_core::state;

namespace {

// Reads `in` from text and as an in-memory value, requires both to agree and
// the written text to read back to an equal record, and gives that text.
template <class T>
std::string rewritten(std::string_view in) {
    // Every failing step returns a sentence instead of JSON. It can't equal an expected output, so
    // the table's comparison fails and names the step that went wrong.
    auto from_text = json::read_text<T>(in);
    if (!from_text) return "text refused: " + from_text.error().text();
    auto value = json::parse_value(in);
    if (!value) return "not json: " + value.error().text();
    auto from_value = json::read_value<T>(*value);
    if (!from_value) return "value refused: " + from_value.error().text();
    // The two readers are compared before anything is written, so a difference between them isn't
    // mistaken for a fault of the writer.
    if (!(*from_value == *from_text)) return "text and value read differently";
    std::string out = json::write_compact(*from_text);
    // Comparing the output with the table shows that the writer gives the expected text; this
    // second read shows that the reader accepts that text without losing anything.
    auto again = json::read_text<T>(out);
    if (!again || !(*again == *from_text)) return "does not read back: " + out;
    return out;
}

template <class T>
std::string text_error(std::string_view in) {
    // An accepted input gives a fixed phrase, so a row that expects a refusal fails with a
    // readable mismatch and no error is asked of a successful result.
    auto r = json::read_text<T>(in);
    return r ? "(read fine)" : r.error().text();
}

template <class T>
std::string value_error(std::string_view in) {
    // Parsing comes first and has its own prefix, which keeps a syntax mistake in a row from
    // passing as a refusal by the record's reader. The parsed value holds neither positions nor
    // repeated members.
    auto v = json::parse_value(in);
    if (!v) return "not json: " + v.error().text();
    auto r = json::read_value<T>(*v);
    return r ? "(read fine)" : r.error().text();
}

// The message without the place that JSON text adds.
std::string without_place(const std::string& text) {
    auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
}

// A row for an accepted input. in and out often differ, because member order, unknown members and
// absent optional members are all brought to one form; run is the instance of rewritten for the
// row's type.
struct Rewrite {
    std::string (*run)(std::string_view);
    const char* in;
    const char* out;
};

// Members are judged by the kind alone: a provider on a local route or a model on a device
// destination is dropped just like an unknown member. For a backup on the device the model does
// belong, so there it is kept. Provider names aren't looked up and strings may be empty, as
// no-such-provider and the empty key_id show.
TEST(RoutingDestinations, ReadAndWriteBack) {
    // An absent endpoint is written as null, while an absent pipeline_id or context is left out,
    // and a null context counts as absent. Zero is a real context and is kept. In array form a
    // backup may leave off its last element, the context, but an absent pipeline_id needs a null
    // to hold its position: ["device",null,"m"] has the model m and no pipeline.
    const Rewrite cases[] = {
        // Route
        {rewritten<state::Route>, R"({"kind":"local","provider":"openai"})", R"({"kind":"local"})"},
        {rewritten<state::Route>, R"({"model":"m1","provider":"anthropic","kind":"cloud"})",
         R"({"kind":"cloud","provider":"anthropic","model":"m1"})"},
        {rewritten<state::Route>, R"({"kind":"cloud","provider":"no-such-provider","model":""})",
         R"({"kind":"cloud","provider":"no-such-provider","model":""})"},
        {rewritten<state::Route>, R"({"kind":"peer","addr":"http://10.0.0.7:8100"})",
         R"({"kind":"peer","addr":"http://10.0.0.7:8100"})"},
        {rewritten<state::Route>, R"(["cloud","openai","gpt"])", R"({"kind":"cloud","provider":"openai","model":"gpt"})"},
        {rewritten<state::Route>, R"(["local"])", R"({"kind":"local"})"},
        // Destination
        {rewritten<state::Destination>, R"({"kind":"device","model":"x"})", R"({"kind":"device"})"},
        {rewritten<state::Destination>, R"({"extra":[1,{"a":[]}],"model":"m","provider":"p","key_id":"k","kind":"key"})",
         R"({"kind":"key","key_id":"k","provider":"p","model":"m"})"},
        {rewritten<state::Destination>, R"({"kind":"peer","device_id":"d","model":"m"})",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":null})"},
        {rewritten<state::Destination>, R"({"kind":"peer","device_id":"d","model":"m","endpoint":"http://h:1"})",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":"http://h:1"})"},
        {rewritten<state::Destination>, R"(["peer","d","m",null])",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":null})"},
        {rewritten<state::Destination>, R"(["key","k","p","m"])", R"({"kind":"key","key_id":"k","provider":"p","model":"m"})"},
        // ChainDestination
        {rewritten<state::ChainDestination>, R"({"kind":"device","model":"m"})", R"({"kind":"device"})"},
        {rewritten<state::ChainDestination>, R"({"model":"m","label":"x","provider":"p","key_id":"","kind":"key"})",
         R"({"kind":"key","key_id":"","provider":"p","model":"m"})"},
        {rewritten<state::ChainDestination>, R"(["key","k","p","m"])", R"({"kind":"key","key_id":"k","provider":"p","model":"m"})"},
        {rewritten<state::ChainDestination>, R"(["device"])", R"({"kind":"device"})"},
        // BackupDestination
        {rewritten<state::BackupDestination>, R"({"kind":"device","model":"m"})", R"({"kind":"device","model":"m"})"},
        {rewritten<state::BackupDestination>, R"({"context":4096,"label":"x","model":"","pipeline_id":"p1","kind":"device"})",
         R"({"kind":"device","pipeline_id":"p1","model":"","context":4096})"},
        {rewritten<state::BackupDestination>, R"({"kind":"key","key_id":"k","provider":"p","model":"m","context":0})",
         R"({"kind":"key","key_id":"k","provider":"p","model":"m","context":0})"},
        {rewritten<state::BackupDestination>, R"({"kind":"key","key_id":"k","provider":"p","model":"m","context":4294967295})",
         R"({"kind":"key","key_id":"k","provider":"p","model":"m","context":4294967295})"},
        {rewritten<state::BackupDestination>, R"({"kind":"key","key_id":"k","provider":"p","model":"m","context":null})",
         R"({"kind":"key","key_id":"k","provider":"p","model":"m"})"},
        {rewritten<state::BackupDestination>, R"({"kind":"peer","device_id":"d","model":"m"})",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":null})"},
        {rewritten<state::BackupDestination>, R"({"kind":"peer","device_id":"d","model":"m","endpoint":null,"context":8})",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":null,"context":8})"},
        {rewritten<state::BackupDestination>, R"(["peer","d","m",null])",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":null})"},
        {rewritten<state::BackupDestination>, R"(["peer","d","m","http://h:1",32])",
         R"({"kind":"peer","device_id":"d","model":"m","endpoint":"http://h:1","context":32})"},
        {rewritten<state::BackupDestination>, R"(["device",null,"m"])", R"({"kind":"device","model":"m"})"},
        {rewritten<state::BackupDestination>, R"(["device","p","m",16])",
         R"({"kind":"device","pipeline_id":"p","model":"m","context":16})"},
        {rewritten<state::BackupDestination>, R"(["key","k","p","m"])", R"({"kind":"key","key_id":"k","provider":"p","model":"m"})"},
        // Lists keep their order.
        {rewritten<std::vector<state::BackupDestination>>, R"([["device",null,"b"],{"kind":"device","model":"a"}])",
         R"([{"kind":"device","model":"b"},{"kind":"device","model":"a"}])"},
    };
    // Rows have no label, so the input itself identifies a failing one.
    for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.in;
}

// A row for a refused input, holding both ways of reading it. The expected message is written
// once, with its place, and the place is cut off for the reading from a value.
struct Refusal {
    std::string (*text)(std::string_view);
    std::string (*value)(std::string_view);
    const char* in;
    const char* expected;  // from text; from a value the same without the place
    bool text_only = false;  // a value cannot hold the repeated member
};

// Takes both functions from the same T, so a row can't read text as one type and a value as
// another.
template <class T>
constexpr Refusal refused(const char* in, const char* expected, bool text_only = false) {
    return {text_error<T>, value_error<T>, in, expected, text_only};
}

// Reading goes in two steps, first the kind and then that kind's fields, and the order decides
// which error is seen: {"kind":"cloud"} lacks two members and is refused for the provider, the
// first of them. Kind names are case-sensitive, so Cloud is unknown. ChainDestination has no peer,
// and with just two names to offer its message reads device or key instead of one of a list.
TEST(RoutingDestinations, Refusals) {
    using state::BackupDestination, state::ChainDestination, state::Destination, state::Route;
    // Array lengths don't count the kind, so ["cloud","p"] has length 1. Too few elements name the
    // variant in the message; too many speak of a sequence. A backup's message counts the optional
    // context: Device asks for 3 elements although two are enough. In the lists, the missing model
    // is put at column 63, just after the closing brace at 62, while the unknown kind nope keeps
    // its own place, column 45, its closing quote. An object where a list belongs is put at column
    // 0, before the first character.
    const Refusal cases[] = {
        refused<Route>("5", "invalid type: integer `5`, expected internally tagged enum Route at line 1 column 1"),
        refused<Route>("null", "invalid type: null, expected internally tagged enum Route at line 1 column 4"),
        refused<Destination>(R"("device")",
                             "invalid type: string \"device\", expected internally tagged enum Destination at line 1 column 8"),
        refused<Route>("{}", "missing field `kind` at line 1 column 2"),
        refused<Route>("[]", "missing field `kind` at line 1 column 2"),
        refused<Route>(R"({"kind":"Cloud"})",
                       "unknown variant `Cloud`, expected one of `local`, `cloud`, `peer` at line 1 column 15"),
        refused<Destination>(R"({"kind":"Cloud"})",
                             "unknown variant `Cloud`, expected one of `device`, `key`, `peer` at line 1 column 15"),
        refused<Route>(R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"),
        refused<Route>(R"([5])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"),
        refused<Route>(R"({"kind":"local","kind":"local"})", "duplicate field `kind` at line 1 column 22", true),
        // Errors in the kind's fields have no place of their own at the top.
        refused<Route>(R"({"kind":"cloud","provider":"p"})", "missing field `model`"),
        refused<Route>(R"({"kind":"cloud"})", "missing field `provider`"),
        refused<Route>(R"({"kind":"cloud","provider":"a","provider":"b","model":"m"})", "duplicate field `provider`", true),
        refused<Route>(R"({"kind":"peer","addr":null})", "invalid type: null, expected a string"),
        refused<Destination>(R"({"kind":"peer","addr":"http://h:1"})", "missing field `device_id`"),
        refused<Destination>(R"({"kind":"peer","device_id":"d"})", "missing field `model`"),
        refused<Destination>(R"({"kind":"key","key_id":"k","model":"m"})", "missing field `provider`"),
        refused<Destination>(R"({"kind":"peer","device_id":"d","model":"m","endpoint":5})",
                             "invalid type: integer `5`, expected a string"),
        // Array form: exactly the kind's fields.
        refused<Route>(R"(["cloud","p"])", "invalid length 1, expected struct variant Route::Cloud with 2 elements"),
        refused<Route>(R"(["peer"])", "invalid length 0, expected struct variant Route::Peer with 1 element"),
        refused<Route>(R"(["cloud","p","m","x"])", "invalid length 3, expected 2 elements in sequence"),
        refused<Route>(R"(["peer","a","b"])", "invalid length 2, expected 1 element in sequence"),
        refused<Destination>(R"(["peer","d","m"])",
                             "invalid length 2, expected struct variant Destination::Peer with 3 elements"),
        refused<Destination>(R"(["device",1])", "invalid length 1, expected 0 elements in sequence"),
        refused<Destination>(R"(["key","k","p"])", "invalid length 2, expected struct variant Destination::Key with 3 elements"),
        // A field's own error comes before the length.
        refused<Destination>(R"(["key","k","p",5,"x"])", "invalid type: integer `5`, expected a string"),
        // ChainDestination
        refused<ChainDestination>(R"({"kind":"peer","device_id":"d","model":"m"})",
                                  "unknown variant `peer`, expected `device` or `key` at line 1 column 14"),
        refused<ChainDestination>(R"({"kind":"key","key_id":"k","provider":"p"})", "missing field `model`"),
        refused<ChainDestination>(R"({"kind":"key","provider":"p"})", "missing field `key_id`"),
        refused<ChainDestination>(R"({"kind":"key","key_id":"k","provider":"p","model":null})",
                                  "invalid type: null, expected a string"),
        refused<ChainDestination>("true", "invalid type: boolean `true`, expected internally tagged enum ChainDestination at line 1 column 4"),
        refused<ChainDestination>(R"(["device","m"])", "invalid length 1, expected 0 elements in sequence"),
        refused<ChainDestination>(R"(["key","k","p"])",
                                  "invalid length 2, expected struct variant ChainDestination::Key with 3 elements"),
        refused<ChainDestination>(R"({"model":"m","kind":"device","kind":"device"})", "duplicate field `kind` at line 1 column 35",
                                  true),
        // BackupDestination
        refused<BackupDestination>(R"({"kind":"cloud"})",
                                   "unknown variant `cloud`, expected one of `device`, `key`, `peer` at line 1 column 15"),
        refused<BackupDestination>("[]", "missing field `kind` at line 1 column 2"),
        refused<BackupDestination>(R"({"kind":"device"})", "missing field `model`"),
        refused<BackupDestination>(R"({"kind":"device","model":null})", "invalid type: null, expected a string"),
        refused<BackupDestination>(R"({"kind":"device","pipeline_id":7,"model":"m"})", "invalid type: integer `7`, expected a string"),
        refused<BackupDestination>(R"({"kind":"peer","model":"m"})", "missing field `device_id`"),
        refused<BackupDestination>(R"({"kind":"key","key_id":"k","model":"m"})", "missing field `provider`"),
        refused<BackupDestination>(R"({"kind":"key","key_id":"k","key_id":"k","provider":"p","model":"m"})",
                                   "duplicate field `key_id`", true),
        refused<BackupDestination>(R"({"kind":"device","model":"m","context":-1})", "invalid value: integer `-1`, expected u32"),
        refused<BackupDestination>(R"({"kind":"device","model":"m","context":4294967296})",
                                   "invalid value: integer `4294967296`, expected u32"),
        refused<BackupDestination>(R"({"kind":"device","model":"m","context":1.5})",
                                   "invalid type: floating point `1.5`, expected u32"),
        refused<BackupDestination>(R"({"kind":"device","model":"m","context":"4096"})",
                                   "invalid type: string \"4096\", expected u32"),
        refused<BackupDestination>(R"(["peer","d","m"])",
                                   "invalid length 2, expected struct variant BackupDestination::Peer with 4 elements"),
        refused<BackupDestination>(R"(["device","m"])",
                                   "invalid length 1, expected struct variant BackupDestination::Device with 3 elements"),
        refused<BackupDestination>(R"(["device"])",
                                   "invalid length 0, expected struct variant BackupDestination::Device with 3 elements"),
        refused<BackupDestination>(R"(["key","k","p"])",
                                   "invalid length 2, expected struct variant BackupDestination::Key with 4 elements"),
        refused<BackupDestination>(R"(["key","k","p","m",1,2])", "invalid length 5, expected 4 elements in sequence"),
        // Inside a list read from text, a kind's error takes the place where its object ends.
        refused<std::vector<ChainDestination>>(R"([{"kind":"device"}, {"kind":"key","key_id":"k","provider":"p"} ])",
                                               "missing field `model` at line 1 column 63"),
        refused<std::vector<BackupDestination>>(R"([{"kind":"device","model":"m"},{"kind":"nope"}])",
                                                "unknown variant `nope`, expected one of `device`, `key`, `peer` at line 1 column 45"),
        refused<std::vector<BackupDestination>>(R"({"kind":"device","model":"m"})",
                                                "invalid type: map, expected a sequence at line 1 column 0"),
    };
    for (const auto& c : cases) {
        // Reading from text must give the whole message with its place, where the row has one.
        EXPECT_EQ(c.text(c.in), c.expected) << c.in;
        // A repeated member is merged when the value is parsed, so the second reading would
        // succeed and there would be no message to compare.
        if (!c.text_only) {
            // Rows whose message has no place pass through without_place unchanged, so both sorts
            // of row share this check.
            EXPECT_EQ(c.value(c.in), without_place(c.expected)) << c.in;
        }
    }
}

TEST(RoutingDestinations, RepeatedMemberInAValueKeepsTheLast) {
    // Parsing keeps b for provider, so nothing of the repeat is left for the record's reader to
    // notice. Read directly from text, this same input is refused as a duplicate field in the
    // table above.
    auto v = json::parse_value(R"({"kind":"cloud","provider":"a","provider":"b","model":"m"})");
    ASSERT_TRUE(v);
    // Calls route_from_value by name, where the tables go through json::read_value.
    auto route = state::route_from_value(*v);
    ASSERT_TRUE(route) << route.error().text();
    // The fields are provider and then model, so b is the provider given last.
    EXPECT_EQ(*route, state::Route(state::RouteCloud{"b", "m"}));
}

TEST(RoutingDestinations, Equality) {
    using state::ChainDevice, state::ChainKey;
    // Both lists hold the same two destinations in opposite order. They must differ, since a
    // comparison that ignored the order would miss a reordered chain.
    std::vector<state::ChainDestination> ab{ChainKey{"k", "a", "m"}, ChainDevice{}};
    std::vector<state::ChainDestination> ba{ChainDevice{}, ChainKey{"k", "a", "m"}};
    EXPECT_NE(ab, ba);
    EXPECT_EQ(state::ChainDestination(ChainDevice{}), state::ChainDestination(ChainDevice{}));
    // The keys differ in nothing but the case of the model name, which is enough to make them
    // unequal.
    EXPECT_NE(state::ChainDestination(ChainKey{"k", "a", "m"}), state::ChainDestination(ChainKey{"k", "a", "M"}));

    // An absent endpoint and an empty one are different states. Treating them as equal would hide
    // a change from one to the other.
    state::DestinationPeer none{"d", "m", std::nullopt};
    state::DestinationPeer empty{"d", "m", std::string()};
    EXPECT_NE(state::Destination(none), state::Destination(empty));
    EXPECT_EQ(state::Destination(none), state::Destination(state::DestinationPeer{"d", "m", std::nullopt}));
    // Same fields, different kinds.
    EXPECT_NE(state::Destination(state::DestinationKey{"k", "p", "m"}), state::Destination(state::DestinationDevice{}));
    // A default-built Route is a local one, so code that leaves a route unset gets the same value
    // as code that picks local.
    EXPECT_EQ(state::Route(), state::Route(state::RouteLocal{}));
}

TEST(RoutingDestinations, PrettyLayoutFollowsTheEnclosingWriter) {
    // Passing true asks for the indented layout. The destination's writer takes its layout from
    // the writer it is given, so a destination follows the document it is written into.
    json::Writer w(true);
    // The fields are device id, model, endpoint and context. The endpoint is left empty and the
    // context is set, so the output shows how each of the two is treated.
    state::write_backup_destination(w, state::BackupPeer{"d", "m", std::nullopt, 8192});
    // The endpoint appears as null although it is absent, while the context is there because it
    // has a value; without one its line would be missing and null would end the object.
    EXPECT_EQ(w.text(),
              "{\n"
              "  \"kind\": \"peer\",\n"
              "  \"device_id\": \"d\",\n"
              "  \"model\": \"m\",\n"
              "  \"endpoint\": null,\n"
              "  \"context\": 8192\n"
              "}");
}

}  // namespace
