/*
 * Checks how conditions and recent problems become a health verdict, how the list of recent
 * problems folds, orders and limits its entries, and how both are read from and written to JSON.
 * The verdict tests use a fixed clock, and the list tests mostly pass small made-up times, so ages
 * and order are exact. One test goes through the process-wide list and the real clock instead, and
 * clears that list before and after.
 */
#include "core/daemon/status/health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace strell_core::daemon::status {
namespace {

constexpr std::uint64_t kNow = 1'760'000'000;

// The age is subtracted from an unsigned time, so it must not exceed kNow or the result wraps
// round. That is why the case from the future below builds its Problem directly.
Problem problem(Severity severity, std::uint64_t age) { return Problem{kNow - age, severity, "p", 1}; }

TEST(HealthVerdict, CountsProblemsYoungerThanTenMinutes) {
    const std::vector<std::string> none;
    const std::vector<std::string> one_condition = {"the llm engine isn't running"};
    struct Case {
        const char* what;
        // A reference, so the vectors it points to must outlive the table. Use the named ones
        // above and not a temporary.
        const std::vector<std::string>& conditions;
        std::vector<Problem> recent;
        Verdict expected;
    };
    // The limit is exclusive: at 599 s a problem still counts, at 600 s it no longer does. A young
    // error outranks a condition, and a condition alone gives warnings. A problem dated an hour
    // ahead counts as young; a plain unsigned kNow - at would wrap to a huge age and make it look
    // old.
    const std::vector<Case> cases = {
        {"nothing", none, {}, Verdict::Healthy},
        {"warning 599 s old", none, {problem(Severity::Warning, 599)}, Verdict::Warnings},
        {"warning 600 s old", none, {problem(Severity::Warning, 600)}, Verdict::Healthy},
        {"error 599 s old", none, {problem(Severity::Error, 599)}, Verdict::Errors},
        {"error 600 s old", none, {problem(Severity::Error, 600)}, Verdict::Healthy},
        {"old error, young warning", none, {problem(Severity::Warning, 10), problem(Severity::Error, 600)},
         Verdict::Warnings},
        {"young error whatever the conditions", one_condition, {problem(Severity::Error, 5)}, Verdict::Errors},
        {"a condition alone", one_condition, {problem(Severity::Error, 6000)}, Verdict::Warnings},
        {"error from the future", none, {Problem{kNow + 3600, Severity::Error, "p", 1}}, Verdict::Errors},
    };
    for (const auto& c : cases) EXPECT_EQ(health_verdict(c.conditions, c.recent, kNow), c.expected) << c.what;
}

TEST(HealthVerdict, BuildKeepsConditionsAndOldProblems) {
    // The error is 601 s old and no longer affects the verdict, so the warning comes from the
    // condition alone. The old problem still stays in the list.
    const Health h = build_health({"c"}, {problem(Severity::Error, 601)}, kNow);
    EXPECT_EQ(h, (Health{Verdict::Warnings, {"c"}, {problem(Severity::Error, 601)}}));
}

TEST(RecentProblems, FoldsARepeatIntoItsEntryAndMovesItToTheFront) {
    RecentProblems list;
    list.note(Severity::Warning, "disk slow", 100);
    list.note(Severity::Warning, "disk slow", 101);
    list.note(Severity::Warning, "disk slow", 105);
    // Three notes become one entry that holds the latest time and a count of 3.
    EXPECT_EQ(list.copy(), (std::vector<Problem>{{105, Severity::Warning, "disk slow", 3}}));

    list.clear();
    // A repeat is found even when it is not the front entry. A and B take turns, and the last note
    // of A, at 5, puts it ahead of B, last noted at 4.
    list.note(Severity::Warning, "A", 1);
    list.note(Severity::Warning, "B", 2);
    list.note(Severity::Warning, "A", 3);
    list.note(Severity::Warning, "B", 4);
    list.note(Severity::Warning, "A", 5);
    EXPECT_EQ(list.copy(), (std::vector<Problem>{{5, Severity::Warning, "A", 3}, {4, Severity::Warning, "B", 2}}));

    list.clear();
    // Severity is part of what makes a repeat, so equal texts of different severity stay two
    // entries.
    list.note(Severity::Warning, "same text", 1);
    list.note(Severity::Error, "same text", 2);
    EXPECT_EQ(list.copy().size(), 2u);
}

TEST(RecentProblems, KeepsTheTwentyNewest) {
    RecentProblems list;
    // The number in each text keeps the entries from folding. The 21st note pushes out the oldest,
    // leaving problem 21 down to problem 2.
    for (std::uint64_t i = 1; i <= 21; ++i) list.note(Severity::Error, "problem " + std::to_string(i), i);
    const auto kept = list.copy();
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front().message, "problem 21");
    EXPECT_EQ(kept.back().message, "problem 2");
}

