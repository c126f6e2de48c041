// Engine starts against a stand-in artifact store: installing a build into
// an empty folder, keeping the installed one when the store is slow, failing
// or has only another file of it, staging that file for the next start,
// switching builds, and the moves of a staged build.

#include "core/store/install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/log/capture.hpp"
#include "core/platform/os.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/sha256.hpp"
#include "core/store/staging.hpp"
#include "tests/core/store/store_test_support.hpp"
#include "tests/support/patience.hpp"

namespace strell_core::store {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strell_test_support::Gate;
using strell_test_support::HttpStandIn;
using strell_test_support::read_text;
using strell_test_support::ScopedEnv;
using strell_test_support::StandInReply;
using strell_test_support::TempDir;
using strell_test_support::write_text;
using testing::store_client;
using testing::tag;
using testing::unique_base;
using testing::unpack_lines;

using Pairs = std::optional<std::vector<UnusablePair>>;

// The parameters are taken by value so that they live in the coroutine's frame for as long as the
// install is awaited, whatever happens to the caller's temporaries.
asio::awaitable<Result<void>> ensure_on(BuildContext ctx, fs::path folder, Pairs pairs, std::optional<std::string> version,
                                        Unpack unpack) {
    auto done = co_await ensure_engine_artifact(std::move(ctx), "engines", "llama-cpp", std::move(version),
                                                std::move(folder), std::move(pairs), std::move(unpack));
    co_return done;
}

// The check needs an executor to run on, which only a running coroutine can ask for. This one ends
// as soon as the check is spawned, so block_on returns while the check is still under way.
asio::awaitable<void> spawn_check_on(BuildContext ctx, fs::path folder) {
    auto ex = co_await asio::this_coro::executor;
    const std::vector<UnusablePair> none;
    spawn_background_store_check(ex, std::move(ctx), "engines", "llama-cpp", std::move(folder), none, unpack_lines);
}

// The store: a manifest of one llama-cpp version and archive files, below a
// base of the test's own. The device takes the CUDA 12.4 build, then CPU.
class InstallTest : public ::testing::Test {
protected:
    // The order of the members matters: base is made from server, prefix from base, env from base,
    // and folder from root. The runtime comes after server, root and logs, so it is destroyed
    // before the things its background work uses.
    HttpStandIn server;
    std::string base = unique_base(server);
    // Routes are registered by path, so the server's own address is cut from the front of base and
    // the rest goes before each route.
    std::string prefix = base.substr(server.base_url().size());
    ScopedEnv env{"TARNWICK_ARTIFACT_BASE", base};
    // With the pin the device's list is the CUDA 12.4 build, then CPU, on every test machine, and
    // no GPU tool is run. It stands before probe so that it is already set when the probe is made.
    ScopedEnv pin{"TARNWICK_ENGINE_BUILD", std::string("cuda-12.4")};
    GpuProbe probe;
    TempDir root{"strell-install"};
    fs::path folder = root / "engines" / "llm" / "llama";
    log::Capture logs{"strell_core::store"};
    runtime::Runtime rt;

    // A build's name is the platform tag followed by the probe's suffix; the CPU build has the
    // empty suffix and so is the bare tag.
    std::string cuda = tag() + "-cuda-12.4";
    std::string cpu = tag();

    // Serves an archive of these lines; its digest.
    std::string archive(const std::string& name, const std::string& lines) {
        // The archive is plain text, one "path=content" a line, which unpack_lines turns into
        // files. Its digest is taken over the same bytes that are served, so publishing it makes
        // the download pass.
        server.on("GET", prefix + "/files/" + name, StandInReply::text(lines));
        return sha256::sha256_hex(lines);
    }

