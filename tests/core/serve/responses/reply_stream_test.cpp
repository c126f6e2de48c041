// How the chat chunks of a streamed reply become Responses items, and how a
// streamed reply fails.

#include <gtest/gtest.h>

#include "core/log/capture.hpp"
#include "tests/core/serve/responses/stream_fixture.hpp"

namespace {

using namespace responses_test;
using Types = std::vector<std::string>;

// Each chunk text goes out as an SSE data event of its own, so a test lists bare JSON or [DONE]
// and reads back the parsed events. With finish false the stream is left as it stands after the
// last piece, which lets a test look at a reply that is still open. The names map takes the chat
// function names back to the client's tools; when it is empty, names pass through as they came.
std::vector<Event> stream_events(const std::vector<std::string>& chunks, rs::ToolNameMap names = {},
                                 bool finish = true) {
    // The expected ids in these tests are running numbers, so whole items can be compared as text.
    // A change in how many ids an item takes, or in what order, shows up in those strings.
    auto reply = make_stream(true, std::move(names));
    std::vector<std::string> pieces;
    for (const auto& c : chunks) pieces.push_back(sse_data(c));
    return events(run(*reply, pieces, finish));
}

// The list must not be empty, and its last event must carry a response, as completed, incomplete
// and failed events do; at throws otherwise. The result points into the list, so the list has to
// be a named variable that outlives it.
const boost::json::value& final_response(const std::vector<Event>& list) { return list.back().data.at("response"); }

// Keeps the order of the stream, so index 0 is the first event of that type. The pointers lead
// into the list passed in, which must stay alive and unchanged while they are used.
std::vector<const Event*> of_type(const std::vector<Event>& list, std::string_view type) {
    std::vector<const Event*> found;
    for (const auto& e : list)
        if (e.type == type) found.push_back(&e);
    return found;
}

TEST(ResponsesStream, OpeningEventsAndUsage) {
    // A role-only first chunk opens nothing; usage is kept until a newer one.
    auto list = stream_events({R"({"choices":[{"delta":{"role":"assistant","content":""}}]})",
                               R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
                               R"({"choices":[{"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"});
    // The whole order matters here: an item is announced before its content part, and the two
    // close in reverse, part before item. The role-only chunk adds no item in front of these,
    // although it carries an empty content text.
    EXPECT_EQ(types(list), (Types{"response.created", "response.in_progress", "response.output_item.added",
                                  "response.content_part.added", "response.output_text.delta",
                                  "response.output_text.done", "response.content_part.done",
                                  "response.output_item.done", "response.completed"}));
    // The opening events go out before any usage has arrived, so the member is left out instead of
    // being sent as null or zeros.
    EXPECT_FALSE(list[0].data.at("response").as_object().contains("usage"));
    // The total is worked out from 3 prompt and 1 completion tokens, as the chunk gives no total.
    // That chunk has an empty choices list, so usage has to be read even when there is nothing to
    // translate, and kept through the later chunk that has none.
    EXPECT_EQ(final_response(list).at("usage").at("total_tokens"), 4);
    EXPECT_EQ(final_response(list).at("status"), "completed");
    EXPECT_FALSE(final_response(list).as_object().contains("incomplete_details"));

    // A chunk that is JSON but no object only opens the reply.
    EXPECT_EQ(types(stream_events({"[1]"}, {}, false)), (Types{"response.created", "response.in_progress"}));
}

// Two members can carry reasoning text. An empty reasoning_content gives way to reasoning, so the
// first chunk yields R; when both hold text, reasoning_content wins, so the second yields C and
// not both.
TEST(ResponsesStream, ReasoningTextSources) {
    auto list = stream_events({R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"R"}}]})",
                               R"({"choices":[{"delta":{"reasoning_content":"C","reasoning":"ignored"}}]})", "[DONE]"});
    auto deltas = of_type(list, "response.reasoning_summary_text.delta");
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0]->data.at("delta"), "R");
    EXPECT_EQ(deltas[1]->data.at("delta"), "C");
    // Text from either member lands in the same item: R and then C close as RC. Changing the
    // source halfway must not open a second reasoning item.
    EXPECT_EQ(of_type(list, "response.reasoning_summary_text.done")[0]->data.at("text"), "RC");
}

// The choice index plays no part in choosing the item: texts of choices 0 and 1 are joined in the
// order they appear in the chunk, here a and then b.
TEST(ResponsesStream, ChoicesShareOneSetOfItems) {
    auto list = stream_events({R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})", "[DONE]"});
    EXPECT_EQ(of_type(list, "response.output_item.added").size(), 1u);
    EXPECT_EQ(of_type(list, "response.output_text.done")[0]->data.at("text"), "ab");
}

