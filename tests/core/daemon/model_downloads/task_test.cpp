// One model download against a fake Control: the request, the reuse of a
// whole file, the progress and final outcomes, and the failures.

#include "tests/core/daemon/model_downloads/fixture.hpp"

#include "core/daemon/model_downloads/task.hpp"
#include "core/http/download.hpp"

namespace {

using namespace model_downloads_fixture;

// Picks out the progress reports and keeps their order.
std::vector<job::DownloadProgress> progress_of(const std::vector<daemon::ModelJobOutcome>& got) {
    std::vector<job::DownloadProgress> out;
    for (const auto& o : got)
        if (const auto* p = std::get_if<job::DownloadProgress>(&o)) out.push_back(*p);
    return out;
}

TEST_F(ModelDownloads, AsksControlForTheFileAndReportsThinnedProgressBeforeTheEnd) {
    const std::string piece(1000, 'x');
    // The first two pieces come together and the later ones 400ms apart, longer than the 250ms
    // interval. So the second piece normally falls inside the interval and goes unreported, while
    // the later ones can be reported.
    control.on("GET", "/models/*",
               StandInReply::status(200).length(4000).send(piece).send(piece).delay(400ms).send(piece).delay(400ms)
                   .send(piece));
    md::DownloadRegistry registry;
    // The device id has a slash and the model name a space and a hash, all of which need escaping
    // in a URL path.
    md::start_or_join_download(registry, launch(client("dev/7")), "chat", "Llama 3#q4.gguf", std::string("cmd-1"));
    auto got = until_end();

    ASSERT_EQ(control.requests().size(), 1u);
    const auto all_asked = control.requests();
    const auto& asked = all_asked[0];
    // An unescaped hash would cut the path short as a fragment, and an unescaped slash would split
    // the device id into two segments.
    EXPECT_EQ(asked.path, "/models/Llama%203%23q4.gguf/download/dev%2F7/agent");
    EXPECT_EQ(*asked.header("authorization"), "Bearer device-key");
    // There is no partial file to continue from, so the whole file is asked for.
    EXPECT_EQ(asked.header("range"), nullptr);

    ASSERT_FALSE(got.empty());
    const auto* done = std::get_if<job::Downloaded>(&got.back());
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->pipeline_id, "chat");
    EXPECT_EQ(done->command_id, std::optional<std::string>("cmd-1"));
    EXPECT_EQ(done->generation, 1u);
    // The first piece, then at most one per interval, and the total.
    auto progress = progress_of(got);
    ASSERT_GE(progress.size(), 2u);
    // Four pieces arrived but at most three reports did, which shows the thinning.
    EXPECT_LE(progress.size(), 3u);
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i].total_bytes, std::optional<std::uint64_t>(4000));
        EXPECT_EQ(progress[i].generation, 1u);
        if (i > 0) {
            // Strictly greater: the closing total must not repeat a count that was already
            // reported.
            EXPECT_GT(progress[i].bytes_done, progress[i - 1].bytes_done);
        }
    }
    EXPECT_LT(progress.front().bytes_done, 4000u);
    // The total is reported even if the last piece comes inside the interval.
    EXPECT_EQ(progress.back().bytes_done, 4000u);

    const fs::path file = models() / "Llama 3#q4.gguf";
    EXPECT_EQ(read_text(file), piece + piece + piece + piece);
    // The note holds the size in decimal, which a later start compares with the file to tell
    // whether it is whole.
    EXPECT_EQ(read_text(strell_core::paths::size_note_path(file)), "4000");
}

