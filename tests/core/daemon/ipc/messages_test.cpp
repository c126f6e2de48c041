/*
 * Checks the text form of pipe requests and replies in both directions. Tables pair a line with
 * the value it must read to, or with the error text it must give, and pair values with the exact
 * text they must be written as. The written requests and four sample replies are then read back
 * and compared, so the reader and the writer can't drift apart. Small helpers turn a value or an
 * error into a plain string, which lets a table row be a single comparison. No socket or runtime
 * is involved.
 */
#include "core/daemon/ipc/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strell_core::daemon::ipc {
namespace {

// The writer fills a string passed by reference; it starts empty on each call, so the result holds
// one request's text.
std::string request_text(const Request& r) {
    std::string out;
    write_ipc_request(r, out);
    return out;
}

std::string reply_text(const Reply& r) {
    std::string out;
    write_ipc_reply(r, out);
    return out;
}

// Gives the error text of a line that must be refused. If the line is readable after all, the
// bracketed name of the request stands in for the error, so the caller's comparison fails and
// shows what was read, and error() isn't asked of a success.
std::string error_of(std::string_view line) {
    auto r = read_ipc_request(line);
    if (r) return "(read as " + std::string(request_name(*r)) + ")";
    return r.error().text();
}

// The names are compared in this exact order. The server test spells out the same list inside an
// Err reply, so a new request name means changing both places.
const std::string kAllNames =
    "one of `Status`, `UpdateNow`, `UpdateApply`, `Reload`, `Shutdown`, `SetServing`, `RemoveModel`, "
    "`SetModelSettings`, `ConnectChanged`, `LoadModel`, `ShowWindow`, `AppChanges`, `Ping`";

TEST(PipeRequestReading, AcceptedForms) {
    struct Case {
        std::string line;
        Request expected;
    };
    // Two members are set and the others keep their defaults, so the SetModelSettings row also
    // shows that absent members read as unset.
    state::ModelSettings settings;
    settings.context = 4096;
    settings.keep_loaded = true;
    // A request without content reads from its bare name or from an object holding null. One with
    // fields reads from an object in any field order, with unknown fields skipped, or from an
    // array such as ["p1",true], where position decides the field.
    const std::vector<Case> cases{
        {"\"Status\"", request::Status{}},
        {" \t\"Status\"\t \n", request::Status{}},
        {"{\"Status\":null}", request::Status{}},
        {"{ \"Status\" : null }", request::Status{}},
        {"\"ShowWindow\"", request::ShowWindow{}},
        {"\"Ping\"", request::Ping{}},
        {"{\"SetServing\":{\"pipeline_id\":\"p1\",\"serve\":true}}", request::SetServing{"p1", true}},
        {"{\"SetServing\":{\"serve\":false,\"pipeline_id\":\"p1\"}}", request::SetServing{"p1", false}},
        {"{\"SetServing\":{\"pipeline_id\":\"p1\",\"extra\":{\"x\":[1,2]},\"serve\":true}}",
         request::SetServing{"p1", true}},
        {"{\"SetServing\":[\"p1\",true]}", request::SetServing{"p1", true}},
        {"{\"RemoveModel\":[\"m\"]}", request::RemoveModel{"m"}},
        {"{\"LoadModel\":{\"pipeline_id\":\"m\"}}", request::LoadModel{"m"}},
        {"{\"SetModelSettings\":{\"pipeline_id\":\"m\",\"settings\":{\"context\":4096,\"keep_loaded\":true}}}",
         request::SetModelSettings{"m", settings}},
        {"{\"AppChanges\":[]}", request::AppChanges{}},
    };
    for (const auto& c : cases) {
        auto got = read_ipc_request(c.line);
        // Stops the test at the first unreadable row, because the next line needs a value. The
        // streamed error() is evaluated only when the check fails.
        ASSERT_TRUE(got) << c.line << ": " << got.error().text();
        EXPECT_EQ(*got, c.expected) << c.line;
    }
}

TEST(PipeRequestReading, RefusedFormsNameTheProblem) {
    struct Case {
        std::string line;
        std::string message;  // the text before " at line"
    };
    // Names match by exact case, so "status" is unknown. When several fields are absent the first
    // one is named: SetServing with {} reports pipeline_id, and serve comes up only once
    // pipeline_id is there. An object with two request names is refused even if both are valid.
    const std::vector<Case> cases{
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"5", "expected value"},
        {"[\"Status\"]", "expected value"},
        {"{}", "expected value"},
        {"\"Nope\"", "unknown variant `Nope`, expected " + kAllNames},
        {"{\"Nope\":null}", "unknown variant `Nope`, expected " + kAllNames},
        {"\"status\"", "unknown variant `status`, expected " + kAllNames},
        {"\"SetServing\"", "invalid type: unit variant, expected struct variant"},
        {"\"AppChanges\"", "invalid type: unit variant, expected newtype variant"},
        {"{\"Status\":1}", "invalid type: integer `1`, expected unit"},
        {"{\"Reload\":{}}", "invalid type: map, expected unit"},
        {"{\"SetServing\":\"p1\"}", "invalid type: string \"p1\", expected struct variant Request::SetServing"},
        {"{\"LoadModel\":7}", "invalid type: integer `7`, expected struct variant Request::LoadModel"},
        {"{\"SetServing\":[\"p1\"]}", "invalid length 1, expected struct variant Request::SetServing with 2 elements"},
        {"{\"RemoveModel\":[]}", "invalid length 0, expected struct variant Request::RemoveModel with 1 element"},
        {"{\"SetModelSettings\":[\"p\"]}",
         "invalid length 1, expected struct variant Request::SetModelSettings with 2 elements"},
        {"{\"SetServing\":{\"pipeline_id\":\"p1\"}}", "missing field `serve`"},
        {"{\"SetServing\":{}}", "missing field `pipeline_id`"},
        {"{\"SetModelSettings\":{\"pipeline_id\":\"p\"}}", "missing field `settings`"},
        {"{\"SetServing\":{\"pipeline_id\":\"a\",\"pipeline_id\":\"b\",\"serve\":true}}",
         "duplicate field `pipeline_id`"},
        {"{\"SetServing\":{\"pipeline_id\":\"a\",\"serve\":\"yes\"}}",
         "invalid type: string \"yes\", expected a boolean"},
        {"{\"SetModelSettings\":{\"pipeline_id\":\"p\",\"settings\":{\"keep_loaded\":true,\"keep_loaded\":false}}}",
         "duplicate field `keep_loaded`"},
        {"{\"Status\":null,\"Reload\":null}", "expected value"},
        {"\"Status\" x", "trailing characters"},
        {"{\"Status\":null", "EOF while parsing an object"},
        {"{\"AppChanges\":[{\"at\":1,\"change_id\":\"c\",\"app\":\"claude\",\"action\":\"explode\","
         "\"initiated_from\":\"cli\",\"step\":\"requested\"}]}",
         "unknown variant `explode`, expected one of `connect`, `disconnect`, `change_model`"},
    };
    for (const auto& c : cases) {
        const std::string text = error_of(c.line);
        // Cuts the place off so that rows needn't count columns. A text without " at line " gives
        // npos and is compared whole, which is what happens to the "(read as ...)" text of
        // error_of.
        EXPECT_EQ(text.substr(0, text.find(" at line ")), c.message) << c.line;
    }
}

