#include "core/daemon/loop_events.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>

#include "core/json/node.hpp"

namespace strell_core::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Consecutive events after which the loop lets other tasks of its thread run
// before it polls again.
constexpr std::uint32_t kEventsBeforeYield = 32;

// How long usage records that follow one another wait to be taken together:
// short beside anything that reads the totals.
constexpr std::chrono::milliseconds kUsageBatchPeriod{50};

constexpr std::string_view kSubscriptionClosed = "the command subscription has closed";

bool take_one(std::atomic<std::uint32_t>& pending) {
    std::uint32_t n = pending.load(std::memory_order_acquire);
    while (n > 0)
        if (pending.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    return false;
}

}  // namespace

namespace {

// Filled once, never emptied: the sender lives for the rest of the process.
std::atomic<const runtime::Sender<Notice>*> g_notice_sender{nullptr};

void offer_notice(Notice&& notice) {
    // Full or closed: the notice is lost, the code that logged never waits.
    (void)g_notice_sender.load(std::memory_order_acquire)->try_send(std::move(notice));
}

}  // namespace

std::optional<runtime::Receiver<Notice>> install_log_channel() {
    static std::mutex once;
    std::lock_guard lock(once);
    if (g_notice_sender.load(std::memory_order_acquire) != nullptr) return std::nullopt;
    auto channel = runtime::channel<Notice>(kLogNoticeRoom);
    g_notice_sender.store(new runtime::Sender<Notice>(std::move(channel.first)), std::memory_order_release);
    if (!log::set_notice_sink(&offer_notice)) return std::nullopt;
    return std::move(channel.second);
}

runtime::OnTaskFailure report_task_failure(std::string task, TaskFailureSender failures) {
    return [task = std::move(task), failures = std::move(failures)](std::exception_ptr e) {
        // Full only when several have failed already: the first one ends the run.
        (void)failures.try_send(TaskFailure{task, runtime::describe_exception(e)});
    };
}

std::chrono::seconds telemetry_period(std::optional<std::uint64_t> setting) {
    constexpr std::uint64_t kMax = 3600;
    if (!setting || *setting == 0) return std::chrono::seconds(5);
    return std::chrono::seconds(std::min(*setting, kMax));
}

runtime::IntervalSchedule telemetry_schedule(std::chrono::seconds period, SteadyTime now, bool first_at_once) {
    runtime::IntervalOptions options;
    options.missed = runtime::MissedTicks::delay;
    options.first = first_at_once ? runtime::FirstTick::immediate : runtime::FirstTick::after_period;
    return runtime::IntervalSchedule(period, options, now);
}

// ---- signals ----

struct SignalWatch::State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), set(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::signal_set set;
    runtime::Notify waker;
    std::atomic<std::uint32_t> interrupts{0}, terminates{0}, hang_ups{0};
    std::mutex mu;
    std::optional<std::string> install_error;
};

namespace {

asio::awaitable<void> catch_signals(std::shared_ptr<SignalWatch::State> st) {
    for (;;) {
        boost::system::error_code ec;
        const int signal = co_await st->set.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;  // cancelled: the watch is gone
        // Anything else leaves the agent deaf to its signals.
        if (ec) throw boost::system::system_error(ec, "waiting for signals");
        if (signal == SIGINT) st->interrupts.fetch_add(1, std::memory_order_acq_rel);
        else if (signal == SIGTERM) st->terminates.fetch_add(1, std::memory_order_acq_rel);
        else if (signal == SIGHUP) st->hang_ups.fetch_add(1, std::memory_order_acq_rel);
        st->waker.notify_one();
    }
}

}  // namespace

SignalWatch::SignalWatch(const asio::any_io_executor& ex, runtime::OnTaskFailure on_failure)
    : st_(std::make_shared<State>(ex)) {
    boost::system::error_code ec;
    st_->set.add(SIGINT, ec);
    if (ec) st_->install_error = ec.message();
    // Without these two the agent simply never sees them, as on systems that
    // have no such signals.
    st_->set.add(SIGTERM, ec);
    st_->set.add(SIGHUP, ec);
    runtime::spawn(st_->strand, "signal catcher", catch_signals(st_), std::move(on_failure));
    if (st_->install_error) st_->waker.notify_one();
}