    // Makes a manifest with b7 as the only version and the default one. The digests are the
    // caller's, so a test can name one that doesn't match the served file.
    static std::string manifest_of(const std::vector<std::pair<std::string, std::string>>& builds,
                                   const std::string& min_strell = "1.0.0") {
        std::string entries;
        for (const auto& b : builds) {
            if (!entries.empty()) entries += ", ";
            // The path starts with two slashes, and the download is still expected at base +
            // "/files/" with one slash between.
            entries += testing::build_entry(b.first, "//files/" + b.first + ".zip", b.second);
        }
        return R"({"schema": 1, "defaults": {"engines": {"llama-cpp": "b7"}},
            "min_strell": {"engines": {"llama-cpp": {"b7": ")" + min_strell + R"("}}},
            "engines": {"llama-cpp": {"b7": {)" + entries + "}}}}";
    }

    // The manifest's route answers for the whole test: publish once.
    void publish(const std::vector<std::pair<std::string, std::string>>& builds, const std::string& min_strell = "1.0.0",
                 std::optional<StandInReply> reply = std::nullopt) {
        // A given reply is served in place of the manifest, for a store that is slow or broken.
        const std::string body = manifest_of(builds, min_strell);
        server.on("GET", prefix + "/index/manifest.v1.json", reply ? *reply : StandInReply::json(body));
        manifest_body = body;
    }

    // Leaves the folder as a finished install would: the server file and the two markers. The
    // digest isn't computed from the file, so "old" simply stands for one that differs from the
    // store's.
    void install_by_hand(const std::string& build, const std::string& sha) {
        write_text(folder / "llama-server", "installed " + build);
        write_text(folder / ".artifact-build", build);
        write_text(folder / ".artifact-sha256", sha);
    }

    // The network limits are wide so that a loaded machine doesn't fail a test by being slow,
    // while the pause between tries of a move is cut to 1 ms. The pool and probe are pointers to
    // the fixture's members, so a context must not outlive the test.
    BuildContext ctx() {
        BuildContext c{.client = store_client(), .pool = &rt.blocking(), .probe = &probe};
        c.manifest.request_limit = 20s;
        c.download.answer_limit = 20s;
        c.download.stall_limit = 20s;
        c.installed_manifest_wait = 3s;
        c.move_retry_pause = 1ms;
        return c;
    }

    // Runs one start to its end on the calling thread. No version is named, so the manifest's
    // default b7 is taken. A context passed in replaces ctx() whole, which is how tests change
    // limits or the clock.
    Result<void> ensure(Pairs pairs = std::vector<UnusablePair>(), std::optional<BuildContext> with = std::nullopt,
                        Unpack unpack = unpack_lines) {
        BuildContext c = with ? *with : ctx();
        const std::optional<std::string> no_version;
        return rt.block_on(ensure_on(c, folder, pairs, no_version, unpack));
    }

    // Counts by a part of the path, so asked("/files/") is the number of downloads, whichever
    // build they were for.
    std::size_t asked(const std::string& what) const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path.find(what) != std::string::npos) ++n;
        return n;
    }

    std::string manifest_body;
};

TEST_F(InstallTest, NothingInstalledFetchesVerifiesAndInstalls) {
    const std::string sha = archive(cuda + ".zip", "llama-server=cuda server\nlib/ggml-cuda.so=kernels\n");
    // No file is served for the CPU build, so choosing it by mistake would fail the install rather
    // than pass unseen.
    publish({{cuda, sha}, {cpu, "cc33"}});
    auto done = ensure();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(folder / "llama-server"), "cuda server");
    EXPECT_EQ(read_text(folder / "lib" / "ggml-cuda.so"), "kernels");
    EXPECT_EQ(read_text(folder / ".artifact-build"), cuda);
    EXPECT_EQ(read_text(folder / ".artifact-sha256"), sha);
    // The archive is downloaded beside the engine folder under a hidden name, not into it.
    EXPECT_FALSE(fs::exists(folder.parent_path() / ("." + cuda + ".zip"))) << "the archive is gone";
    EXPECT_TRUE(logs.contains(log::Level::Info, "fetching artifact from store",
                              {{"capability", "engines"}, {"artifact", "llama-cpp"}, {"version", "b7"}}));
    EXPECT_TRUE(logs.contains(log::Level::Info, "downloading artifact", {{"url", base + "/files/" + cuda + ".zip"}}))
        << logs.text();

    // Unchanged store: only the manifest (from the record) and no download.
    server.on("GET", prefix + "/files/*", StandInReply::text("never", 500));
    // The first call logged the fetch event too; without clearing, the check for its absence below
    // would find that one.
    logs.clear();
    const auto before = server.requests().size();
    ASSERT_TRUE(ensure());
    // The count takes in the manifest as well as the files: the second call sends no request of
    // any kind.
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_FALSE(logs.find("fetching artifact from store"));
}

