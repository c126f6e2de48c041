// The logging layer that feeds the recent problems and the log notices for
// Control.

#include "core/log/capture_layer.hpp"

#include <gtest/gtest.h>

#include "core/daemon/loop_events.hpp"
#include "core/daemon/status/health.hpp"

namespace {

using namespace strell_core::log;
namespace status = strell_core::daemon::status;

// `quoted` runs parallel to `fields`: entry i tells whether value i is rendered in quotes. It may
// be left shorter, as in the test that renders `a=1` with no entries at all.
Event event(Level level, std::string target, std::string message,
            std::vector<std::pair<std::string, std::string>> fields = {}, std::vector<bool> quoted = {}) {
    return Event{level, std::move(target), std::move(message), std::move(fields), std::move(quoted)};
}

// A target matches at a `::` boundary, so `strell_core_extra` is foreign although it begins with
// the same letters. `strell_core::requests` is left out even at Error, but that holds for the
// exact name: `strell_core::requests::detail` is captured.
TEST(CaptureLayer, OwnModulesAtInfoAndAbove) {
    const std::tuple<std::string_view, Level, bool> cases[] = {
        {"strell_core", Level::Info, true},
        {"strell_core::daemon", Level::Warn, true},
        {"tarnwick", Level::Error, true},
        {"tarnwick::ui::prompt", Level::Info, true},
        {"strell_core::daemon", Level::Debug, false},
        {"strell_core::daemon", Level::Trace, false},
        {"strell_core::requests", Level::Error, false},
        {"strell_core::requests::detail", Level::Warn, true},
        {"strell_core_extra", Level::Error, false},
        {"tarnwickish::x", Level::Error, false},
        {"hyper::client", Level::Error, false},
    };
    for (const auto& [target, level, captured] : cases)
        EXPECT_EQ(is_captured_target(target, level), captured) << target << " " << static_cast<int>(level);
}

// Masking goes by the field's name and ignores case, so `API_KEY` and `Token` are both hidden.
// `tokens`, a count, is not. A masked value loses its quotes too, and quotes inside a value that
// is shown are escaped.
TEST(CaptureLayer, RenderedWithSecretFieldsMasked) {
    const Event e = event(Level::Warn, "strell_core::serve::forward", "upstream failed",
                          {{"status", "401"}, {"API_KEY", "sk-1"}, {"refresh_token", "r"}, {"Token", "t"},
                           {"device_code", "d"}, {"tokens", "12"}, {"url", "a \"b\""}},
                          {false, true, true, true, true, false, true});
    EXPECT_EQ(render_event_text(e),
              R"(upstream failed status=401 API_KEY=*** refresh_token=*** Token=*** device_code=*** tokens=12 url="a \"b\"")");
    // With an empty message no space is left before the first field.
    EXPECT_EQ(render_event_text(event(Level::Info, "t", "", {{"a", "1"}})), "a=1");
}

// The notice channel is one for the process and is never given back, so
// these steps run in a fresh process of their own.
void problems_and_notices() {
    // Problems reach the status list through this function pointer, so it must be set before the
    // first event is captured.
    set_problem_sink(&status::note_logged_problem);
    status::clear_recent_problems();

    // Before the channel exists problems are still noted.
    capture_log_event(event(Level::Error, "strell_core::daemon", "early trouble"));
    // Asserts the size first, because the next line indexes the list.
    ASSERT_EQ(status::recent_problems().size(), 1u);
    EXPECT_EQ(status::recent_problems()[0].severity, status::Severity::Error);

    // The first install hands out the receiving end; a second gives nothing, so one reader owns
    // the notices.
    auto rx = strell_core::daemon::install_log_channel();
    ASSERT_TRUE(rx.has_value());
    EXPECT_FALSE(strell_core::daemon::install_log_channel().has_value());
    EXPECT_EQ(rx->size(), 0u) << "nothing was queued before the channel existed";
    status::clear_recent_problems();

    // Three events dropped for different reasons: the level is below Info, the module is the one
    // left out, and the target is foreign. Neither the channel nor the problem list may see them.
    capture_log_event(event(Level::Debug, "strell_core::daemon", "detail"));
    capture_log_event(event(Level::Error, "strell_core::requests", "step"));
    capture_log_event(event(Level::Error, "hyper::proto", "broken pipe"));
    EXPECT_EQ(rx->size(), 0u);
    EXPECT_TRUE(status::recent_problems().empty());

    // An Info event makes a notice but is no problem; the warnings and errors below make both.
    capture_log_event(event(Level::Info, "strell_core::daemon", "model loaded"));
    EXPECT_EQ(rx->try_recv(), (LogNotice{"model loaded", "info", "execution"}));
    EXPECT_TRUE(status::recent_problems().empty());

    // Two kinds of masking meet here. The password field is hidden whole by its name, while inside
    // the `error` value just the login part of the URL and the bearer token are replaced, so the
    // rest stays readable. The notice and the problem must carry the same masked text.
    capture_log_event(event(Level::Warn, "strell_core::serve::forward", "cloud request failed",
                            {{"error", "POST https://bob:pw@api.example/v1 Authorization: Bearer sk-live"},
                             {"password", "hunter2"}},
                            {true, true}));
    const std::string masked =
        R"(cloud request failed error="POST https://***@api.example/v1 Authorization: Bearer ***" password=***)";
    EXPECT_EQ(rx->try_recv(), (LogNotice{masked, "warning", "system"}));
    auto problems = status::recent_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, masked);
    EXPECT_EQ(problems[0].severity, status::Severity::Warning);

