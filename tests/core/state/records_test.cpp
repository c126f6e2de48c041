/*
 * Runs the small state records through one table whose rows name a function that reads JSON and
 * gives either the rewritten text or the error. Both outcomes are strings, so accepted and refused
 * inputs stand side by side and one comparison covers them. Most rows read from text; two read
 * from a parsed value, where messages have no line and column.
 */
#include "core/state/records.hpp"

#include <gtest/gtest.h>

#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

// The prefix on a failure sets a refusal apart from written JSON. A row that unexpectedly fails to
// read therefore shows the reason in the mismatch.
template <class T>
std::string read_write(std::string_view text) {
    auto r = json::read_text<T>(text);
    if (!r) return "error: " + r.error().text();
    return json::write_compact(*r);
}

// By the time the record is read here the text has already been parsed into a value, so positions
// are gone and the same mistake gives a shorter message than read_write does.
template <class T>
std::string read_write_value(std::string_view text) {
    auto r = json::read_value<T>(value_of(text));
    if (!r) return "error: " + r.error().text();
    return json::write_compact(*r);
}

TEST(SmallRecords, ReadAndWriteBack) {
    struct Case {
        const char* what;
        // Each instance of the two templates has this signature whatever its record type, which
        // lets different records share the table.
        std::string (*run)(std::string_view);
        const char* input;
        const char* output;
    };
    // Proc, Remover and Operation refuse an array that is too short, while Invitation fills the
    // rest with defaults: [true,3] leaves refusals at 0 and last_shown null. A name may also be
    // given as an object with one null member, so {"connect":null} reads as connect and is written
    // back as a plain string. A connect change may omit its model as an object but not as an
    // array. Its field errors have no place even when read from text.
    const Case cases[] = {
        {"proc without start", read_write<Proc>, R"({"pid":12,"x":1})", R"({"pid":12,"started":null})"},
        {"proc array", read_write<Proc>, "[4294967295,18446744073709551615]",
         R"({"pid":4294967295,"started":18446744073709551615})"},
        {"proc negative", read_write<Proc>, R"({"pid":-1})", "error: invalid value: integer `-1`, expected u32 at line 1 column 9"},
        {"proc too big", read_write<Proc>, R"({"pid":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {"proc short array", read_write<Proc>, "[1]", "error: invalid length 1, expected struct Proc with 2 elements at line 1 column 3"},
        {"remover short array", read_write<Remover>, "[]",
         "error: invalid length 0, expected struct Remover with 2 elements at line 1 column 2"},
        {"remover missing pid", read_write<Remover>, R"({"started":1})", "error: missing field `pid` at line 1 column 13"},
        {"app session", read_write<AppSession>, R"({"processes":[{"pid":1,"started":2}],"app":"codex"})",
         R"({"app":"codex","processes":[{"pid":1,"started":2}]})"},
        {"app session wrong type", read_write<AppSession>, "7",
         "error: invalid type: integer `7`, expected struct Session at line 1 column 1"},
        {"operation", read_write<Operation>, R"({"id":"o","action":"change_model","from":"cli"})",
         R"({"id":"o","action":"change_model","from":"cli"})"},
        {"operation object name", read_write<Operation>, R"({"id":"o","action":{"connect":null},"from":{"desktop":null}})",
         R"({"id":"o","action":"connect","from":"desktop"})"},
        {"operation object name with a value", read_write<Operation>, R"({"id":"o","action":{"connect":true},"from":"cli"})",
         "error: invalid type: boolean `true`, expected unit variant at line 1 column 34"},
        {"operation unknown action", read_write<Operation>, R"({"id":"o","action":"swap","from":"cli"})",
         "error: unknown variant `swap`, expected one of `connect`, `disconnect`, `change_model` at line 1 column 25"},
        {"operation unknown from, in memory", read_write_value<Operation>, R"({"id":"o","action":"connect","from":"web"})",
         "error: unknown variant `web`, expected `desktop` or `cli`"},
        {"operation number, in memory", read_write_value<Operation>, R"({"id":"o","action":1,"from":"cli"})",
         "error: invalid type: integer `1`, expected string or map"},
        {"operation without from", read_write<Operation>, R"({"id":"o","action":"connect"})",
         "error: missing field `from` at line 1 column 29"},
        {"operation array", read_write<Operation>, R"(["o","disconnect"])",
         "error: invalid length 2, expected struct Operation with 3 elements at line 1 column 18"},
        {"connect without model", read_write<PendingChange>, R"({"kind":"connect"})", R"({"kind":"connect","model":null})"},
        {"connect with model", read_write<PendingChange>, R"({"model":"m","kind":"connect","x":1})",
         R"({"kind":"connect","model":"m"})"},
        {"connect array", read_write<PendingChange>, R"(["connect"])",
         "error: invalid length 0, expected struct variant PendingChange::Connect with 1 element"},
        {"connect twice a model", read_write<PendingChange>, R"({"kind":"connect","model":"a","model":"b"})",
         "error: duplicate field `model`"},
        {"update", read_write<PendingChange>, R"({"kind":"update"})", R"({"kind":"update"})"},
        {"invitation defaults", read_write<Invitation>, "{}",
         R"({"suppressed":false,"shown":0,"refusals":0,"last_shown":null})"},
        {"invitation array", read_write<Invitation>, "[true,3]",
         R"({"suppressed":true,"shown":3,"refusals":0,"last_shown":null})"},
    };
    // The row's label goes into the failure message, since several rows share the same function.
    for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.output) << c.what;
}

}  // namespace
}  // namespace strell_core::state