// An output index is given out when an item opens: one is 0, the call 1, two is 2 and three is 3.
// The second text gets a new message, because the first was closed when the call opened.
TEST(ResponsesStream, TextsAndCallsTakeOutputIndexesInTurn) {
    auto list = stream_events({R"({"choices":[{"delta":{"content":"one"}}]})",
                               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]}}]})",
                               R"({"choices":[{"delta":{"content":"two"}}]})",
                               R"({"choices":[{"delta":{"reasoning":"three"}}]})", "[DONE]"});
    // Collected in the order the items close, which differs from the order of their indexes. At
    // the finish the open reasoning, index 3, closes before the waiting call, index 1.
    std::vector<std::uint64_t> done_order;
    for (const auto* e : of_type(list, "response.output_item.done")) done_order.push_back(e->data.at("output_index").to_number<std::uint64_t>());
    // The call stays open until the finish; the texts close as the next item opens.
    EXPECT_EQ(done_order, (std::vector<std::uint64_t>{0, 2, 3, 1}));
    // The final list follows the output indexes, not the closing order: the call closed last but
    // still stands second. A client that matches items by index would otherwise find the wrong
    // one.
    const auto& output = final_response(list).at("output").as_array();
    ASSERT_EQ(output.size(), 4u);
    EXPECT_EQ(output[0].at("type"), "message");
    EXPECT_EQ(output[1].at("type"), "function_call");
    EXPECT_EQ(output[2].at("content").at(0).at("text"), "two");
    EXPECT_EQ(output[3].at("type"), "reasoning");
}

// A call is put together from pieces spread over chunks. Its arguments are joined, while its name
// and id are fixed by the piece that opens it, because both have already been sent to the client
// by then.
TEST(ResponsesStream, ToolCallPieces) {
    // Without `index`, position counts; only the opening piece names the call.
    auto list = stream_events(
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","arguments":"{\"x\""}},{"id":"","function":{"name":"b"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"id":"new","function":{"name":"renamed","arguments":":1}"}},{"index":1,"function":{"arguments":"  "}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"c"}},{"index":"2","function":{"name":"d"}}]}}]})", "[DONE]"});
    // In the last chunk -1 and the text "2" are no usable indexes, so those pieces fall back to
    // positions 0 and 1. They belong to the calls already open, and their names c and d are
    // ignored.
    const auto& output = final_response(list).at("output").as_array();
    ASSERT_EQ(output.size(), 2u);  // indexes that aren't whole non-negative numbers count by position
    EXPECT_EQ(output[0].at("name"), "a");
    // The first piece gives {"x" and the second :1}, which only together make valid JSON. The
    // pieces are joined as text and are not parsed one by one.
    EXPECT_EQ(output[0].at("arguments"), "{\"x\":1}");
    // The opening piece had no id, so one was made; the id "new" in the next chunk comes too late
    // to replace it. Item ids and call ids draw on one counter: the first call takes 1 for its
    // item and 2 for its call id.
    EXPECT_EQ(output[0].at("call_id"), "call_00000000000000000000000000000002");
    EXPECT_EQ(output[1].at("name"), "b");
    EXPECT_EQ(output[1].at("arguments"), "{}");  // blank arguments
    // An empty id counts as missing. The second call takes 3 for its item and 4 for its call id.
    EXPECT_EQ(output[1].at("call_id"), "call_00000000000000000000000000000004");
    auto done = of_type(list, "response.function_call_arguments.done");
    ASSERT_EQ(done.size(), 2u);
    // The done event has to agree with the finished item, so the two blanks sent as arguments
    // become an empty object here as well.
    EXPECT_EQ(done[1]->data.at("arguments"), "{}");
}

