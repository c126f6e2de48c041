#include "core/telemetry/gpu_watch.hpp"

#include <dlfcn.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/core/telemetry/device_tree.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace tm = strell_core::telemetry;
namespace pf = strell_core::platform;
namespace rt = strell_core::runtime;
using namespace std::chrono_literals;
using strell_test_support::ScopedEnv;
using strell_test_support::TempDir;
using telemetry_test::DeviceTree;

// ---- fixture trees ----

TEST(DeviceSample, MemoryFiguresAndTheirRounding) {
    // Inputs are in KiB, as the meminfo file gives them, while headroom comes out in units of
    // 1048576 KiB. In the first case 12582912 / 1048576 = 12.0, and (16777216 - 12582912) /
    // 16777216 = 25 %. With 2000 KiB available out of 1000 the use is held at 0 instead of going
    // negative, and a zero total gives 0 as well.
    struct Case {
        const char* name;
        std::uint64_t total_kib, available_kib;
        float usage;
        double headroom_gb;
    } cases[] = {
        {"a quarter used", 16777216, 12582912, 25.0f, 12.0},
        {"rounded down", 8388608, 1052770, 87.45f, 1.0},   // 1.00399.. GiB
        {"rounded up", 8388608, 1054867, 87.425f, 1.01},   // 1.00599.. GiB
        {"a half, away from zero", 8388608, 1179648, 85.9375f, 1.13},  // 1.125 GiB exactly
        {"available above total", 1000, 2000, 0.0f, 0.0},
        {"no total", 0, 0, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTree tree;
        tree.meminfo(c.total_kib, c.available_kib);
        tm::DeviceSample s = tree.sample();
        EXPECT_NEAR(s.ram_usage, c.usage, 0.001f);
        // The exact comparison pins the rounding: an unrounded 1.125 would not equal the expected
        // 1.13.
        EXPECT_EQ(s.ram_headroom_gb, c.headroom_gb);
    }
    // A tie below zero also moves away from zero; rounding halves upwards would give -1.12 here.
    // -1.125 is exact in binary, so this is a real tie.
    EXPECT_EQ(tm::round_two_decimals(-1.125), -1.13);
}

// The kernel's tick counters only ever add up, so the share comes from the difference between two
// readings. The first reading is taken when the sampler is built, which is why watch() must sit
// between the two stat() calls: the total goes from 1000 to 1100 and the busy part from 100 to
// 175, giving 75 %.
TEST(DeviceSample, ProcessorUseIsTheBusyShareBetweenSamples) {
    DeviceTree tree;
    tree.stat(/*busy=*/100, /*idle=*/900);
    tm::GpuWatch watch = tree.watch();
    tree.stat(175, 925);  // 100 more ticks, 75 of them busy
    EXPECT_FLOAT_EQ(watch.sample().cpu_usage, 75.0f);
    // Each sample is the baseline for the next one, so an unchanged file means a difference of
    // zero ticks, which has to read as 0.
    EXPECT_FLOAT_EQ(watch.sample().cpu_usage, 0.0f);  // no tick since
    tree.remove("proc/stat");
    EXPECT_FLOAT_EQ(watch.sample().cpu_usage, 0.0f);
}

// Zone files hold thousandths of a degree, so 50050 is 50.05. A reading outside the bounds or one
// that is no number does not count, and -1 stands for no usable zone. The lower bound of -40 is
// itself accepted.
TEST(DeviceSample, HottestZoneWithinItsBounds) {
    struct Case {
        const char* name;
        std::vector<const char*> zones;
        float celsius;
    } cases[] = {
        {"one zone", {"50050"}, 50.05f},
        {"the hottest of several", {"41000", "63500", "not a number", "38000"}, 63.5f},
        {"too hot", {"151000"}, -1.0f},
        {"too cold", {"-43000"}, -1.0f},
        {"the lower bound itself", {"-40000"}, -40.0f},
        {"no zone", {}, -1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTree tree;
        for (std::size_t i = 0; i < c.zones.size(); ++i)
            tree.write("sys/class/thermal/thermal_zone" + std::to_string(i) + "/temp", std::string(c.zones[i]) + "\n");
        tree.write("sys/class/thermal/cooling_device0/type", "Processor\n");  // no temp of its own
        EXPECT_FLOAT_EQ(tree.sample().temperature_celsius, c.celsius);
    }
}

// The connector and the render node carry higher figures than either card, so counting one of them
// by mistake would turn 67 into 99 or 98.
TEST(DeviceSample, TheBusiestDrmCard) {
    DeviceTree tree;
    tree.write("sys/class/drm/card0/device/gpu_busy_percent", "12\n");
    tree.write("sys/class/drm/card1/device/gpu_busy_percent", "67\n");
    tree.write("sys/class/drm/card1-DP-1/device/gpu_busy_percent", "99\n");  // a connector, not a card
    tree.write("sys/class/drm/renderD128/device/gpu_busy_percent", "98\n");
    EXPECT_FLOAT_EQ(tree.sample().gpu_usage, 67.0f);

    // A card without a busy figure must give -1, which keeps "unknown" apart from an idle card at
    // 0.
    DeviceTree none;
    none.write("sys/class/drm/card0/device/vendor", "0x8086\n");
    EXPECT_FLOAT_EQ(none.sample().gpu_usage, -1.0f);
}

// The percentage is now / full, capped at 100: 61 of 60 reads as 100. The power source follows the
// battery's status, with every state listed here except Discharging and Unknown meaning mains, and
// Unknown leaving it unset. Supplies of scope Device are passed over, so the game pad's full
// battery, though first by name, does not hide the laptop's 1500 / 3000 = 50 %.
TEST(DeviceSample, BatteryChargeAndPowerSource) {
    struct Case {
        const char* name;
        std::vector<DeviceTree::Supply> supplies;
        float percent;
        std::optional<std::string> power;
    } cases[] = {
        {"discharging", {{"BAT0", "Battery", "Discharging", "energy", 30, 60}}, 50.0f, "battery"},
        {"charging", {{"BAT0", "Battery", "Charging", "charge", 4500, 5000}}, 90.0f, "mains"},
        {"full", {{"BAT0", "Battery", "Full", "energy", 61, 60}}, 100.0f, "mains"},
        {"not charging", {{"BAT0", "Battery", "Not charging", "energy", 15, 60}}, 25.0f, "mains"},
        {"unknown state", {{"BAT0", "Battery", "Unknown", "energy", 15, 60}}, 25.0f, std::nullopt},
        {"only mains", {{"AC", "Mains", "", "", 0, 0}}, -1.0f, "mains"},
        {"the first battery by name", {{"BAT1", "Battery", "Charging", "energy", 10, 100},
                                       {"BAT0", "Battery", "Discharging", "energy", 20, 100}},
         20.0f, "battery"},
        {"a battery without figures", {{"BAT0", "Battery", "Discharging", "", 0, 0}}, -1.0f, "battery"},
        // A wireless mouse's or a game pad's battery powers that device, not the computer.
        {"a desktop with a wireless mouse", {{"hidpp_battery_0", "Battery", "Discharging", "", 0, 0, "Device"}},
         -1.0f, "mains"},
        {"a laptop beside a game pad", {{"ps-controller-battery-1", "Battery", "Full", "energy", 9, 9, "Device"},
                                        {"sbs-9-000b", "Battery", "Discharging", "charge", 1500, 3000, "System"}},
         50.0f, "battery"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceTree tree;
        for (const auto& s : c.supplies) tree.supply(s);
        tm::DeviceSample s = tree.sample();
        EXPECT_FLOAT_EQ(s.battery_percent, c.percent);
        EXPECT_EQ(s.power, c.power);
    }
    DeviceTree bare;  // no power-supply class at all
    EXPECT_FLOAT_EQ(bare.sample().battery_percent, -1.0f);
    EXPECT_EQ(bare.sample().power, "mains");
}

TEST(DeviceSample, DiskTimestampAndUnreadableTree) {
    DeviceTree tree;
    rt::ManualClock clock(rt::ManualClock::SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789)));
    tm::GpuWatchSettings settings = tree.settings();
    // The settings hold a pointer to the clock, so the clock is declared before the sampler and
    // outlives it.
    settings.clock = &clock;
    // Three and a half times 1073741824 bytes, hence the 3.5 below.
    settings.disk_free = [] { return std::optional<std::uint64_t>(3ull * 1073741824 + 536870912); };
    tm::GpuWatch watch(settings);
    tm::DeviceSample s = watch.sample();
    EXPECT_EQ(s.storage_available_gb, 3.5);
    // Near 1.7e9 a double moves in steps of about 2.4e-7, so the final digits of the nanosecond
    // count cannot survive the conversion to seconds.
    EXPECT_DOUBLE_EQ(s.timestamp, 1700000000.1234567);
    // Nothing in the tree: every figure falls back, none fails.
    EXPECT_EQ(s.ram_usage, 0.0f);
    EXPECT_EQ(s.temperature_celsius, -1.0f);
    EXPECT_EQ(s.gpu_usage, -1.0f);

    settings.disk_free = [] { return std::optional<std::uint64_t>(); };
    EXPECT_EQ(tm::GpuWatch(settings).sample().storage_available_gb, -1.0);
}

// ---- the management library ----

const std::string kFakeNvml = std::string(STRELL_SUPPORT_PROGRAMS_DIR) + "/libstrell_fake_nvml.so";

// The test's own handle on the stand-in library, which the sampler loads too.
class FakeNvml {
public:
    // Loading the same file twice in one process yields the same library instance, so what is
    // configured through this handle is what the sampler sees. Holding it for the whole test also
    // keeps the shutdown count alive between samplers.
    FakeNvml() : handle_(::dlopen(kFakeNvml.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) throw std::runtime_error(std::string("fake NVML not loaded: ") + ::dlerror());
        configure_ = reinterpret_cast<void (*)(int, int, const int*, int)>(::dlsym(handle_, "fake_nvml_configure"));
        shutdowns_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "fake_nvml_shutdowns"));
    }
    ~FakeNvml() { ::dlclose(handle_); }
    // A figure of -1 makes that device's call fail, and a non-zero init or count makes the
    // matching library call fail. An empty list means no device.
    void configure(std::vector<int> figures, int init = 0, int count = 0) {
        configure_(init, count, figures.data(), static_cast<int>(figures.size()));
    }
    int shutdowns() const { return shutdowns_(); }