TEST_F(InstallTest, ABadDigestLeavesNothing) {
    archive(cuda + ".zip", "llama-server=cuda server\n");
    // Sixty-four letters a have the form of a SHA-256 digest, so the call gets as far as the
    // download and fails at the comparison.
    publish({{cuda, std::string(64, 'a')}});
    auto done = ensure();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "checksum mismatch for " + base + "/files/" + cuda + ".zip");
    EXPECT_FALSE(fs::exists(folder.parent_path() / ("." + cuda + ".zip")));
    EXPECT_FALSE(fs::exists(folder.parent_path() / ("." + cuda + ".zip.part")));
    // The digest marker is what makes a folder count as installed, so it must not exist after a
    // failed check.
    EXPECT_FALSE(fs::exists(folder / ".artifact-sha256"));
}

// Every engine start and every retry asks for the build: a bad store entry
// must cost one download, not one each time, until the store names another
// digest or the wait (doubling with each failure) is over.
TEST_F(InstallTest, ABadDigestCostsOneDownloadUntilTheStoreChangesOrTheWaitIsOver) {
    // Time moves only when the test advances it, so waits of minutes take no real time. The
    // context holds a pointer to it, so it is declared first.
    runtime::ManualClock clock;
    BuildContext c = ctx();
    c.manifest.clock = &clock;
    c.digest_retry_first = 10min;
    c.digest_retry_max = 20min;
    const std::string lines = "llama-server=cuda server\n";
    archive(cuda + ".zip", lines);
    struct Digest {
        std::mutex mu;
        std::string hex = std::string(64, 'a');
    };
    // The route's handler shares ownership, since the server is a member of the fixture and
    // outlives this function's locals. The mutex is there because requests may be answered while
    // the test changes the digest.
    auto digest = std::make_shared<Digest>();
    server.on("GET", prefix + "/index/manifest.v1.json", [this, digest](const strell_test_support::StandInRequest&) {
        std::lock_guard lk(digest->mu);
        return StandInReply::json(manifest_of({{cuda, digest->hex}}));
    });
    const std::string mismatch = "checksum mismatch for " + base + "/files/" + cuda + ".zip";
    // Runs two installs side by side. A failure comes back as a value, not as an exception, so one
    // failing doesn't cancel the other, and both error texts can be compared.
    auto both = [](BuildContext bc, fs::path folder) -> asio::awaitable<std::pair<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        const Pairs none = std::vector<UnusablePair>();
        const std::optional<std::string> no_version;
        auto r = co_await (ensure_on(bc, folder, none, no_version, unpack_lines) &&
                           ensure_on(bc, folder, none, no_version, unpack_lines));
        auto text = [](const Result<void>& one) { return one ? std::string("installed") : one.error().to_string(); };
        co_return std::make_pair(text(std::get<0>(r)), text(std::get<1>(r)));
    };
    EXPECT_EQ(rt.block_on(both(c, folder)), std::make_pair(mismatch, mismatch));
    auto again = ensure(std::vector<UnusablePair>(), c);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), mismatch);
    // Three calls have failed by now, two together and one after them, and all of them share the
    // one download.
    EXPECT_EQ(asked("/files/"), 1u);
    EXPECT_TRUE(logs.find(log::Level::Info, "build file not downloaded again yet: it didn't match its checksum last time"))
        << logs.text();

    // The wait over, it is asked for once more; the next wait is twice as long.
    const std::vector<std::pair<std::chrono::minutes, std::size_t>> steps{{10min, 2}, {10min, 2}, {10min, 3}};
    // The counts are totals. The first failure sets a wait of 10 minutes, so the first step allows
    // download 2. Its failure doubles the wait to 20: after 10 more minutes the total is still 2,
    // and after another 10 it is 3.
    for (const auto& [later, downloads] : steps) {
        clock.advance(later);
        EXPECT_FALSE(ensure(std::vector<UnusablePair>(), c));
        EXPECT_EQ(asked("/files/"), downloads);
    }

    // The store mended: its new digest is fetched as soon as the manifest is.
    {
        std::lock_guard lk(digest->mu);
        digest->hex = sha256::sha256_hex(lines);
    }
    // The manifest is kept for a while after it is read, so the clock has to pass that time before
    // the new digest is seen.
    clock.advance(kManifestFreshFor + 1s);
    auto mended = ensure(std::vector<UnusablePair>(), c);
    ASSERT_TRUE(mended) << mended.error().to_string();
    EXPECT_EQ(asked("/files/"), 4u);
    EXPECT_EQ(read_text(folder / "llama-server"), "cuda server");
}

