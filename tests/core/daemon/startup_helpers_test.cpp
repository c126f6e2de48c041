/*
 * Checks what the daemon works out from disk and saved state when it starts. A model file is
 * judged by its size note, that result sets the installed and running marks, and the marks with
 * any waiting commands decide which downloads are resumed. Known downloads are then taken off that
 * list. The last tests cover the ten-minute window for resume times and the length of a
 * control-session outage, whose start is kept between calls and so must be cleared around the
 * test.
 */
#include "core/daemon/startup_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/settings/paths.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/scoped_env.hpp"

namespace strell_core::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::TempDir;

// Creates missing parent folders and replaces earlier content, so a test can lay out files in any
// order.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives none for a missing path or a folder, which keeps "no note" apart from an empty note, read
// as "".
std::optional<std::string> slurp(const fs::path& p) {
    if (!fs::is_regular_file(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- model files and their size notes ----

struct NoteCase {
    const char* what;
    std::string model;                // the model file's bytes
    std::optional<std::string> note;  // none: no note beside it
    bool present;
    std::optional<std::string> note_after;  // none: the note must be as it was
};

// A note that reads as a number must equal the file's size, or the model counts as unfinished and
// the note is left alone: 10 bytes with a note of "11" or "9" is absent. A note that is missing or
// no number says nothing against the file, so a non-empty file is present and gets its real size
// written, here "10". An empty file is absent whatever its note says.
TEST(ModelPresent, FileAgainstItsSizeNote) {
    const std::string ten = "0123456789";
    const std::vector<NoteCase> cases = {
        {"note matches, line end trimmed", ten, "10\n", true, std::nullopt},
        {"note names one byte more: unfinished", ten, "11", false, std::nullopt},
        {"note names fewer bytes", ten, "9", false, std::nullopt},
        {"white space and one plus sign allowed", ten, " \t+10\r\n", true, std::nullopt},
        {"no note: present, note written", ten, std::nullopt, true, "10"},
        {"garbled note is rewritten", ten, "ten", true, "10"},
        {"two plus signs are no number", ten, "++10", true, "10"},
        {"a minus sign is no number", ten, "-10", true, "10"},
        {"beyond 64 bits is no number", ten, "18446744073709551616", true, "10"},
        {"empty note is rewritten", ten, "", true, "10"},
        {"empty file is absent even with a note of 0", "", "0", false, std::nullopt},
        {"empty file without a note stays without one", "", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so a note written by one cannot sway the next.
        TempDir dir;
        const fs::path model = dir / "m.gguf";
        put(model, c.model);
        if (c.note) put(paths::size_note_path(model), *c.note);

        EXPECT_EQ(model_present(model), c.present);
        // Without a note_after the original note is expected back, which also covers a note that
        // was missing and must stay missing.
        EXPECT_EQ(slurp(paths::size_note_path(model)), c.note_after ? c.note_after : c.note);
    }
}

// A folder counts as a model only when it holds config.json as a regular file; a folder of that
// name is not enough.
TEST(ModelPresent, FoldersAndMissingPaths) {
    TempDir dir;
    put(dir / "hf-model" / "config.json", "{}");
    fs::create_directories(dir / "bare-folder");
    fs::create_directories(dir / "odd-folder" / "config.json");  // a folder where the file belongs

    EXPECT_TRUE(model_present(dir / "hf-model"));
    EXPECT_FALSE(model_present(dir / "bare-folder"));
    EXPECT_FALSE(model_present(dir / "odd-folder"));
    EXPECT_FALSE(model_present(dir / "missing.gguf"));
    // Size notes belong to single files, so neither a missing path nor a folder-form model gets
    // one.
    EXPECT_FALSE(fs::exists(paths::size_note_path(dir / "missing.gguf")));
    EXPECT_FALSE(fs::exists(paths::size_note_path(dir / "hf-model")));
}

TEST(ModelPresent, UnwritableNoteStillCountsAsPresent) {
    TempDir dir;
    const fs::path model = dir / "m.gguf";
    put(model, "abc");
    fs::create_directories(paths::size_note_path(model));  // unreadable as a note, and can't be replaced

    // The note is only an aid: failing to write it must not make a complete model look absent.
    EXPECT_TRUE(model_present(model));
    EXPECT_TRUE(fs::is_directory(paths::size_note_path(model)));
}

TEST(WriteSizeNote, PlainDigitsAndErrors) {
    TempDir dir;
    const fs::path model = dir / "m.bin";
    put(model, std::string(1234, 'x'));
    // The old note is longer than "1234", so a write that did not cut the file short would leave
    // its tail behind.
    put(paths::size_note_path(model), "old note that is longer than the new one");

    ASSERT_TRUE(write_size_note(model).has_value());
    EXPECT_EQ(slurp(paths::size_note_path(model)), "1234");

    // With no file there is no size to record, so the call fails and must not leave a note for a
    // file that isn't there.
    auto missing = write_size_note(dir / "gone.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), CoreErrorKind::Io);
    EXPECT_FALSE(fs::exists(paths::size_note_path(dir / "gone.bin")));

    // A folder standing at the note's path makes the write fail although the model itself can be
    // read.
    fs::create_directories(paths::size_note_path(dir / "blocked.bin"));
    put(dir / "blocked.bin", "x");
    auto blocked = write_size_note(dir / "blocked.bin");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().kind(), CoreErrorKind::Io);
}

// ---- installed and running marks, resume candidates ----

state::PipelineEntry llm(std::string id, std::string model, bool serving) {
    state::LanguageModel p{std::move(id), std::move(model), {}, std::nullopt};
    if (serving) p.serving = state::Serving{"alias", {}};
    return {p, true, true};  // stale marks, as if left from earlier
}
// The same stale marks as above, for a speech model, which has serving settings of its own type.
state::PipelineEntry stt(std::string id, std::string model, bool serving) {
    state::AudioTranscriber p{std::move(id), std::move(model), {}, std::nullopt};
    if (serving) p.serving = state::SttServing{"whisper", {}, std::nullopt};
    return {p, true, true};
}
// Classifiers are given no serving settings, yet they start out marked as running, so the marking
// has to clear that.
state::PipelineEntry image(std::string id, std::string model) {
    return {state::ImageClassifier{std::move(id), std::move(model)}, true, true};
}
state::PipelineEntry audio(std::string id, std::string model) {
    return {state::AudioClassifier{std::move(id), std::move(model)}, true, true};
}

class StartupMarks : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path models = root / "models";
        // The last name holds a backslash. It is a plain file name on some systems and a folder
        // with a file on others; something exists there either way, so the name itself must be
        // what rules it out.
        for (const char* name : {"served.gguf", "plain.gguf", "speech.bin", "vision.onnx", "a\\b"}) {
            put(models / name, "0123456789");
        }
        // The note asks for 20 bytes and the file has 10, as after a download that was cut off.
        put(paths::size_note_path(models / "short.gguf"), "20");
        put(models / "short.gguf", "0123456789");
        // Were "..", models/.. (the root) would look like a folder-form model.
        put(root.path() / "config.json", "{}");
    }

    TempDir root;
};

TEST_F(StartupMarks, InstalledAndRunningPerPipeline) {
    state::DesiredState desired;
    desired.pipelines = {
        llm("served", "served.gguf", true),      // installed, running
        llm("plain", "plain.gguf", false),       // installed, no serving settings
        stt("speech", "speech.bin", true),       // installed, running
        image("vision", "vision.onnx"),          // classifiers never run
        llm("short", "short.gguf", true),        // unfinished download
        stt("absent", "absent.bin", true),       // no file
        llm("dots", "..", true),                 // unsafe names: never installed
        audio("backslash", "a\\b"),
        llm("empty", "", true),
    };
    mark_installed_and_running(desired, root.path());

    struct Want {
        bool installed, running;
    };
    // Rows match the pipelines above by position. Running needs both an installed file and serving
    // settings: "plain" has only the file and "short" only the settings, so neither runs.
    const std::vector<Want> want = {{true, true},   {true, false},  {true, true},  {true, false}, {false, false},
                                    {false, false}, {false, false}, {false, false}, {false, false}};
    // Stops here on a mismatch, as the loop below indexes both lists with one counter.
    ASSERT_EQ(desired.pipelines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(state::pipeline_id(desired.pipelines[i].pipeline));
        EXPECT_EQ(desired.pipelines[i].installed, want[i].installed);
        EXPECT_EQ(desired.pipelines[i].running, want[i].running);
    }

    // Every pipeline not installed with a usable name is picked up, of any
    // kind, in order; the unsafe names never are.
    desired.pipelines.push_back(audio("sound", "sound.onnx"));
    // The added entry starts with a stale installed mark. Without marking again it would pass for
    // installed and be missed as a candidate.
    mark_installed_and_running(desired, root.path());
    EXPECT_EQ(resume_candidates(desired),
              (std::vector<ResumeCandidate>{{"short", "short.gguf"}, {"absent", "absent.bin"}, {"sound", "sound.onnx"}}));
    // An installed model whose deploy was never answered (the run ended
    // between the file's arrival and the answer) is picked up to answer it.
    desired.waiting_commands["plain"] = {"c7"};
    // A waiting command does not rescue an unsafe name: "dots" stays out below, while "plain"
    // comes first because the order is that of the pipelines.
    desired.waiting_commands["dots"] = {"c8"};
    EXPECT_EQ(resume_candidates(desired),
              (std::vector<ResumeCandidate>{
                  {"plain", "plain.gguf"}, {"short", "short.gguf"}, {"absent", "absent.bin"}, {"sound", "sound.onnx"}}));
}

// Works with ordered and unordered sets alike, and an id that is not in the list, such as "x", is
// ignored.
TEST(DropKnownDownloads, RemovesListedIdsKeepingOrder) {
    std::vector<ResumeCandidate> c = {{"a", "a.gguf"}, {"b", "b.gguf"}, {"c", "c.gguf"}, {"d", "d.gguf"}};
    drop_known_downloads(c, std::unordered_set<std::string>{"b", "x"});
    EXPECT_EQ(c, (std::vector<ResumeCandidate>{{"a", "a.gguf"}, {"c", "c.gguf"}, {"d", "d.gguf"}}));
    drop_known_downloads(c, std::set<std::string>{"a", "d"});
    EXPECT_EQ(c, (std::vector<ResumeCandidate>{{"c", "c.gguf"}}));
    drop_known_downloads(c, std::set<std::string>{});
    EXPECT_EQ(c.size(), 1u);
}

// ---- resume times ----

TEST(RecentResumeTimes, WindowOfTenMinutes) {
    // A time is kept when it is not after now and less than 600 s old. Near the epoch, with now at
    // 10, a lower bound of now minus 600 would wrap round in unsigned arithmetic; 0 and 5 must
    // still be kept, and 11 dropped as the future.
    const std::uint64_t now = 1'700'000'000;
    struct Case {
        const char* what;
        std::uint64_t now;
        std::vector<std::uint64_t> times;
        std::vector<std::uint64_t> recent;
    };
    const std::vector<Case> cases = {
        {"100, 500 and 650 s ago leave two", now, {now - 100, now - 500, now - 650}, {now - 100, now - 500}},
        {"599 s is recent, 600 s is not", now, {now - 600, now - 599}, {now - 599}},
        {"now itself counts, the future does not", now, {now + 1, now, now + 1000}, {now}},
        {"order is kept", now, {now - 3, now - 1, now - 2}, {now - 3, now - 1, now - 2}},
        {"none", now, {}, {}},
        {"times near the epoch", 10, {0, 5, 11}, {0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(recent_resume_times(c.times, c.now), c.recent);
    }
}

// ---- control-session outage ----

TEST(ConnectElapsed, MeasuresFromTheFirstFailureUntilCleared) {
    // The start is held outside the test, so one left by earlier code would spoil the first
    // reading.
    clear_connect_start();
    runtime::ManualClock clock;
    // The first call after a clear stores the clock's reading as the start and so returns zero.
    EXPECT_EQ(connect_elapsed(clock), 0s);
    clock.advance(5s);
    EXPECT_EQ(connect_elapsed(clock), 5s);
    clock.advance(7s);
    // Later calls leave the start where it was: 5 s and 7 s add up to 12 s.
    EXPECT_EQ(connect_elapsed(clock), 12s);

    clear_connect_start();
    clock.advance(100s);
    // The 100 s went by before the first call after the clear, so they are not part of the new
    // outage.
    EXPECT_EQ(connect_elapsed(clock), 0s);
    clock.advance(2s);
    EXPECT_EQ(connect_elapsed(clock), 2s);

    // A clock reading before the stored start gives zero, not a negative span.
    runtime::ManualClock behind;
    // The stored start is 112 s (5 + 7 + 100) into the first clock's run, and this new clock has
    // not moved yet.
    EXPECT_EQ(connect_elapsed(behind), 0s);
    // Leaves no start behind for later tests in the same process.
    clear_connect_start();
}

}  // namespace
}  // namespace strell_core::daemon