    // A retry's wait is in the notice, not in the problem: each try of one
    // failure is the same problem.
    status::clear_recent_problems();
    for (const char* wait : {"2s", "4s"})
        capture_log_event(event(Level::Warn, "strell_core::daemon::engine_task", "engine repair failed",
                                {{"engine", "llm"}, {"error", "checksum mismatch"}, {"wait", wait}}, {true, true, false}));
    EXPECT_EQ(rx->try_recv()->message, R"(engine repair failed engine="llm" error="checksum mismatch" wait=2s)");
    EXPECT_EQ(rx->try_recv()->message, R"(engine repair failed engine="llm" error="checksum mismatch" wait=4s)");
    problems = status::recent_problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].message, R"(engine repair failed engine="llm" error="checksum mismatch")");
    // Two events that differ in `wait` alone fold into one entry with a count of 2; had the wait
    // stayed in the text, each try would have taken an entry of its own.
    EXPECT_EQ(problems[0].count, 2u);

    // The trailing source place stays in the notice and is cut from the problem's text.
    capture_log_event(event(Level::Error, "tarnwick::main", "engine gone at core/x.cpp:12"));
    EXPECT_EQ(rx->try_recv(), (LogNotice{"engine gone at core/x.cpp:12", "error", "system"}));
    // Index 0 is the latest problem, since the repair failure noted before it is still in the
    // list.
    EXPECT_EQ(status::recent_problems()[0].message, "engine gone");

    // A full channel loses the notice, never the problem.
    for (std::size_t i = 0; i < strell_core::daemon::kLogNoticeRoom; ++i)
        capture_log_event(event(Level::Info, "strell_core", "n" + std::to_string(i)));
    capture_log_event(event(Level::Warn, "strell_core::state", "dropped notice"));
    EXPECT_EQ(rx->size(), strell_core::daemon::kLogNoticeRoom);
    EXPECT_EQ(status::recent_problems()[0].message, "dropped notice");
    // Notices leave in the order they came, and when the channel is full the new one is lost, not
    // the oldest. Taking "n0" frees one slot, so the next warning fits and the channel is full
    // again.
    EXPECT_EQ(rx->try_recv()->message, "n0");
    capture_log_event(event(Level::Warn, "strell_core::state", "taken again"));
    EXPECT_EQ(rx->size(), strell_core::daemon::kLogNoticeRoom);
    status::clear_recent_problems();
    set_problem_sink(nullptr);
}

// The "threadsafe" style runs the test binary anew for the child, so the channel is installed
// there and this process keeps none.
TEST(CaptureLayerDeathTest, RecentProblemsAndNotices) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation in the child is not seen by the parent, so it is turned into exit code
    // 1. A failed ASSERT just returns from the function, and HasFailure still reports it.
    EXPECT_EXIT(
        {
            problems_and_notices();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