TEST_F(InstallTest, AMarkerWithoutTheBuildsFilesIsInstalledAgain) {
    const std::string sha = archive(cuda + ".zip", "llama-server=cuda server\n");
    publish({{cuda, sha}});
    // The digest is the store's own, but the folder holds no llama-server. A matching marker alone
    // must not pass for an installed build.
    write_text(folder / ".artifact-sha256", sha);
    ASSERT_TRUE(ensure());
    EXPECT_EQ(read_text(folder / "llama-server"), "cuda server");
}

// Two calls run at once, with the folder written once plainly and once with a slash at the end.
// Both spellings have to count as one folder; the later call then finds the build installed and
// downloads nothing.
TEST_F(InstallTest, CallsForOneFolderTakeTurns) {
    const std::string sha = archive(cuda + ".zip", "llama-server=cuda server\n");
    publish({{cuda, sha}});
    auto both = [](BuildContext c, fs::path one, fs::path other) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        const Pairs none = std::vector<UnusablePair>();
        const std::optional<std::string> no_version;
        const Unpack unpack = unpack_lines;
        auto r = co_await (ensure_on(c, one, none, no_version, unpack) && ensure_on(c, other, none, no_version, unpack));
        co_return std::get<0>(r).has_value() && std::get<1>(r).has_value();
    };
    EXPECT_TRUE(rt.block_on(both(ctx(), folder, folder.string() + "/")));
    EXPECT_EQ(asked("/files/"), 1u);
}

TEST_F(InstallTest, WithABuildInstalledAStoreThatFailsOrWaitsKeepsIt) {
    install_by_hand(cuda, "old");
    {
        SCOPED_TRACE("store answers after the wait");
        // The answer comes after 2.5 seconds, well past the 300 ms that a call with an installed
        // build is given below.
        publish({{cuda, "new"}}, "1.0.0", StandInReply::nothing().delay(2500ms).raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
        BuildContext c = ctx();
        c.installed_manifest_wait = 300ms;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(ensure(std::vector<UnusablePair>(), c));
        EXPECT_LT(std::chrono::steady_clock::now() - started, strell_test_support::patience(2000ms));
        EXPECT_TRUE(logs.contains(log::Level::Warn,
                                  "store not reached; using the installed engine, and checking the store in the background",
                                  {{"error", "the store didn't answer in time"}}))
            << logs.text();
        auto fetch = [](BuildContext c) -> asio::awaitable<Result<SharedManifest>> {
            auto got = co_await fetch_manifest(c.client, c.manifest);
            co_return got;
        };
        // This context allows a request 20 seconds, more than the store's delay, so a new request
        // would not have timed out. The error is the earlier one, remembered and given again.
        auto replay = rt.block_on(fetch(ctx()));
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error().to_string(), "artifact store: the store didn't answer in time");
    }
}

