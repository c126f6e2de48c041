#pragma once
// Records log events for tests. While a Capture lives, every event of every
// level for its targets is recorded, whatever the installed filter says and
// whether or not logging is set up at all; the console and file outputs
// still see only what the filter lets through.
//
//   strell_core::log::Capture logs{"strell_core::fsutil"};
//   ... code under test ...
//   EXPECT_TRUE(logs.contains(Level::Warn, "could not replace the file", {{"error", "disk full"}}))
//       << logs.text();
//
// Events from any thread are recorded; all members may be called while other
// threads log. Captures may nest: each records what it asks for.

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/log.hpp"

namespace strell_core::log {

namespace detail {
struct CaptureSink;
}

class Capture {
public:
    using Predicate = std::function<bool(const Event&)>;
    using FieldValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // Every target.
    Capture();
    // These module paths and every module beneath each ("strell_core::serve"
    // takes "strell_core::serve::forward" too).
    explicit Capture(std::initializer_list<std::string_view> targets);
    explicit Capture(const std::vector<std::string>& targets);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The events recorded so far, oldest first.
    std::vector<Event> events() const;

    // The first event with this message (and level).
    std::optional<Event> find(std::string_view message) const;
    std::optional<Event> find(Level level, std::string_view message) const;
    std::optional<Event> find_if(const Predicate& pred) const;

    // Whether an event with this level and message was recorded whose fields
    // include each given name with exactly the given value (texts unquoted).
    bool contains(Level level, std::string_view message, FieldValues fields = {}) const;

    std::size_t count(std::string_view message) const;
    std::size_t count_if(const Predicate& pred) const;

    // Blocks until an event with this message (or one the predicate accepts)
    // has been recorded, including one recorded before the call; false when
    // `timeout` (stretched as set_wait_stretch says) passes first.
    bool wait_for(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_until(const Predicate& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Forgets what was recorded.
    void clear();

    // What a wait's limit becomes before it starts: the test programs
    // stretch it by how busy the machine is (tests/support/patience.hpp).
    // Unset, a limit is taken as given.
    using WaitStretch = std::chrono::milliseconds (*)(std::chrono::milliseconds);
    static void set_wait_stretch(WaitStretch stretch);

    // Every recorded event as a log line without colours: for test failure
    // messages.
    std::string text() const;

private:
    std::unique_ptr<detail::CaptureSink> sink_;
};

// True when the event has this level and message and each named field with
// exactly the given value.
bool matches(const Event& event, Level level, std::string_view message, Capture::FieldValues fields = {});

}  // namespace strell_core::log