TEST_F(ModelDownloads, AWholeModelIsReusedAndAnythingElseDownloadedAgain) {
    const std::string body = "fresh model bytes";
    control.on("GET", "/models/*", StandInReply::text(body));
    // `asks` expects a request to Control, `warns` the message that the file on disk isn't whole,
    // and `note_fails` a size note that can't be written.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> lay_out;
        bool asks;
        bool warns;
        bool note_fails = false;
    };
    auto note_of = [](const fs::path& p) { return strell_core::paths::size_note_path(p); };
    // "abc" is three bytes, so a note of 3 makes it whole and a note of 99 doesn't. A folder with
    // a config.json is reused without a note, and an empty file is never taken as whole. A missing
    // file is downloaded without a warning, as there was nothing to distrust.
    const Case cases[] = {
        {"whole file", [&](const fs::path& p) { write_text(p, "abc");
             write_text(note_of(p), "3"); }, false, false},
        {"folder model", [](const fs::path& p) { write_text(p / "config.json", "{}"); }, false, false},
        {"note disagrees", [&](const fs::path& p) { write_text(p, "abc");
             write_text(note_of(p), "99"); }, true, true},
        {"empty file", [](const fs::path& p) { write_text(p, ""); }, true, true},
        {"nothing there", [](const fs::path&) {}, true, false},
        {"note can't be written", [&](const fs::path& p) { write_text(note_of(p) / "in-the-way", "x"); }, true, false,
         true},
    };
    md::DownloadRegistry registry;
    std::size_t requests = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Capture logs{"strell_core::daemon::model_downloads"};
        // A new name and pipeline for each case, so that no call joins or replaces the download of
        // the case before.
        const std::string name = "m" + std::to_string(++n) + ".gguf";
        const fs::path path = models() / name;
        c.lay_out(path);
        md::start_or_join_download(registry, launch(client()), "p" + std::to_string(n), name, std::nullopt);
        auto got = until_end();
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(std::holds_alternative<job::Downloaded>(got.back()));
        // The server's request list grows over the whole test, so the expected count is a running
        // total.
        if (c.asks) ++requests;
        EXPECT_EQ(control.requests().size(), requests);
        EXPECT_EQ(logs.contains(Level::Info, "model already on disk, reusing", {{"model_name", name}}), !c.asks);
        EXPECT_EQ(logs.contains(Level::Warn, "model on disk isn't whole; downloading it again", {{"model_name", name}}),
                  c.warns);
        if (!c.asks) {
            // Reuse reports only its final outcome, with no progress before it.
            EXPECT_EQ(got.size(), 1u);
            continue;
        }
        EXPECT_EQ(read_text(path), body);
        // The model itself arrived whole, so a note that can't be written is only logged and the
        // download still succeeds.
        if (c.note_fails) {
            EXPECT_TRUE(logs.find(Level::Warn, "model's size not noted")) << logs.text();
        } else {
            EXPECT_EQ(read_text(note_of(path)), std::to_string(body.size()));
        }
    }
}

