// The text report and the JSON form of `status`, over the status records the
// agent writes (the golden files of its status tests) and small variations
// of them.

#include <gtest/gtest.h>

#include <sstream>

#include "app/status/report.hpp"
#include "core/json/write.hpp"
#include "core/settings/paths.hpp"
#include "core/settings/service_addresses.hpp"
#include "core/state/session.hpp"
#include "tests/core/daemon/status/fixture.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::status;
using strell_test_support::TempDir;

// When the busy record's speech download is 30 s from its retry.
const Now kBusyNow{1'760'000'370.0, false};
// No session can be found below this path, so reports made with it don't depend on a registration
// on the computer running the tests.
const fs::path kNoRoot = "/nonexistent/tarnwick-root";

fs::path report_golden(const std::string& name) {
    return fs::path(STRELL_SOURCE_DIR) / "tests/app/status/golden" / (name + ".report.txt");
}

// A helper that returns a value can't use ASSERT, which returns nothing. It notes the failure and
// hands back an empty snapshot, so the caller goes on without touching a missing result.
st::StatusSnapshot golden_snapshot(const std::string& name) {
    auto read = st::read_status_snapshot(status_fixture::read_file(status_fixture::golden_dir() / (name + ".pretty.json")));
    EXPECT_TRUE(read) << name;
    return read ? *read : st::StatusSnapshot{};
}

// Without an age the report describes a running agent; with one it describes the last known state.
// The time is fixed to kBusyNow, so the countdown in the busy record doesn't change from run to
// run.
std::string report(const st::StatusSnapshot& s, const fs::path& root = kNoRoot,
                   std::optional<std::string> age = std::nullopt) {
    std::ostringstream out;
    print_status_report(s, age, root, out, kBusyNow);
    return out.str();
}

// What a device without a registration is told to do next.
const std::string kNextStep =
    "  next: register this device with `tarnwick register --registration-key <KEY>`, or sign in with `tarnwick setup`\n";

// Two records, one nearly empty and one with a lot going on, are compared with stored reports as
// whole text, so a change of wording means updating those files.
TEST(StatusReport, ShowsTheAgentsRecordsLineByLine) {
    for (const std::string name : {"bare", "busy"})
        EXPECT_EQ(report(golden_snapshot(name)), status_fixture::read_file(report_golden(name))) << name;
}

// With an age, the phase leaves the heading and moves to a line of its own beside the age. Idle
// also brings no next step, unlike the bare device's NeedsSetup in the tests below.
TEST(StatusReport, ALastKnownStatusSaysTheAgentIsDownAndHowOldItIs) {
    st::StatusSnapshot s = status_fixture::bare_device();
    s.phase = st::Phase::Idle;
    s.serving_via = "peer Studio PC";
    EXPECT_EQ(report(s, kNoRoot, "12s ago"),
              "tarnwick 2.5.3 headless (not running)\n"
              "  last known state (12s ago): Idle\n"
              "  serving via: peer Studio PC (no model serves on this device)\n"
              "  local API: http://localhost:8100/v1\n"
              "  health: healthy\n");
}

TEST(StatusReport, NamesTheEnginesWordsAndEscapesTheirAliases) {
    st::StatusSnapshot s = status_fixture::bare_device();
    // An empty list isn't the same as no list: here it prints "CPU only", while the untouched bare
    // device prints no gpu line at all.
    s.gpus = std::vector<st::GpuView>{};
    auto engine = [](std::string kind, bool running, std::vector<std::string> aliases) {
        st::EngineHealth e;
        e.kind = std::move(kind);
        e.running = running;
        e.models = std::move(aliases);
        return e;
    };
    const st::EngineHealth classify = engine("classify", true, {});
    // These aliases hold a quote, a backslash and a line break. Printed as they are, the last one
    // would split the engine's line in two, so the report shows them escaped and in quotes.
    st::EngineHealth odd = engine("llm", true, {"a\"b", "c\\d", "e\nf"});
    odd.build = "vulkan";
    st::EngineHealth stopped = engine("stt", false, {"w"});
    // The error of a stopped engine appears neither on its line nor in the health line, which
    // still says healthy.
    stopped.error = "not shown";
    s.engines = {classify, odd, stopped};
    // The word depends on the kind and on whether the engine runs: classify is "loaded", llm is
    // "running" and a stopped one is "stopped". The build follows in brackets only where it is
    // set, and engines keep the order of the list.
    EXPECT_EQ(report(s),
              "tarnwick 2.5.3 headless (NeedsSetup)\n" + kNextStep +
              "  local API: http://localhost:8100/v1\n"
              "  gpu: CPU only\n"
              "  classify: loaded []\n"
              "  llm: running [\"a\\\"b\", \"c\\\\d\", \"e\\nf\"] (vulkan)\n"
              "  stt: stopped [\"w\"]\n"
              "  health: healthy\n");
}

// The address comes from the session file and the device from the snapshot, so the cases vary the
// two separately. The control line needs both: a device, and an address that differs from the
// built-in one.
TEST(StatusReport, ShowsControlsAddressOnlyForADeviceEnrolledElsewhere) {
    TempDir root("status-report");
    auto enrolled_at = [&](std::optional<std::string> api_url) {
        // Removed first, so that the case without an address really has no session left over from
        // the case before.
        fs::remove(strell_core::paths::session_file(root.path()));
        if (!api_url) return;
        strell_core::state::Session session;
        session.identity = {"d1", "key", *api_url, std::nullopt, std::nullopt};
        ASSERT_TRUE(strell_core::state::save_session(strell_core::paths::session_file(root.path()), session));
    };
    const std::string base(strell_core::kDefaultApiBase);
    st::StatusSnapshot with_device = status_fixture::bare_device();
    with_device.device = st::DeviceView{"d1", std::nullopt};
    const std::string device_lines = "  device: unnamed (d1)\n  control link: disconnected\n";

    // The address is compared as written: a trailing slash alone makes it a different one, and it
    // is printed with that slash. Without a device even a foreign address stays hidden.
    const struct Case {
        const char* what;
        std::optional<std::string> api_url;
        bool device;
        std::string lines;  // between the heading and the local API line
    } cases[] = {
        {"the built-in address", base, true, device_lines},
        {"the built-in address with a slash", base + "/", true, device_lines + "  control: " + base + "/\n"},
        {"another address", "http://control.test:9", true, device_lines + "  control: http://control.test:9\n"},
        {"no session", std::nullopt, true, device_lines},
        {"no device", "http://control.test:9", false, ""},
    };
    for (const auto& c : cases) {
        enrolled_at(c.api_url);
        const std::string text = report(c.device ? with_device : status_fixture::bare_device(), root.path());
        EXPECT_EQ(text, "tarnwick 2.5.3 headless (NeedsSetup)\n" + kNextStep + c.lines +
                            "  local API: http://localhost:8100/v1\n  health: healthy\n")
            << c.what;
    }

    // A session that can't be read counts as no session: the control line is missing and the rest
    // of the report is unchanged.
    strell_test_support::write_text(strell_core::paths::session_file(root.path()), "{ not a session");
    EXPECT_EQ(report(with_device, root.path()), "tarnwick 2.5.3 headless (NeedsSetup)\n" + kNextStep + device_lines +
                                                     "  local API: http://localhost:8100/v1\n  health: healthy\n");
}

// The record is read and written again, and the text has to match the stored file exactly apart
// from the added member. This pins the order of the members and the indentation too.
TEST(StatusJson, IsTheAgentsRecordWithRunningLast) {
    for (const std::string name : {"bare", "busy"}) {
        std::string expected = status_fixture::read_file(status_fixture::golden_dir() / (name + ".pretty.json"));
        // The next step cuts two characters off the end, which is right only if they are the line
        // break and the closing brace.
        ASSERT_TRUE(expected.ends_with("\n}")) << name;
        for (bool running : {true, false}) {
            // A record ending in "x": 1, a line break and a brace becomes "x": 1, a comma, the
            // running line and then the brace again. Both values are tried, since running comes
            // from the caller and isn't part of the record.
            const std::string with_running = expected.substr(0, expected.size() - 2) + ",\n  \"running\": " +
                                             (running ? "true" : "false") + "\n}";
            EXPECT_EQ(strell_core::json::to_text(status_json(golden_snapshot(name), running), true), with_running)
                << name;
        }
    }
}

}  // namespace
