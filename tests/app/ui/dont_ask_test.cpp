// The prompt's "Don't ask again": a choice already stored writes nothing; a
// change that can't be written is a warning.

#include "app/ui/dont_ask.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/connect/invitations.hpp"
#include "core/log/capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using strell_core::log::Level;
using strell_test_support::write_text;

TEST(DontAsk, OnlyAChangeIsWrittenAndAFailedWriteIsAWarning) {
    strell_test_support::TempDir tmp("dont-ask");
    // Neither `state` nor `connect` exists yet, so the first real save has to create both.
    const fs::path dir = tmp / "state" / "connect";
    strell_core::log::Capture logs{"tarnwick::ui::prompt"};

    tarnwick::ui::prompt::save_dont_ask(dir, "codex", false);
    EXPECT_FALSE(fs::exists(dir / "invitations.json")) << "false is what a missing record holds";
    tarnwick::ui::prompt::save_dont_ask(dir, "codex", true);
    ASSERT_TRUE(strell_core::connect::read_invitation(dir, "codex").suppressed);
    const auto written = fs::last_write_time(dir / "invitations.json");
    // Lets the clock move on, so that a rewrite by the next call would show as a later file time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tarnwick::ui::prompt::save_dont_ask(dir, "codex", true);
    EXPECT_EQ(fs::last_write_time(dir / "invitations.json"), written);
    // Covers all three saves so far: neither the skipped ones nor the written one logs anything.
    EXPECT_TRUE(logs.events().empty()) << logs.text();

    fs::remove_all(tmp / "state");
    // With a file in place of the parent, `state/connect` can't be created and the save must fail.
    // The test then looks for that failure in the log, with the app's id.
    write_text(tmp / "state", "a file where the folder belongs");
    tarnwick::ui::prompt::save_dont_ask(dir, "claude", true);
    EXPECT_TRUE(logs.contains(Level::Warn, "Don't ask again not saved", {{"app", "claude"}})) << logs.text();
}

}  // namespace
