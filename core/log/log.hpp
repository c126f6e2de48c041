#pragma once
// Structured logging: every event has a level, a target (the module path of
// its source, e.g. "strell_core::fsutil"), a message and named fields in the
// order given. One process-wide filter decides which events are built at all,
// so a disabled event costs one relaxed load and a short table walk.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace strell_core::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// One named field. The value is already rendered as text; `quoted` asks the
// console and file layout to show it as a quoted string (texts), otherwise it
// is shown bare (numbers, booleans, paths rendered by the caller). A text
// named by view or by reference is read where it lies, so it must last until
// the event is emitted, as the macros' arguments do; numbers and texts handed
// over whole are kept by the field itself.
struct Field {
    std::string_view name;
    bool quoted = false;

    Field(std::string_view n, std::string_view v) : name(n), quoted(true), text_(v) {}
    Field(std::string_view n, const std::string& v) : name(n), quoted(true), text_(std::string_view(v)) {}
    Field(std::string_view n, std::string&& v) : name(n), quoted(true), text_(std::move(v)) {}
    Field(std::string_view n, const char* v) : name(n), quoted(true), text_(std::string_view(v)) {}
    Field(std::string_view n, bool v) : name(n), text_(std::string_view(v ? "true" : "false")) {}
    Field(std::string_view n, int v) : name(n), text_(std::to_string(v)) {}
    Field(std::string_view n, long v) : name(n), text_(std::to_string(v)) {}
    Field(std::string_view n, long long v) : name(n), text_(std::to_string(v)) {}
    Field(std::string_view n, unsigned v) : name(n), text_(std::to_string(v)) {}
    Field(std::string_view n, unsigned long v) : name(n), text_(std::to_string(v)) {}
    Field(std::string_view n, unsigned long long v) : name(n), text_(std::to_string(v)) {}
    Field(std::string_view n, double v);
    // A value shown without quotes whatever its type (already formatted).
    static Field raw(std::string_view n, std::string v) {
        Field f(n, std::move(v));
        f.quoted = false;
        return f;
    }

    // The value's text, wherever it lies.
    std::string_view value() const {
        if (const auto* kept = std::get_if<std::string>(&text_)) return *kept;
        return std::get<std::string_view>(text_);
    }

private:
    // A text the field reads where it lies, or one it keeps.
    std::variant<std::string_view, std::string> text_;
};

// A finished event, as sinks and test captures see it.
struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // Parallel to `fields`: true where the value is a text, shown quoted.
    // Missing entries count as false.
    std::vector<bool> quoted;

    // The value of the named field, or nullptr.
    const std::string* field(std::string_view name) const;
};

// True when the installed filter lets an event of this level and target through.
bool enabled(Level level, std::string_view target);

// Builds the event and hands it to every installed output. Call through the
// macros below so the fields are only rendered when the event is enabled.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same with fields chosen at run time (some present only sometimes).
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

}  // namespace strell_core::log

#define STRELL_LOG(level, target, message, ...)                                            \
    do {                                                                                   \
        if (::strell_core::log::enabled((level), (target)))                                \
            ::strell_core::log::emit((level), (target), (message), {__VA_ARGS__});         \
    } while (0)

#define LOG_TRACE(target, message, ...) STRELL_LOG(::strell_core::log::Level::Trace, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) STRELL_LOG(::strell_core::log::Level::Debug, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) STRELL_LOG(::strell_core::log::Level::Info, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) STRELL_LOG(::strell_core::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) STRELL_LOG(::strell_core::log::Level::Error, target, message, __VA_ARGS__)
