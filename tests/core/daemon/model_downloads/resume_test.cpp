// Restarting interrupted downloads at start-up, and the guard that holds them
// back when the agent keeps crashing.

#include "tests/core/daemon/model_downloads/fixture.hpp"

#include "core/daemon/model_downloads/resume.hpp"
#include "core/runtime/clock.hpp"

namespace {

using namespace model_downloads_fixture;
namespace state = strell_core::state;

// A minimal entry with only the fields these tests vary: id, model name and whether it is
// installed.
state::PipelineEntry pipeline(std::string id, std::string model, bool installed = false) {
    state::LanguageModel lm;
    lm.pipeline_id = std::move(id);
    lm.model_name = std::move(model);
    state::PipelineEntry e{lm};
    e.installed = installed;
    return e;
}

// Of the four pipelines, only "a" and "b" can restart: "done" is already installed, and the model
// name of "up" would leave the models folder. The marker is a text file with one restart time in
// seconds per line.
class Resume : public ModelDownloads {
protected:
    // The clock starts at 5000 seconds and moves only when a test advances it, so the marker times
    // below can be compared by hand.
    runtime::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(5000))};
    state::DesiredState desired;
    md::DownloadRegistry registry;
    md::ResumeHold hold;
    bool onboarded = true;
    bool removed = false;
    fs::path marker = root / "state" / "downloads-resumed";

    Resume() {
        fs::create_directories(root / "state");
        desired.pipelines = {pipeline("a", "a.gguf"), pipeline("done", "done.gguf", true),
                             pipeline("up", "../up.gguf"), pipeline("b", "b.gguf")};
    }

    // `counts` is true for a restart after a crash, which reads and updates the marker, and false
    // after a normal quit, which leaves it alone.
    void resume(bool counts) {
        // Not onboarded as far as the tasks go: they end at once.
        const md::DownloadContext l = launch(nullptr);
        md::ResumeScope scope{root, desired, onboarded, removed, registry, l, hold, clock, {}};
        rt.block_on(md::resume_interrupted_downloads(scope, counts));
    }

    std::vector<std::string> restarted(const Capture& logs) const {
        std::vector<std::string> out;
        // The prefix is 33 characters long, so the rest of the message is the model name.
        for (const auto& e : logs.events())
            if (e.message.starts_with("restarting interrupted download: ")) out.push_back(e.message.substr(33));
        return out;
    }
};

TEST_F(Resume, AfterAQuitEveryMissingSafeModelRestartsAndTheMarkerIsLeftAlone) {
    Capture logs{"strell_core::daemon::model_downloads"};
    // "b" already has a download, so it must be neither restarted nor given a new generation; 9
    // makes a change visible.
    registry.downloads["b"] = md::DownloadEntry{"b.gguf", {}, {}, 9};
    resume(false);
    EXPECT_EQ(restarted(logs), std::vector<std::string>{"a.gguf"});
    EXPECT_TRUE(registry.downloads.contains("a"));
    EXPECT_EQ(registry.downloads.at("b").generation, 9u);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(hold.deadline);
}

// Restart times count for 600 seconds. Three that still count hold the downloads back until the
// oldest of them expires.
TEST_F(Resume, AfterACrashTheRestartIsCountedAndTheFourthInTheWindowIsHeldBack) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::string written;  // the marker afterwards
        bool held = false;
        std::uint64_t wait_secs = 0;
    };
    // With the clock at 5000, 4400 is exactly 600 seconds old and no longer counts, while 5001
    // lies in the future. With 4600 as the oldest the wait is 4600 + 600 - 5000 = 200; with 4700
    // it is 300. A held restart leaves the marker as it was, so even the expired 4400 stays in the
    // last case.
    const Case cases[] = {
        {"no marker", std::nullopt, "5000"},
        {"one recent, blanks and CRLF", "  4900 \r\n", "4900\n5000"},
        {"old, future and garbage dropped", "4400\n5001\nnot a time\n+4990\n", "4990\n5000"},
        {"two recent", "4700\n4800", "4700\n4800\n5000"},
        {"three recent", "4600\n4700\n4800", "4600\n4700\n4800", true, 200},
        {"three recent, one just out", "4400\n4700\n4800\n4900", "4400\n4700\n4800\n4900", true, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture logs{"strell_core::daemon::model_downloads"};
        // Entries from the case before would make the pipelines look as if they were already
        // downloading, and nothing would restart.
        registry = {};
        hold = {};
        std::error_code ec;
        // The error code overload keeps a missing marker from throwing.
        fs::remove(marker, ec);
        if (c.marker) write_text(marker, *c.marker);
        resume(true);
        EXPECT_EQ(read_text(marker), c.written);
        if (!c.held) {
            EXPECT_EQ(restarted(logs), (std::vector<std::string>{"a.gguf", "b.gguf"}));
            EXPECT_FALSE(hold.deadline);
            continue;
        }
        EXPECT_TRUE(restarted(logs).empty());
        // Holding back starts no task at all, so the registry stays empty.
        EXPECT_TRUE(registry.downloads.empty());
        EXPECT_TRUE(logs.contains(Level::Info,
                                  "interrupted downloads held back after repeated crashes; restarting them later",
                                  {{"count", "2"}, {"wait_secs", std::to_string(c.wait_secs)}}))
            << logs.text();
        ASSERT_TRUE(hold.deadline);
        EXPECT_EQ(*hold.deadline, clock.now() + std::chrono::seconds(c.wait_secs));
        EXPECT_EQ(hold.retry_at, std::optional<std::uint64_t>(5000 + c.wait_secs));
    }

    // At the deadline the oldest has left the window and the restart goes on.
    write_text(marker, "4600\n4700\n4800");
    hold = {};
    // The clock now reads 5200, which makes 4600 exactly 600 seconds old. It drops out, two times
    // remain, and the new one is added as the third.
    clock.advance(std::chrono::seconds(200));
    Capture logs{"strell_core::daemon::model_downloads"};
    resume(true);
    EXPECT_EQ(read_text(marker), "4700\n4800\n5200");
    EXPECT_EQ(restarted(logs).size(), 2u);
}

TEST_F(Resume, NothingHappensWithoutAnIdentityOrOnceRemovedFromControl) {
    // A folder where the marker goes: a read would fail, a write too.
    write_text(marker / "in-the-way", "x");
    for (int which = 0; which < 2; ++which) {
        Capture logs{"strell_core::daemon::model_downloads"};
        // The first round has no identity; the second has one but is marked as removed from
        // Control.
        onboarded = which != 0;
        removed = which == 1;
        resume(true);
        EXPECT_TRUE(logs.events().empty()) << logs.text();
        EXPECT_TRUE(registry.downloads.empty());
    }
    // An unwritable marker only warns: the downloads still restart.
    onboarded = true;
    removed = false;
    Capture logs{"strell_core::daemon::model_downloads"};
    resume(true);
    EXPECT_TRUE(logs.find(Level::Warn, "download resume marker not written"));
    EXPECT_EQ(restarted(logs).size(), 2u);
}

}  // namespace
