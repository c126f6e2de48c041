#pragma once
// The process-wide logger behind enabled() and emit(), shared by the set-up
// and the test captures. Not for use outside core/log.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/filter.hpp"
#include "core/log/format.hpp"
#include "core/log/log.hpp"

namespace strell_core::log::detail {

// One event as the outputs get it: its parts as the macros gave them, and
// its line as agent.log shows it, time first; the console's line is the
// same without the time. The Event itself is built only for an output that
// asks for it.
struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::string_view stamped;  // ends in '\n'

    std::string_view line() const { return stamped.substr(kTimeWidth); }
    Event event() const;
};

// The Event of an event's parts.
Event make_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// One destination for the lines of events the filter lets through. Called
// from any thread at once.
class Output {
public:
    virtual ~Output() = default;
    virtual void write(const Record& record) = 0;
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
