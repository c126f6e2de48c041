// Which app sent a request, and used.json. This test program never registers
// a folder, so it is also the process where requests must leave no trace.

#include "core/connect/used.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include "core/connect/integration.hpp"
#include "core/log/capture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/flock_holder.hpp"
#include "tests/support/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strell_core;
using namespace strell_core::connect;
using strell_test_support::read_text;
using strell_test_support::TempDir;
using strell_test_support::write_text;
using Ids = std::vector<std::string_view>;

// The views still point at the app names' own text; the copy into a vector just gives gtest
// something to compare, in order, with an expected list.
Ids ids_of(const AppsToNote& apps) { return Ids(apps.begin(), apps.end()); }

// A missing file gives 0. The tests compare two of these numbers to tell whether used.json was
// written: a write renames a new file into place, so the number changes, while an untouched file
// keeps it.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AppNames, FromUserAgent) {
    struct Case {
        std::optional<std::string_view> header;
        // The ids in the order they must come. An empty list means that no app is recognised, and
        // then the debug line is expected as well.
        Ids want;
    };
    // Letter case and the slash count: claude-cli/2.0.14 is claude but CLAUDE-CLI/2.0 is nobody,
    // and opencode is known only as opencode/0.5, with blanks around it allowed. OpenWhispr is
    // found in the middle of a browser-like header, in three spellings. The two Codex desktop
    // forms give both the app and its inner app, codex:chatgpt.
    const Case cases[] = {
        {"claude-cli/2.0.14 (external, cli)", {"claude"}},
        {"CLAUDE-CLI/2.0", {}},
        {"codex_cli_rs/0.4", {"codex"}},
        {"Codex Desktop/1.2", {"codex", "codex:chatgpt"}},
        {"codex_work_desktop/3", {"codex", "codex:chatgpt"}},
        {"Mozilla/5.0 (X11; Linux x86_64) OpenWhispr/1.4 Chrome/120.0", {"openwhispr"}},
        {"Mozilla/5.0 openwhispr Electron/30", {"openwhispr"}},
        {"Mozilla/5.0 (Open-Whispr) Electron/30", {"openwhispr"}},
        {"opencode", {}},
        {"opencode/0.5", {"opencode"}},
        {"  \topencode/0.5 ", {"opencode"}},
        {"   ", {}},
        {"", {}},
        {std::nullopt, {}},
        {"opencode/0.5 \x01", {}},     // not header text: counts as absent
        {"codex_cli_rs/0.4\x80", {}},  // the same
    };
    for (const Case& c : cases) {
        // A fresh capture in each round, so a line logged for an earlier header can't satisfy the
        // search for this one.
        log::Capture logs{"strell_core::requests"};
        const std::string shown = c.header ? std::string(*c.header) : "(none)";
        EXPECT_EQ(ids_of(apps_to_note(c.header)), c.want) << shown;
        const auto line = logs.find(log::Level::Debug, "request from an app Strell can't name");
        // The line must be there exactly when no app was recognised; a recognised app must not be
        // reported as unknown.
        ASSERT_EQ(line.has_value(), c.want.empty()) << shown;
        if (!line) continue;
        // The logged agent is the header as it came, blanks included, so "   " is logged as three
        // blanks. An absent header and one with a byte such as \x01 or \x80 are both logged as
        // "none".
        const bool text = c.header && c.header->find_first_of("\x01\x80") == std::string_view::npos;
        EXPECT_EQ(*line->field("agent"), text ? std::string(*c.header) : "none") << shown;
    }
}

TEST(AppNames, NothingHappensBeforeAFolderIsRegistered) {
    // No target is named, so a line from a part of the code other than the request notes would
    // fail the test too.
    log::Capture logs;
    runtime::BlockingPool pool;
    // The test means something only while no folder is registered in this process, so it stops
    // here if one is.
    ASSERT_EQ(used_record_folder(), nullptr);
    // With a folder check that came after the header was read, the blank and the absent header
    // would leave the "can't name" debug line. The empty log below therefore also fixes the order
    // of those two steps.
    for (auto header : {std::optional<std::string_view>("opencode/0.5"), std::optional<std::string_view>("   "),
                        std::optional<std::string_view>()})
        note_app_used(header, pool);
    note_app_used_as("claude", pool);
    EXPECT_EQ(pool.thread_count(), 0u) << "a job was started";
    EXPECT_TRUE(logs.events().empty()) << logs.text();
}