private:
    void* handle_;
    void (*configure_)(int, int, const int*, int);
    int (*shutdowns_)();
};

// Falling back to nvidia-smi depends on binding, not on getting a figure. With {-1, -1} the
// library is bound and the answer is -1, although the script would have offered 55; with no
// device, or with init or count failing, nothing is bound and the 55 is used.
TEST(GpuFromNvml, TheBusiestDeviceCappedAndFailuresFallBack) {
    FakeNvml nvml;
    TempDir bin;
    DeviceTree::write_smi(bin / "nvidia-smi", bin / "started", {"0, 55"});
    // The system directories stay on the path because the script calls sleep, which is a separate
    // program.
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

    struct Case {
        const char* name;
        std::vector<int> figures;
        int init, count;
        bool bound;
        float gpu;
    } cases[] = {
        {"the largest figure", {20, 70, 45}, 0, 0, true, 70.0f},
        {"capped at 100", {130, 10}, 0, 0, true, 100.0f},
        {"one device failing", {-1, 40}, 0, 0, true, 40.0f},
        {"every call failing", {-1, -1}, 0, 0, true, -1.0f},
        {"no device", {}, 0, 0, false, 55.0f},
        {"init failing", {30}, 9, 0, false, 55.0f},
        {"count failing", {30}, 0, 9, false, 55.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The script appends to this file, so a leftover from the case before would look like a
        // start in this one.
        std::filesystem::remove(bin / "started");
        nvml.configure(c.figures, c.init, c.count);
        const int shutdowns_before = nvml.shutdowns();
        {
            // The inner block ends the sampler's life before the shutdown count is read below.
            DeviceTree tree;
            tm::GpuWatchSettings settings = tree.settings();
            settings.nvml_library = kFakeNvml;
            settings.smi_program = "nvidia-smi";
            settings.smi_first_wait = 20s;
            tm::GpuWatch watch(settings);
            EXPECT_EQ(watch.nvml_bound(), c.bound);
            EXPECT_FLOAT_EQ(watch.sample().gpu_usage, c.gpu);
        }
        // A bound library is shut down with the sampler, and nvidia-smi is
        // only run without one.
        EXPECT_EQ(std::filesystem::exists(bin / "started"), !c.bound);
        if (c.bound) {
            EXPECT_EQ(nvml.shutdowns(), shutdowns_before + 1);
        }
    }
}

// ---- nvidia-smi ----

TEST(SmiCycle, MaximumOverTheGpusOfOneCycle) {
    // `stored` is what feed returns: the maximum of the current cycle so far, -1 when the cycle
    // has no valid figure yet, or nothing when the line has no usable index.
    struct Step {
        const char* line;
        std::optional<float> stored;
    };
    // The steps feed one SmiCycle in turn, so their order matters. After 35 and 80, index 0 opens
    // a new cycle and the maximum drops to 10, which the later 5 does not change. The three
    // malformed lines store nothing. "0, n/a" opens a cycle without a figure, 101 and nan are
    // rejected, and 7.5 then becomes the maximum.
    const std::vector<Step> steps = {
        {"0, 35", 35.0f},   {"1, 80", 80.0f},       {"0, 10", 10.0f},  // index 0 again: a new cycle
        {"1, 5", 10.0f},    {"no comma here", {}},  {", 50", {}},      {"x, 50", {}},
        {"+0, 20", 20.0f},  {"0, n/a", -1.0f},      {"1, 101", -1.0f}, {"2, nan", -1.0f},
        {" 3 , 7.5 ", 7.5f},
    };
    tm::SmiCycle cycle;
    for (const Step& s : steps) EXPECT_EQ(cycle.feed(s.line), s.stored) << s.line;
}

// nvidia-smi on a test PATH, under a manual clock.
struct SmiFixture {
    TempDir bin;
    rt::ManualClock clock;
    // Optional because the new PATH needs the scratch folder and so is only set in the
    // constructor's body; destroying it puts the old PATH back.
    std::optional<ScopedEnv> path;
    tm::GpuWatchSettings settings;
    DeviceTree tree;

    explicit SmiFixture(std::vector<std::string> lines) {
        DeviceTree::write_smi(bin / "nvidia-smi", bin / "started", std::move(lines));
        path.emplace("PATH", bin.path().string() + ":/usr/bin:/bin");
        settings = tree.settings();
        settings.smi_program = "nvidia-smi";
        settings.clock = &clock;
        settings.smi_first_wait = 20s;  // a real wait for a real process: ample under load
    }
    std::size_t starts() const { return pids().size(); }
    // The script appends its process id on each run, so the list is in order of start, and it is
    // empty if nothing ever ran.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::ifstream in(bin / "started");
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }
    void go(int step) const { strell_test_support::write_text(bin / ("go" + std::to_string(step)), ""); }
    // Without this a restarted script would find both markers and run straight through to its last
    // line, and the test could miss the first figure.
    void rewind() const {
        std::filesystem::remove(bin / "go1");
        std::filesystem::remove(bin / "go2");
    }
};