// Both rows keep the installed files but for different reasons. The first has the CUDA build and
// is stopped by the minimum version before any download. The second has the CPU build, so the
// store's CUDA build must be installed at once, and its file answers 404.
TEST_F(InstallTest, WithABuildInstalledTheStoreCanBeDeclined) {
    const struct {
        const char* name;  // also the store's folder
        std::string installed_build, min_strell;
        const char* event;
        log::Level level;
    } cases[] = {
        {"newer-strell", cuda, "99.0.0",
         "the store's version needs a newer Strell; keeping the installed one", log::Level::Info},
        {"download-fails", cpu, "1.0.0", "engine not downloaded; using the installed one", log::Level::Warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A manifest already read is kept for its base, so each row gets a base of its own;
        // otherwise the second would be judged by the first one's manifest.
        ScopedEnv own_base("TARNWICK_ARTIFACT_BASE", base + "/" + c.name);
        server.on("GET", prefix + "/" + c.name + "/files/*", StandInReply::text("gone", 404));
        const std::string body = R"({"schema": 1, "defaults": {"engines": {"llama-cpp": "b7"}},
            "min_strell": {"engines": {"llama-cpp": {"b7": ")" + c.min_strell + R"("}}},
            "engines": {"llama-cpp": {"b7": {)" + testing::build_entry(cuda, "files/c.zip", "new") + "}}}}";
        server.on("GET", prefix + "/" + c.name + "/index/manifest.v1.json", StandInReply::json(body));
        install_by_hand(c.installed_build, "old");
        logs.clear();
        auto done = ensure();
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(logs.find(c.level, c.event)) << logs.text();
        // The old digest proves that neither the files nor the markers were touched.
        EXPECT_EQ(read_text(folder / ".artifact-sha256"), "old");
    }
    // With nothing installed the minimum is an error.
    fs::remove_all(folder);
    // Goes back to the first row's store, whose manifest asks for 99.0.0, now that the row's own
    // setting of the variable has ended.
    ScopedEnv own_base("TARNWICK_ARTIFACT_BASE", base + "/newer-strell");
    auto refused = ensure();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "artifact store: engines/llama-cpp b7 needs Strell 99.0.0 or newer; update Strell");
}

