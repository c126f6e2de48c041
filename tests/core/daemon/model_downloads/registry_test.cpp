// The download registry (joining, replacing, generations), the file locks
// that make downloads and removals take turns, the removal of a model's files
// and the console's progress line.

#include "tests/core/daemon/model_downloads/fixture.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/runtime/spawn.hpp"
#include "tests/support/terminal_pair.hpp"

namespace {

using namespace model_downloads_fixture;

TEST_F(ModelDownloads, ASecondDeployOfTheSameModelJoinsAndAnotherModelReplaces) {
    Gate gate;
    // The reply's body waits for the gate, so no download here can finish before the test opens
    // it.
    control.on("GET", "/models/*", StandInReply::status(200).length(4).wait(gate).send("data"));
    md::DownloadRegistry registry;
    const auto l = launch(client());

    md::start_or_join_download(registry, l, "p", "a.gguf", std::string("c1"));
    md::start_or_join_download(registry, l, "p", "a.gguf", std::string("c2"));
    // The first call starts the download, and c1 belongs to it as its starter, not as a waiter.
    // The second joins and adds c2; the third joins without a command, so it adds no waiter.
    md::start_or_join_download(registry, l, "p", "a.gguf", std::nullopt);
    // The first request must have arrived before the replacement, or a cancel could come before it
    // was sent and the final count of two would not hold.
    ASSERT_TRUE(control.wait_for_requests(1));
    // A copy, because the replacement overwrites the entry under "p". The copied cancel handle
    // still shares its state with the running task, which is how the cancel shows up below.
    const md::DownloadEntry first = registry.downloads.at("p");
    EXPECT_EQ(first.waiters, std::vector<std::string>{"c2"});
    EXPECT_EQ(first.generation, 1u);

    // Leftovers of the first download, put here so that the reset by the replacement can be seen.
    registry.download_progress["p"].done_bytes = 77;
    registry.download_progress["p"].pct = 40;
    registry.download_errors["p"] = "an older failure";
    md::start_or_join_download(registry, l, "p", "b.gguf", std::string("c3"));
    EXPECT_TRUE(first.cancel.is_cancelled());
    const md::DownloadEntry& second = registry.downloads.at("p");
    EXPECT_EQ(second.model_name, "b.gguf");
    // The waiting c2 moves over to the new download, while c3 is its starter and so isn't listed.
    EXPECT_EQ(second.waiters, std::vector<std::string>{"c2"});
    EXPECT_GT(second.generation, first.generation);
    EXPECT_EQ(registry.download_generations.at("p"), second.generation);
    EXPECT_EQ(registry.download_progress.at("p").done_bytes, 0u);
    EXPECT_EQ(registry.download_progress.at("p").pct, 0);
    EXPECT_FALSE(registry.download_errors.contains("p"));

    // The replaced download ends cancelled with its own generation and starter.
    auto replaced = until_end();
    // With the gate still closed the new download can't have ended, so this final outcome has to
    // be the replaced one's.
    ASSERT_FALSE(replaced.empty());
    const auto* cancelled = std::get_if<job::DownloadFailed>(&replaced.back());
    ASSERT_NE(cancelled, nullptr);
    EXPECT_TRUE(cancelled->cancelled);
    EXPECT_EQ(cancelled->generation, first.generation);
    EXPECT_EQ(cancelled->command_id, std::optional<std::string>("c1"));
    gate.open();
    auto current = until_end();
    ASSERT_FALSE(current.empty());
    const auto* done = std::get_if<job::Downloaded>(&current.back());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->generation, second.generation);
    EXPECT_EQ(done->command_id, std::optional<std::string>("c3"));
    // One request for each model: the two joining calls sent none.
    EXPECT_EQ(control.requests().size(), 2u);
}

TEST_F(ModelDownloads, TwoPipelinesOfOneModelTakeTurnsAndTheSecondReusesTheFile) {
    Capture logs{"strell_core::daemon::model_downloads"};
    Gate gate;
    control.on("GET", "/models/*", StandInReply::status(200).length(6).wait(gate).send("shared"));
    md::DownloadRegistry registry;
    const auto l = launch(client());
    md::start_or_join_download(registry, l, "one", "shared.gguf", std::nullopt);
    // Once the request is in, pipeline "one" holds the file's lock, so "two" has to wait for it.
    ASSERT_TRUE(control.wait_for_requests(1));
    md::start_or_join_download(registry, l, "two", "shared.gguf", std::nullopt);
    gate.open();
    auto first = until_end();
    auto second = until_end();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(std::holds_alternative<job::Downloaded>(first.back()));
    // A single outcome means no progress was reported: the second pipeline found the whole file
    // once it got the lock.
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<job::Downloaded>(second.back()));
    EXPECT_EQ(control.requests().size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Info, "model already on disk, reusing", {{"model_name", "shared.gguf"}}));
}

