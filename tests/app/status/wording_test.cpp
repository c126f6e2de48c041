// The shared status wording: the small formatters at their unit boundaries,
// one model's line through every rule in the order they are tried, the load
// wording, and the health block.

#include <gtest/gtest.h>

#include <sstream>

#include "app/status/wording.hpp"

namespace {

using namespace tarnwick::status;

// A whole number of seconds, well inside what a double holds exactly, so the casts to
// std::uint64_t further down lose nothing and offsets such as kNow + 30 come out to the second.
constexpr double kNow = 1'760'000'000.0;
const Now now{kNow, false};

TEST(StatusFormatters, MeetTheirUnitBoundaries) {
    const struct {
        std::uint64_t bytes;
        const char* text;
    } sizes[] = {{999'999'999, "1000.0 MB"}, {1'000'000'000, "1.0 GB"}, {0, "0.0 MB"}, {4'900'000'000, "4.9 GB"},
                 {12'300'000, "12.3 MB"}};
    for (const auto& c : sizes) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;

    // Durations round up to whole minutes from 60 s on: 61 s is "2 min", and 3541 s is 59.02
    // minutes, which becomes 60 and so carries into "1 h 0 min". The largest value guards the
    // rounding itself: adding 59 before dividing by 60 would wrap round to almost nothing.
    const struct {
        std::uint64_t secs;
        const char* text;
    } durations[] = {{0, "0 s"},          {59, "59 s"},         {60, "1 min"},        {61, "2 min"},
                     {3540, "59 min"},    {3541, "1 h 0 min"},  {3600, "1 h 0 min"},  {3601, "1 h 1 min"},
                     {UINT64_MAX, "5124095576030431 h 1 min"}};
    for (const auto& c : durations) EXPECT_EQ(format_duration(c.secs), c.text) << c.secs;

    // Ages round down, the opposite of durations: 3599 s is still "59m ago" and 86399 s still "23h
    // ago". Days are the largest unit, so ten days stay "10d ago".
    const struct {
        std::uint64_t secs;
        const char* text;
    } ages[] = {{0, "0s ago"},     {59, "59s ago"},     {60, "1m ago"},    {3599, "59m ago"},
                {3600, "1h ago"},  {86399, "23h ago"},  {86400, "1d ago"}, {864000, "10d ago"}};
    for (const auto& c : ages) EXPECT_EQ(format_age(c.secs), c.text) << c.secs;

    EXPECT_EQ(gpu_summary({}), "CPU only");
    // Of the two byte counts the second is the one shown as free: 10'737'418'240 reads "10.7 GB".
    // The second card's 999'999'999 follows the same boundary rule as format_size, and devices are
    // joined by "; " in the order given.
    EXPECT_EQ(gpu_summary({{"CUDA0", "RTX 4070", 12'878'610'432, 10'737'418'240},
                           {"Vulkan1", "Arc A770", 16'000'000'000, 999'999'999}}),
              "RTX 4070 (CUDA0), 10.7 GB free; Arc A770 (Vulkan1), 1000.0 MB free");
}

// whole_secs cuts the fraction off, so 90.5 s gives 90. Five seconds before the epoch is held at 0
// and not kept as -5, which would turn into a huge number once made unsigned; before_epoch is what
// still tells such a clock from one that really stands at 0.
TEST(StatusClock, CountsAClockBeforeTheEpochAsZero) {
    const Now later = Now::at(std::chrono::system_clock::time_point(std::chrono::milliseconds(90'500)));
    EXPECT_DOUBLE_EQ(later.secs, 90.5);
    EXPECT_EQ(later.whole_secs(), 90u);
    EXPECT_FALSE(later.before_epoch);
    const Now earlier = Now::at(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    EXPECT_EQ(earlier.secs, 0.0);
    EXPECT_TRUE(earlier.before_epoch);
}

// The plainest model: not installed, not serving, with no alias, state or progress. Each case adds
// just the fields its rule looks at, so a new default in ModelView would show up in many expected
// lines.
st::ModelView model(std::string pipeline, std::string file) {
    st::ModelView m;
    m.pipeline_id = std::move(pipeline);
    m.model_name = std::move(file);
    return m;
}

st::ModelView installed(st::ModelView m) {
    m.installed = true;
    return m;
}

// Sets installed as well, since a model that isn't installed is caught by the retry and "not
// installed" rules before the engine is looked at. The load state stays unset; pass std::nullopt
// for a serving model that has no alias.
st::ModelView serving(st::ModelView m, std::optional<std::string> alias) {
    m.installed = true;
    m.serving = true;
    m.alias = std::move(alias);
    return m;
}

// An engine that holds "qwen3" and "other", running or not.
st::StatusSnapshot with_engine(bool running) {
    st::StatusSnapshot s;
    st::EngineHealth e;
    e.kind = "llm";
    e.running = running;
    // The alias used by the cases is second in the list, so a lookup that compared just the first
    // entry would fail them.
    e.models = {"other", "qwen3"};
    s.engines = {e};
    return s;
}

TEST(ModelLine, NamesTheModelAndTakesTheFirstStateRuleThatApplies) {
    st::ModelView named = installed(model("p1", "qwen3-4b.gguf"));
    named.display_name = "Qwen 3";
    named.alias = "qwen3";
    named.size_bytes = 4'900'000'000;
    // Without a display name the alias moves up to be the name and must then leave the brackets,
    // or it would appear twice: "qwen3 (4.9 GB)" and not "qwen3 (qwen3, 4.9 GB)".
    st::ModelView unnamed = named;
    unnamed.display_name.reset();

    // Meets several rules at once: it isn't installed, is marked serving and has the state
    // Starting. Progress is tried before all of them, so the line tells of the download. The 95
    // seconds left round up to "2 min left".
    st::ModelView downloading = serving(model("p1", "m.gguf"), "qwen3");
    downloading.installed = false;
    downloading.state = st::LoadState::Starting;
    downloading.progress = st::ProgressView{"downloading", 42, 12'300'000, 95};
    st::ModelView bare_progress = model("p1", "m.gguf");
    // Without a rate and a time left, both parts drop out together with their commas, leaving
    // "verifying 100%".
    bare_progress.progress = st::ProgressView{"verifying", 100, std::nullopt, std::nullopt};

    st::ModelView retry_soon = model("p1", "m.gguf");
    retry_soon.retry_at = static_cast<std::uint64_t>(kNow) + 30;
    st::ModelView retry_passed = model("p1", "m.gguf");
    // A retry time already passed must read as "0 s". The times are unsigned, so subtracting
    // without a check would give an enormous wait instead.
    retry_passed.retry_at = static_cast<std::uint64_t>(kNow) - 5;

    // Paired with the stopped engine below. A load error is more use to the reader than "engine
    // stopped", so it replaces that wording; once load_error is reset the line falls back to
    // "(engine stopped)".
    st::ModelView failed = serving(model("p1", "m.gguf"), "qwen3");
    failed.state = st::LoadState::Failed;
    failed.load_error = "out of memory";
    st::ModelView failed_silently = failed;
    failed_silently.load_error.reset();
    // Its alias is in no engine's list and its case uses the stopped engine, so the "not running"
    // rule would apply too. The case passes because Starting is looked at first.
    st::ModelView starting = serving(model("p1", "m.gguf"), "gone");
    starting.state = st::LoadState::Starting;

    // Fills in nearly everything a serving line can carry, to fix the order of the parts: port,
    // context and who set it, the two settings flags, the load state, then the split between GPU
    // and CPU.
    st::ModelView full = serving(model("p1", "m.gguf"), "qwen3");
    full.port = 8201;
    full.context = 32768;
    full.context_source = "control";
    full.settings = st::ModelSettings{std::nullopt, true, true};
    full.state = st::LoadState::Loaded;
    full.layers_on_gpu = 20;
    full.layers = 33;
    st::ModelView set_here = serving(model("p1", "m.gguf"), "qwen3");
    set_here.port = 8201;
    set_here.context = 8192;
    // The source decides the note after the context: "control" gives "(set by Control)", "device"
    // gives "(set here)", and another value such as "auto" gives no note. The default settings add
    // nothing to the line.
    set_here.context_source = "device";
    set_here.settings = st::ModelSettings{};
    st::ModelView auto_context = set_here;
    auto_context.context_source = "auto";
    st::ModelView no_port = serving(model("p1", "m.gguf"), "qwen3");
    // Both copies keep the port, context and layers of the full model, yet none of these shows in
    // their lines. A value in inference, true or false, replaces the whole serving description;
    // unset leaves it in place.
    st::ModelView inference_off = full;
    inference_off.inference = false;
    st::ModelView inferring = full;
    inferring.inference = true;

    const st::StatusSnapshot runs = with_engine(true);
    const st::StatusSnapshot stopped = with_engine(false);
    const struct Case {
        const char* what;
        // A reference, so the snapshot must outlive the table; that is why the two snapshots are
        // named locals and not built inside the rows. The model is a copy, so changing retry_soon
        // after the loop doesn't touch its row.
        const st::StatusSnapshot& snapshot;
        st::ModelView model;
        std::string line;
    } cases[] = {
        {"display name, alias and size", runs, named, "Qwen 3 (qwen3, 4.9 GB) [p1]: installed"},
        {"the alias as the name", runs, unnamed, "qwen3 (4.9 GB) [p1]: installed"},
        {"the file name", runs, installed(model("p1", "m.gguf")), "m.gguf [p1]: installed"},
        {"progress wins", runs, downloading, "qwen3 [p1]: downloading 42%, 12.3 MB/s, 2 min left"},
        {"progress alone", runs, bare_progress, "m.gguf [p1]: verifying 100%"},
        {"a retry ahead", runs, retry_soon, "m.gguf [p1]: download retries in 30 s"},
        {"a retry due", runs, retry_passed, "m.gguf [p1]: download retries in 0 s"},
        {"no retry", runs, model("p1", "m.gguf"), "m.gguf [p1]: not installed"},
        {"serving without alias", runs, serving(model("p1", "m.gguf"), std::nullopt),
         "m.gguf [p1]: not running (engine stopped)"},
        {"an alias no engine lists", runs, serving(model("p1", "m.gguf"), "elsewhere"),
         "elsewhere [p1]: not running (engine stopped)"},
        {"an alias a stopped engine lists", stopped, serving(model("p1", "m.gguf"), "qwen3"),
         "qwen3 [p1]: not running (engine stopped)"},
        {"failed, with a reason", stopped, failed, "qwen3 [p1]: not running: out of memory"},
        {"failed, no reason", stopped, failed_silently, "qwen3 [p1]: not running (engine stopped)"},
        {"starting comes first", stopped, starting, "gone [p1]: starting"},
        {"everything the engine tells", runs, full,
         "qwen3 [p1]: serving on 8201, context 32768 (set by Control), 8-bit context, kept loaded, loaded, "
         "partly on the CPU (20 of 33 layers on the GPU)"},
        {"context set here, no flags", runs, set_here, "qwen3 [p1]: serving on 8201, context 8192 (set here)"},
        {"context of another source", runs, auto_context, "qwen3 [p1]: serving on 8201, context 8192"},
        {"no port", runs, no_port, "qwen3 [p1]: serving"},
        {"inference off", runs, inference_off, "qwen3 [p1]: loaded (inference off)"},
        {"inference running", runs, inferring, "qwen3 [p1]: running inference"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_model_state(c.snapshot, c.model, now), c.line) << c.what;

    // A clock before the epoch can't tell how far off a retry is: the time
    // itself is shown.
    retry_soon.retry_at = 90;
    // With the clock at 0, the stored 90 is used as the wait and rounds up from a minute and a
    // half to "2 min".
    EXPECT_EQ(describe_model_state(runs, retry_soon, Now{0, true}), "m.gguf [p1]: download retries in 2 min");
}

TEST(LoadWording, FollowsTheEngineThroughLoading) {
    // Builds a model in the given state, then applies the edits from left to right through a fold
    // over the comma operator. Any callable that takes a ModelView& will do, and with no edits the
    // model is left with its state alone.
    auto in = [](st::LoadState state, auto&&... edits) {
        st::ModelView m = model("p1", "m.gguf");
        m.state = state;
        (edits(m), ...);
        return m;
    };
    // The makers below return closures that run after the maker has returned, so they capture by
    // value; capturing secs_ago by reference would leave it dangling. A negative secs_ago puts the
    // start in the future.
    auto since = [](double secs_ago) { return [=](st::ModelView& m) { m.state_since = kNow - secs_ago; }; };
    auto expected = [](double secs) { return [=](st::ModelView& m) { m.load_expected_secs = secs; }; };
    auto layers = [](std::uint32_t on_gpu, std::uint32_t all) {
        return [=](st::ModelView& m) {
            m.layers_on_gpu = on_gpu;
            m.layers = all;
        };
    };
    auto error = [](std::string e) { return [=](st::ModelView& m) { m.load_error = e; }; };

    // The percentage is elapsed over expected time, cut down and kept within 0 to 99: 10.9 of 40 s
    // is 27.25, so 27%; 100 of 40 s would be 250 and stops at 99, as a load still running is never
    // called complete. An expectation of zero can't be divided by and counts as none, so the
    // elapsed 125 s are shown, rounded up to 3 min.
    const struct Case {
        const char* what;
        st::ModelView model;
        // Empty when the engine has reported no state: there is nothing to say, which differs from
        // an empty text. The caller has to check before printing.
        std::optional<std::string> text;
    } cases[] = {
        {"starting", in(st::LoadState::Starting), "starting"},
        {"a quarter in", in(st::LoadState::Loading, since(10.9), expected(40)), "loading into memory, about 27%"},
        {"overdue", in(st::LoadState::Loading, since(100), expected(40)), "loading into memory, about 99%"},
        {"from the future", in(st::LoadState::Loading, since(-30), expected(40)), "loading into memory, about 0%"},
        {"no expectation", in(st::LoadState::Loading, since(125)), "loading into memory, 3 min so far"},
        {"expected zero", in(st::LoadState::Loading, since(125), expected(0)), "loading into memory, 3 min so far"},
        {"no start time", in(st::LoadState::Loading), "loading into memory, 0 s so far"},
        {"partly on the CPU", in(st::LoadState::Loaded, layers(20, 33)),
         "loaded, partly on the CPU (20 of 33 layers on the GPU)"},
        {"all on the GPU", in(st::LoadState::Loaded, layers(33, 33)), "loaded"},
        {"layers unknown", in(st::LoadState::Loaded), "loaded"},
        {"idle", in(st::LoadState::Idle), "loads on the next request"},
        {"failed with a reason", in(st::LoadState::Failed, error("bad file")), "failed to load: bad file"},
        {"failed", in(st::LoadState::Failed), "failed to load"},
        {"no state", model("p1", "m.gguf"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_load_state(c.model, now), c.text) << c.what;
}

std::string health_block(const st::Health& h, Now at = now) {
    std::ostringstream out;
    print_health_block(h, "/data/root", out, at);
    return out.str();
}

TEST(HealthBlock, ListsConditionsAndTheFirstTenProblemsAndPointsAtTheLogs) {
    // A healthy block is one line. The pointer to the logs comes with reported problems and would
    // be noise here.
    EXPECT_EQ(health_block({}), "  health: healthy\n");

    const auto t = static_cast<std::uint64_t>(kNow);
    st::Health h{st::Verdict::Warnings, {"disk nearly full", "no GPU found"}, {}};
    // An entry holds its time, severity, text and how often it happened; a count above one is
    // added as "(x3)". The first three entries are deliberately out of time order, and the block
    // keeps them as given.
    h.recent.push_back({t - 300, st::Severity::Warning, "update check failed", 1});
    h.recent.push_back({t - 7200, st::Severity::Error, "model load failed", 3});
    // 50 seconds ahead of the clock: the age stops at 0 and doesn't wrap.
    h.recent.push_back({t + 50, st::Severity::Error, "from a clock ahead", 2});
    // Nine more entries bring the total to twelve. The block ends after ten, so w3 to w9 appear
    // and w10 and w11 don't. Ages are aligned to the right, which is why "10s ago" starts one
    // column before "5m ago".
    for (int i = 3; i < 12; ++i) h.recent.push_back({t - 10, st::Severity::Warning, "w" + std::to_string(i), 1});
    EXPECT_EQ(health_block(h),
              "  health: warnings\n"
              "    disk nearly full\n"
              "    no GPU found\n"
              "  recent:\n"
              "      5m ago  warning  update check failed\n"
              "      2h ago  error    model load failed (x3)\n"
              "      0s ago  error    from a clock ahead (x2)\n"
              "     10s ago  warning  w3\n"
              "     10s ago  warning  w4\n"
              "     10s ago  warning  w5\n"
              "     10s ago  warning  w6\n"
              "     10s ago  warning  w7\n"
              "     10s ago  warning  w8\n"
              "     10s ago  warning  w9\n"
              "  logs: /data/root/logs\n");

    // With the clock held at 0 the entry's time lies far ahead, so it reads "0s ago". There are no
    // conditions, and "recent:" follows the verdict directly.
    const st::Health errors{st::Verdict::Errors, {}, {{t - 60, st::Severity::Error, "x", 1}}};
    EXPECT_EQ(health_block(errors, Now{0, true}),
              "  health: errors\n"
              "  recent:\n"
              "      0s ago  error    x\n"
              "  logs: /data/root/logs\n");
}

}  // namespace