TEST(ResponsesStream, CallIdsFromTheDestinationAndDefaultIds) {
    // The real id source: fresh 32-digit ids.
    rs::ResponsesReplyStream reply({"m", {}}, true, rs::new_response_id());
    std::string out;
    // Both events arrive in a single buffer, so one call to chunk has to split them and handle
    // each. No call to end follows: [DONE] by itself is enough to bring out the final response.
    reply.chunk(sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_given","function":{"name":"f"}},{"index":1,"function":{"name":"g"}}]}}]})") +
                    sse_data("[DONE]"),
                out);
    auto list = events(out);
    const auto& response = final_response(list);
    // Checks the prefix, then the exact length, then that the rest is lower-case hex digits.
    // Without the length check an id that is too short, or only the prefix, would pass, since an
    // empty rest holds no wrong character.
    auto hex32 = [](std::string_view id, std::string_view prefix) {
        if (!id.starts_with(prefix) || id.size() != prefix.size() + 32) return false;
        return id.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    };
    EXPECT_TRUE(hex32(response.at("id").as_string(), "resp_"));
    const auto& output = response.at("output").as_array();
    ASSERT_EQ(output.size(), 2u);
    // An id given by the provider is passed on unchanged, with no demand on its form. The client
    // sends it back with the tool's output, so it has to match what the provider knows.
    EXPECT_EQ(output[0].at("call_id"), "call_given");
    EXPECT_TRUE(hex32(output[1].at("call_id").as_string(), "call_"));
    EXPECT_TRUE(hex32(output[0].at("id").as_string(), "fc_"));
    // The item id is separate from the call id and is made here for both calls, even for the one
    // whose call id was given.
    EXPECT_NE(output[0].at("id"), output[1].at("id"));
}

TEST(ResponsesStream, CustomAndNamespacedTools) {
    // The key is the name the chat provider calls; the entry holds the client's own name, its
    // namespace, and whether the tool is a custom one. The name fs__read thus goes back to the
    // client as read in namespace fs.
    rs::ToolNameMap names{{"apply_patch", rs::ToolNameEntry{"apply_patch", {}, true}},
                          {"raw", rs::ToolNameEntry{"raw", {}, true}},
                          {"empty", rs::ToolNameEntry{"empty", {}, true}},
                          {"fs__read", rs::ToolNameEntry{"read", "fs", false}}};
    // The arguments of c0 are split inside the JSON object: {"input": in one chunk and the text
    // with the closing brace in the next. The input of a custom call can therefore be taken out
    // only once the arguments are complete.
    auto list = stream_events(
        {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"apply_patch","arguments":"{\"input\":"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"*** Begin\"}"}},{"index":1,"id":"c1","function":{"name":"raw","arguments":"not json"}}]}}]})",
         R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"empty"}},{"index":3,"id":"c3","function":{"name":"fs__read","arguments":"{}"}},{"index":4,"id":"c4","function":{"name":"unknown","arguments":"{}"}}]}}]})",
         R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"},
        names);
    // Custom tools get no argument events: their input goes out whole.
    EXPECT_EQ(of_type(list, "response.function_call_arguments.delta").size(), 2u);
    // The two are fs__read and unknown. The three custom calls would make it five if they were
    // treated as plain functions.
    EXPECT_EQ(of_type(list, "response.function_call_arguments.done").size(), 2u);
    // A custom call is announced with an empty input while its arguments are still being gathered.
    // All five calls bring their own call id, so the counter serves the item ids alone and they
    // run from 1 to 5.
    EXPECT_EQ(strell_core::json::to_text(of_type(list, "response.output_item.added")[0]->data.at("item")),
              R"({"type":"custom_tool_call","id":"fc_00000000000000000000000000000001","status":"in_progress","call_id":"c0","name":"apply_patch","input":""})");
    const auto& output = final_response(list).at("output").as_array();
    ASSERT_EQ(output.size(), 5u);
    // The joined arguments are {"input":"*** Begin"}, and the client receives just the text
    // inside, since the wrapping object exists only for the chat side.
    EXPECT_EQ(strell_core::json::to_text(output[0]),
              R"({"type":"custom_tool_call","id":"fc_00000000000000000000000000000001","status":"completed","call_id":"c0","name":"apply_patch","input":"*** Begin"})");
    // Arguments that do not parse as JSON go out as the input unchanged, so what the model wrote
    // is not lost.
    EXPECT_EQ(output[1].at("input"), "not json");
    // Missing arguments become {} first, as for a plain function. That object has no input member,
    // so its own text is passed on as the input.
    EXPECT_EQ(output[2].at("input"), "{}");
    EXPECT_EQ(strell_core::json::to_text(output[3]),
              R"({"type":"function_call","id":"fc_00000000000000000000000000000004","status":"completed","call_id":"c3","name":"read","arguments":"{}","namespace":"fs"})");
    // A name that is not in the map stays as the model gave it, and the item has no namespace
    // member at all.
    EXPECT_EQ(strell_core::json::to_text(output[4]),
              R"({"type":"function_call","id":"fc_00000000000000000000000000000005","status":"completed","call_id":"c4","name":"unknown","arguments":"{}"})");
}