// A removal acts on a decision taken earlier. If a download of the same file was started in
// between, the removal must leave the file alone, even though it still reports that it finished.
TEST_F(ModelDownloads, ARemovalDecidedBeforeANewDownloadOfTheFileKeepsIt) {
    control.on("GET", "/models/*", StandInReply::text("never asked for"));
    const fs::path path = models() / "kept.gguf";
    write_text(path, "whole");
    // The note matches the five bytes of "whole", so the download counts the file as complete and
    // reuses it.
    write_text(strell_core::paths::size_note_path(path), "5");
    auto lock = md::model_file_lock(*store, path);
    // While the test holds this lock, neither the download nor the removal can touch the file, so
    // both are queued before either acts.
    auto held = lock->lock.try_acquire();

    // Taken before the download starts; that order is what makes the decision out of date.
    auto decided = md::model_file(*store, "kept.gguf");
    ASSERT_TRUE(decided);
    md::DownloadRegistry registry;
    md::start_or_join_download(registry, launch(client()), "p", "kept.gguf", std::nullopt);
    runtime::spawn(rt.executor(), "removal",
                   md::model_removal_job("model removed", std::string("rm-1"), std::move(*decided), store->events(),
                                         std::nullopt, &rt.blocking()));
    // Releasing the lock lets both go on, and the checks below hold whichever gets it first.
    held.reset();

    std::vector<daemon::ModelJobOutcome> got;
    // Two final outcomes are due, one from the download and one from the removal, in either order.
    for (int i = 0; i < 2; ++i) {
        auto some = until_end();
        got.insert(got.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
    const job::JobFinished* finished = nullptr;
    for (const auto& o : got)
        if (const auto* f = std::get_if<job::JobFinished>(&o)) finished = f;
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->output, "model removed");
    EXPECT_EQ(finished->command_id, std::optional<std::string>("rm-1"));
    // Leaving the file in place is not an error for the one who asked for the removal.
    EXPECT_EQ(finished->error, std::nullopt);
    EXPECT_EQ(finished->pipeline_id, std::nullopt);
    EXPECT_EQ(read_text(path), "whole");

    // Decided with no download since, it removes; an unsafe name gives none.
    auto again = md::model_file(*store, "kept.gguf");
    ASSERT_TRUE(again);
    runtime::spawn(rt.executor(), "removal",
                   md::model_removal_job("model removed", std::nullopt, std::move(*again), store->events(),
                                         std::nullopt, &rt.blocking()));
    auto removed = until_end();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(std::get<job::JobFinished>(removed[0]).error, std::nullopt);
    EXPECT_FALSE(fs::exists(path));
    auto unsafe = md::model_file(*store, "..");
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().to_string(), "unsafe model_name: ..");
}