// Samples until the figure differs from `from`, for up to 20 s of real time.
float next_figure(tm::GpuWatch& watch, float from) {
    // Real time, since the script writes its lines independently of the manual clock. On a timeout
    // the old figure is returned, so the caller's expectation fails instead of the test hanging.
    const strell_test_support::Deadline deadline(20s);
    float got = from;
    while (got == from && !deadline.passed()) {
        got = watch.sample().gpu_usage;
        if (got == from) std::this_thread::sleep_for(10ms);
    }
    return got;
}

// The manual clock stays at its start until the last line has arrived, so the age of the figure
// and the age of the process are equal. The advances then add up to 14999, 15000, 59999 and 60000
// ms, one step on either side of each limit.
TEST(GpuFromSmi, FiguresAsTheLinesComeStaleAfterFifteenSecondsRestartedOncePerMinute) {
    SmiFixture f({"0, 35", "1, 80", "0, 10"});
    std::vector<pid_t> pids;
    {
        tm::GpuWatch watch(f.settings);
        ASSERT_TRUE(watch.smi_found());
        // The first sample waits for the first line, so no polling is needed here; later lines are
        // picked up by next_figure.
        EXPECT_FLOAT_EQ(watch.sample().gpu_usage, 35.0f);
        f.go(1);
        EXPECT_FLOAT_EQ(next_figure(watch, 35.0f), 80.0f);
        f.go(2);
        EXPECT_FLOAT_EQ(next_figure(watch, 80.0f), 10.0f);
        EXPECT_EQ(f.starts(), 1u);

        // The program stays silent from here: 15 s on, the figure is stale,
        // and within the minute since the start nothing is started again.
        f.clock.advance(14999ms);
        EXPECT_FLOAT_EQ(watch.sample().gpu_usage, 10.0f);
        f.clock.advance(1ms);
        EXPECT_FLOAT_EQ(watch.sample().gpu_usage, -1.0f);
        f.clock.advance(44999ms);
        EXPECT_FLOAT_EQ(watch.sample().gpu_usage, -1.0f);
        EXPECT_EQ(f.starts(), 1u);

        // A minute after the start: the silent one is ended, a new one started.
        f.rewind();
        f.clock.advance(1ms);
        EXPECT_FLOAT_EQ(watch.sample().gpu_usage, 35.0f);
        EXPECT_EQ(f.starts(), 2u);
        // The recorded process ids are used as group ids, which holds only if the sampler starts
        // each script as the leader of its own group.
        pids = f.pids();
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_TRUE(telemetry_test::group_alive(pids[1])) << "the second one runs";
        EXPECT_TRUE(telemetry_test::group_gone(pids[0])) << "the first one's group is ended";
    }
    // Nothing of either run is left once the sampler is gone.
    for (pid_t p : pids) EXPECT_TRUE(telemetry_test::group_gone(p)) << p;
}

