#pragma once
// How long a test waits for something another thread or process brings
// about. Every limit is written as it holds on an idle machine and is
// stretched by how busy the machine is while the wait lasts: a sanitized
// program that starts in one second alone takes several when a two-core
// machine runs four tests at once, and a limit tuned on an idle eight-core
// machine then fails a test that would have passed.
//
// The stretch is the run queue's length over the processors this process may
// use (from /proc/loadavg and the affinity mask), never less than one, times
// STRELL_TEST_PATIENCE when that is set (a positive number, say 2 on a
// machine known to be slow). A wait that is meant to run out (nothing may
// happen within 300 ms) keeps its plain limit: stretching it only costs time.

#include <chrono>

namespace strell_test_support {

// The present stretch: at least 1.
double load_stretch();

// `idle_limit` stretched by the present load.
std::chrono::milliseconds patience(std::chrono::steady_clock::duration idle_limit);

// A deadline `idle_limit` from now that moves out as the load rises while it
// runs (the largest stretch seen since it was set counts).
class Deadline {
public:
    explicit Deadline(std::chrono::steady_clock::duration idle_limit);
    bool passed() const;
    // What is left of it now (zero once passed).
    std::chrono::milliseconds left() const;

private:
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::duration idle_limit_;
    mutable double stretch_;
    mutable std::chrono::steady_clock::time_point looked_;
};

}  // namespace strell_test_support
