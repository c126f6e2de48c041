// `model_context_choices` over model files written for the test and memory
// figures given through the settings: the steps, the current length, the
// other serving models, the budget and its GPUs, and the slots.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/settings/paths.hpp"
#include "tests/support/desktop_ui.hpp"
#include "tests/support/gguf_builder.hpp"
#include "tests/support/scoped_env.hpp"

namespace tarnwick::ui::commands {
namespace {

namespace fs = std::filesystem;
namespace sc = strell_core;
using strell_test_support::GgufBuilder;
using strell_test_support::TestUi;

// Spelled as a 64-bit value so that products such as 32 * kGiB stay exact byte counts.
constexpr std::uint64_t kGiB = 1073741824;

// A one-layer model whose cache costs 4 x key_length bytes a token.
void write_model(const fs::path& path, std::optional<std::uint32_t> trained, std::uint64_t key_length,
                 std::optional<std::uint64_t> size = std::nullopt) {
    GgufBuilder b;
    b.text("general.architecture", "t").u32("t.block_count", 1).u32("t.attention.head_count", 1)
        .u64("t.attention.key_length", key_length);
    // Without a trained length the key is left out altogether rather than written as zero; the
    // answer then gives trained as null.
    if (trained) b.u32("t.context_length", *trained);
    b.write(path);
    // Sets the file's exact length once the metadata is written, because that length is what the
    // answer counts as the model's weights: 1000 here reads back as "weights":1000. A size shorter
    // than the metadata would cut it off.
    if (size) fs::resize_file(path, *size);
}

sc::daemon::status::ModelView view(std::string id, bool serving, std::optional<std::uint32_t> context,
                                   bool with_settings = true, bool installed = true) {
    sc::daemon::status::ModelView m;
    m.pipeline_id = id;
    // Ties the view to its file: write_model has to have written this same name under the models
    // folder, otherwise the model counts as one without a file.
    m.model_name = id + ".gguf";
    m.installed = installed;
    m.serving = serving;
    m.context = context;
    // Starts with no fixed context and fit_more_context off, so the plain estimate applies until a
    // test switches it on.
    if (with_settings) m.settings = sc::state::ModelSettings{std::nullopt, false, false};
    return m;
}

class ContextChoices : public ::testing::Test {
protected:
    // The settings are complete before the UI is built from them, which is why t is an optional
    // filled in here. The models folder lies under that UI's root, so its path can only be worked
    // out last.
    ContextChoices() {
        ShellSettings s;
        // Reads the fixture's member at the time of the call instead of copying it, so a test can
        // assign new figures between two calls and the next answer uses them.
        s.commands.memory_figures = [this] { return memory; };
        t.emplace(std::nullopt, false, s);
        models = sc::paths::models_dir(t->root());
    }

    // Replaces the model list and leaves the rest of the current status as it was. Each call sets
    // the whole list, so models from an earlier publish don't linger.
    void publish(std::vector<sc::daemon::status::ModelView> list) {
        auto s = t->ui().status();
        s.models = std::move(list);
        t->agent().status.send(std::move(s));
    }

    // The answer as JSON, or the failure's text.
    std::string choices(const std::string& id) {
        // The id is pasted into the JSON unescaped, so ids in these tests must not hold quotes or
        // backslashes.
        auto r = t->call("preferences", "model_context_choices", R"({"pipelineId":")" + id + R"("})");
        return r ? *r : "error: " + r.error();
    }