TEST_F(ModelDownloads, RemovingAModelTakesItsOwnFilesOnly) {
    // `fails` expects remove_model_files to return an error; `warns` expects the log line about a
    // projector that stayed behind.
    struct Case {
        const char* name;
        std::function<fs::path()> lay_out;  // the model path
        std::vector<std::string> gone;      // relative to the models folder
        std::vector<std::string> kept;
        bool fails = false;
        bool warns = false;
    };
    const fs::path m = models();
    const fs::path elsewhere = dir / "elsewhere";
    // The cases share one folder and run in order: the link to a folder model uses the dirlink
    // that the case before it made.
    const Case cases[] = {
        {"folder model",
         [&] {
             // The config.json is what sets this folder apart from "stuff" below, which is
             // refused.
             write_text(m / "folder" / "config.json", "{}");
             write_text(m / "folder" / "model.safetensors", "w");
             write_text(m / "folder.size", "1");
             return m / "folder";
         },
         {"folder", "folder.size"}, {}},
        {"file, note and its own projector",
         [&] {
             // Only the projector named after the model goes with it. The plain mmproj.gguf and
             // the one named after y stay, since other models may use them.
             for (const char* f : {"x.gguf", "x.gguf.size", "x.mmproj.gguf", "mmproj.gguf", "y.mmproj.gguf"})
                 write_text(m / f, "b");
             return m / "x.gguf";
         },
         {"x.gguf", "x.gguf.size", "x.mmproj.gguf"}, {"mmproj.gguf", "y.mmproj.gguf"}},
        {"symbolic link",
         [&] {
             // Removing a link takes the link itself and must not reach through to the target,
             // whether that is a file or a folder.
             write_text(elsewhere / "target.gguf", "t");
             write_text(elsewhere / "dir" / "config.json", "{}");
             fs::create_symlink(elsewhere / "target.gguf", m / "link.gguf");
             fs::create_directory_symlink(elsewhere / "dir", m / "dirlink");
             return m / "link.gguf";
         },
         {"link.gguf"}, {"dirlink", "../../elsewhere/target.gguf"}},
        {"a link to a folder model", [&] { return m / "dirlink"; }, {"dirlink"}, {"../../elsewhere/dir/config.json"}},
        {"already gone", [&] { return m / "never.gguf"; }, {"never.gguf"}, {}},
        {"a folder that is no model",
         [&] {
             // Without a config.json the folder isn't taken for a model, so the call fails and its
             // contents and size note stay.
             write_text(m / "stuff" / "file", "s");
             write_text(m / "stuff.size", "1");
             return m / "stuff";
         },
         {}, {"stuff/file", "stuff.size"}, true},
        {"a projector that can't go",
         [&] {
             write_text(m / "z.gguf", "z");
             // A folder with something in it stands where the projector file would be, so it can't
             // be removed as a file. The model is still removed, and the leftover only causes a
             // warning.
             write_text(m / "z.mmproj.gguf" / "in-the-way", "p");
             return m / "z.gguf";
         },
         {"z.gguf"}, {"z.mmproj.gguf/in-the-way"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture logs{"strell_core::daemon::model_downloads"};
        const fs::path path = c.lay_out();
        auto error = md::remove_model_files(path);
        // A model that is already gone counts as removed, so that case returns no error.
        EXPECT_EQ(error.has_value(), c.fails) << error.value_or("");
        // symlink_status looks at the link itself. Following it would report a link with a missing
        // target as gone even though the link was still there.
        for (const auto& g : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(m / g))) << g;
        for (const auto& k : c.kept) EXPECT_TRUE(fs::exists(m / k)) << k;
        EXPECT_EQ(logs.find(Level::Warn, "projector not removed").has_value(), c.warns);
    }
}

// Points standard output at `fd` for the scope.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
        // Text already buffered belongs to the old output, so it is flushed before the descriptor
        // changes.
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo() {
        // Flushes while the descriptor still points at `fd`; after the switch back, buffered text
        // would end up on the real output.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    // An owned duplicate of the original output, restored and closed by the destructor.
    int saved_;
};

// Reads until end of file or an error. On a non-blocking descriptor an empty buffer gives an
// error, which ends the loop; on a blocking one with its writer still open, read would wait.
std::string read_available(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// A display name with a terminal's title, colour and erase sequences and a
// C1 control in it, and the name as it is shown.
constexpr std::string_view kHostile = "Evil \x1b]0;t\x07\x1b[31mRED\r\x1b[2J\xc2\x9b" "1m";
constexpr std::string_view kHostileShown = "Evil \\u001b]0;t\\u0007\\u001b[31mRED\\u000d\\u001b[2J\\u009b1m";

// The same calls behave in two ways depending on where standard output goes: a terminal gets one
// line rewritten in place, anything else gets log records and no output.
TEST(ProgressLine, OnATerminalOneLineIsRewrittenAndEndedWithoutOneOnlyQuartersAreLogged) {
    const auto pair = strell_test_support::open_terminal_pair();
    ASSERT_TRUE(pair);
    const int master = pair->master;
    const int terminal = pair->terminal;
    // Raw mode switches off output processing; otherwise the terminal would turn each newline into
    // a carriage return and newline, and the byte comparison would fail.
    termios raw{};
    ::tcgetattr(terminal, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(terminal, TCSANOW, &raw);
    {
        StdoutTo to(terminal);
        for (std::uint8_t pct : {5, 40, 100}) md::print_download_progress("m.gguf", pct);
        // Reaching 100 has already written the newline, so this call must not add a blank line.
        md::finish_progress_line();  // already ended at 100
        md::print_download_progress("m.gguf", 10);
        // The line stopped at 10, so here the newline does come from this call.
        md::finish_progress_line();
        // A display name from Control moves no cursor and sets no colour.
        md::print_download_progress(std::string(kHostile), 100);
    }
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    const std::string shown = read_available(master);
    // The carriage return goes back to the start of the line, and the closing erase sequence
    // clears what a longer earlier text left behind.
    auto line = [](int pct, std::string_view name = "m.gguf") {
        return "\r\x1b[32m INFO\x1b[0m \x1b[2mstrell_core::daemon\x1b[0m\x1b[2m:\x1b[0m downloading " +
               std::string(name) + ": " + std::to_string(pct) + "%\x1b[K";
    };
    EXPECT_EQ(shown, line(5) + line(40) + line(100) + "\n" + line(10) + "\n" + line(100, kHostileShown) + "\n");
    ::close(terminal);
    ::close(master);

    Capture logs{"strell_core::daemon::model_downloads"};
    strell_test_support::TempDir out{"progress-line"};
    const int file = ::open((out / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    {
        StdoutTo to(file);
        // 40 lies between quarters, so it is the one value here that isn't logged.
        for (std::uint8_t pct : {0, 25, 40, 50, 75, 100}) md::print_download_progress("m.gguf", pct);
        md::finish_progress_line();
        // Names are escaped in the log as well as on the terminal.
        md::print_download_progress(std::string(kHostile), 25);
    }
    ::close(file);
    EXPECT_EQ(read_text(out / "stdout"), "");
    std::vector<std::string> logged;
    for (const auto& e : logs.events()) logged.push_back(e.message);
    EXPECT_EQ(logged, (std::vector<std::string>{"downloading m.gguf: 0%", "downloading m.gguf: 25%",
                                                "downloading m.gguf: 50%", "downloading m.gguf: 75%",
                                                "downloading m.gguf: 100%",
                                                "downloading " + std::string(kHostileShown) + ": 25%"}));
}

}  // namespace
