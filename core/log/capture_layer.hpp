#pragma once
// The layer of the logging stack that turns the program's own events into
// recent problems (warnings and errors) and log notices for Control (info,
// warnings and errors). It sees what the filter lets through, beside the
// console and file outputs, and runs on the thread that logs; it never waits.
//
// Every text it hands on is rendered with the secret-marking field names
// masked and then passed through redact_secrets.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/log/log.hpp"

namespace strell_core::log {

// One captured event as the device's logs key carries it:
// {"message","severity","category"}.
struct LogNotice {
    std::string message;
    std::string severity;  // "error", "warning" or "info"
    std::string category;  // error_kind_name of the target
    friend bool operator==(const LogNotice&, const LogNotice&) = default;
};

// Where warnings and errors go (the status's recent problems). Set once at
// start-up by the code that owns that list; while none is set they go
// nowhere.
using ProblemSink = void (*)(Level level, std::string_view text);
void set_problem_sink(ProblemSink sink) noexcept;

// Info, warnings and errors of this program's own modules ("strell_core",
// "tarnwick" and the modules beneath them), except the per-request steps
// under exactly "strell_core::requests".
bool is_captured_target(std::string_view target, Level level) noexcept;

// The message, then " name=value" for each field (texts quoted), with the
// value of a field whose name marks a secret shown as "***".
std::string render_event_text(const Event& event);
// The same without the fields named in `left_out`.
std::string render_event_text(const Event& event, std::span<const std::string_view> left_out);

// The layer's hook: called for every event that passes the filter.
void capture_log_event(const Event& event);

// Where notices go: a queue that takes a notice without waiting, or drops it
// when it has no room. Set once (the agent's main loop installs its notice
// channel when it starts); false when one is set already. Until then no
// notices are made.
using NoticeSink = void (*)(LogNotice&& notice);
bool set_notice_sink(NoticeSink sink) noexcept;

// The layer as an output of the logger (for the logging set-up).
namespace detail {
class Output;
}
std::unique_ptr<detail::Output> capture_layer_output();

}  // namespace strell_core::log