SignalWatch::~SignalWatch() {
    auto st = st_;
    asio::post(st->strand, [st] {
        boost::system::error_code ec;
        st->set.cancel(ec);
    });
}

const runtime::Notify& SignalWatch::waker() const { return st_->waker; }

bool SignalWatch::take_interrupt() { return take_one(st_->interrupts); }
bool SignalWatch::take_terminate() { return take_one(st_->terminates); }
bool SignalWatch::take_hang_up() { return take_one(st_->hang_ups); }

std::optional<std::string> SignalWatch::take_install_error() {
    std::lock_guard lk(st_->mu);
    std::optional<std::string> e;
    e.swap(st_->install_error);
    return e;
}

// ---- sources ----

namespace {

runtime::IntervalOptions burst_from_now() { return {runtime::MissedTicks::burst, runtime::FirstTick::immediate}; }

// A late check moves the schedule: one check, never a catch-up of missed ones.
runtime::IntervalOptions delayed_from_now() { return {runtime::MissedTicks::delay, runtime::FirstTick::immediate}; }

}  // namespace

LoopSources::LoopSources(const asio::any_io_executor& ex, LoopChannels channels, std::chrono::seconds telemetry,
                         std::unique_ptr<SignalWatch> signals, SteadyTime now)
    : ex_(ex),
      signals_(signals ? std::move(signals) : std::make_unique<SignalWatch>(ex)),
      waker_(signals_->waker()),
      channels_(std::move(channels)),
      housekeeping_(kHousekeepingPeriod, burst_from_now(), now),
      telemetry_(telemetry_schedule(telemetry, now, true)),
      telemetry_period_(telemetry),
      update_check_(kUpdateCheckPeriod, delayed_from_now(), now),
      rng_(std::random_device{}()) {
    channels_.requests.notify_on_ready(waker_);
    channels_.session_end.notify_on_ready(waker_);
    channels_.usage.notify_on_ready(waker_);
    if (channels_.logs) channels_.logs->notify_on_ready(waker_);
    if (channels_.failures) channels_.failures->notify_on_ready(waker_);
    if (channels_.outcomes) channels_.outcomes->notify_on_ready(waker_);
    if (channels_.engine_events) channels_.engine_events->notify_on_ready(waker_);
}

void LoopSources::set_commands(std::optional<CommandReceiver> commands) {
    commands_ = std::move(commands);
    if (commands_) commands_->notify_on_ready(waker_);
}

void LoopSources::set_telemetry_period(std::chrono::seconds period, SteadyTime now) {
    if (period == telemetry_period_) return;
    telemetry_period_ = period;
    telemetry_ = telemetry_schedule(period, now, false);
}

void LoopSources::set_housekeeping_period(std::chrono::milliseconds period, SteadyTime now) {
    housekeeping_ = runtime::IntervalSchedule(period, burst_from_now(), now);
}

void LoopSources::set_update_check_period(std::chrono::milliseconds period, SteadyTime now) {
    update_check_ = runtime::IntervalSchedule(period, delayed_from_now(), now);
}

