#include "core/engines/llm/log_scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/gateway_client.hpp"
#include "tests/support/port_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace ellm = strell_core::engines::llm;
using ellm::SwapModelState;
namespace sev = ellm::swap_event;

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(LastLogReason, IsTheLastLineThatIsNotBlank) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"first\nsecond\r\n\n  \t\n", "second"},
        {"  only  ", "only"},
        {"", std::nullopt},
        {"\n \r\n\t\n", std::nullopt},
        {std::string(400, 'x'), std::string(300, 'x')},
        {"a\n" + std::string(299, 'y') + "é", std::string(299, 'y') + "é"},
    };
    for (const auto& [text, reason] : cases) EXPECT_EQ(ellm::last_log_reason(text), reason) << text;
}

TEST(PortConflict, TheFirstErrorLineIsWordedForABindFailure) {
    const std::uint16_t free_port = strell_test_support::free_tcp_port();
    strell_test_support::PortHolder holder;
    const std::string held = std::to_string(holder.port());
    const std::string bind = "0.01.000.000 E couldn't bind HTTP server socket, hostname: 127.0.0.1, port: ";

    EXPECT_EQ(ellm::note_port_conflict(bind + std::to_string(free_port)),
              "This model's server couldn't listen on port " + std::to_string(free_port));
    EXPECT_EQ(ellm::note_port_conflict("0.00.000.001 I starting\r\n" + bind + held + "\n"),
              "Another program was using port " + held + ", which this model's server needs");
    EXPECT_EQ(ellm::note_port_conflict(bind + "none"), "This model's server couldn't listen on its port");
    EXPECT_EQ(ellm::note_port_conflict("0.1 E out of memory\n" + bind + held), "out of memory");
    EXPECT_EQ(ellm::note_port_conflict("0.1 I fine\nno level here\n"), std::nullopt);
    EXPECT_EQ(ellm::port_bind_failure("0.1 E out of memory\n" + bind + held), std::nullopt);
    EXPECT_EQ(ellm::port_bind_failure(bind + held), "Another program was using port " + held + ", which this model's server needs");
}

TEST(LogTail, OnlyTheLastPartOfALargeLogIsRead) {
    strell_test_support::TempDir dir;
    const auto path = dir.path() / "llm.log";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(ellm::kLogTailBytes, 'a') << "tail line\n";
    }
    const std::string tail = ellm::read_log_tail(path);
    EXPECT_EQ(tail.size(), ellm::kLogTailBytes);
    EXPECT_EQ(tail.substr(tail.size() - 10), "tail line\n");
    EXPECT_EQ(ellm::read_log_tail(dir.path() / "missing.log"), "");
    EXPECT_EQ(ellm::read_log_tail(path, ellm::kLogTailBytes + 5), "line\n");
}

TEST(PortConflict, OnlyAOneLetterELevelMakesAnErrorLineAndLongMessagesAreCut) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0.1 EE not an error\n0.2 W warn only\n0.3 e lower case", std::nullopt},
        {"0.1 I fine\n0.2 E  padded message  \n", "padded message"},
        {"0.1 E ", ""},
        {"0.1 E " + std::string(500, 'm'), std::string(300, 'm') + "…"},
        {"0.1 E " + std::string(300, 'm'), std::string(300, 'm')},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(ellm::note_port_conflict(text), message) << text;
}

TEST(GpuOffload, TheFirstLineWithReadableCountsGivesThem) {
    using Counts = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    const std::pair<std::string, Counts> cases[] = {
        {"0.1 I load_tensors: offloaded 20/33 layers to GPU", Counts({20, 33})},
        {"offloaded many/33 layers to GPU\noffloaded +7 / 9  layers to GPU", Counts({7, 9})},
        {"offloaded 20/33 layers to CPU\nlayers to GPU offloaded 1/2", std::nullopt},
        {"offloaded 4294967296/33 layers to GPU", std::nullopt},
    };
    for (const auto& [text, counts] : cases) EXPECT_EQ(ellm::parse_gpu_offload(text), counts) << text;
}

TEST(GpuOffload, AServerLogIsScannedToItsFirstOffloadLineOnly) {
    strell_test_support::TempDir dir;
    const auto path = dir.path() / "llm-m.log";
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(200 * 1024, 'x') << "\n";  // longer than any line the scan keeps
        out << "0.1 I load_tensors: offloaded 20/33 layers to GPU\r\n";
        for (int i = 0; i < 10 * 1024; ++i) out << std::string(1023, 'y') << "\n";
    }
    EXPECT_EQ(ellm::first_offload_line(path), "0.1 I load_tensors: offloaded 20/33 layers to GPU");
    write_file(path, "0.1 I \xff\xfe\n0.2 I offloaded 1/2 layers to GPU\n");
    EXPECT_EQ(ellm::first_offload_line(path), "") << "a log that isn't UTF-8 gives no offload";
    EXPECT_EQ(ellm::first_offload_line(dir.path() / "missing.log"), "");
}

