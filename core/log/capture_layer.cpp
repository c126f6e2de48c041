/*
 * Takes the logger's records, keeps those of this program's modules at info or above, and hands
 * their text to two sinks held in atomics. The output's write tests target and level first, and
 * only then builds the Event and passes it to capture_log_event, which renders, redacts and
 * delivers it. Warnings and errors go to the problem sink; info, warnings and errors go to the
 * notice sink. Either sink may be unset, and its delivery is then skipped.
 */
#include "core/log/capture_layer.hpp"

#include <algorithm>
#include <atomic>

#include "core/log/detail.hpp"
#include "core/log/format.hpp"
#include "core/log/redact.hpp"
#include "core/base/text.hpp"

namespace strell_core::log {

namespace {

// Stored with release and loaded with acquire, so what a thread wrote before setting the sink is
// visible to the logging thread that calls it.
std::atomic<ProblemSink> g_problem_sink{nullptr};
// Filled once, never emptied.
std::atomic<NoticeSink> g_notice_sink{nullptr};

bool is_module_of(std::string_view target, std::string_view root) noexcept {
    if (!target.starts_with(root)) return false;
    const std::string_view rest = target.substr(root.size());
    // What follows the root must be empty or start with "::": "strell_core::log" belongs to
    // "strell_core", but "strell_core_x" leaves "_x" and doesn't.
    return rest.empty() || rest.starts_with("::");
}

bool marks_secret(std::string_view name) {
    const std::string n = text::lower_ascii(name);
    const std::string_view v = n;
    // A token counts only as the whole name or its last part, so "Access_Token" is masked and
    // "token_count" isn't; the words below match anywhere in the name.
    if (v == "token" || v.ends_with("_token")) return true;
    for (std::string_view word : {"password", "passwd", "secret", "api_key", "apikey", "credential", "authorization",
                                  "bearer", "device_code"})
        if (v.find(word) != std::string_view::npos) return true;
    return false;
}

class CaptureLayerOutput final : public detail::Output {
public:
    // The Event is built only for the events the layer keeps.
    void write(const detail::Record& record) override {
        if (is_captured_target(record.target, record.level)) capture_log_event(record.event());
    }
};

// When the next try comes says nothing of what went wrong: a failure that
// is tried again and again is one problem, whatever its wait.
constexpr std::string_view kRetryTiming[] = {"wait", "retry_in"};

}  // namespace

void set_problem_sink(ProblemSink sink) noexcept { g_problem_sink.store(sink, std::memory_order_release); }

bool is_captured_target(std::string_view target, Level level) noexcept {
    if (level < Level::Info) return false;
    if (target == "strell_core::requests") return false;
    return is_module_of(target, "strell_core") || is_module_of(target, "tarnwick");
}

std::string render_event_text(const Event& event) { return render_event_text(event, {}); }

std::string render_event_text(const Event& event, std::span<const std::string_view> left_out) {
    std::string text = event.message;
    for (std::size_t i = 0; i < event.fields.size(); ++i) {
        const auto& [name, value] = event.fields[i];
        if (std::find(left_out.begin(), left_out.end(), name) != left_out.end()) continue;
        if (!text.empty()) text += ' ';
        text += name;
        text += '=';
        if (marks_secret(name))
            text += "***";
        else if (i < event.quoted.size() && event.quoted[i])
            append_quoted_field(text, value);
        else
            text += value;
    }
    return text;
}

void capture_log_event(const Event& event) {
    if (!is_captured_target(event.target, event.level)) return;
    std::string text = redact_secrets(render_event_text(event));
    // Rendered again without the retry timing, so "failed wait=2" and "failed wait=4" both arrive
    // as "failed", while the notice keeps the wait.
    if (event.level >= Level::Warn)
        if (ProblemSink sink = g_problem_sink.load(std::memory_order_acquire))
            sink(event.level, redact_secrets(render_event_text(event, kRetryTiming)));
    const NoticeSink notices = g_notice_sink.load(std::memory_order_acquire);
    if (notices == nullptr) return;
    // Trace and debug have returned above, so what is neither error nor warning here is info.
    const std::string_view severity = event.level == Level::Error ? "error"
                                      : event.level == Level::Warn ? "warning"
                                                                   : "info";
    notices(LogNotice{std::move(text), std::string(severity), std::string(error_kind_name(event.target))});
}

bool set_notice_sink(NoticeSink sink) noexcept {
    NoticeSink expected = nullptr;
    return g_notice_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel);
}

std::unique_ptr<detail::Output> capture_layer_output() { return std::make_unique<CaptureLayerOutput>(); }

}  // namespace strell_core::log