TEST_F(ModelDownloads, EachFailureEndsInOneDownloadFailed) {
    control.on("GET", "/models/gone.gguf/*", StandInReply::json(R"({"detail":"model not offered to this device"})", 404));
    // The reply promises 100 bytes, sends 14 and drops the connection, so the transfer fails part
    // way.
    control.on("GET", "/models/cut.gguf/*", StandInReply::status(200).length(100).send("the first part").reset());
    control.on("GET", "/models/empty.gguf/*", StandInReply::status(200).length(0));
    control.on("GET", "/models/*", StandInReply::text("never asked for"));
    const fs::path cut = models() / "cut.gguf";
    const fs::path empty = models() / "empty.gguf";
    write_text(empty, "the earlier file");
    // The earlier file is 16 bytes long, so a note of 999 marks it as not whole and forces a new
    // download. Without that it would be reused and the failure never reached.
    write_text(strell_core::paths::size_note_path(empty), "999");
    write_text(cut, "the earlier file");
    write_text(strell_core::paths::size_note_path(cut), "999");

    // Another holder keeps busy.gguf's lock the whole time.
    auto busy_lock = md::model_file_lock(*store, models() / "busy.gguf");
    // The download of busy.gguf can only wait for this lock, so the cancel has to end a wait and
    // not a transfer.
    auto held = busy_lock->lock.try_acquire();
    ASSERT_TRUE(held);

    // `error` is compared as a prefix, since the full text may go on with details such as the rest
    // of a URL. An empty `detail` means it isn't checked.
    struct Case {
        const char* model;
        bool onboarded;
        std::string error;
        std::string detail;
        bool cancel = false;
    };
    const Case cases[] = {
        {"any.gguf", false, "not onboarded", "not onboarded"},
        {"gone.gguf", true, "control api: 404 model not offered to this device",
         "model not offered to this device"},
        {"cut.gguf", true, "http: ", ""},
        {"empty.gguf", true, "the model file is empty: " + control.base_url() + "/models/empty.gguf/download/", ""},
        {"busy.gguf", true, "cancelled", "cancelled", true},
        {"../escape.gguf", true, "unsafe model_name: ../escape.gguf", "unsafe model_name: ../escape.gguf"},
    };
    md::DownloadRegistry registry;
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // The pipeline stays "p" while the model changes, so each call starts a new download
        // instead of joining the last one.
        md::start_or_join_download(registry, launch(c.onboarded ? client() : nullptr), "p", c.model,
                                   std::string("cmd"));
        if (c.cancel) registry.downloads.at("p").cancel.cancel();
        auto got = until_end();
        ASSERT_FALSE(got.empty());
        const auto* failed = std::get_if<job::DownloadFailed>(&got.back());
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error.substr(0, c.error.size()), c.error);
        if (!c.detail.empty()) {
            EXPECT_EQ(failed->detail, c.detail);
        }
        EXPECT_EQ(failed->cancelled, c.cancel);
        EXPECT_EQ(failed->command_id, std::optional<std::string>("cmd"));
        // The generation rises with each start, so this shows that the outcome belongs to the
        // latest download and not to an earlier case.
        EXPECT_EQ(failed->generation, registry.download_generations.at("p"));
        const std::string model = c.model;
        // Only these three reach Control. The others end before a request: no client, a lock that
        // never comes free, or a name refused as unsafe.
        if (model == "gone.gguf" || model == "cut.gguf" || model == "empty.gguf") ++requests;
        EXPECT_EQ(control.requests().size(), requests);
        // The cut transfer received some bytes first, so it may have reported progress; the others
        // had none to report.
        if (model != "cut.gguf") {
            EXPECT_EQ(progress_of(got).size(), 0u);
        }
    }
    // The failed transfers left the earlier files and no partial ones; the
    // cancelled wait never took the lock from its holder.
    EXPECT_EQ(read_text(cut), "the earlier file");
    // The empty reply replaces nothing: the earlier file survives though it was judged not whole.
    EXPECT_EQ(read_text(empty), "the earlier file");
    EXPECT_FALSE(fs::exists(strell_core::download::part_path(empty)));
    EXPECT_FALSE(fs::exists(strell_core::download::part_path(cut)));
    EXPECT_FALSE(fs::exists(models() / ".." / "escape.gguf"));
    held.reset();
    // One permit is back after the release, so the cancelled waiter neither kept one nor gave back
    // one it never had.
    EXPECT_EQ(busy_lock->lock.available(), 1u);
}

}  // namespace

namespace {

using namespace model_downloads_fixture;

TEST_F(ModelDownloads, ACancelWhileControlHoldsItsAnswerEndsTheDownloadAndFreesTheFile) {
    // Control takes the request and then says nothing: no head, or a refusal
    // whose body stops half way.
    control.on("GET", "/models/silent.gguf/*", StandInReply::nothing().silence());
    // The head says 503 and announces 100 bytes, but the body stops after a few, so the task is
    // cancelled while it reads the refusal.
    control.on("GET", "/models/refused.gguf/*", StandInReply::status(503).length(100).send("{\"det").silence());
    std::size_t asked = 0;
    for (const char* model : {"silent.gguf", "refused.gguf"}) {
        SCOPED_TRACE(model);
        md::DownloadRegistry registry;
        md::start_or_join_download(registry, launch(client()), "p", model, std::string("cmd"));
        // Cancelling only after the request has arrived makes sure the task is waiting on Control
        // and not still on its way there. The count runs on across both models.
        ASSERT_TRUE(control.wait_for_requests(++asked));
        registry.downloads.at("p").cancel.cancel();
        auto got = until_end(strell_test_support::patience(5s));
        ASSERT_FALSE(got.empty());
        const auto* failed = std::get_if<job::DownloadFailed>(&got.back());
        ASSERT_NE(failed, nullptr);
        // The error text tells a cancel apart from a transfer that ended because Control stalled.
        EXPECT_EQ(failed->error, "cancelled");
        EXPECT_TRUE(failed->cancelled);
        // A removal of the file can go ahead.
        EXPECT_EQ(md::model_file_lock(*store, models() / model)->lock.available(), 1u);
    }
}

}  // namespace