std::optional<LoopEvent> LoopSources::poll(Source source, SteadyTime now) {
    switch (source) {
        case Source::interrupt:
            if (auto error = signals_->take_install_error()) return loop_event::Interrupt{std::move(error)};
            if (signals_->take_interrupt()) return loop_event::Interrupt{};
            return std::nullopt;
        case Source::terminate:
            if (signals_->take_terminate()) return loop_event::Terminate{};
            return std::nullopt;
        case Source::hang_up:
            if (signals_->take_hang_up()) return loop_event::HangUp{};
            return std::nullopt;
        case Source::session_end:
            if (channels_.session_end.try_recv()) return loop_event::SessionEnding{};
            return std::nullopt;
        case Source::command: {
            if (!commands_) return std::nullopt;
            // Closed is read first: a last sample queued just before the close
            // is still taken before the source reports the close.
            const bool closed = commands_->is_closed();
            if (auto sample = commands_->try_recv()) {
                auto value = json::parse_value(sample->payload);
                if (!value) return loop_event::CommandReceived{unexpected(value.error().text())};
                return loop_event::CommandReceived{std::move(*value)};
            }
            if (closed) return loop_event::CommandReceived{unexpected(std::string(kSubscriptionClosed)), true};
            return std::nullopt;
        }
        case Source::request:
            if (auto request = channels_.requests.try_recv()) return loop_event::AgentRequest{std::move(*request)};
            return std::nullopt;
        case Source::housekeeping:
            if (housekeeping_.next() <= now) return loop_event::FastTick{housekeeping_.fire(now)};
            return std::nullopt;
        case Source::usage:
            // The first record after a quiet spell wakes the loop at once; the
            // ones that follow it closely are taken together a batch period
            // later (or at any earlier turn of the loop), so that a busy
            // gateway doesn't wake the loop for every request it answers.
            if (usage_resume_ && now >= *usage_resume_) {
                usage_resume_.reset();
                channels_.usage.notify_on_ready(waker_);
            }
            // Everything queued is taken in one event: one lock and one turn
            // of the loop for the batch, not a poll of every source per record.
            if (auto records = channels_.usage.try_recv_some(kUsageChannelCapacity); !records.empty()) {
                if (!usage_resume_) {
                    channels_.usage.stop_notifying();
                    usage_resume_ = now + kUsageBatchPeriod;
                }
                return loop_event::UsageReceived{std::move(records)};
            }
            return std::nullopt;
        case Source::telemetry:
            if (telemetry_.next() <= now) return loop_event::TelemetryTick{telemetry_.fire(now)};
            return std::nullopt;
        case Source::log:
            if (!channels_.logs) return std::nullopt;
            if (auto notice = channels_.logs->try_recv()) return loop_event::LogCaptured{std::move(*notice)};
            return std::nullopt;
        case Source::task_failed:
            if (!channels_.failures) return std::nullopt;
            if (auto failure = channels_.failures->try_recv()) return loop_event::TaskFailed{std::move(*failure)};
            return std::nullopt;
        case Source::job_outcome:
            if (!channels_.outcomes) return std::nullopt;
            if (auto outcome = channels_.outcomes->try_recv()) return loop_event::JobOutcome{std::move(*outcome)};
            return std::nullopt;
        case Source::reconnect:
            if (reconnect_ && reconnect_->next() <= now) return loop_event::ReconnectTick{reconnect_->fire(now)};
            return std::nullopt;
        case Source::engine_event:
            if (!channels_.engine_events) return std::nullopt;
            if (auto event = channels_.engine_events->try_recv()) return loop_event::EngineEvent{std::move(*event)};
            return std::nullopt;
        case Source::update_check:
            if (update_check_.next() <= now) return loop_event::UpdateTick{update_check_.fire(now)};
            return std::nullopt;
        case Source::link_reopened:
            if (link_reopened_ && link_reopened_()) return loop_event::LinkReopened{};
            return std::nullopt;
        case Source::count_: break;
    }
    return std::nullopt;
}

SteadyTime LoopSources::next_due() const {
    SteadyTime due = std::min({housekeeping_.next(), telemetry_.next(), update_check_.next()});
    if (reconnect_) due = std::min(due, reconnect_->next());
    return usage_resume_ ? std::min(due, *usage_resume_) : due;
}

asio::awaitable<LoopEvent> next_loop_event(LoopSources& sources) {
    if (sources.without_sleep_ >= kEventsBeforeYield) {
        sources.without_sleep_ = 0;
        co_await asio::post(sources.ex_, asio::use_awaitable);
    }
    // Made only once the loop is about to sleep: an event already waiting
    // needs no timer (whose making takes the executor's service lock).
    std::optional<asio::steady_timer> timer;
    std::uniform_int_distribution<std::size_t> pick(0, LoopSources::kSourceCount - 1);
    for (;;) {
        const SteadyTime now = std::chrono::steady_clock::now();
        const std::size_t start = pick(sources.rng_);
        for (std::size_t i = 0; i < LoopSources::kSourceCount; ++i) {
            auto source = static_cast<LoopSources::Source>((start + i) % LoopSources::kSourceCount);
            auto event = sources.poll(source, now);
            if (event) {
                ++sources.without_sleep_;
                co_return std::move(*event);
            }
        }
        sources.without_sleep_ = 0;
        if (!timer) timer.emplace(sources.ex_);
        timer->expires_at(sources.next_due());
        auto woken = sources.waker_.notified();
        auto due = timer->async_wait(asio::use_awaitable);
        co_await (std::move(woken) || std::move(due));
    }
}

}  // namespace strell_core::daemon
