#pragma once
// The health report of the status record: a one-word verdict, the standing
// conditions (things wrong now) and the recent problems (warnings and errors
// the process logged lately), and the process-wide list that keeps the
// latter.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/daemon/status/debug.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"

namespace strell_core::daemon::status {

enum class Verdict : std::uint8_t { Healthy, Warnings, Errors };
enum class Severity : std::uint8_t { Warning, Error };

struct Problem {
    std::uint64_t at = 0;  // last occurrence, whole seconds since 1970
    Severity severity = Severity::Warning;
    std::string message;
    std::uint32_t count = 1;  // occurrences while it stayed listed; stops at the largest value
    friend bool operator==(const Problem&, const Problem&) = default;
};

struct Health {
    Verdict verdict = Verdict::Healthy;
    std::vector<std::string> conditions;
    std::vector<Problem> recent;  // newest first
    friend bool operator==(const Health&, const Health&) = default;
};

// How many problems the list keeps.
inline constexpr std::size_t kRecentProblemsKept = 20;
// A problem counts towards the verdict while it is younger than this.
inline constexpr std::uint64_t kProblemCountsForSecs = 600;
// What marks a trailing source location in a logged text (" at core/x.cpp:12").
inline constexpr std::string_view kSourceFileMarker = ".cpp:";

// The logged text without a trailing source location: cut before the last
// " at " when what follows it holds the source-file marker.
std::string without_source_location(std::string_view text);

// Seconds since 1970 now, 0 while the clock reads earlier.
std::uint64_t unix_now_secs();

// The verdict for these conditions and recent problems at `now` (seconds
// since 1970): errors for an error younger than kProblemCountsForSecs;
// warnings for a condition or any such young problem; else healthy. A
// problem from the future counts as new.
Verdict health_verdict(const std::vector<std::string>& conditions, const std::vector<Problem>& recent,
                       std::uint64_t now);

// The report with its verdict.
Health build_health(std::vector<std::string> conditions, std::vector<Problem> recent, std::uint64_t now);

// The recent-problems list: newest first, at most kRecentProblemsKept. A
// problem equal in severity and text to an entry folds into it (its time and
// count move on, and it moves to the front); anything else goes in front.
// Thread-safe.
class RecentProblems {
public:
    void note(Severity severity, std::string_view text, std::uint64_t now);
    std::vector<Problem> copy() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<Problem> entries_;
};

// The process's one list, filled by the log capture.
RecentProblems& process_recent_problems();
void note_recent_problem(Severity severity, std::string_view text);
std::vector<Problem> recent_problems();
void clear_recent_problems();
// The log capture's sink: a logged warning or error (already redacted) into
// the process's list.
void note_logged_problem(log::Level level, std::string_view text);

}  // namespace strell_core::daemon::status

namespace strell_core::json {

template <>
struct Names<daemon::status::Verdict> {
    static constexpr std::string_view name = "Verdict";
    static constexpr std::array<std::string_view, 3> names{"healthy", "warnings", "errors"};
};

template <>
struct Names<daemon::status::Severity> {
    static constexpr std::string_view name = "Severity";
    static constexpr std::array<std::string_view, 2> names{"warning", "error"};
};

template <>
struct Record<daemon::status::Problem> {
    using T = daemon::status::Problem;
    static constexpr std::string_view name = "Problem";
    static constexpr auto members =
        std::make_tuple(req("at", &T::at), req("severity", &T::severity), req("message", &T::message),
                        def("count", &T::count, +[] { return std::uint32_t{1}; }));
};

template <>
struct Record<daemon::status::Health> {
    using T = daemon::status::Health;
    static constexpr std::string_view name = "Health";
    static constexpr auto members = std::make_tuple(req("verdict", &T::verdict), def("conditions", &T::conditions),
                                                    def("recent", &T::recent));
};

}  // namespace strell_core::json
