#pragma once
// The process-wide logger behind enabled() and emit(), shared by the set-up
// and the test captures. Not for use outside core/log.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/filter.hpp"
#include "core/log/log.hpp"

namespace strell_core::log::detail {

// One destination for the lines of events the filter lets through. Called
// from any thread at once.
class Output {
public:
    virtual ~Output() = default;
    virtual void write(const Event& event, std::chrono::system_clock::time_point now) = 0;
};

struct Logger {
    explicit Logger(Filter f) : filter(std::move(f)) {}
    Filter filter;
    std::vector<std::unique_ptr<Output>> outputs;
};

// Makes `logger` the process-wide logger for the rest of the process. False,
// dropping it, when one is installed already.
bool install(std::unique_ptr<Logger> logger);
bool installed();

// Where a Capture records; attached while the Capture lives.
struct CaptureSink {
    std::vector<std::string> targets;  // empty: every target
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<Event> events;

    bool wants(std::string_view target) const;
};

void attach(CaptureSink* sink);
void detach(CaptureSink* sink);

}  // namespace strell_core::log::detail