TEST(PipeRequestReading, ErrorsCarryTheirPlaceOnLineOne) {
    EXPECT_EQ(error_of(""), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(error_of("5"), "expected value at line 1 column 1");
    // The column counts the bytes read so far, quotes included: "Nope" is 4 letters and 2 quotes,
    // so 6, and "SetServing" below is 10 and 2, so 12. Empty input stays at column 0.
    EXPECT_EQ(error_of("\"Nope\""), "unknown variant `Nope`, expected " + kAllNames + " at line 1 column 6");
    EXPECT_EQ(error_of("\"SetServing\""), "invalid type: unit variant, expected struct variant at line 1 column 12");
}

// With the two objects around them, 125 arrays make 127 levels and are read, while 126 make 128
// and are refused. The arrays sit in an unknown field, so the limit also holds for values that are
// skipped.
TEST(PipeRequestReading, NestingStopsAtTheRecursionLimit) {
    // The outer object and the fields' object are levels 1 and 2.
    auto nested = [](int arrays) {
        return "{\"SetServing\":{\"pipeline_id\":\"p\",\"serve\":true,\"deep\":" + std::string(arrays, '[') +
               std::string(arrays, ']') + "}}";
    };
    EXPECT_TRUE(read_ipc_request(nested(125))) << error_of(nested(125));
    // The message proper is 24 characters long; the rest, with the place, is left out of the
    // comparison.
    EXPECT_EQ(error_of(nested(126)).substr(0, 24), "recursion limit exceeded");
}

TEST(PipeRequestWriting, CompactFormsRoundTrip) {
    // Action, origin and step are left at their defaults, which the expected text shows as
    // connect, desktop and requested.
    connect::AppChange requested;
    requested.change_id = "c1";
    requested.app = "codex";
    requested.at = 1700000000;
    // Copies the first change and replaces its step alone, so the two written entries differ only
    // from "step" onwards: a resolved step adds the outcome and the error category.
    connect::AppChange resolved = requested;
    resolved.step = connect::StepResolved{connect::ChangeOutcome::Failed, std::string("config_unreadable")};
    state::ModelSettings settings;
    settings.fit_more_context = true;

    struct Case {
        Request request;
        std::string text;
    };
    // Unset settings members are left out of the text, so empty settings become {}. AppChanges
    // without entries still has content and is written as an object with an empty array, not as a
    // bare name.
    const std::vector<Case> cases{
        {request::Status{}, "\"Status\""},
        {request::UpdateNow{}, "\"UpdateNow\""},
        {request::UpdateApply{}, "\"UpdateApply\""},
        {request::Reload{}, "\"Reload\""},
        {request::Shutdown{}, "\"Shutdown\""},
        {request::SetServing{"p \"1\"", true}, "{\"SetServing\":{\"pipeline_id\":\"p \\\"1\\\"\",\"serve\":true}}"},
        {request::RemoveModel{"p1"}, "{\"RemoveModel\":{\"pipeline_id\":\"p1\"}}"},
        {request::SetModelSettings{"p1", {}}, "{\"SetModelSettings\":{\"pipeline_id\":\"p1\",\"settings\":{}}}"},
        {request::SetModelSettings{"p1", settings},
         "{\"SetModelSettings\":{\"pipeline_id\":\"p1\",\"settings\":{\"fit_more_context\":true}}}"},
        {request::ConnectChanged{}, "\"ConnectChanged\""},
        {request::LoadModel{"p1"}, "{\"LoadModel\":{\"pipeline_id\":\"p1\"}}"},
        {request::ShowWindow{}, "\"ShowWindow\""},
        {request::AppChanges{}, "{\"AppChanges\":[]}"},
        {request::AppChanges{{requested, resolved}},
         "{\"AppChanges\":[{\"at\":1700000000,\"change_id\":\"c1\",\"app\":\"codex\",\"action\":\"connect\","
         "\"initiated_from\":\"desktop\",\"step\":\"requested\"},{\"at\":1700000000,\"change_id\":\"c1\","
         "\"app\":\"codex\",\"action\":\"connect\",\"initiated_from\":\"desktop\",\"step\":\"resolved\","
         "\"outcome\":\"failed\",\"error_category\":\"config_unreadable\"}]}"},
    };
    for (const auto& c : cases) {
        const std::string text = request_text(c.request);
        EXPECT_EQ(text, c.text);
        // The pipe takes one request per line, so a raw line feed inside the text would cut the
        // request in two.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        auto back = read_ipc_request(text);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        EXPECT_EQ(*back, c.request) << text;
    }
}

TEST(PipeReplies, WrittenAndRead) {
    EXPECT_EQ(reply_text(reply::Ok{}), "\"Ok\"");
    // The line feed in the text is written as a backslash and an n, which keeps the reply on one
    // line.
    EXPECT_EQ(reply_text(reply::Err{"line\nbreak"}), "{\"Err\":\"line\\nbreak\"}");
    EXPECT_EQ(reply_text(reply::Done{"update staged: 2.6.0"}), "{\"Done\":\"update staged: 2.6.0\"}");

    status::StatusSnapshot snapshot;
    snapshot.version = "0.1.0";
    snapshot.serve_port = 8100;
    status::ModelView model;
    model.pipeline_id = "p1";
    model.model_name = "m.gguf";
    model.installed = true;
    model.size_bytes = 12345;
    snapshot.models.push_back(model);
    const std::string status_text = reply_text(reply::Status{snapshot});
    // rfind with position 0 can match only at the very start, so this is a starts-with check that
    // leaves the rest of the status open.
    EXPECT_EQ(status_text.rfind("{\"Status\":{\"version\":\"0.1.0\"", 0), 0u) << status_text;
    EXPECT_EQ(status_text.find('\n'), std::string::npos);

    const std::vector<Reply> replies{reply::Ok{}, reply::Err{"nope"}, reply::Done{"yes"}, reply::Status{snapshot}};
    for (const Reply& r : replies) {
        // The line feed is added because a reply travels with one, and the reader has to accept it
        // as trailing blank space.
        auto back = read_ipc_reply(reply_text(r) + "\n");
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, r);
    }
}