TEST(GpuFromSmi, AProgramThatEndsAtOnceGivesNoFigureWithoutWaitingLong) {
    SmiFixture f({});
    // Replaces the fixture's script, which would otherwise stay running in silence, with one that
    // exits without printing.
    strell_test_support::write_text(f.bin / "nvidia-smi", "#!/bin/sh\nexit 3\n");
    std::filesystem::permissions(f.bin / "nvidia-smi", std::filesystem::perms::owner_all);
    tm::GpuWatch watch(f.settings);
    // The steady clock measures the real wait; the fixture's manual clock never moves in this
    // test.
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_FLOAT_EQ(watch.sample().gpu_usage, -1.0f);
    // The thread's end stops the wait, long before its 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, strell_test_support::patience(10s));
}

TEST(GpuFromSmi, NotOnThePathMeansNoFigure) {
    TempDir empty;
    // The path holds just an empty folder, so an nvidia-smi installed on the machine cannot be
    // found either.
    ScopedEnv path("PATH", empty.path().string());
    DeviceTree tree;
    tm::GpuWatchSettings settings = tree.settings();
    settings.smi_program = "nvidia-smi";
    tm::GpuWatch watch(settings);
    EXPECT_FALSE(watch.smi_found());
    EXPECT_FLOAT_EQ(watch.sample().gpu_usage, -1.0f);
}

}  // namespace
