/*
 * Checks the operations that edit a DesiredState's pipeline list and the lookups that answer
 * questions about it, in memory and with entries built by a fixture. Stopping a pipeline moves its
 * serving settings into the stopped map under the pipeline's id. Serving it again takes them back
 * out, unless the entry was put or removed in the meantime. Name lookup reads that map too, so an
 * alias outlives a stop.
 */
#include "core/state/pipeline_ops.hpp"

#include <gtest/gtest.h>

#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::state {
namespace {

using builder_fixture::language_model;
using builder_fixture::speech;

// A speech model on its own port and a language model, each served with
// origins of its own.
DesiredState served_pair() {
    DesiredState d;
    PipelineEntry stt = speech("stt", true, true, 9100);
    // There is a serving record to write to because the third argument of speech() asks for one;
    // for the language model the alias does the same.
    std::get<AudioTranscriber>(stt.pipeline).serving->origins = {"https://a.example"};
    PipelineEntry lm = language_model("lm", "lm.gguf", true, "coder");
    std::get<LanguageModel>(lm.pipeline).serving->origins = {"https://b.example"};
    // The tests rely on this order: stt is at index 0 and lm at index 1.
    d.pipelines = {stt, lm};
    return d;
}

TEST(ServePipeline, ServingAgainRestoresWhatStoppingKeptUnlessTheEntryWasReplaced) {
    // Putting an entry counts as replacing it even when it equals the old one, and so does
    // removing and re-adding it. Both lose the kept origins and port.
    const struct Case {
        const char* name;
        // Runs after the stop and before the next serve. The lambdas capture nothing, so they
        // convert to this plain function pointer.
        void (*between)(DesiredState&);
        bool restored;
    } cases[] = {
        {"nothing between", [](DesiredState&) {}, true},
        {"put between", [](DesiredState& d) { put_pipeline(d, d.pipelines[0]); put_pipeline(d, d.pipelines[1]); },
         false},
        {"remove between",
         [](DesiredState& d) {
             // Both entries are taken out before the list is rebuilt, which keeps the indexes that
             // the checks below use.
             PipelineEntry stt = *remove_pipeline(d, "stt");
             PipelineEntry lm = *remove_pipeline(d, "lm");
             d.pipelines = {stt, lm};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesiredState d = served_pair();
        unserve_pipeline(d, "stt");
        unserve_pipeline(d, "lm");
        EXPECT_FALSE(has_serving_settings(d.pipelines[0].pipeline));
        EXPECT_EQ(d.stopped.at("stt"), (StoppedServing{"stt-stt", {"https://a.example"}, 9100}));
        // A language model has no port of its own, so its record holds none, while the speech
        // model's keeps 9100.
        EXPECT_EQ(d.stopped.at("lm"), (StoppedServing{"coder", {"https://b.example"}, std::nullopt}));
        c.between(d);

        serve_pipeline(d, "stt", "whisper");
        serve_pipeline(d, "lm", "chat");
        // No record outlives a serve, whichever way the case went.
        EXPECT_TRUE(d.stopped.empty());
        const auto& stt = *std::get<AudioTranscriber>(d.pipelines[0].pipeline).serving;
        const auto& lm = *std::get<LanguageModel>(d.pipelines[1].pipeline).serving;
        // The alias passed to serve_pipeline wins over the kept one; what can come back is the
        // origins and the port.
        EXPECT_EQ(stt.alias, "whisper");
        EXPECT_EQ(lm.alias, "chat");
        using Origins = std::vector<std::string>;
        EXPECT_EQ(stt.origins, c.restored ? Origins{"https://a.example"} : Origins{});
        EXPECT_EQ(stt.port, c.restored ? std::optional<std::uint16_t>(9100) : std::nullopt);
        EXPECT_EQ(lm.origins, c.restored ? Origins{"https://b.example"} : Origins{});
    }
}

TEST(ServePipeline, AServedPipelineKeepsItsOriginsAndPortUnderANewAlias) {
    DesiredState d = served_pair();
    // The pipeline is still being served, so there is no stopped record to draw on: origins and
    // port come from its current settings.
    serve_pipeline(d, "stt", "renamed");
    EXPECT_EQ(*std::get<AudioTranscriber>(d.pipelines[0].pipeline).serving,
              (SttServing{"renamed", {"https://a.example"}, 9100}));
    // A second stop replaces the first record; unknown ids change nothing.
    unserve_pipeline(d, "stt");
    // By now stt serves nothing, and a stop that stored its empty settings would lose the alias.
    // The record must still say renamed afterwards.
    unserve_pipeline(d, "stt");
    unserve_pipeline(d, "nobody");
    serve_pipeline(d, "nobody", "x");
    EXPECT_EQ(d.stopped.size(), 1u);
    EXPECT_EQ(d.stopped.at("stt").alias, "renamed");
}

TEST(PutAndRemovePipeline, ReplaceInPlaceAppendAndKeepTheOrder) {
    DesiredState d;
    d.pipelines = {language_model("a", "a.gguf", true), language_model("b", "b.gguf", true),
                   language_model("c", "c.gguf", true)};
    // b is matched by its id and replaced at index 1, while d matches nothing and goes to the end.
    put_pipeline(d, language_model("b", "b2.gguf", false));
    put_pipeline(d, language_model("d", "d.gguf", false));
    std::vector<std::string> order;
    for (const auto& e : d.pipelines) order.push_back(pipeline_id(e.pipeline) + ":" + model_name(e.pipeline));
    EXPECT_EQ(order, (std::vector<std::string>{"a:a.gguf", "b:b2.gguf", "c:c.gguf", "d:d.gguf"}));
    // The whole entry is replaced, flags included: the old b was installed and the new one is not.
    EXPECT_FALSE(d.pipelines[1].installed);

    // Removing hands back the entry it took, here the replaced b, and gives an empty result once
    // the id is gone. Later entries move up, so c lands at index 1.
    auto taken = remove_pipeline(d, "b");
    ASSERT_TRUE(taken);
    EXPECT_EQ(model_name(taken->pipeline), "b2.gguf");
    EXPECT_FALSE(remove_pipeline(d, "b"));
    EXPECT_EQ(d.pipelines.size(), 3u);
    EXPECT_EQ(pipeline_id(d.pipelines[1].pipeline), "c");
    EXPECT_EQ(existing_pipeline(d.pipelines, "b").error().to_string(), "invalid command: unknown pipeline b");
}

TEST(ServingSpeechPipeline, TheLowestIdAmongInstalledSpeechModelsSetToServe) {
    // Ids compare as strings and list position doesn't matter: ab comes before b, and a before ab.
    // In the third case a isn't installed and b isn't set to serve, which leaves c. In the last,
    // the language model 0 sorts first but is no speech model, so nothing is chosen.
    const struct Case {
        std::vector<PipelineEntry> pipelines;
        std::optional<std::string> chosen;
    } cases[] = {
        {{speech("b", true, true), speech("ab", true, true)}, "ab"},
        {{speech("ab", true, true), speech("a", true, true)}, "a"},
        {{speech("a", false, true), speech("b", true, false), speech("c", true, true)}, "c"},
        {{speech("a", false, true), language_model("0", "0.gguf", true, "zero")}, std::nullopt},
    };
    for (const Case& c : cases) {
        DesiredState d;
        d.pipelines = c.pipelines;
        EXPECT_EQ(serving_speech_pipeline_id(d), c.chosen);
    }
}

TEST(ServingPort, SpeechOnItsOwnPortOrTheSpeechDefaultAndLanguageModelsOnTheGateway) {
    // Fixing both variables keeps the machine's own environment from deciding the result. Speech
    // without a port of its own then gets 9000, and language models get 8100 because no serve port
    // is given.
    strell_test_support::ScopedEnv stt_port("TARNWICK_STT_BACKEND_PORT", "9000");
    strell_test_support::ScopedEnv serve_port("TARNWICK_SERVE_PORT", std::nullopt);
    EXPECT_EQ(serving_port(speech("s", true, true, 9100).pipeline), 9100);
    EXPECT_EQ(serving_port(speech("s", true, true).pipeline), 9000);
    EXPECT_EQ(serving_port(language_model("l", "l.gguf", true, "x").pipeline), 8100);
    // Without serving settings there is no port, whatever the kind; a classifier record has no
    // such settings at all.
    EXPECT_EQ(serving_port(language_model("l", "l.gguf", true).pipeline), std::nullopt);
    EXPECT_EQ(serving_port(speech("s", true, false).pipeline), std::nullopt);
    EXPECT_EQ(serving_port(builder_fixture::classifier("c", true, true).pipeline), std::nullopt);
}

TEST(ServingAlias, TheServingRecordsAliasElseTheModelFilesStem) {
    // Just the last extension goes, so weights.final.bin gives weights.final. A leading dot
    // doesn't start an extension, which keeps .hidden whole.
    const std::pair<const char*, const char*> stems[] = {
        {"llama.gguf", "llama"}, {"weights.final.bin", "weights.final"}, {"README", "README"},
        {"..", ".."},            {".hidden", ".hidden"},
    };
    for (const auto& [file, alias] : stems) EXPECT_EQ(serving_alias(language_model("p", file, true).pipeline), alias);
    // An empty alias is still an alias. The stem is used when there is no serving record, not when
    // the record's alias is blank.
    EXPECT_EQ(serving_alias(language_model("p", "llama.gguf", true, "").pipeline), "");
}

TEST(LookupModelName, AModelWhoseServingStoppedKeepsItsAlias) {
    DesiredState d = served_pair();
    d.pipelines.push_back(language_model("never", "never-served.gguf", true));
    // The name comes from the serving record, then from the stopped record, then from the file's
    // stem, which is how never ends up as never-served.
    EXPECT_EQ(lookup_model_name(d, d.pipelines[1]), "coder");
    unserve_pipeline(d, "lm");
    unserve_pipeline(d, "stt");
    // The stem would be lm; coder can now come from the stopped map alone.
    EXPECT_EQ(lookup_model_name(d, d.pipelines[1]), "coder");
    EXPECT_EQ(lookup_model_name(d, d.pipelines[0]), "stt-stt");
    EXPECT_EQ(lookup_model_name(d, d.pipelines[2]), "never-served");
}

TEST(CheckServingAliasFree, OnlyAnotherServedLanguageModelClaimsAnAlias) {
    DesiredState d;
    d.pipelines = {speech("stt", true, true), language_model("lm", "lm.gguf", true, "coder"),
                   language_model("idle", "idle.gguf", true)};
    // Of the listed pipelines only lm can block an alias, since stt is a speech model and idle has
    // no serving record. Entries with the candidate's own id are passed over, so lm may be
    // deployed again as coder. A candidate without a serving record passes although its stem is
    // coder.
    const struct Case {
        const char* name;
        PipelineEntry candidate;
        std::optional<std::string> error;
    } cases[] = {
        {"a speech model's alias is free", language_model("new", "n.gguf", false, "stt-stt"), std::nullopt},
        {"the pipeline's own alias on a redeploy", language_model("lm", "lm.gguf", false, "coder"), std::nullopt},
        {"an idle model's stem is free", language_model("new", "n.gguf", false, "idle"), std::nullopt},
        {"a candidate not set to serve", language_model("new", "coder.gguf", false), std::nullopt},
        {"a speech candidate never clashes", speech("coder", true, true), std::nullopt},
        {"another served language model's alias", language_model("new", "n.gguf", false, "coder"),
         "invalid command: serving alias 'coder' is already served by language-model pipeline lm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_serving_alias_free(d.pipelines, c.candidate.pipeline);
        // Success becomes an empty optional, so one comparison covers accepted and refused
        // candidates.
        EXPECT_EQ(checked ? std::nullopt : std::optional<std::string>(checked.error().to_string()), c.error);
    }
    // The second argument is the id to leave out: lm owns coder as seen from other, but not as
    // seen from itself.
    EXPECT_EQ(alias_owner(d.pipelines, "other", "coder"), "lm");
    EXPECT_EQ(alias_owner(d.pipelines, "lm", "coder"), std::nullopt);
}

TEST(CheckModelName, OnePlainFileNameOnly) {
    // Either slash, a drive prefix, a bare dot name and an embedded NUL are all refused. The last
    // view is given its length because it would otherwise end at the NUL.
    const std::string_view unsafe[] = {"",    ".",          "..", "a/b", "a\\b", "C:model.gguf", "\\\\server\\share\\m",
                                       "/m", std::string_view("a\0b", 3)};
    for (std::string_view name : unsafe) {
        auto checked = check_model_name(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().to_string(), "invalid command: unsafe model_name: " + std::string(name));
    }
    // Two dots inside a longer name are accepted, as are spaces; above, it is the whole name ..
    // that is refused.
    for (std::string_view name : {"model.gguf", "model..gguf", "Q4 K M.gguf"}) EXPECT_TRUE(check_model_name(name)) << name;
}

}  // namespace
}  // namespace strell_core::state