// Gives each test its own folder under a temporary directory. Neither the folder nor used.json is
// created here, so recording has to cope with both missing. The member order matters: folder is
// built from tmp, and file from folder.
class UsedFile : public ::testing::Test {
protected:
    TempDir tmp{"used"};
    fs::path folder = tmp / "state" / "connect";
    fs::path file = folder / "used.json";
};

TEST_F(UsedFile, RecordsEachAppsFirstUse) {
    ASSERT_TRUE(record_app_use(folder, "opencode", 1700000100));
    EXPECT_EQ(read_text(file), "{\n  \"opencode\": 1700000100\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A later request of the same app keeps the first time and writes nothing.
    const ino_t first = inode_of(file);
    // The time is one second later than the first, so an overwrite would show in the text, and the
    // unchanged inode rules out even a rewrite of the same content.
    ASSERT_TRUE(record_app_use(folder, "opencode", 1700000101));
    EXPECT_EQ(inode_of(file), first);
    ASSERT_TRUE(record_app_use(folder, "claude", 1700000200));
    // Keys are written in sorted order: claude comes first although it was recorded second.
    EXPECT_EQ(read_text(file), "{\n  \"claude\": 1700000200,\n  \"opencode\": 1700000100\n}");
    EXPECT_TRUE(app_was_used(folder, "claude"));
    EXPECT_FALSE(app_was_used(folder, "Claude"));

    // Another program's write is read afresh.
    write_text(file, R"({"codex": 5})");
    EXPECT_TRUE(app_was_used(folder, "codex"));
    EXPECT_FALSE(app_was_used(folder, "claude"));
}

TEST_F(UsedFile, ForgettingAnAppTakesItsInnerAppsAlong) {
    // codexfoo is the trap: it begins with codex but is no inner app. The match is the id itself
    // or the id followed by a colon, so codex and codex:chatgpt go and codexfoo stays.
    write_text(file, R"({"claude": 1, "codex": 2, "codex:chatgpt": 3, "codexfoo": 4})");
    ASSERT_TRUE(forget_app_use(folder, "codex"));
    EXPECT_EQ(read_text(file), "{\n  \"claude\": 1,\n  \"codexfoo\": 4\n}");

    const ino_t before = inode_of(file);
    ASSERT_TRUE(forget_app_use(folder, "opencode"));
    EXPECT_EQ(inode_of(file), before) << "removing nothing wrote the file";

    ASSERT_TRUE(forget_app_use(folder, "claude"));
    ASSERT_TRUE(forget_app_use(folder, "codexfoo"));
    // Removing the last app leaves an empty object in place; the file itself is not deleted.
    EXPECT_EQ(read_text(file), "{}");

    // No file at all: nothing to forget, nothing written.
    fs::remove(file);
    ASSERT_TRUE(forget_app_use(folder, "claude"));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(UsedFile, ADamagedFileReadsAsEmptyAndIsOverwritten) {
    // A cut-off object, a text where a time belongs, an array, and a negative time. Reading each
    // one gives no apps rather than an error, and the next record replaces it, so the old claude
    // entry does not survive.
    for (const char* damaged : {"{", R"({"claude": "yesterday"})", "[1]", R"({"claude": -1})"}) {
        write_text(file, damaged);
        EXPECT_FALSE(app_was_used(folder, "claude")) << damaged;
        ASSERT_TRUE(record_app_use(folder, "opencode", 7)) << damaged;
        EXPECT_EQ(read_text(file), "{\n  \"opencode\": 7\n}") << damaged;
    }
}

TEST_F(UsedFile, FailuresAreLoggedAndNeverReachTheCaller) {
    // A directory that isn't empty can neither be read as a file nor replaced by a rename, even
    // for root, so both reading and writing fail here. Taking away permissions would not stop
    // root.
    fs::create_directories(file / "in-the-way");  // a folder where used.json belongs
    {
        log::Capture logs{"strell_core::connect::used"};
        // The job hands nothing back, so the debug line is the one trace of its failure; it must
        // name the app and the file.
        record_app_use_job(folder, "claude");
        const auto line = logs.find(log::Level::Debug, "app's request not noted");
        ASSERT_TRUE(line) << logs.text();
        EXPECT_EQ(*line->field("app"), "claude");
        EXPECT_NE(line->field("error")->find("used.json"), std::string::npos) << *line->field("error");
    }
    {
        log::Capture logs{"strell_core::connect::integration"};
        // The same obstacle met while forgetting. This one is logged as a warning, and under the
        // integration target.
        clear_app_last_use(folder, "claude");
        const auto line = logs.find(log::Level::Warn, "app's last use not cleared");
        ASSERT_TRUE(line) << logs.text();
        EXPECT_EQ(*line->field("app"), "claude");
        EXPECT_NE(line->field("error")->find("used.json"), std::string::npos);
    }
}

TEST_F(UsedFile, TheJobTakesTheClocksSecondsAndZeroBefore1970) {
    // That is 1700000000.9 seconds; the file must hold 1700000000, so the fraction is cut off, not
    // rounded.
    runtime::ManualClock clock(runtime::Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'900)));
    record_app_use_job(folder, "opencode", clock);
    // The stored time is unsigned, so five seconds before 1970 must become 0 and not wrap round to
    // a huge number. The entry is still written: 0 is a valid first use.
    clock.set_system(runtime::Clock::SystemTime(std::chrono::seconds(-5)));
    record_app_use_job(folder, "claude", clock);
    EXPECT_EQ(read_text(file), "{\n  \"claude\": 0,\n  \"opencode\": 1700000000\n}");
}

TEST_F(UsedFile, WhileTheLockIsHeldElsewhereEachAppHasOneNoteUnderWay) {
    // Recording needs this lock, so the jobs started below stay stuck until the holder stops.
    strell_test_support::FlockHolder holder(folder / "connect.lock", tmp / "held");
    runtime::BlockingPool pool;
    // Forty calls for two apps must end in two jobs: a call for an app whose note is still under
    // way starts nothing.
    for (int i = 0; i < 20; ++i) {
        start_app_use_note(folder, "claude", pool);
        start_app_use_note(folder, std::string("codex"), pool);  // a temporary: the job keeps its own copy
    }
    // Two threads with none idle means both jobs have begun and are waiting on the lock. The
    // threads need a moment to get there, hence the polling.
    EXPECT_TRUE(strell_test_support::eventually([&] { return pool.thread_count() == 2 && pool.idle_count() == 0; }));
    EXPECT_EQ(pool.thread_count(), 2u) << "one waiting note per app";
    EXPECT_FALSE(fs::exists(file));

    holder.stop();
    // The file is read only after the threads are idle again, when both notes are over.
    EXPECT_TRUE(strell_test_support::eventually([&] { return pool.idle_count() == pool.thread_count(); }));
    EXPECT_TRUE(app_was_used(folder, "claude"));
    EXPECT_TRUE(app_was_used(folder, "codex"));
    // A note that is over no longer stands in the way of the next.
    ASSERT_TRUE(forget_app_use(folder, "claude"));
    // claude was forgotten just before, so its return can come only from this new job.
    start_app_use_note(folder, "claude", pool);
    EXPECT_TRUE(strell_test_support::eventually([&] { return app_was_used(folder, "claude"); }));
}

TEST_F(UsedFile, ConcurrentRecordersWriteOnce) {
    // The folder has to exist before it can be watched; the recorders would create it too late.
    fs::create_directories(folder);
    // Every write of used.json ends in a rename into the folder.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Only names that arrive by a rename are reported, so creating a temporary or lock file in the
    // folder isn't counted.
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);

    constexpr int kRecorders = 20;
    // Holds the threads back until all twenty have arrived, so that they really compete for the
    // first write.
    std::latch start(kRecorders);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kRecorders; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // The times run from 1000 to 1019, one per thread, so a second write would carry a
            // different number.
            if (!record_app_use(folder, "claude", 1000 + static_cast<std::uint64_t>(i))) ++failed;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);

    int writes = 0;
    // The bytes are read through an inotify_event pointer below, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buf[4096];
    // The descriptor doesn't block: with the threads joined, the events are queued already, and
    // read returns -1 once the queue is empty, which ends the loop.
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->len > 0 && std::string_view(ev->name) == "used.json") ++writes;
            // Records differ in length: a fixed head is followed by len bytes of name, padded with
            // zeros. Stepping by the head alone would land inside a name.
            p += sizeof(inotify_event) + ev->len;
        }
    ::close(watch);
    EXPECT_EQ(writes, 1);
    // The one write was the first recorder's; nobody wrote over it.
    const std::string text = read_text(file);
    // Which thread wins is open, but 1000 to 1019 all have four digits and begin with 10, so the
    // length and the prefix fit any winner.
    ASSERT_EQ(text.size(), std::string("{\n  \"claude\": 1000\n}").size()) << text;
    EXPECT_TRUE(text.starts_with("{\n  \"claude\": 10")) << text;
}

}  // namespace