// A call cut off in the middle holds arguments such as {"a" that a client could not run. It was
// announced when it opened, but it gets no done event and is left out of the final output.
TEST(ResponsesStream, CutShortRepliesDropOpenCalls) {
    for (const char* reason : {"length", "content_filter"}) {
        SCOPED_TRACE(reason);
        // The message closes when the call opens, before the cut is known. That is why it survives
        // as a finished item while the call does not.
        auto list = stream_events({R"({"choices":[{"delta":{"content":"partial"}}]})",
                                   R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
                                   std::string(R"({"choices":[{"delta":{},"finish_reason":")") + reason + R"("}]})", "[DONE]"});
        EXPECT_EQ(list.back().type, "response.incomplete");
        EXPECT_TRUE(of_type(list, "response.function_call_arguments.done").empty());
        EXPECT_EQ(of_type(list, "response.output_item.done").size(), 1u);  // the message only
        const auto& response = final_response(list);
        EXPECT_EQ(response.at("status"), "incomplete");
        EXPECT_EQ(response.at("output").as_array().size(), 1u);
        // The Responses API has its own word for the token limit, so length is renamed;
        // content_filter has the same name on both sides.
        EXPECT_EQ(response.at("incomplete_details").at("reason"),
                  std::string_view(reason) == "length" ? "max_output_tokens" : "content_filter");
    }
}

// One way for a reply to fail. The pieces are raw body text, so a case can leave out the line end
// that sse_data would add, and types is the full list of events expected, opening ones included.
struct FailureCase {
    const char* name;
    std::vector<std::string> pieces;
    // When both flags are set, error is called before end. A case that fails on its own content
    // still sets end, which shows that closing the body afterwards adds no second failure.
    bool end = true;   // the body ends after the pieces
    bool cut = false;  // the connection breaks after the pieces
    Types types;
    const char* message;
};

TEST(ResponsesStream, FailuresEndWithResponseFailed) {
    // A failure opens the reply first if nothing has been sent yet. Even an empty body gives
    // created, in_progress and then failed, so the client sees a well-formed stream.
    const Types opened{"response.created", "response.in_progress"};
    auto with = [&](Types more) {
        Types all = opened;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // An error member counts by being present, so null fails the reply as well; a message that is
    // no text gives way to a general one. Half a line is not read, so the finish_reason in it does
    // not count. In the last case the seven characters before the x's bring the first piece to
    // exactly the limit, and the xx then takes the unread line two bytes past it.
    const FailureCase cases[] = {
        {"error chunk first", {sse_data(R"({"error":{"message":"rate limited","code":429}})")}, true, false,
         with({"response.failed"}), "rate limited"},
        {"error null", {sse_data(R"({"choices":[{"delta":{"content":"a"}}]})"), sse_data(R"({"error":null})")}, true, false,
         with({"response.output_item.added", "response.content_part.added", "response.output_text.delta", "response.failed"}),
         "the cloud provider failed"},
        {"error message not a text", {sse_data(R"({"error":{"message":5}})")}, true, false, with({"response.failed"}),
         "the cloud provider failed"},
        {"ends before any finish", {sse_data(R"({"choices":[{"delta":{"content":"a"}}]})")}, true, false,
         with({"response.output_item.added", "response.content_part.added", "response.output_text.delta", "response.failed"}),
         "the cloud reply ended before it finished"},
        {"ends with nothing at all", {}, true, false, with({"response.failed"}), "the cloud reply ended before it finished"},
        {"ends with half a line", {"data: {\"choices\":[{\"finish_reason\":\"stop\"}]}"}, true, false, with({"response.failed"}),
         "the cloud reply ended before it finished"},
        {"connection breaks", {sse_data(R"({"choices":[{"delta":{"content":"a"}}]})")}, false, true,
         with({"response.output_item.added", "response.content_part.added", "response.output_text.delta", "response.failed"}),
         "the connection to the cloud provider broke during the reply"},
        {"one line beyond the unread limit", {std::string("data: \"") + std::string(rs::kReplyTranslationLimit - 7, 'x'), "xx"}, true, false,
         with({"response.failed"}), "the cloud reply was too large to translate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = make_stream(true);
        // Finish is off, so that each case itself decides how the body stops: by a break, by its
        // end, or both.
        std::string out = run(*reply, c.pieces, false);
        if (c.cut) reply->error(out);
        if (c.end) reply->end(out);
        auto list = events(out);
        EXPECT_EQ(types(list), c.types);
        // Has to stop the test here, because final_response reads the last element of the list.
        ASSERT_FALSE(list.empty());
        const auto& response = final_response(list);
        EXPECT_EQ(response.at("status"), "failed");
        // Compared as text, which also fixes the member order. The code is server_error in each
        // case, even where the provider sent 429. The message is pasted in without escaping, so a
        // new case needs one that has no quotes or backslashes.
        EXPECT_EQ(strell_core::json::to_text(response.at("error")),
                  std::string(R"({"code":"server_error","message":")") + c.message + "\"}");
        // Open items never finished, so the failed response lists none.
        EXPECT_TRUE(response.at("output").as_array().empty());
        // Once failed, the reply stays silent: a late chunk and a further end add no bytes.
        // Anything after response.failed would reach a client that takes the stream as finished.
        std::string after;
        reply->chunk(sse_data(R"({"choices":[{"delta":{"content":"more"}}]})"), after);
        reply->end(after);
        EXPECT_EQ(after, "");
    }
}

// Either sign of a finish is enough: a finish_reason followed by the end of the body, or [DONE]
// with no finish_reason before it. The reason still decides the outcome, so length gives
// incomplete without any [DONE].
TEST(ResponsesStream, EndsWithoutDoneOnceFinished) {
    auto list = stream_events({R"({"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})"});
    EXPECT_EQ(list.back().type, "response.incomplete");
    auto done_first = stream_events({R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]"});
    EXPECT_EQ(done_first.back().type, "response.completed");
    // A failed response keeps the items finished before it, with the usage seen.
    auto failed = stream_events({R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
                                 R"({"choices":[{"delta":{"reasoning":"r"}}]})", R"({"error":{"message":"boom"}})"});
    EXPECT_EQ(failed.back().type, "response.failed");
    // The message closed when the reasoning opened, so it is kept. The reasoning was still open
    // when the error came and is dropped.
    EXPECT_EQ(final_response(failed).at("output").as_array().size(), 1u);
    EXPECT_EQ(final_response(failed).at("usage").at("total_tokens"), 2);
}

// Reasoning and message text draw on one budget, so neither can use the full limit next to the
// other. Each half is a line of its own, well below the limit for a single unread line, so the
// total is what is tested.
TEST(ResponsesStream, TextBudgetCoversTheWholeReply) {
    const std::size_t half = rs::kReplyTranslationLimit / 2;
    auto piece = [](char c, std::size_t n) {
        return sse_data(std::string(R"({"choices":[{"delta":{"content":")") + std::string(n, c) + "\"}}]}");
    };
    auto reasoning_piece = [](std::size_t n) {
        return sse_data(std::string(R"({"choices":[{"delta":{"reasoning":")") + std::string(n, 'r') + "\"}}]}");
    };
    {
        SCOPED_TRACE("exactly the limit passes");
        auto reply = make_stream(true);
        // Two halves come to the limit and still pass, so the check must fail only above it. The
        // finish chunk carries no text and costs nothing.
        auto list = events(run(*reply, {reasoning_piece(half), piece('a', half), sse_data(R"({"choices":[{"finish_reason":"stop"}]})")}));
        EXPECT_EQ(list.back().type, "response.completed");
    }
    {
        SCOPED_TRACE("one byte more fails where it crosses");
        // Has to exist before the stream runs, since it collects what is logged under this name
        // during the block.
        strell_core::log::Capture logs{"strell_core::serve::openai_responses::translate"};
        auto reply = make_stream(true);
        // One chunk with all three kinds of content shows the order in which they are handled:
        // reasoning first, then message text, then calls. The single r is the byte that crosses
        // the limit.
        const std::string crossing = sse_data(
            R"({"choices":[{"delta":{"reasoning":"r","content":"b","tool_calls":[{"index":0,"function":{"name":"f"}}]}}]})");
        auto list = events(run(*reply, {reasoning_piece(half), piece('a', half), crossing}));
        EXPECT_EQ(list.back().type, "response.failed");
        EXPECT_EQ(final_response(list).at("error").at("message"), "the cloud reply was too large to translate");
        // The reasoning item opened for the crossing text; the rest of that
        // chunk (its message text, its call) is never translated.
        EXPECT_EQ(list[list.size() - 2].type, "response.reasoning_summary_part.added");
        // These are the first reasoning, the message, and the reasoning opened for the crossing
        // text. A fourth would mean that the rest of the chunk was still translated after the
        // failure.
        EXPECT_EQ(of_type(list, "response.output_item.added").size(), 3u);
        // The client receives the failure as an event; the warning is the trace of it left in the
        // server's log.
        EXPECT_TRUE(logs.contains(strell_core::log::Level::Warn, "cloud reply too large to translate; cut short"));
    }
}

}  // namespace
