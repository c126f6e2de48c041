/*
 * Checks how engine, device and GPU records turn into JSON and back, and when an engine report is
 * published. Expected records are built by hand and compared whole with what reading returns,
 * while writing is compared as exact text, so a change in member order or spacing fails here.
 * Refusals are compared by their message. The last test covers the step from a GPU listing to a
 * GPU record.
 */
#include "core/daemon/status/engine_views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strell_core::daemon::status {
namespace {

// Returns "(read)" when the text is accepted, so a refusal that stops happening shows up as a
// plain mismatch and error() is asked for only after a failed read.
template <class T>
std::string error_of(std::string_view text) {
    auto v = json::read_text<T>(text);
    return v ? std::string("(read)") : v.error().message;
}

// Sets three members and leaves the maps and optional texts at their defaults, which lets the
// result serve as the expected value for minimal input.
EngineHealth engine(std::string kind, bool running, std::vector<std::string> models) {
    EngineHealth e;
    e.kind = std::move(kind);
    e.running = running;
    e.models = std::move(models);
    return e;
}

TEST(EngineHealthJson, EmptyMapsAndAbsentTextsAreLeftOut) {
    EXPECT_EQ(json::write_compact(engine("llm", true, {})), R"({"kind":"llm","running":true,"models":[]})");
    auto back = json::read_text<EngineHealth>(R"({"running":false,"models":[],"kind":"llm"})");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, engine("llm", false, {}));
    // A null for an optional text reads the same as leaving the member out.
    auto nulls = json::read_text<EngineHealth>(R"({"kind":"llm","running":false,"models":[],"error":null,"build":null})");
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_EQ(*nulls, engine("llm", false, {}));
}

TEST(EngineHealthJson, MapsAreWrittenInByteOrderOfTheirKeys) {
    EngineHealth e = engine("llm", true, {"b", "B", "a"});
    // Filled out of order on purpose. Upper case sorts before lower case by byte, so the keys come
    // out as B, a, b, while models is a list and keeps the order it was given.
    e.contexts = {{"b", 1}, {"a", 2}, {"B", 3}};
    EXPECT_EQ(json::write_compact(e),
              R"({"kind":"llm","running":true,"models":["b","B","a"],"contexts":{"B":3,"a":2,"b":1}})");
}

TEST(EngineHealthJson, RefusesWhatDoesNotFit) {
    EXPECT_EQ(error_of<EngineHealth>(R"({"running":true,"models":[]})"), "missing field `kind`");
    // 4294967296 is 2^32, one more than a u32 holds. The same number is accepted further down as a
    // budget, because budgets are u64.
    EXPECT_EQ(error_of<EngineHealth>(R"({"kind":"llm","running":true,"models":[],"contexts":{"a":4294967296}})"),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(error_of<EngineHealth>(R"({"kind":"llm","running":true,"models":[],"budgets":{"a":-1}})"),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(error_of<EngineHealth>(R"({"kind":"llm","running":true,"models":[1]})"),
              "invalid type: integer `1`, expected a string");
    // Two values are too few, but three are enough, as the array form below shows: the members
    // after models may be missing at the end.
    EXPECT_EQ(error_of<EngineHealth>(R"(["llm",true])"), "invalid length 2, expected struct EngineHealth with 8 elements");
    EXPECT_EQ(error_of<EngineHealth>(R"("llm")"), "invalid type: string \"llm\", expected struct EngineHealth");

    auto big_budget = json::read_text<EngineHealth>(R"({"kind":"llm","running":true,"models":["a"],"budgets":{"a":4294967296}})");
    ASSERT_TRUE(big_budget) << big_budget.error().text();
    EXPECT_EQ(big_budget->budgets.at("a"), 4294967296u);
    auto array_form = json::read_text<EngineHealth>(R"(["stt",false,["w"]])");
    ASSERT_TRUE(array_form) << array_form.error().text();
    EXPECT_EQ(*array_form, engine("stt", false, {"w"}));
}

TEST(PublishedEngineReport, ErrorOnlyWhileDownBuildOnlyWhileRunningEmptySlotWhenIdle) {
    EngineHealth running = engine("llm", true, {});
    running.build = "cpu";
    // The failure text is passed although the engine runs, and the report must drop it and keep
    // the build.
    auto shown = published_engine_report(running, "it stopped right after starting");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->error, std::nullopt);
    EXPECT_EQ(shown->build, "cpu");

    EngineHealth stopped = engine("llm", false, {"a"});
    stopped.build = "cpu";
    shown = published_engine_report(stopped, "");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->error, "");  // an empty failure text stays an empty text
    EXPECT_EQ(shown->build, std::nullopt);

    // With no models and nothing left out, a stopped engine gives no report, even though a failure
    // text is passed.
    EXPECT_FALSE(published_engine_report(engine("llm", false, {}), "crashed"));
    // One left-out model is enough to have a stopped engine reported, with no models and no
    // failure text.
    EngineHealth left_out = engine("llm", false, {});
    left_out.left_out = {{"mlx", "MLX engine not fetched; MLX models are left out until it is"}};
    EXPECT_TRUE(published_engine_report(left_out, std::nullopt));
}

TEST(DeviceViewJson, NameIsNullWhenThereIsNone) {
    EXPECT_EQ(json::write_compact(DeviceView{"d1", std::nullopt}), R"({"device_id":"d1","name":null})");
    // Writing puts an explicit null for a missing name, yet reading also accepts a record without
    // the member.
    auto v = json::read_text<DeviceView>(R"({"device_id":"d1"})");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, (DeviceView{"d1", std::nullopt}));
    EXPECT_EQ(error_of<DeviceView>(R"({"name":"x"})"), "missing field `device_id`");
    EXPECT_EQ(error_of<DeviceView>("[]"), "invalid length 0, expected struct DeviceView with 2 elements");
}

TEST(GpuViewJson, EveryMemberIsRequired) {
    EXPECT_EQ(error_of<GpuView>(R"({"device":"CUDA0","name":"n","total_bytes":1})"), "missing field `free_bytes`");
    // 1.0 is refused although its value is whole: a number written with a point does not count as
    // an integer.
    EXPECT_EQ(error_of<GpuView>(R"({"device":"CUDA0","name":"n","total_bytes":1.0,"free_bytes":0})"),
              "invalid type: floating point `1.0`, expected u64");
    EXPECT_EQ(error_of<GpuView>(R"(["CUDA0","n",1])"), "invalid length 3, expected struct GpuView with 4 elements");
}

TEST(GpuViewFromListing, MebibytesBecomeBytes) {
    // 12282 MiB times 1048576 is 12878610432 bytes, more than 32 bits hold, so the expected
    // products are computed as unsigned long long.
    EXPECT_EQ(gpu_view(ListedGpu{"CUDA0", "RTX", 12282, 10240}),
              (GpuView{"CUDA0", "RTX", 12282ull * 1048576, 10240ull * 1048576}));
}

}  // namespace
}  // namespace strell_core::daemon::status
