/*
 * Keeps the process's recent problems and derives a health verdict from such a list. Texts are
 * trimmed, merged with an equal entry if there is one, and put at the front. The list has its own
 * mutex, and readers get a copy, so a verdict can be worked out without holding the lock.
 */
#include "core/daemon/status/health.hpp"

#include <algorithm>
#include "core/runtime/clock.hpp"

#include <chrono>
#include <limits>

namespace strell_core::daemon::status {

std::string without_source_location(std::string_view text) {
    const auto cut = text.rfind(" at ");
    if (cut == std::string_view::npos) return std::string(text);
    // The last " at " may belong to the message itself, so the tail is cut only when it contains
    // the source-file marker.
    if (text.substr(cut).find(kSourceFileMarker) == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, cut));
}

std::uint64_t unix_now_secs() { return runtime::unix_seconds_now(); }

Verdict health_verdict(const std::vector<std::string>& conditions, const std::vector<Problem>& recent,
                       std::uint64_t now) {
    bool young_problem = false;
    for (const Problem& p : recent) {
        // Ages are unsigned: a problem stamped after `now`, as when the wall clock is set back,
        // counts as new instead of wrapping to a huge age and being skipped.
        const std::uint64_t age = p.at > now ? 0 : now - p.at;
        // An age equal to the limit no longer counts, though the entry itself stays in the list.
        if (age >= kProblemCountsForSecs) continue;
        if (p.severity == Severity::Error) return Verdict::Errors;
        // A young warning can't settle the verdict yet, because a young error may still follow in
        // the list.
        young_problem = true;
    }
    if (young_problem || !conditions.empty()) return Verdict::Warnings;
    return Verdict::Healthy;
}

Health build_health(std::vector<std::string> conditions, std::vector<Problem> recent, std::uint64_t now) {
    // Has to be worked out before the two vectors are moved into the result.
    const Verdict verdict = health_verdict(conditions, recent, now);
    return Health{verdict, std::move(conditions), std::move(recent)};
}

void RecentProblems::note(Severity severity, std::string_view text, std::uint64_t now) {
    // Trimmed before the comparison, so texts that differ only in their source location merge into
    // one entry.
    std::string message = without_source_location(text);
    std::lock_guard lock(mutex_);
    // A problem that comes back, with others between or not, is one entry
    // that counts up and moves to the front: a failure retried for hours
    // shows once, not once per try.
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Problem& p) {
        return p.severity == severity && p.message == message;
    });
    if (same != entries_.end()) {
        // Taken out first, because the erase destroys the element and invalidates `same`.
        Problem again = std::move(*same);
        entries_.erase(same);
        again.at = now;
        // The count stays at its maximum rather than wrapping round to zero.
        if (again.count < std::numeric_limits<std::uint32_t>::max()) ++again.count;
        entries_.push_front(std::move(again));
        return;
    }
    entries_.push_front(Problem{now, severity, std::move(message), 1});
    while (entries_.size() > kRecentProblemsKept) entries_.pop_back();
}

std::vector<Problem> RecentProblems::copy() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void RecentProblems::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

RecentProblems& process_recent_problems() {
    static RecentProblems list;
    return list;
}

void note_recent_problem(Severity severity, std::string_view text) {
    process_recent_problems().note(severity, text, unix_now_secs());
}

std::vector<Problem> recent_problems() { return process_recent_problems().copy(); }

void clear_recent_problems() { process_recent_problems().clear(); }

void note_logged_problem(log::Level level, std::string_view text) {
    // Any level other than Error is filed as a warning.
    note_recent_problem(level == log::Level::Error ? Severity::Error : Severity::Warning, text);
}

}  // namespace strell_core::daemon::status