TEST(RecentProblems, RepeatsFromManyThreadsAllCount) {
    RecentProblems list;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&list] {
            // The time is the same in each note, so the end result doesn't depend on which thread
            // runs last. A lost update would show as a count below 4 * 200 = 800.
            for (int i = 0; i < 200; ++i) list.note(Severity::Warning, "busy", 1);
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(list.copy(), (std::vector<Problem>{{1, Severity::Warning, "busy", 800}}));
}

TEST(RecentProblems, TrailingSourceLocationIsCut) {
    struct Case {
        const char* logged;
        const char* kept;
    };
    // Only the final " at " part with the source file and line goes, so the earlier "at startup"
    // stays. The .hpp ending and a file name at the start are left alone.
    const std::vector<Case> cases = {
        {"model failed at startup at core/daemon/engine.cpp:120", "model failed at startup"},
        {"model failed at startup", "model failed at startup"},
        {"look at core/x.hpp:3", "look at core/x.hpp:3"},
        {"engine.cpp: gone at noon", "engine.cpp: gone at noon"},
        {"at the start", "at the start"},
    };
    for (const auto& c : cases) {
        RecentProblems list;
        list.note(Severity::Error, c.logged, 1);
        EXPECT_EQ(list.copy().front().message, c.kept) << c.logged;
    }
}

TEST(ProcessRecentProblems, NoteCopyAndClear) {
    // This list is shared by the whole process, so entries from code that ran earlier must go
    // first or the size check below could fail.
    clear_recent_problems();
    // Taken before the note, so the entry's time can be equal or later but not earlier.
    const std::uint64_t before = unix_now_secs();
    note_recent_problem(Severity::Warning, "update check failed");
    const auto listed = recent_problems();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_GE(listed[0].at, before);
    EXPECT_EQ(listed[0].message, "update check failed");
    clear_recent_problems();
    EXPECT_TRUE(recent_problems().empty());
}

TEST(HealthJson, DefaultsAndRefusals) {
    // Missing lists read as empty, and a missing count reads as 1 in the problem below.
    auto h = json::read_text<Health>(R"({"verdict":"warnings"})");
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(*h, (Health{Verdict::Warnings, {}, {}}));
    auto p = json::read_text<Problem>(R"({"message":"m","severity":"error","at":5})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (Problem{5, Severity::Error, "m", 1}));

    // error() is asked for without a check from here on, so these texts have to be ones that
    // reading refuses.
    EXPECT_EQ(json::read_text<Health>(R"({"conditions":[]})").error().message, "missing field `verdict`");
    EXPECT_EQ(json::read_text<Problem>(R"({"at":1,"severity":"info","message":"m"})").error().message,
              "unknown variant `info`, expected `warning` or `error`");
    EXPECT_EQ(json::read_text<Health>(R"({"verdict":"fine"})").error().message,
              "unknown variant `fine`, expected one of `healthy`, `warnings`, `errors`");
    EXPECT_EQ(json::read_text<Problem>(R"([1,"error"])").error().message,
              "invalid length 2, expected struct Problem with 4 elements");
    EXPECT_EQ(json::read_text<Health>("[]").error().message, "invalid length 0, expected struct Health with 3 elements");
    // Defaults are still written out: the empty lists here and the count of 1 below.
    EXPECT_EQ(json::write_compact(Health{}), R"({"verdict":"healthy","conditions":[],"recent":[]})");
    EXPECT_EQ(json::write_compact(Problem{7, Severity::Warning, "w", 1}),
              R"({"at":7,"severity":"warning","message":"w","count":1})");
}

}  // namespace
}  // namespace strell_core::daemon::status
