/*
 * Checks the JSON form of pipelines and of the records kept for stopped serving, comparing written
 * text and error messages to the letter. An accepted pipeline is read once as text and once as a
 * parsed value, and both must give the same record before its written form counts as right.
 * Refused inputs go through the text readers, where the presence or absence of a line and column
 * is part of what is checked.
 */
#include "core/state/pipeline.hpp"

#include <gtest/gtest.h>

#include "tests/core/state/state_test_support.hpp"

namespace strell_core::state {
namespace {

using namespace strell_state_test;

// Passing false to the writer gives the layout without line breaks or spaces, so each expected
// text fits on one line.
std::string written(const Pipeline& p) {
    json::Writer w(false);
    write_pipeline(w, p);
    return w.take();
}

std::string stopped_written(const StoppedServing& s) {
    json::Writer w(false);
    write_stopped_serving(w, s);
    return w.take();
}

// Inputs may order members freely, but the output order is fixed with kind in front, so the
// expected texts differ from the inputs even where nothing is lost.
TEST(PipelineRecord, ReadsAndWritesBack) {
    struct Case {
        const char* what;
        const char* input;
        const char* written;
    };
    // An absent engine becomes an engine whose members are all null, while an absent serving is
    // written as null itself. Within serving, absent origins become an empty list and an absent
    // speech port becomes null. The array form puts the kind first and may stop after the model
    // name. The limits are the largest values that fit: 4294967295 in 32 bits for n_threads and
    // 65535 in 16 bits for the port.
    const Case cases[] = {
        {"kind last, written first",
         R"({"pipeline_id":"p","model_name":"m.gguf","engine":{"n_ctx":4096},"serving":{"alias":"a","origins":["https://o"]},"kind":"language_model"})",
         R"({"kind":"language_model","pipeline_id":"p","model_name":"m.gguf","engine":{"n_ctx":4096,"n_gpu_layers":null},"serving":{"alias":"a","origins":["https://o"]}})"},
        {"bare language model",
         R"({"kind":"language_model","pipeline_id":"p","model_name":"m"})",
         R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":null,"n_gpu_layers":null},"serving":null})"},
        {"serving null, origins absent",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","serving":null})",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"language":null,"n_threads":null,"beam_size":null},"serving":null})"},
        {"speech serving without port",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","serving":{"alias":"w"}})",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"language":null,"n_threads":null,"beam_size":null},"serving":{"alias":"w","origins":[],"port":null}})"},
        {"classifier drops engine and serving",
         R"({"kind":"image_classifier","pipeline_id":"p","model_name":"m","engine":{"x":1},"serving":{"alias":"a"}})",
         R"({"kind":"image_classifier","pipeline_id":"p","model_name":"m"})"},
        {"array form",
         R"(["audio_transcriber","p","m"])",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"language":null,"n_threads":null,"beam_size":null},"serving":null})"},
        {"array forms inside",
         R"(["language_model","p","m",[1,2],["a"]])",
         R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":1,"n_gpu_layers":2},"serving":{"alias":"a","origins":[]}})"},
        {"limits",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"n_threads":4294967295},"serving":{"alias":"w","port":65535}})",
         R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":{"language":null,"n_threads":4294967295,"beam_size":null},"serving":{"alias":"w","origins":[],"port":65535}})"},
    };
    for (const auto& c : cases) {
        auto entry = read_pipeline(c.input);
        ASSERT_TRUE(entry) << c.what << ": " << entry.error().text();
        // The inputs say nothing about these two flags, so a freshly read entry has both off.
        EXPECT_FALSE(entry->installed || entry->running) << c.what;
        EXPECT_EQ(written(entry->pipeline), c.written) << c.what;
        // This reader gives the bare pipeline without the two flags, hence the comparison with
        // entry->pipeline.
        auto from_value = pipeline_from_value(value_of(c.input));
        ASSERT_TRUE(from_value) << c.what << ": " << from_value.error().text();
        EXPECT_EQ(*from_value, entry->pipeline) << c.what;
    }
}

