// The peer offer: only the language models set to serve, and only while
// they can all stay loaded at once by count and by memory.

#include <gtest/gtest.h>

#include <fstream>

#include "core/daemon/serving/serving.hpp"
#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/core/daemon/status_builder_fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace daemon = strell_core::daemon;
namespace state = strell_core::state;
namespace fx = builder_fixture;
using strell_core::log::Capture;
using strell_core::log::Level;
using Offer = std::set<std::string>;

constexpr std::uint64_t kGiBytes = 1ull << 30;

class PeerOffer : public ::testing::Test {
protected:
    strell_core::runtime::Runtime rt;
    strell_test_support::TempDir dir{"peer-offer"};
    std::uint64_t memory = 8 * kGiBytes;

    PeerOffer() {
        std::filesystem::create_directories(dir / "models");
        for (const char* name : {"a.gguf", "b.gguf"}) std::ofstream(dir / "models" / name) << std::string(1000, 'x');
    }
    Offer offer(std::vector<state::PipelineEntry> pipelines) {
        state::DesiredState desired;
        desired.pipelines = std::move(pipelines);
        const std::uint64_t bytes = memory;
        daemon::MemorySource source = [bytes] { return strell_core::engines::llm::MemoryFigures{bytes, {}}; };
        return rt.block_on(daemon::update_peer_offer(rt.blocking(), desired, dir.path(), source));
    }
};

TEST_F(PeerOffer, ModelsThatDontAllFitResidentAreNotOfferedAndSaySoOnce) {
    Capture logs{"strell_core::daemon::serving"};
    const auto a = fx::language_model("a", "a.gguf", true, std::string("alpha"));
    const auto b = fx::language_model("b", "b.gguf", true, std::string("beta"));
    EXPECT_EQ(offer({a, b}), Offer{});
    EXPECT_TRUE(logs.contains(Level::Warn,
                              "serving more models than fit resident (by count or memory); offering none to peers so an "
                              "inbound request cannot evict the model in use. Serve fewer or smaller models to offer "
                              "them to peers.",
                              {{"serving", "2"}, {"resident", "1"}}))
        << logs.text();
    // More memory allows both.
    memory = 16 * kGiBytes;
    EXPECT_EQ(offer({a, b}), (Offer{"alpha", "beta"}));
    // Too little for the files themselves: none, and no second warning.
    memory = 1000;
    EXPECT_EQ(offer({a}), Offer{});
    EXPECT_EQ(logs.count("serving more models than fit resident (by count or memory); offering none to peers so an "
                         "inbound request cannot evict the model in use. Serve fewer or smaller models to offer "
                         "them to peers."),
              1u);
}

TEST_F(PeerOffer, OnlyInstalledLanguageModelsSetToServeAreOfferedOrCounted) {
    const auto a = fx::language_model("a", "a.gguf", true, std::string("alpha"));
    EXPECT_EQ(offer({a}), Offer{"alpha"});
    // A speech model set to serve, a classifier and a model not yet installed
    // neither enter the offer nor take its room.
    EXPECT_EQ(offer({a, fx::speech("s1", true, true), fx::classifier("c", true, false),
                     fx::language_model("b", "b.gguf", false, std::string("beta")),
                     fx::language_model("d", "d.gguf", true)}),
              Offer{"alpha"});
    // The count limit follows the computer's memory.
    EXPECT_EQ(daemon::resident_count_limit(16 * kGiBytes - 1), 1u);
    EXPECT_EQ(daemon::resident_count_limit(16 * kGiBytes), 2u);
    EXPECT_EQ(daemon::resident_count_limit(32 * kGiBytes), 3u);
}

}  // namespace
