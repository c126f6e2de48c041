/*
 * Checks the bookkeeping that turns engine watcher events into actions, and the test for error
 * texts that mean a port is taken. Events go one at a time through apply_watch_event, which
 * updates the state passed to it and returns an action, or an empty one when there is nothing to
 * do. What an event returns can depend on the state left by earlier ones, as with repeated load
 * failures, so the order of calls within a test matters. The tests compare both the returned
 * action and the fields left behind.
 */
#include "core/daemon/engine_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strell_core::daemon {
namespace {

using watch::ClearReported;
using watch::LoadFailed;
using watch::LoadState;
using watch::ModelLoadFailed;
using watch::Offload;
using watch::PartlyOnCpu;
using watch::ReportedNames;
using watch::RestartEngine;
using watch::RestartEngineNamed;

// An action holding monostate is how apply_watch_event says that the caller has nothing to do.
bool nothing(const WatchAction& a) { return std::holds_alternative<std::monostate>(a); }

// The index is the alternative's position in the variant, so reordering or inserting types there
// changes these codes and fails the test.
TEST(EngineWatch, EventCodesFollowTheWatcherOrder) {
    EXPECT_EQ(WatchEvent(ReportedNames{}).index(), 0u);
    EXPECT_EQ(WatchEvent(LoadState{}).index(), 1u);
    EXPECT_EQ(WatchEvent(LoadFailed{}).index(), 2u);
    EXPECT_EQ(WatchEvent(Offload{}).index(), 3u);
    EXPECT_EQ(WatchEvent(RestartEngine{}).index(), 4u);
    EXPECT_EQ(WatchEvent(ClearReported{}).index(), 5u);
}

TEST(EngineWatch, LoadFailureReportedOncePerText) {
    auto s = new_engine_watch_state();
    EXPECT_EQ(apply_watch_event(s, LoadFailed{"qwen", "out of memory"}),
              WatchAction(ModelLoadFailed{"qwen", "out of memory"}));
    // Same model and same text as the last one kept, so it isn't reported a second time.
    EXPECT_TRUE(nothing(apply_watch_event(s, LoadFailed{"qwen", "out of memory"})));
    EXPECT_EQ(apply_watch_event(s, LoadFailed{"qwen", "bad file"}), WatchAction(ModelLoadFailed{"qwen", "bad file"}));
    // Back to the first text: it differs from the last one kept, so it counts again.
    EXPECT_EQ(apply_watch_event(s, LoadFailed{"qwen", "out of memory"}),
              WatchAction(ModelLoadFailed{"qwen", "out of memory"}));
    // The same text for another model is that model's first failure.
    EXPECT_EQ(apply_watch_event(s, LoadFailed{"llama", "out of memory"}),
              WatchAction(ModelLoadFailed{"llama", "out of memory"}));

    // One text is kept per model, the latest: "bad file" was overwritten when "out of memory" came
    // back.
    EXPECT_EQ(s.load_errors, (std::unordered_map<std::string, std::string>{{"qwen", "out of memory"},
                                                                             {"llama", "out of memory"}}));
    EXPECT_EQ(s.errored, (std::unordered_set<std::string>{"qwen", "llama"}));
}

TEST(EngineWatch, OffloadReportsPartialPlacement) {
    struct Case {
        std::uint32_t on_gpu, total;
        bool partly;
    };
    // A model is partly on the CPU when on_gpu is below total. 0 of 33 therefore counts, while 0
    // of 0 doesn't, and 40 of 33 is treated as fully placed.
    for (const Case c : {Case{20, 33, true}, Case{33, 33, false}, Case{0, 0, false}, Case{0, 33, true},
                         Case{40, 33, false}}) {
        SCOPED_TRACE(std::to_string(c.on_gpu) + " of " + std::to_string(c.total));
        // A fresh state for each case, so that no placement from the case before can affect the
        // result.
        auto s = new_engine_watch_state();
        auto action = apply_watch_event(s, Offload{"qwen", c.on_gpu, c.total});
        if (c.partly) {
            EXPECT_EQ(action, WatchAction(PartlyOnCpu{"qwen", c.on_gpu, c.total}));
        } else {
            EXPECT_TRUE(nothing(action));
        }
        // The placement is stored whether or not it led to an action.
        EXPECT_EQ(s.offload.at("qwen"), (LayerPlacement{c.on_gpu, c.total}));
    }

    // A later placement replaces the earlier one and is judged on its own.
    auto s = new_engine_watch_state();
    (void)apply_watch_event(s, Offload{"qwen", 20, 33});
    EXPECT_TRUE(nothing(apply_watch_event(s, Offload{"qwen", 33, 33})));
    EXPECT_EQ(s.offload.at("qwen"), (LayerPlacement{33, 33}));
}

TEST(EngineWatch, ReportsAndLoadStatesReplaceEarlierOnes) {
    auto s = new_engine_watch_state();
    EXPECT_TRUE(nothing(apply_watch_event(s, ReportedNames{{"a", "b", "a"}})));
    // The reported names are a set, so the second "a" disappears.
    EXPECT_EQ(s.reported, (std::unordered_set<std::string>{"a", "b"}));
    EXPECT_TRUE(nothing(apply_watch_event(s, ReportedNames{{"c"}})));
    // A new report replaces the whole set; "a" and "b" are gone, not merged with "c".
    EXPECT_EQ(s.reported, (std::unordered_set<std::string>{"c"}));

    EXPECT_TRUE(nothing(apply_watch_event(s, LoadState{"qwen", 1})));
    EXPECT_TRUE(nothing(apply_watch_event(s, LoadState{"qwen", 3})));
    EXPECT_TRUE(nothing(apply_watch_event(s, LoadState{"llama", 2})));
    // Load states are kept per model: 3 replaces 1 for qwen, and llama's own entry leaves it
    // alone.
    EXPECT_EQ(s.load_states, (std::unordered_map<std::string, std::uint8_t>{{"qwen", 3}, {"llama", 2}}));
}

TEST(EngineWatch, ClearReportedAndRestartLeaveTheRestAlone) {
    auto s = new_engine_watch_state();
    (void)apply_watch_event(s, ReportedNames{{"qwen", "llama"}});
    (void)apply_watch_event(s, LoadState{"qwen", 2});
    (void)apply_watch_event(s, LoadFailed{"llama", "boom"});
    (void)apply_watch_event(s, Offload{"qwen", 10, 20});
    // A full copy, taken once each kind of record has something in it, so that a field cleared by
    // mistake would show up below.
    const auto before = s;

    // The restart is passed on as an action for the caller to carry out; the reported names stay
    // as they were.
    EXPECT_EQ(apply_watch_event(s, RestartEngine{"stt"}), WatchAction(RestartEngineNamed{"stt"}));
    EXPECT_EQ(s.reported, before.reported);

    EXPECT_TRUE(nothing(apply_watch_event(s, ClearReported{})));
    EXPECT_TRUE(s.reported.empty());
    EXPECT_EQ(s.load_states, before.load_states);
    EXPECT_EQ(s.load_errors, before.load_errors);
    EXPECT_EQ(s.errored, before.errored);
    EXPECT_EQ(s.offload, before.offload);
}

TEST(BindErrorText, PortTakenSigns) {
    struct Case {
        const char* text;
        bool bind;
    };
    // Case is ignored, as the second text shows, but spacing is not: the two spaces in "address
    // already" are enough to prevent a match.
    for (const Case c : {
             Case{"Another program was using port 8101", true},
             Case{"error: COULDN'T BIND HTTP SERVER SOCKET, hostname: 127.0.0.1, port: 8101", true},
             Case{"listen: Address already in use (os error 98)", true},
             Case{"address  already in use", false},  // the words must stand as written
             Case{"failed to load model: out of memory", false},
             Case{"", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bind_error_text(c.text), c.bind);
    }
}

}  // namespace
}  // namespace strell_core::daemon