TEST(PipelineRecord, Refusals) {
    // Trouble in finding the kind is reported with a place; trouble in the fields of a known kind
    // is not, when the pipeline stands alone. An engine may be absent but not null, whereas
    // serving may be either. Array lengths leave the kind out, so ["language_model","p"] has
    // length 1. The message asks for 4 elements there although two are enough, because engine and
    // serving can be left off.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"kind":"Language_model","pipeline_id":"p","model_name":"m"})",
         "unknown variant `Language_model`, expected one of `language_model`, `audio_transcriber`, `image_classifier`, "
         "`audio_classifier` at line 1 column 24"},
        {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"image_classifier","kind":"image_classifier"})", "duplicate field `kind` at line 1 column 33"},
        {R"({"pipeline_id":"p"})", "missing field `kind` at line 1 column 19"},
        {"[]", "missing field `kind` at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Pipeline at line 1 column 1"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":null})",
         "invalid type: null, expected struct LlmEngine"},
        {R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","engine":"x"})",
         "invalid type: string \"x\", expected struct SttEngine"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","serving":5})",
         "invalid type: integer `5`, expected struct Serving"},
        {R"({"kind":"audio_transcriber","model_name":"m"})", "missing field `pipeline_id`"},
        {R"({"kind":"language_model","pipeline_id":"p","pipeline_id":"q","model_name":"m"})", "duplicate field `pipeline_id`"},
        {R"(["language_model","p"])", "invalid length 1, expected struct variant Pipeline::LanguageModel with 4 elements"},
        {R"(["audio_transcriber"])", "invalid length 0, expected struct variant Pipeline::AudioTranscriber with 4 elements"},
        {R"(["image_classifier","p"])", "invalid length 1, expected struct variant Pipeline::ImageClassifier with 2 elements"},
        {R"(["audio_classifier","p","m","x"])", "invalid length 3, expected fewer elements in array"},
        {R"(["language_model","p","m",{},[]])", "invalid length 0, expected struct Serving with 2 elements"},
        {R"(["audio_transcriber","p","m",{},[]])", "invalid length 0, expected struct SttServing with 3 elements"},
        {R"({"kind":"audio_transcriber","pipeline_id":"p","model_name":"m","serving":{"alias":"w","port":65536}})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","engine":{"n_ctx":-1}})",
         "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"language_model","pipeline_id":"p","model_name":"m","serving":{"alias":"a","origins":null}})",
         "invalid type: null, expected a sequence"},
    };
    for (const auto& [input, error] : cases) {
        auto e = read_pipeline(input);
        ASSERT_FALSE(e) << input;
        // The match is exact, so a line and column appearing where none is expected would fail as
        // well.
        EXPECT_EQ(e.error().text(), error) << input;
    }
    // Nested in a list from text, the kind's own errors take the place where
    // the pipeline's object ends.
    auto nested = json::read_text<std::vector<PipelineEntry>>(R"([{"kind":"language_model","engine":null} ])");
    ASSERT_FALSE(nested);
    // The closing brace is column 40 and the error is put at 41, the character after it. The blank
    // before the bracket keeps that apart from the bracket's own column, 42.
    EXPECT_EQ(nested.error().text(), "invalid type: null, expected struct LlmEngine at line 1 column 41");
}

TEST(StoppedServingRecord, PortOnlyWhenPresent) {
    // The array form goes by position: alias, origins, port.
    auto with_port = read_stopped_serving(R"(["a",["https://o"],8004])");
    ASSERT_TRUE(with_port) << with_port.error().text();
    EXPECT_EQ(stopped_written(*with_port), R"({"alias":"a","origins":["https://o"],"port":8004})");
    auto bare = read_stopped_serving(R"({"alias":"a","port":null,"x":1})");
    ASSERT_TRUE(bare);
    // A null port is left out here, unlike in a live speech serving record, which writes port as
    // null. The unknown x is ignored and the absent origins come out as an empty list.
    EXPECT_EQ(stopped_written(*bare), R"({"alias":"a","origins":[]})");

    // All of these carry a place, unlike errors in a pipeline's own fields. A repeated member is
    // reported at the closing quote of its second name, which is column 20 in the last case.
    const std::pair<const char*, const char*> refused[] = {
        {"[]", "invalid length 0, expected struct StoppedServing with 3 elements at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected struct StoppedServing at line 1 column 4"},
        {R"({"origins":[]})", "missing field `alias` at line 1 column 14"},
        {R"({"alias":"a","alias":"b"})", "duplicate field `alias` at line 1 column 20"},
    };
    for (const auto& [input, error] : refused) {
        auto e = read_stopped_serving(input);
        ASSERT_FALSE(e) << input;
        EXPECT_EQ(e.error().text(), error) << input;
    }
}

}  // namespace
}  // namespace strell_core::state
