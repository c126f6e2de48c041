/*
 * Keeps log events in a sink that is attached to the logging core for exactly as long as its
 * Capture lives. Queries take the sink's lock and scan its event list from the oldest on, the
 * message forms by way of a predicate. Waits sleep on the sink's condition variable and test
 * events as they come in, under one process-wide rule for stretching time limits.
 */
#include "core/log/capture.hpp"

#include <algorithm>
#include <atomic>

#include "core/log/detail.hpp"
#include "core/log/format.hpp"

namespace strell_core::log {

namespace {

// The predicate owns a copy of the message, so it doesn't depend on the caller's text staying
// alive.
Capture::Predicate has_message(std::string_view message) {
    return [m = std::string(message)](const Event& e) { return e.message == m; };
}

}  // namespace

bool matches(const Event& event, Level level, std::string_view message, Capture::FieldValues fields) {
    if (event.level != level || event.message != message) return false;
    // An empty field list accepts the event; a field the event lacks gives null and fails the
    // match.
    return std::all_of(fields.begin(), fields.end(), [&](const auto& f) {
        const auto* value = event.field(f.first);
        return value != nullptr && *value == f.second;
    });
}

Capture::Capture() : Capture(std::vector<std::string>{}) {}

Capture::Capture(std::initializer_list<std::string_view> targets)
    : Capture(std::vector<std::string>(targets.begin(), targets.end())) {}

Capture::Capture(const std::vector<std::string>& targets) : sink_(std::make_unique<detail::CaptureSink>()) {
    sink_->targets = targets;
    // Attached last, with the targets already in place, since other threads may log at any moment.
    detail::attach(sink_.get());
}

// The body runs before the members are destroyed, so the sink is detached while it still exists.
Capture::~Capture() { detail::detach(sink_.get()); }

std::vector<Event> Capture::events() const {
    std::lock_guard lock(sink_->mu);
    return sink_->events;
}

std::optional<Event> Capture::find(std::string_view message) const { return find_if(has_message(message)); }

std::optional<Event> Capture::find(Level level, std::string_view message) const {
    return find_if([&](const Event& e) { return e.level == level && e.message == message; });
}

// `pred` runs with the sink's lock held, so it must not call back into this Capture.
std::optional<Event> Capture::find_if(const Predicate& pred) const {
    std::lock_guard lock(sink_->mu);
    const auto it = std::find_if(sink_->events.begin(), sink_->events.end(), pred);
    if (it == sink_->events.end()) return std::nullopt;
    return *it;
}

bool Capture::contains(Level level, std::string_view message, FieldValues fields) const {
    std::lock_guard lock(sink_->mu);
    return std::any_of(sink_->events.begin(), sink_->events.end(),
                       [&](const Event& e) { return matches(e, level, message, fields); });
}

std::size_t Capture::count(std::string_view message) const { return count_if(has_message(message)); }

std::size_t Capture::count_if(const Predicate& pred) const {
    std::lock_guard lock(sink_->mu);
    return static_cast<std::size_t>(std::count_if(sink_->events.begin(), sink_->events.end(), pred));
}

bool Capture::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
    return wait_until(has_message(message), timeout);
}

namespace {
std::atomic<Capture::WaitStretch> wait_stretch{nullptr};
}  // namespace

void Capture::set_wait_stretch(WaitStretch stretch) { wait_stretch = stretch; }

bool Capture::wait_until(const Predicate& pred, std::chrono::milliseconds timeout) const {
    // Read once into a local, so the null test and the call use the same pointer.
    if (const WaitStretch stretch = wait_stretch) timeout = stretch(timeout);
    std::unique_lock lock(sink_->mu);
    std::size_t seen = 0;  // events before this index have been tested
    // Tested before the first sleep and again at the timeout; with three events already tested, a
    // fourth costs one call of `pred`, not four.
    return sink_->changed.wait_for(lock, timeout, [&] {
        // clear() may have shrunk the list since the last look.
        seen = std::min(seen, sink_->events.size());
        for (; seen < sink_->events.size(); ++seen)
            if (pred(sink_->events[seen])) return true;
        return false;
    });
}

void Capture::clear() {
    std::lock_guard lock(sink_->mu);
    sink_->events.clear();
}

std::string Capture::text() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const auto& e : sink_->events) out += format_line(e);
    return out;
}

}  // namespace strell_core::log