    // Declared before t so that it is destroyed after it: the callback given to the UI reads this
    // member through the fixture.
    sc::engines::llm::MemoryFigures memory{8 * kGiB, std::nullopt};
    std::optional<TestUi> t;
    fs::path models;
};

// Compares the raw text, so the order of the keys counts as well as the values. Key length 8 costs
// 32 bytes a token: 4096 tokens take 131072 bytes, and 17/32 of that is the compact 69632. The
// budget divides before it doubles: 8589934592 / 3 is 2863311530, times 2 is 5726623060. The model
// serves, yet it isn't listed among its own others.
TEST_F(ContextChoices, TheWholeAnswerInItsOrder) {
    write_model(models / "a.gguf", 10000, 8, 1000);
    // 12000 lies above the trained 10000, and is still reported as the current length with its own
    // estimate of 12000 x 32 = 384000 bytes.
    publish({view("a", true, 12000)});
    EXPECT_EQ(choices("a"),
              R"({"trained":10000,"steps":[{"tokens":4096,"bytes":131072,"compact_bytes":69632},)"
              R"({"tokens":8192,"bytes":262144,"compact_bytes":139264},)"
              R"({"tokens":10000,"bytes":320000,"compact_bytes":170000}],"weights":1000,)"
              R"("current":{"tokens":12000,"bytes":384000,"compact_bytes":204000},"ram":8589934592,)"
              R"("budget":5726623060,"gpus":null,"slots":1,"others":[],"auto":10000})");
}

// Steps double from 4096 and end at the trained length, which becomes the last step even when it
// isn't a doubling: 4097 gives 4096 and 4097. With no trained length they run to 65536. The
// current length is filled in only when it isn't one of the steps, so 12000 appears and 16384
// gives null.
TEST_F(ContextChoices, StepsAndTheCurrentLengthFollowTheTrainedLength) {
    struct Case {
        std::optional<std::uint32_t> trained, context;
        std::string steps, current, trained_json;
    };
    const std::vector<Case> cases = {
        {4096, std::nullopt, "4096", "null", "4096"},
        {4097, std::nullopt, "4096,4097", "null", "4097"},
        {std::nullopt, std::nullopt, "4096,8192,16384,32768,65536", "null", "null"},
        {65536, 12000, "4096,8192,16384,32768,65536", "12000", "65536"},
        {65536, 16384, "4096,8192,16384,32768,65536", "null", "65536"},
    };
    for (const auto& c : cases) {
        // Each round overwrites the same file, so the answer has to follow what the file holds now
        // and not what an earlier call read from it.
        write_model(models / "m.gguf", c.trained, 8);
        publish({view("m", false, c.context)});
        auto answer = sc::json::parse_value(choices("m"));
        ASSERT_TRUE(answer) << choices("m");
        const auto& o = answer->as_object();
        std::string steps;
        for (const auto& s : o.at("steps").as_array())
            steps += (steps.empty() ? "" : ",") + std::to_string(s.as_object().at("tokens").to_number<std::uint64_t>());
        EXPECT_EQ(steps, c.steps);
        const auto& current = o.at("current");
        EXPECT_EQ(current.is_null() ? "null" : std::to_string(current.as_object().at("tokens").to_number<std::uint64_t>()), c.current);
        EXPECT_EQ(sc::json::to_text(o.at("trained")), c.trained_json);
    }
}

TEST_F(ContextChoices, OtherModelsCountOnlyWhenTheyServeFromTheirFilesWithSettings) {
    write_model(models / "a.gguf", 8192, 8, 1000);
    write_model(models / "b.gguf", 8192, 8, 1000);
    // c and d get real files of the same size as b's, so only the missing settings and the cleared
    // installed flag can explain why they are left out.
    write_model(models / "c.gguf", 8192, 8, 1000);
    write_model(models / "d.gguf", 8192, 8, 1000);
    auto compact = view("e", true, 4096);
    // Switches e to the compact estimate: 131072 x 17 / 32 = 69632, and its 1000 file bytes make
    // 70632.
    compact.settings->fit_more_context = true;
    write_model(models / "e.gguf", 8192, 8, 1000);
    // The answer keeps the published order of the models it counts. A serving model without a file
    // stays in the list with 0 bytes, whether or not it has a context.
    publish({view("b", true, 4096), view("a", false, std::nullopt), view("c", true, 4096, false),
             view("d", true, 4096, true, false), compact, view("f", true, std::nullopt), view("g", true, 4096)});
    auto answer = sc::json::parse_value(choices("a"));
    ASSERT_TRUE(answer);
    // b: 4096 x 32 + 1000; e at 17/32; f and g have no file; c (no settings) and d (not installed) left out.
    EXPECT_EQ(sc::json::to_text(answer->as_object().at("others")),
              R"([{"pipeline_id":"b","bytes":132072},{"pipeline_id":"e","bytes":70632},)"
              R"({"pipeline_id":"f","bytes":0},{"pipeline_id":"g","bytes":0}])");
}

// The models `others` leaves out don't take a share of the memory that Auto
// plans with either.
TEST_F(ContextChoices, ModelsLeftOutOfOthersAreLeftOutOfTheAutoPlan) {
    // 8 KiB of cache a token: 65536 tokens take 512 MiB of the 5.3 GiB budget.
    write_model(models / "a.gguf", 65536, 2048, 1000);
    // Two serving models of 5 GiB each, one without settings, one not installed.
    write_model(models / "c.gguf", 8192, 8, 5 * kGiB);
    write_model(models / "d.gguf", 8192, 8, 5 * kGiB);
    auto answer_for = [&](std::vector<sc::daemon::status::ModelView> list) {
        publish(std::move(list));
        auto answer = sc::json::parse_value(choices("a"));
        // EXPECT instead of ASSERT, because ASSERT returns without a value and this lambda has to
        // return one.
        EXPECT_TRUE(answer);
        return answer ? answer->as_object() : boost::json::object{};
    };
    auto left_out = answer_for({view("a", false, std::nullopt), view("c", true, 4096, /*with_settings=*/false),
                                view("d", true, 4096, true, /*installed=*/false)});
    EXPECT_EQ(sc::json::to_text(left_out.at("others")), "[]");
    EXPECT_EQ(sc::json::to_text(left_out.at("auto")), "65536");
    // The same file counted leaves a no room for that length.
    auto counted = answer_for({view("a", false, std::nullopt), view("c", true, 4096)});
    // c takes 5 GiB plus 131072 bytes of the 5726623060, which leaves about 341 MiB, less than the
    // 512 MiB that 65536 tokens need. Only the change is checked here, not which shorter length is
    // picked.
    EXPECT_NE(sc::json::to_text(counted.at("auto")), "65536");
}

TEST_F(ContextChoices, MemoryFiguresGiveTheBudgetGpusAndSlots) {
    write_model(models / "a.gguf", 4096, 8);
    publish({view("a", false, std::nullopt)});
    struct Case {
        std::uint64_t ram;
        sc::engines::gpu::GpuList gpus;
        std::string budget, gpu_names, slots;
    };
    using sc::engines::gpu::GpuView;
    // The expected budgets divide by 3 first and then double, since the other order could round
    // differently. The first two cases share the budget 11453246122, so one byte of RAM moves only
    // the slots, from 1 to 2. A listed GPU can still leave the budget to RAM, as the 1 GiB one
    // does; the two larger ones replace it with 6 GiB and are named in their listed order.
    const std::vector<Case> cases = {
        {16 * kGiB - 1, std::nullopt, std::to_string((16 * kGiB - 1) / 3 * 2), "null", "1"},
        {16 * kGiB, std::vector<GpuView>{}, std::to_string(16 * kGiB / 3 * 2), "null", "2"},
        {32 * kGiB, std::vector{GpuView{"CUDA0", "small", kGiB, kGiB}}, std::to_string(32 * kGiB / 3 * 2), "null", "3"},
        {32 * kGiB, std::vector{GpuView{"CUDA0", "one", 9 * kGiB, 5 * kGiB}, GpuView{"CUDA1", "two", 9 * kGiB, 3 * kGiB}},
         std::to_string(6 * kGiB), R"(["one","two"])", "3"},
    };
    for (const auto& c : cases) {
        // The callback reads this member on the next call, so nothing has to be published again.
        memory = {c.ram, c.gpus};
        auto answer = sc::json::parse_value(choices("a"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(sc::json::to_text(answer->as_object().at("budget")), c.budget);
        EXPECT_EQ(sc::json::to_text(answer->as_object().at("gpus")), c.gpu_names);
        EXPECT_EQ(sc::json::to_text(answer->as_object().at("slots")), c.slots);
    }
}

// A key length of 2^62 costs 4 x 2^62 = 2^64 bytes for a single token, one more than 64 bits hold.
// Arithmetic that wrapped would give 0 and make the model look free, so the estimate has to stay
// at 2^64 - 1.
TEST_F(ContextChoices, EstimatesStopAtTheLargestByteCount) {
    write_model(models / "huge.gguf", 8192, std::uint64_t{1} << 62);
    write_model(models / "other.gguf", 8192, std::uint64_t{1} << 62, 1000);
    publish({view("huge", false, std::nullopt), view("other", true, 4096)});
    auto answer = sc::json::parse_value(choices("huge"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(sc::json::to_text(answer->as_object().at("steps").as_array().at(0).as_object().at("bytes")), "18446744073709551615");
    // The file's bytes on top of a full estimate still read as the largest.
    EXPECT_EQ(sc::json::to_text(answer->as_object().at("others")),
              R"([{"pipeline_id":"other","bytes":18446744073709551615}])");
}

// Layers with a sliding window keep at most 4 windows and 512 tokens each.
TEST_F(ContextChoices, SlidingWindowLayersStopGrowingPastTheirWindow) {
    // One full layer and one windowed layer of 32 bytes a token each; a
    // window of 1000 keeps 4512 tokens.
    GgufBuilder b;
    // Built by hand because write_model makes one layer and no window. The pattern has one entry
    // for each of the two layers. The cap is 4 x 1000 + 512 = 4512, so it doesn't show at 4096
    // tokens and does at 8192.
    b.text("general.architecture", "t").u32("t.block_count", 2).u32("t.attention.head_count", 1)
        .u64("t.attention.key_length", 8).u32("t.context_length", 8192).u32("t.attention.sliding_window", 1000)
        .bool_array("t.attention.sliding_window_pattern", {true, false});
    b.write(models / "w.gguf");
    publish({view("w", false, std::nullopt)});
    auto answer = sc::json::parse_value(choices("w"));
    ASSERT_TRUE(answer);
    // 32 x 4096 + 32 x 4096; then 32 x 8192 + 32 x 4512, compact at 17/32.
    EXPECT_EQ(sc::json::to_text(answer->as_object().at("steps")),
              R"([{"tokens":4096,"bytes":262144,"compact_bytes":139264},)"
              R"({"tokens":8192,"bytes":406528,"compact_bytes":215968}])");
}

// A listed model without its file is a successful answer of null, while an id that isn't listed is
// an error. Ids are matched with their case, so "Gone" doesn't find "gone".
TEST_F(ContextChoices, AMissingFileIsNullAndAnUnlistedModelAFailure) {
    publish({view("gone", true, 4096)});
    EXPECT_EQ(choices("gone"), "null");
    EXPECT_EQ(choices("Gone"), "error: no model Gone on this device");
}

}  // namespace
}  // namespace tarnwick::ui::commands