TEST_F(InstallTest, ANewerFileOfTheInstalledBuildIsStagedAndMovedInAtTheNextStart) {
    // Same build name but another digest than the store's: that is what makes the new file wait
    // for the next start instead of replacing the running one.
    install_by_hand(cuda, "old");
    write_text(folder / "lib" / "old.so", "old lib");
    // A folder of this name left by a broken-off move must not block the new one, and it has to be
    // gone at the end.
    write_text(folder / "lib.old" / "leftover", "from an earlier attempt");
    const std::string sha = archive(cuda + ".zip", "llama-server=new server\nlib/new.so=new lib\n");
    publish({{cuda, sha}});

    ASSERT_TRUE(ensure());
    EXPECT_TRUE(logs.contains(log::Level::Info, "newer engine in the store; fetching it for the next start",
                              {{"version", "b7"}}));
    EXPECT_EQ(read_text(folder / "llama-server"), "installed " + cuda) << "this start keeps the installed build";
    // The download and staging go on after ensure() has returned, so the test waits for the event
    // before it looks at the files.
    ASSERT_TRUE(logs.wait_for("newer engine staged; it's used from the engine's next start")) << logs.text();
    EXPECT_TRUE(logs.contains(log::Level::Info, "newer engine staged; it's used from the engine's next start",
                              {{"artifact", "llama-cpp"}, {"version", "b7"}}));
    const fs::path staging = folder / ".next";
    // The staging folder records which Strell made it; a start by an older one leaves it alone, as
    // the ApplyStagedTest cases show.
    EXPECT_EQ(read_text(staging / ".staged-by"), STRELL_VERSION);
    EXPECT_EQ(read_text(staging / ".artifact-build"), cuda);
    EXPECT_EQ(read_text(staging / ".artifact-sha256"), sha);
    EXPECT_EQ(read_text(staging / "llama-server"), "new server");
    EXPECT_FALSE(fs::exists(folder.parent_path() / (".next-" + cuda + ".zip")));

    // The second start first moves the staged files in. The folder's digest then equals the
    // store's, so nothing more is fetched and the total of downloads stays at 1.
    ASSERT_TRUE(ensure());
    EXPECT_TRUE(logs.contains(log::Level::Info, "staged engine update moved into place", {{"dir", folder.string()}}))
        << logs.text();
    EXPECT_EQ(read_text(folder / "llama-server"), "new server");
    EXPECT_EQ(read_text(folder / "lib" / "new.so"), "new lib");
    EXPECT_FALSE(fs::exists(folder / "lib" / "old.so")) << "the sub-folder is replaced whole";
    EXPECT_FALSE(fs::exists(folder / "lib.old"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(read_text(folder / ".artifact-sha256"), sha);
    EXPECT_EQ(asked("/files/"), 1u);
}

// Another build can't wait for the next start, so it is installed right away. The old build's
// files, its markers and any staged update go first, while a folder that isn't the build's, here
// models, stays.
TEST_F(InstallTest, ABuildChangeIsAGuardedInstall) {
    install_by_hand(cpu, "cc33");
    write_text(folder / ".build-checked", "cpu");
    write_text(folder / "models" / "kept", "kept");
    write_text(folder / ".next" / ".artifact-sha256", "a staged file");
    const std::string sha = archive(cuda + ".zip", "llama-server=cuda server\n");
    publish({{cuda, sha}, {cpu, "cc33"}});

    std::vector<std::string> seen_during_unpack;
    // Lists the folder at the moment unpacking starts, then unpacks as usual. The names are sorted
    // because a directory iterator gives them in no fixed order.
    const Unpack watching = [&](const fs::path& a, const fs::path& f) {
        for (const auto& e : fs::directory_iterator(f)) seen_during_unpack.push_back(e.path().filename().string());
        std::sort(seen_during_unpack.begin(), seen_during_unpack.end());
        return unpack_lines(a, f);
    };
    auto done = ensure(std::vector<UnusablePair>(), std::nullopt, watching);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(logs.contains(log::Level::Info, "switching the engine to another build", {{"build", cuda}}));
    // With the old markers gone and .replacing in place before the first new file is written, an
    // install broken off here can't be mistaken for a complete one. The mark is removed only once
    // the install is done.
    EXPECT_EQ(seen_during_unpack, (std::vector<std::string>{".replacing", "models"}));
    EXPECT_FALSE(fs::exists(folder / ".replacing"));
    EXPECT_FALSE(fs::exists(folder / ".next"));
    EXPECT_EQ(read_text(folder / "models" / "kept"), "kept");
    EXPECT_EQ(read_text(folder / ".artifact-build"), cuda);
}

TEST_F(InstallTest, AnInstalledBuildRecordedUnusableIsReplacedAtOnce) {
    install_by_hand(cuda, "old");
    const std::string sha = archive(cuda + ".zip", "llama-server=rebuilt\n");
    publish({{cuda, sha}});
    // A pair names the build without its platform tag, with the digest of the file that failed. It
    // matches the installed "old" file but not the store's new one, so the new file may be
    // installed.
    const std::vector<UnusablePair> recorded = {{"cuda-12.4", "old"}};
    ASSERT_TRUE(ensure(recorded));
    // An older file of the same build would normally be kept for this start and updated in the
    // background; being recorded as unusable is what skips that.
    EXPECT_FALSE(logs.find("newer engine in the store; fetching it for the next start"));
    EXPECT_FALSE(logs.find("switching the engine to another build"));
    EXPECT_EQ(read_text(folder / "llama-server"), "rebuilt");
    EXPECT_EQ(read_text(folder / ".artifact-sha256"), sha);
}

TEST_F(InstallTest, OneBackgroundCheckPerFolder) {
    install_by_hand(cuda, "old");
    // Holds back the store's answer, so the first check stays in progress for as long as the test
    // needs.
    Gate gate;
    server.on("GET", prefix + "/index/manifest.v1.json", StandInReply::nothing().wait(gate).raw("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    rt.block_on(spawn_check_on(ctx(), folder));
    // Once the request has arrived, the first check surely has the folder; spawning the others
    // earlier would leave it open which came first.
    ASSERT_TRUE(server.wait_for_requests(1));
    // The two later checks spell the folder with one and two slashes at the end, and each must be
    // recognised as the folder already taken.
    rt.block_on(spawn_check_on(ctx(), folder.string() + "/"));
    rt.block_on(spawn_check_on(ctx(), folder.string() + "//"));
    gate.open();
    ASSERT_TRUE(logs.wait_for("background store check failed; checked again at the next start")) << logs.text();
    EXPECT_EQ(server.requests().size(), 1u) << "no second check while the first held the folder";
    // The check lets the folder go as it ends, just after its event.
    const strell_test_support::Deadline until(10s);
    while (!claim_engine_folder(folder) && !until.passed()) std::this_thread::sleep_for(1ms);
    // The first check logged the same event, so it is cleared for the wait below to see only the
    // new one.
    logs.clear();
    rt.block_on(spawn_check_on(ctx(), folder.string() + "//"));
    ASSERT_TRUE(logs.wait_for("background store check failed; checked again at the next start"));
    // The second request shows that the folder can be checked again after a failure, and that the
    // store is really asked again.
    EXPECT_EQ(server.requests().size(), 2u);
}

// The start's own step on a staging folder made by hand.
class ApplyStagedTest : public ::testing::Test {
protected:
    TempDir root{"strell-apply"};
    fs::path folder = root / "llama";
    fs::path staging = folder / ".next";
    fs::path marker = folder / ".artifact-sha256";
    std::string cuda = tag() + "-cuda-12.4";
    // The builds this device accepts, best first. Vulkan isn't among them, which the "no longer
    // taken" row relies on.
    std::vector<std::string> takes{tag() + "-cuda-12.4", tag()};
    log::Capture logs{"strell_core::store"};

    // Writes just the three markers. Tests that need files to move add them after this call.
    void stage(const std::string& build, const std::string& by = STRELL_VERSION) {
        write_text(staging / ".staged-by", by);
        write_text(staging / ".artifact-build", build);
        write_text(staging / ".artifact-sha256", "staged");
    }
};

// A staged update is moved in only if it is for the installed build, the device still takes that
// build and no newer Strell made it. One from a newer Strell is left where it is; the other
// misfits are deleted.
TEST_F(ApplyStagedTest, LeavesDropsOrApplies) {
    const struct {
        const char* name;
        std::string staged_build, staged_by;
        bool installed;
        const char* event;
        bool staging_stays, replacing;
    } cases[] = {
        {"from a newer Strell", cuda, "99.0.0", true, "staged engine update is from a newer Strell; left for it", true,
         false},
        {"another build", tag(), STRELL_VERSION, true,
         "staged engine update isn't for the build installed, or this device no longer takes it; dropped", false, false},
        {"no longer taken", tag() + "-vulkan", STRELL_VERSION, true,
         "staged engine update isn't for the build installed, or this device no longer takes it; dropped", false, false},
        {"nothing complete installed", cuda + "-x", STRELL_VERSION, false,
         "staged engine update isn't for the build installed, or this device no longer takes it; dropped", false, true},
        {"only the markers", cuda, "", true, "staged engine update moved into place", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The staging folder lies inside this one, so this clears both for the next row.
        fs::remove_all(folder);
        write_text(folder / "llama-server", "installed");
        write_text(folder / ".artifact-build", cuda);
        // Without the digest marker the folder doesn't count as complete, even though the server
        // file and the build marker are there.
        if (c.installed) write_text(marker, "installed");
        stage(c.staged_build, c.staged_by);
        // A staging folder that doesn't say who made it is still applied.
        if (c.staged_by.empty()) fs::remove(staging / ".staged-by");
        logs.clear();
        apply_staged_engine_update(folder, marker, takes, 1ms);
        EXPECT_TRUE(logs.find(log::Level::Info, c.event)) << logs.text();
        EXPECT_EQ(fs::exists(staging), c.staging_stays);
        EXPECT_EQ(fs::exists(folder / ".replacing"), c.replacing);
    }
    // Reads what the last row left, so the row that applies its update has to stay at the end of
    // the table.
    EXPECT_EQ(read_text(marker), "staged");

    // Without its digest a staging folder is not looked at.
    write_text(staging / "llama-server", "staged");
    // The staging folder was removed by the last row and now holds only a server file without a
    // digest, as after a download that broke off. The installed server must stay.
    apply_staged_engine_update(folder, marker, takes, 1ms);
    EXPECT_EQ(read_text(folder / "llama-server"), "installed");
}

// The entries go in by name, a.so before b.so. Blocked at b.so, a.so has already moved and the
// folder mixes two builds, so the installed digest must be gone. Blocked at a.so, nothing has
// changed and the digest stays.
TEST_F(ApplyStagedTest, AMoveThatKeepsFailingStopsTheRun) {
    const struct {
        const char* name;
        const char* blocked;  // the entry whose target is a non-empty folder
        bool marker_stays;
    } cases[] = {{"a later entry", "b.so", false}, {"the first entry", "a.so", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        write_text(folder / "llama-server", "installed");
        write_text(folder / ".artifact-build", cuda);
        write_text(marker, "installed");
        // A file can't be renamed over a folder that has something in it, so each retry fails as
        // well.
        write_text(folder / c.blocked / "inside", "a folder where the file goes");
        stage(cuda);
        write_text(staging / "a.so", "a");
        write_text(staging / "b.so", "b");
        logs.clear();
        apply_staged_engine_update(folder, marker, takes, 1ms);
        EXPECT_TRUE(logs.contains(log::Level::Warn,
                                  "staged engine update not moved into place; tried again at the next start",
                                  {{"file", (folder / c.blocked).string()}}))
            << logs.text();
        EXPECT_EQ(fs::exists(marker), c.marker_stays);
        // The staged digest is still there after either failure; without it the next start would
        // not look at the staging folder.
        EXPECT_TRUE(fs::exists(staging / ".artifact-sha256")) << "left for the next start";
    }
}


// What a call does with the folder's build, once the store has chosen the
// CPU build with digest "aa".
TEST(InstalledBuildStep, FollowsWhatTheFolderHoldsAndWhoAsks) {
    const std::string cpu = std::string(platform::platform_tag()) + "-cpu";
    // The store's choice in every row: digest "aa" under the CPU build's name. The folders below
    // differ from it in digest, in name or in both.
    const ResolvedArtifact chosen{cpu, ArtifactRef{"engines/cpu.zip", "aa"}};
    const InstalledBuild same{"aa", cpu};
    const InstalledBuild renamed{"aa", cpu + "-avx2"};
    const InstalledBuild older{"bb", cpu};
    const InstalledBuild other{"bb", std::string(platform::platform_tag()) + "-cuda-12"};
    // Without a digest the pair covers any file of the CPU build, so it matches the older "bb"
    // file.
    const std::vector<UnusablePair> cpu_unusable{{"cpu", std::nullopt}};
    struct Case {
        const char* what;
        bool installed;
        // True for an engine start, false when a version was asked for. It decides only the case
        // of an older file: a start keeps it and fetches the new one for next time, a request for
        // a version installs at once.
        bool engine_start;
        InstalledBuild current;
        std::vector<UnusablePair> pairs;
        InstalledBuildStep step;
    };
    // Equal digests mean equal bytes, so another name needs only a rename. Missing files overrule
    // equal markers, and an empty record, with no digest or name to match, leads to an install.
    const Case cases[] = {
        {"the same bytes and name", true, true, same, {}, InstalledBuildStep::Keep},
        {"the same bytes, asked for a version", true, false, same, {}, InstalledBuildStep::Keep},
        {"the same bytes under another name", true, true, renamed, {}, InstalledBuildStep::Rename},
        {"markers without the build's files", false, true, same, {}, InstalledBuildStep::InstallNow},
        {"an older file of the build, at a start", true, true, older, {}, InstalledBuildStep::FetchForNextStart},
        {"an older file of the build, asked for a version", true, false, older, {}, InstalledBuildStep::InstallNow},
        {"an older file recorded unusable here", true, true, older, cpu_unusable, InstalledBuildStep::InstallNow},
        {"another build", true, true, other, {}, InstalledBuildStep::InstallNow},
        {"nothing known of the folder", true, true, InstalledBuild{}, {}, InstalledBuildStep::InstallNow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The step is worked out from the arguments alone, so no folder or store is needed here.
        EXPECT_EQ(installed_build_step(c.installed, c.engine_start, c.current, chosen, c.pairs), c.step);
    }
}

}  // namespace
}  // namespace strell_core::store
