#pragma once
// The main loop's wait for its next event: the sources it takes events from,
// one poll over all of them starting at a random source (so a busy source
// cannot starve the others), and a single sleep between polls.
//
//   LoopSources sources(executor, {...});
//   for (;;) {
//       LoopEvent event = co_await next_loop_event(sources);
//       ... handle it ...
//   }
//
// Every channel source tells the sources' one Notify when a value arrives or
// the channel closes; the intervals are schedules checked against the steady
// clock; the signals are caught by a small task beside the loop. A source is
// added by giving it a member here, a kind in LoopEvent and a case in the
// poll.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/daemon/api/control_link.hpp"
#include "core/daemon/api/requests.hpp"
#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/loop_helpers.hpp"
#include "core/engines/llm/events.hpp"
#include "core/platform/session_end.hpp"
#include "core/base/result.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/interval.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/spawn.hpp"

namespace strell_core::daemon {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kUsageChannelCapacity = 64;

inline constexpr std::chrono::seconds kHousekeepingPeriod{5};
// The periodic check for a newer agent version: at once, then every 6 hours.
inline constexpr std::chrono::seconds kUpdateCheckPeriod{21'600};

// The log notices' channel of this process, with room for kLogNoticeRoom:
// the first call makes it, hands its sending side to the logging's capture
// layer and gives its receiving end; later calls give none. The first agent
// run takes it, so later runs of the same process stay quiet.
inline constexpr std::size_t kLogNoticeRoom = 256;
std::optional<runtime::Receiver<Notice>> install_log_channel();

// A task the agent run can't live without (the control pipe server, the
// signal catcher) has ended: the run shuts down and ends with an error
// instead of going on deaf.
struct TaskFailure {
    std::string task;
    std::string error;
};
inline constexpr std::size_t kTaskFailureCapacity = 4;
using TaskFailureSender = runtime::Sender<TaskFailure>;

// The failure callback for runtime::spawn that reports an essential task's
// escaped exception on `failures`.
runtime::OnTaskFailure report_task_failure(std::string task, TaskFailureSender failures);

// The telemetry tick's period for the configured seconds: 5 s when unset or
// 0, never more than an hour.
std::chrono::seconds telemetry_period(std::optional<std::uint64_t> setting);

// The telemetry tick's schedule from `now`: its first tick at once (the
// start) or one period on (a changed period). A tick that fires late moves
// the schedule: the next one is a period after it, so a loop that was busy or
// a computer that slept takes one step, not every step it missed.
runtime::IntervalSchedule telemetry_schedule(std::chrono::seconds period, SteadyTime now, bool first_at_once);

namespace loop_event {
// The console interrupt (SIGINT); `error` when its handler could not be
// installed, which the loop treats as an interrupt.
struct Interrupt {
    std::optional<std::string> error;
};
struct Terminate {};
struct HangUp {};
struct SessionEnding {};
// A command document, or why the message could not be read (the payload is
// not one JSON value, or the subscription has closed).
struct CommandReceived {
    Expected<boost::json::value, std::string> command;
    // The subscription has closed: no further message will come from it.
    bool closed = false;
};
struct AgentRequest {
    LocalRequest request;
};
struct FastTick {
    SteadyTime at;
};
// The records queued when the loop looked, oldest first; never empty.
struct UsageReceived {
    std::vector<UsageRecord> records;
};
struct TelemetryTick {
    SteadyTime at;
};
struct LogCaptured {
    Notice notice;
};
// Time for the periodic update check.
struct UpdateTick {
    SteadyTime at;
};
// The control connection's reconnect ticker.
struct ReconnectTick {
    SteadyTime at;
};
struct TaskFailed {
    TaskFailure failure;
};
// A background job's word: a download's progress or end, a job's end.
struct JobOutcome {
    ModelJobOutcome outcome;
};
// What the language-model engine saw of llama-swap and its models.
struct EngineEvent {
    engines::llm::SwapEvent event;
};
// The control session opened a lost link again, keeping the session.
struct LinkReopened {};
}  // namespace loop_event

using LoopEvent =
    std::variant<loop_event::Interrupt, loop_event::Terminate, loop_event::HangUp, loop_event::SessionEnding,
                 loop_event::CommandReceived, loop_event::AgentRequest, loop_event::FastTick,
                 loop_event::UsageReceived, loop_event::TelemetryTick, loop_event::LogCaptured,
                 loop_event::TaskFailed, loop_event::JobOutcome, loop_event::ReconnectTick,
                 loop_event::EngineEvent, loop_event::UpdateTick, loop_event::LinkReopened>;

// The process's interrupt, terminate and hang-up signals, caught for the
// loop while this lives. Made before the agent's start-up, so that a signal
// during the start-up waits for the loop instead of ending the process.
// The catching task is one the run can't live without: its failure goes to
// `on_failure`.
class SignalWatch {
public:
    explicit SignalWatch(const boost::asio::any_io_executor& ex, runtime::OnTaskFailure on_failure = {});
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Takes one caught signal of that kind, if any.
    bool take_interrupt();
    bool take_terminate();
    bool take_hang_up();
    // Why the interrupt handler could not be installed, once.
    std::optional<std::string> take_install_error();
    // Notified on every caught signal.
    const runtime::Notify& waker() const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

struct LoopChannels {
    RequestReceiver requests;
    platform::SessionEndReceiver session_end;
    runtime::Receiver<UsageRecord> usage;
    // Absent when another agent run of this process holds the log capture.
    std::optional<runtime::Receiver<Notice>> logs;
    // Where the run's essential tasks report their end; none: nobody reports.
    std::optional<runtime::Receiver<TaskFailure>> failures;
    // The job-outcome channel's receiving end; none: no jobs report.
    std::optional<JobOutcomeReceiver> outcomes;
    // The engine-event channel's receiving end; none: no engine reports.
    std::optional<runtime::Receiver<engines::llm::SwapEvent>> engine_events{};
};

// The sources of one agent run, owned by its main loop.
class LoopSources {
public:
    // `signals`: caught since before the start-up; none makes a new watch.
    LoopSources(const boost::asio::any_io_executor& ex, LoopChannels channels, std::chrono::seconds telemetry,
                std::unique_ptr<SignalWatch> signals = nullptr, SteadyTime now = std::chrono::steady_clock::now());

    // Installs the command subscription of a newly opened control session,
    // or removes it (none): without one the command source never fires.
    void set_commands(std::optional<CommandReceiver> commands);
    bool has_commands() const { return commands_.has_value(); }

    // Takes no more local requests: from here on a send fails at once (the
    // pipe answers "channel closed"), as the shutdown reads none of them.
    void close_requests() { channels_.requests.close(); }

    // Replaces the telemetry interval when the period differs: the new one
    // first ticks one period from `now`.
    void set_telemetry_period(std::chrono::seconds period, SteadyTime now);
    std::chrono::seconds telemetry_period() const { return telemetry_period_; }

    // Replaces the housekeeping interval (5 s unless a test shrinks it); the
    // new one first ticks at once.
    void set_housekeeping_period(std::chrono::milliseconds period, SteadyTime now);

    // Replaces the update-check interval (6 hours unless a test shrinks it);
    // the new one first ticks at once.
    void set_update_check_period(std::chrono::milliseconds period, SteadyTime now);

    // The control connection's reconnect ticker, which the connection state
    // keeps and moves; it must outlive these sources. None: no such source.
    void set_reconnect_ticker(runtime::IntervalSchedule* ticker) { reconnect_ = ticker; }

    // Whether the control session has a link the device wasn't announced on;
    // the session wakes the loop through waker() when it opens one.
    void set_link_check(std::function<bool()> reopened) { link_reopened_ = std::move(reopened); }
    const runtime::Notify& waker() const { return waker_; }

private:
    friend boost::asio::awaitable<LoopEvent> next_loop_event(LoopSources& sources);

    enum class Source : std::uint8_t {
        interrupt, terminate, hang_up, session_end, command, request, housekeeping, usage, telemetry, log,
        task_failed, job_outcome, reconnect, engine_event, update_check, link_reopened, count_
    };
    static constexpr std::size_t kSourceCount = static_cast<std::size_t>(Source::count_);

    std::optional<LoopEvent> poll(Source source, SteadyTime now);
    SteadyTime next_due() const;

    boost::asio::any_io_executor ex_;
    std::unique_ptr<SignalWatch> signals_;
    runtime::Notify waker_;  // the signals' own, told by every source
    LoopChannels channels_;
    std::optional<CommandReceiver> commands_;
    runtime::IntervalSchedule housekeeping_;
    runtime::IntervalSchedule telemetry_;
    std::chrono::seconds telemetry_period_;
    runtime::IntervalSchedule update_check_;
    // While requests come one on another, their usage records are taken in
    // batches: after a record the channel wakes the loop no more until then.
    std::optional<SteadyTime> usage_resume_;
    runtime::IntervalSchedule* reconnect_ = nullptr;
    std::function<bool()> link_reopened_;
    std::minstd_rand rng_;
    // Events handed out since the loop last slept; the loop yields to other
    // tasks of its thread now and then while events keep coming.
    std::uint32_t without_sleep_ = 0;
};

// The next event of any source, the sources polled from a random start;
// sleeps until a channel has something, a signal comes or an interval is due.
boost::asio::awaitable<LoopEvent> next_loop_event(LoopSources& sources);

}  // namespace strell_core::daemon
