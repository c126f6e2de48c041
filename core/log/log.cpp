#include "core/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "core/log/detail.hpp"

namespace strell_core::log {

namespace {

// Installed once and never freed: threads may still be logging while the
// process exits, so the logger outlives every static destructor.
std::atomic<const detail::Logger*> g_logger{nullptr};

// Captures are few and live only in tests; the counter keeps their lock off
// the path of every disabled event when there are none.
std::atomic<int> g_capture_count{0};
std::mutex& captures_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::vector<detail::CaptureSink*>& captures() {
    static auto* list = new std::vector<detail::CaptureSink*>;
    return *list;
}

bool some_capture_wants(std::string_view target) {
    if (g_capture_count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(captures_mutex());
    return std::any_of(captures().begin(), captures().end(),
                       [&](const detail::CaptureSink* s) { return s->wants(target); });
}

}  // namespace

namespace {

std::string double_text(double v) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, res.ptr);
    // A whole number still reads as a floating-point value: "3.0".
    if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

Field::Field(std::string_view n, double v) : name(n), text_(double_text(v)) {}

const std::string* Event::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return &v;
    return nullptr;
}

bool enabled(Level level, std::string_view target) {
    const auto* logger = g_logger.load(std::memory_order_acquire);
    if (logger != nullptr && logger->filter.enabled(level, target)) return true;
    return some_capture_wants(target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    const auto* logger = g_logger.load(std::memory_order_acquire);
    const bool to_outputs = logger != nullptr && logger->filter.enabled(level, target);
    const bool to_captures = some_capture_wants(target);
    if (!to_outputs && !to_captures) return;

    if (to_outputs) {
        // The line is made once, in a buffer the thread keeps, for every
        // output; an output that logs while it writes gets a buffer of its own.
        thread_local std::string kept;
        thread_local bool in_use = false;
        std::string own;
        std::string& line = in_use ? own : kept;
        const bool held = !in_use;
        in_use = true;
        line.clear();
        append_line(line, level, target, message, fields, {false, std::chrono::system_clock::now()});
        const detail::Record record{level, target, message, fields, line};
        for (const auto& out : logger->outputs) out->write(record);
        // One long line doesn't keep its room for good.
        if (line.capacity() > 64 * 1024) std::string().swap(line);
        if (held) in_use = false;
    }
    if (to_captures) {
        const Event event = detail::make_event(level, target, message, fields);
        std::lock_guard lock(captures_mutex());
        for (auto* sink : captures()) {
            if (!sink->wants(event.target)) continue;
            {
                std::lock_guard sink_lock(sink->mu);
                sink->events.push_back(event);
            }
            sink->changed.notify_all();
        }
    }
}

namespace detail {

Event make_event(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    Event event{level, std::string(target), std::string(message), {}, {}};
    event.fields.reserve(fields.size());
    event.quoted.reserve(fields.size());
    for (const auto& f : fields) {
        event.fields.emplace_back(std::string(f.name), f.value());
        event.quoted.push_back(f.quoted);
    }
    return event;
}

Event Record::event() const { return make_event(level, target, message, fields); }

bool install(std::unique_ptr<Logger> logger) {
    const Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
    logger.release();
    return true;
}

bool installed() { return g_logger.load(std::memory_order_acquire) != nullptr; }

bool CaptureSink::wants(std::string_view target) const {
    if (targets.empty()) return true;
    return std::any_of(targets.begin(), targets.end(),
                       [&](const std::string& t) { return target_within(target, t); });
}

void attach(CaptureSink* sink) {
    std::lock_guard lock(captures_mutex());
    captures().push_back(sink);
    g_capture_count.fetch_add(1, std::memory_order_release);
}

void detach(CaptureSink* sink) {
    std::lock_guard lock(captures_mutex());
    auto& list = captures();
    list.erase(std::remove(list.begin(), list.end(), sink), list.end());
    g_capture_count.fetch_sub(1, std::memory_order_release);
}

}  // namespace detail

}  // namespace strell_core::log