TEST(LogTail, ATenMebibyteLogGivesItsLastPartAndAnOffsetPastTheEndNothing) {
    strell_test_support::TempDir dir;
    const auto path = dir.path() / "llm-m.log";
    write_file(path, std::string(10 * 1024 * 1024 - 4, 'a') + "end\n");
    const std::string tail = ellm::read_log_tail(path, 0);
    ASSERT_EQ(tail.size(), ellm::kLogTailBytes);
    EXPECT_EQ(tail.substr(tail.size() - 4), "end\n");
    EXPECT_EQ(ellm::read_log_tail(path, 11 * 1024 * 1024), "");
    EXPECT_EQ(ellm::log_length(path), 10u * 1024 * 1024);
    EXPECT_EQ(ellm::log_length(dir.path() / "missing.log"), 0u);
}

// A data root with a model log and llama-swap's log.
struct ModelLogs : ::testing::Test {
    strell_test_support::TempDir root;
    ellm::SwapLogs logs{root.path()};
    void model_log(const std::string& model, const std::string& text) { write_file(logs.model_log(model), text); }
    void swap_log(const std::string& text) { write_file(logs.swap_log(), text); }
};

TEST_F(ModelLogs, OnlyChangesThatMatterAreReadAndOffsetsFollowTheStarts) {
    model_log("m", "0.1 E out of memory\n");
    swap_log("0123456789swap says why\n");
    ellm::LogOffsets offsets;
    ellm::SwapStates states;

    // A first sighting other than ready reads nothing; starting notes the offset.
    auto texts = ellm::collect_model_texts({{"m", SwapModelState::Starting}, {"s", SwapModelState::Stopping}}, states,
                                           offsets, 10, logs);
    EXPECT_TRUE(texts.empty());
    EXPECT_EQ(offsets, (ellm::LogOffsets{{"m", 10}, {"s", 10}}));
    states = {{"m", SwapModelState::Starting}, {"s", SwapModelState::Stopping}};

    // Starting to stopped: the model log's tail and llama-swap's since the start.
    texts = ellm::collect_model_texts({{"m", SwapModelState::Stopped}, {"s", SwapModelState::Stopped}}, states, offsets,
                                      24, logs);
    EXPECT_EQ(texts, (ellm::ModelTexts{{"m", "0.1 E out of memory\n\nswap says why\n"}}));
    EXPECT_EQ(offsets.at("m"), 10u) << "offsets move only when a model starts";

    // An offset past the end (llama-swap's log started anew) adds an empty part.
    offsets["m"] = 1000;
    texts = ellm::collect_model_texts({{"m", SwapModelState::Stopped}}, {{"m", SwapModelState::Starting}}, offsets, 0,
                                      logs);
    EXPECT_EQ(texts.at("m"), "0.1 E out of memory\n\n");
}

TEST_F(ModelLogs, EventsComeAsFailuresThenTheListThenOffloads) {
    const std::string bind = "0.1 E couldn't bind HTTP server socket, hostname: 127.0.0.1, port: x\n";
    const std::string vulkan = "0.2 E ggml_vulkan: vk::Queue::submit: ErrorDeviceLost\n";
    ellm::SwapStates states{{"a", SwapModelState::Starting}, {"b", SwapModelState::Ready}, {"c", SwapModelState::Ready}};
    const ellm::SwapStatusList list{{"r", SwapModelState::Ready},
                                    {"a", SwapModelState::Stopped},
                                    {"b", SwapModelState::Stopped},
                                    {"c", SwapModelState::Stopping}};
    const ellm::ModelTexts texts{{"r", "0.1 I offloaded 20/33 layers to GPU"},
                                 {"a", bind + vulkan},
                                 {"b", "0.1 E gone\n" + vulkan},
                                 {"c", vulkan}};
    const ellm::ModelEvents events = ellm::collect_model_events(list, states, texts);

    ASSERT_EQ(events.before.size(), 3u);
    EXPECT_EQ(std::get<sev::LoadFailed>(events.before[0]),
              (sev::LoadFailed{"a", "This model's server couldn't listen on its port"}));
    const auto& first_gpu = std::get<ellm::GpuBuildCandidate>(events.before[1]);
    EXPECT_EQ(first_gpu.model, "a");
    EXPECT_EQ(first_gpu.kind, ellm::GpuKind::Vulkan);
    EXPECT_EQ(first_gpu.reason, "0.2 E ggml_vulkan: vk::Queue::submit: ErrorDeviceLost");
    EXPECT_EQ(std::get<ellm::GpuBuildCandidate>(events.before[2]).model, "b") << "a drop-out gives no LoadFailed";
    EXPECT_EQ(events.states.models, list);
    EXPECT_EQ(events.after, (std::vector<sev::Offload>{{"r", 20, 33}}));
    EXPECT_EQ(states, (ellm::SwapStates{{"r", SwapModelState::Ready},
                                        {"a", SwapModelState::Stopped},
                                        {"b", SwapModelState::Stopped},
                                        {"c", SwapModelState::Stopping}}));
}

}  // namespace
