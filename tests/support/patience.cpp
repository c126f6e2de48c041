#include "tests/support/patience.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace strell_test_support {

namespace {

// The processors this process may run on: a run pinned to two cores of a
// larger machine counts two.
int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return 1;
}

// STRELL_TEST_PATIENCE, or 1 when unset or not a positive number.
double chosen_factor() {
    const char* text = std::getenv("STRELL_TEST_PATIENCE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end && *end == '\0' && v > 0 ? v : 1.0;
}

// The longer of the last minute's average run queue and the one now (less
// this reader), from /proc/loadavg: "0.52 0.41 0.30 3/412 1234".
double run_queue() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return 0;
    double minute = 0;
    int running = 0, total = 0;
    const int got = std::fscanf(f, "%lf %*f %*f %d/%d", &minute, &running, &total);
    std::fclose(f);
    if (got < 1) return 0;
    return std::max(minute, got >= 2 ? running - 1.0 : 0.0);
}

// A limit is never stretched past this: a wait that long is a fault, however
// busy the machine.
constexpr double kMostStretch = 10;

}  // namespace

double load_stretch() {
    static const int processors = usable_processors();
    static const double factor = chosen_factor();
    return std::min(kMostStretch, std::max(1.0, run_queue() / processors) * factor);
}

std::chrono::milliseconds patience(std::chrono::steady_clock::duration idle_limit) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(idle_limit * load_stretch());
}

Deadline::Deadline(std::chrono::steady_clock::duration idle_limit)
    : start_(std::chrono::steady_clock::now()),
      idle_limit_(idle_limit),
      stretch_(load_stretch()),
      looked_(start_) {}

std::chrono::milliseconds Deadline::left() const {
    const auto now = std::chrono::steady_clock::now();
    // The load is read again a few times a second, not at every poll.
    if (now - looked_ >= std::chrono::milliseconds(250)) {
        stretch_ = std::max(stretch_, load_stretch());
        looked_ = now;
    }
    const auto end = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_limit_ * stretch_);
    return now >= end ? std::chrono::milliseconds(0) : std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

bool Deadline::passed() const { return left() == std::chrono::milliseconds(0); }

}  // namespace strell_test_support