TEST(PipeReplies, RefusedForms) {
    struct Case {
        std::string line;
        std::string message;
    };
    const std::vector<Case> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\"Err\"", "invalid type: unit variant, expected newtype variant"},
        {"\"Status\"", "invalid type: unit variant, expected newtype variant"},
        {"\"Yes\"", "unknown variant `Yes`, expected one of `Status`, `Ok`, `Err`, `Done`"},
        {"{\"Err\":3}", "invalid type: integer `3`, expected a string"},
        {"{\"Status\":{\"version\":\"1\"}}", "missing field `phase`"},
    };
    for (const auto& c : cases) {
        auto r = read_ipc_reply(c.line);
        ASSERT_FALSE(r) << c.line;
        const std::string text = r.error().text();
        // Compares only as much as the row gives, so a row may leave out the place, as most do, or
        // pin it, as the first one does.
        EXPECT_EQ(text.substr(0, c.message.size()), c.message) << c.line << " gave " << text;
    }
}

TEST(PipeReplies, DebugForm) {
    EXPECT_EQ(debug_text(reply::Ok{}), "Ok");
    // Quotes inside the text are escaped again in the debug form, so the text's end stays
    // recognisable.
    EXPECT_EQ(debug_text(reply::Err{"no \"way\""}), "Err(\"no \\\"way\\\"\")");
    EXPECT_EQ(debug_text(reply::Done{"staged"}), "Done(\"staged\")");
    status::StatusSnapshot s;
    s.version = "9";
    EXPECT_EQ(debug_text(reply::Status{s}).rfind("Status(StatusSnapshot { version: \"9\"", 0), 0u)
        << debug_text(reply::Status{s});
}

}  // namespace
}  // namespace strell_core::daemon::ipc
