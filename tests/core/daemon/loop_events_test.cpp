/*
 * Checks how next_loop_event merges timers, signals and channels into one stream of events, by
 * feeding a LoopSources and looking at what comes out. Feeds hands the receiving halves to the
 * LoopSources and keeps the senders, so a test acts by sending, or by dropping a sender to close
 * its channel. The loop tests run as a coroutine under block_on, with helper tasks on the same
 * executor or on a thread. The start-up ticks are due at once, so a test has to drain or skip them
 * before it can expect its own event. The two telemetry tests at the top work on plain values and
 * made-up times and need no runtime.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/daemon/loop_events.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/spawn.hpp"
#include "tests/support/patience.hpp"

namespace {

namespace asio = boost::asio;
namespace daemon = strell_core::daemon;
namespace runtime = strell_core::runtime;
namespace ev = strell_core::daemon::loop_event;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The loop's channels with their sending ends kept by the test.
struct Feeds {
    daemon::RequestSender requests;
    runtime::Sender<daemon::UsageRecord> usage;
    runtime::Sender<daemon::Notice> logs;
    daemon::TaskFailureSender failures;
    daemon::JobOutcomeSender outcomes;
    // Optional because it is built in the constructor body, once the session-end channel exists
    // and its receiver can be moved in.
    std::optional<daemon::LoopSources> sources;

    // Delegates so that the pair from each channel call becomes a named parameter, whose two
    // halves can then be moved to different owners. The default of 3600s keeps a second telemetry
    // tick out of the short tests.
    Feeds(const asio::any_io_executor& ex, std::chrono::seconds telemetry = 3600s)
        : Feeds(ex, telemetry, daemon::request_channel(), runtime::channel<daemon::UsageRecord>(64),
                runtime::channel<daemon::Notice>(256), runtime::channel<daemon::TaskFailure>(4),
                runtime::channel<daemon::ModelJobOutcome>(daemon::kJobOutcomeCapacity)) {}

private:
    Feeds(const asio::any_io_executor& ex, std::chrono::seconds telemetry,
          std::pair<daemon::RequestSender, daemon::RequestReceiver> req,
          std::pair<runtime::Sender<daemon::UsageRecord>, runtime::Receiver<daemon::UsageRecord>> use,
          std::pair<runtime::Sender<daemon::Notice>, runtime::Receiver<daemon::Notice>> log,
          std::pair<daemon::TaskFailureSender, runtime::Receiver<daemon::TaskFailure>> failed,
          std::pair<daemon::JobOutcomeSender, daemon::JobOutcomeReceiver> jobs)
        : requests(std::move(req.first)),
          usage(std::move(use.first)),
          logs(std::move(log.first)),
          failures(std::move(failed.first)),
          outcomes(std::move(jobs.first)) {
        // Made here rather than passed in like the others: the sender goes to the optional member
        // and the receiver into the LoopChannels below.
        auto [end_tx, end_rx] = runtime::unbounded_channel<strell_core::platform::SessionEndNotice>();
        session_end = std::move(end_tx);
        sources.emplace(ex,
                        daemon::LoopChannels{std::move(req.second), std::move(end_rx), std::move(use.second),
                                             std::move(log.second), std::move(failed.second),
                                             std::move(jobs.second), std::nullopt},
                        telemetry);
    }

public:
    // Optional so that a test can drop the sender with reset() and close the channel while the
    // rest of Feeds lives on.
    std::optional<runtime::UnboundedSender<strell_core::platform::SessionEndNotice>> session_end;
};

// Only the model varies, so a test can recognise a record by its model name.
daemon::UsageRecord usage_of(std::string model) {
    daemon::UsageRecord r;
    r.model = std::move(model);
    r.location = "local";
    return r;
}

// Takes events until one that is not a tick at start-up; the first
// housekeeping, telemetry and update-check ticks are due at once.
asio::awaitable<daemon::LoopEvent> next_non_tick(daemon::LoopSources& sources) {
    // Ticks are thrown away however many come, so a test that uses this cannot also count them.
    // Anything else, an event for a closed channel included, is returned to the caller.
    for (;;) {
        daemon::LoopEvent e = co_await daemon::next_loop_event(sources);
        if (!std::holds_alternative<ev::FastTick>(e) && !std::holds_alternative<ev::TelemetryTick>(e) &&
            !std::holds_alternative<ev::UpdateTick>(e))
            co_return e;
    }
}

TEST(TelemetryPeriod, FollowsTheSettingWithinItsBounds) {
    // Unset and 0 both give the 5s default, 1 to 3600 are taken as they are, and 7200 is cut to
    // 3600s.
    struct Case {
        std::optional<std::uint64_t> setting;
        std::chrono::seconds period;
    } cases[] = {{std::nullopt, 5s}, {0, 5s}, {1, 1s}, {60, 60s}, {3600, 3600s}, {7200, 3600s}};
    for (const auto& c : cases) EXPECT_EQ(daemon::telemetry_period(c.setting), c.period);
}

// Missed telemetry ticks are not replayed: after a late step (a busy loop, a
// computer waking from an hour's sleep) the next tick is a period on.
TEST(TelemetrySchedule, ALateTickMovesTheScheduleAndAChangeTicksOnePeriodOn) {
    // A made-up time: the schedule works on the times it is given, so an hour's sleep can be
    // tested without waiting.
    const auto start = Clock::time_point(std::chrono::hours(100));
    // The last argument makes the first tick due at the start itself; with false, as for `longer`
    // below, it is due one period later.
    auto schedule = daemon::telemetry_schedule(5s, start, true);
    EXPECT_EQ(schedule.next(), start);
    // fire() takes the current time and returns the time the tick was due, then moves next() on.
    EXPECT_EQ(schedule.fire(start), start);
    EXPECT_EQ(schedule.next(), start + 5s);
    EXPECT_EQ(schedule.fire(start + 5s + 1ms), start + 5s);  // timer latency keeps the rhythm
    EXPECT_EQ(schedule.next(), start + 10s);
    // The tick due at start + 10s is taken at start + 3610s. Keeping the old rhythm would leave
    // 3600 / 5 = 720 ticks to catch up; counting from the waking time makes the next one due at
    // start + 3615s.
    const auto woke = start + 10s + 1h;
    EXPECT_EQ(schedule.fire(woke), start + 10s);
    EXPECT_EQ(schedule.next(), woke + 5s) << "one step after the sleep, not 720";

    const auto changed = woke + 2s;
    auto longer = daemon::telemetry_schedule(daemon::telemetry_period(60), changed, false);
    EXPECT_EQ(longer.next(), changed + 60s);
}

TEST(NextLoopEvent, StartsWithEveryTickAndTakesReadySourcesInVaryingOrder) {
    runtime::Runtime rt;
    // The coroutine uses the lambda's captures, and the lambda is a temporary. It lives until the
    // full expression ends, which is after block_on has run the coroutine to its end.
    rt.block_on([&]() -> asio::awaitable<void> {
        Feeds f(co_await asio::this_coro::executor);
        // A set, because the order of the three is free. Three takes can only fill it with three
        // kinds if no kind came twice.
        std::set<std::size_t> first_three;
        for (int i = 0; i < 3; ++i) first_three.insert((co_await daemon::next_loop_event(*f.sources)).index());
        EXPECT_EQ(first_three, (std::set<std::size_t>{daemon::LoopEvent(ev::FastTick{}).index(),
                                                       daemon::LoopEvent(ev::TelemetryTick{}).index(),
                                                       daemon::LoopEvent(ev::UpdateTick{}).index()}));
        // With a request and a usage record waiting each round, neither kind
        // always comes first.
        int request_first = 0, usage_first = 0;
        // Enough rounds to make chance failures negligible: were each kind first half the time,
        // one of them would miss all 64 rounds about once in 2^63 runs.
        for (int round = 0; round < 64; ++round) {
            daemon::LocalRequest request = daemon::local::ConnectChanged{};
            auto sent = co_await f.requests.send(std::move(request));
            EXPECT_TRUE(sent);
            daemon::UsageRecord record = usage_of("m");
            auto queued = co_await f.usage.send(std::move(record));
            EXPECT_TRUE(queued);
            // One item of each kind is waiting, so the two takes must differ in kind; the first of
            // them decides which counter goes up.
            daemon::LoopEvent a = co_await daemon::next_loop_event(*f.sources);
            daemon::LoopEvent b = co_await daemon::next_loop_event(*f.sources);
            EXPECT_NE(a.index(), b.index());
            if (std::holds_alternative<ev::AgentRequest>(a)) ++request_first;
            if (std::holds_alternative<ev::UsageReceived>(a)) ++usage_first;
        }
        EXPECT_GT(request_first, 0);
        EXPECT_GT(usage_first, 0);
    }());
}

TEST(NextLoopEvent, AnEssentialTasksFailureWakesTheLoop) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Feeds f(ex);
        // The spawned coroutine may outlive this statement and with it the lambda, so the lambda
        // captures nothing.
        runtime::spawn(ex, "control pipe server",
                       []() -> asio::awaitable<void> {
                           // Suspends once before throwing, so that the failure comes from a later
                           // turn of the executor and not from the task's first step.
                           co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                           throw std::runtime_error("accept broke");
                       }(),
                       daemon::report_task_failure("control pipe server", f.failures));
        // The handler from report_task_failure turns the exception into a TaskFailure on
        // f.failures, with the name it was given and the exception's text.
        auto e = co_await next_non_tick(*f.sources);
        auto* failed = std::get_if<ev::TaskFailed>(&e);
        // Not ASSERT_TRUE: on failure that leaves with a plain return, which a coroutine may not
        // contain. Hence EXPECT_TRUE with a co_return after it.
        EXPECT_TRUE(failed);
        if (!failed) co_return;
        EXPECT_EQ(failed->failure.task, "control pipe server");
        EXPECT_EQ(failed->failure.error, "accept broke");
    }());
}

TEST(NextLoopEvent, AJobOutcomeSentFromAnotherTaskWakesTheLoop) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Feeds f(ex);
        // A real thread, so the wake-up has to cross from outside the executor. It has no
        // coroutine to await in, hence try_send.
        std::thread sender([&] {
            daemon::ModelJobOutcome done(daemon::job_outcome::Downloaded{"p", std::nullopt, 3});
            (void)f.outcomes.try_send(std::move(done));
        });
        auto e = co_await next_non_tick(*f.sources);
        // Joined before the checks, since the co_return below would otherwise destroy a joinable
        // thread, which ends the process.
        sender.join();
        auto* got = std::get_if<ev::JobOutcome>(&e);
        EXPECT_TRUE(got);
        if (!got) co_return;
        EXPECT_EQ(std::get<daemon::job_outcome::Downloaded>(got->outcome).generation, 3u);
    }());
}

TEST(NextLoopEvent, CommandPayloadsAndAClosedSubscription) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        Feeds f(co_await asio::this_coro::executor);
        auto command_channel = runtime::channel<daemon::CommandSample>(daemon::kCommandQueueCapacity);
        // Moved, not copied: a second live sender left in command_channel would keep the channel
        // open after tx.reset(). The optional is what allows that reset.
        std::optional<runtime::Sender<daemon::CommandSample>> tx(std::move(command_channel.first));
        f.sources->set_commands(std::move(command_channel.second));
        struct Case {
            std::string payload;
            // Whether the payload is read as a command: white space after the JSON value is
            // accepted, any other trailing text spoils the whole payload.
            bool reads;
        } cases[] = {{"{\"type\":\"STATUS\"}\n", true}, {"{\"type\":\"STATUS\"} \t\r\n", true},
                     {"{\"type\":\"STATUS\"}x", false}, {"not json", false}};
        for (const auto& c : cases) {
            daemon::CommandSample sample{c.payload};
            bool ok = co_await tx->send(std::move(sample));
            EXPECT_TRUE(ok);
            auto e = co_await next_non_tick(*f.sources);
            auto* got = std::get_if<ev::CommandReceived>(&e);
            EXPECT_TRUE(got);
            if (!got) continue;
            // An unreadable payload still yields an event, with an empty command and closed unset,
            // which tells it apart from the end of the subscription.
            EXPECT_EQ(got->command.has_value(), c.reads) << c.payload;
            EXPECT_FALSE(got->closed);
            if (c.reads) {
                EXPECT_EQ(got->command->as_object().at("type").as_string(), "STATUS");
            }
        }
        // Drops the last sender, which closes the channel under the loop.
        tx.reset();
        // Asked twice because a closed subscription is reported on every take, not just once,
        // until set_commands replaces or removes it.
        for (int i = 0; i < 2; ++i) {
            auto e = co_await next_non_tick(*f.sources);
            auto* got = std::get_if<ev::CommandReceived>(&e);
            EXPECT_TRUE(got && got->closed && !got->command);
        }
        // Without a command source the loop still serves the rest.
        f.sources->set_commands(std::nullopt);
        daemon::LocalRequest show = daemon::local::ShowWindow{};
        bool sent = co_await f.requests.send(std::move(show));
        EXPECT_TRUE(sent);
        auto e = co_await next_non_tick(*f.sources);
        EXPECT_TRUE(std::holds_alternative<ev::AgentRequest>(e));
    }());
}

// CPU time of the whole process, which a spinning loop would burn.
Clock::duration process_cpu_time() {
    // User and system time are added together, so a spin in system calls counts as much as one in
    // plain code. Other threads of the process count too.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

TEST(NextLoopEvent, ClosedChannelsArePassedOverWithoutSpinning) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Feeds f(ex);
        // Assigning the sender of a fresh channel drops the old one and so closes the channel the
        // loop reads. The fresh channel's receiver dies with the temporary pair.
        f.usage = runtime::channel<daemon::UsageRecord>(1).first;
        f.logs = runtime::channel<daemon::Notice>(1).first;
        f.session_end.reset();
        // Three start-up ticks, then the next thing is the request sent later.
        for (int i = 0; i < 3; ++i) (void)co_await daemon::next_loop_event(*f.sources);
        // The sender is passed as a parameter, which is copied into the coroutine's frame; a
        // capture would die with the lambda before the timer fires.
        runtime::spawn(ex, "late request", [](daemon::RequestSender requests) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
            co_await t.async_wait(asio::use_awaitable);
            daemon::LocalRequest show = daemon::local::ShowWindow{};
            (void)co_await requests.send(std::move(show));
        }(f.requests));
        const auto begun = Clock::now();
        const auto cpu_before = process_cpu_time();
        // Called directly, not through next_non_tick, so that a stray event from a closed channel
        // fails the test instead of being skipped.
        auto e = co_await daemon::next_loop_event(*f.sources);
        // A loop spinning through the 300 ms wait would burn about 300 ms here, well above the 100
        // ms allowed below.
        const auto cpu = process_cpu_time() - cpu_before;
        EXPECT_TRUE(std::holds_alternative<ev::AgentRequest>(e));
        // The bound is under the sender's 300 ms because `begun` is read after the spawn, when the
        // timer may already be running.
        EXPECT_GE(Clock::now() - begun, 250ms);
        // Asleep, not polling the closed channels over and over.
        EXPECT_LT(cpu, 100ms);
    }());
}

TEST(NextLoopEvent, TelemetryPeriodChangeTicksOnePeriodLater) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        Feeds f(co_await asio::this_coro::executor, 60s);
        const auto now = Clock::now();
        f.sources->set_telemetry_period(60s, now);  // unchanged: the first tick stays due at once
        EXPECT_EQ(f.sources->telemetry_period(), 60s);
        // A real change drops the tick that was due at once and sets the next one to now + 1s.
        f.sources->set_telemetry_period(1s, now);
        EXPECT_EQ(f.sources->telemetry_period(), 1s);
        const auto begun = Clock::now();
        for (;;) {
            auto e = co_await daemon::next_loop_event(*f.sources);
            if (auto* t = std::get_if<ev::TelemetryTick>(&e)) {
                // `at` is the time the tick was due, not the time it was taken, so it can be
                // compared exactly.
                EXPECT_EQ(t->at, now + 1s);
                break;
            }
        }
        // 900 ms rather than 1s, since `begun` is read a little later than the `now` the schedule
        // counts from.
        EXPECT_GE(Clock::now() - begun, 900ms);
    }());
}

// Sends a record after `delay`, while the loop sleeps, and notes when.
asio::awaitable<void> send_later(runtime::Sender<daemon::UsageRecord> tx, std::string model,
                                 Clock::duration delay, std::shared_ptr<std::atomic<Clock::rep>> sent) {
    // The parameters are taken by value because the task runs on after the caller's loop variables
    // have changed.
    asio::steady_timer quiet(co_await asio::this_coro::executor, delay);
    co_await quiet.async_wait(asio::use_awaitable);
    // Stored before the send, so the time is in place by the time the test has the record's event
    // in hand.
    sent->store(Clock::now().time_since_epoch().count());
    daemon::UsageRecord record = usage_of(std::move(model));
    (void)co_await tx.send(std::move(record));
}

// A record that follows another closely waits for the batch instead of
// waking the loop, and the records the batch gathered come in one event, in
// the order they were sent; a lone one after a quiet spell wakes it at once.
TEST(NextLoopEvent, UsageRecordsCloseTogetherAreTakenInBatchesAndALoneOneAtOnce) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Feeds f(ex);
        // Each is sent while the loop sleeps, so that it finds the records
        // only by being woken (or by their batch falling due); the records
        // of one case leave 5 ms apart.
        struct Case {
            std::vector<std::string> models;
            // Counted from the start of the case, which is when the loop took the previous event.
            // So the close records leave about 20 and 25 ms after the first was taken, and the
            // lone one after 200 ms of quiet.
            Clock::duration delay;
        } cases[] = {{{"first"}, 10ms}, {{"close", "close, too"}, 20ms}, {{"lone"}, 200ms}};
        // Empty until the first case is done; the first case sets the mark and has no time check
        // of its own.
        std::optional<Clock::time_point> first_sent;
        for (const auto& c : cases) {
            auto sent = std::make_shared<std::atomic<Clock::rep>>(0);
            // All senders of a case are started before the wait. Only the first one's time is
            // kept, the others write to a counter nobody reads.
            for (std::size_t i = 0; i < c.models.size(); ++i)
                runtime::spawn(ex, "late sender",
                               send_later(f.usage, c.models[i], c.delay + i * 5ms,
                                          i == 0 ? sent : std::make_shared<std::atomic<Clock::rep>>(0)));
            auto e = co_await next_non_tick(*f.sources);
            const auto taken = Clock::now();
            const Clock::time_point sent_at{Clock::duration(sent->load())};
            auto* got = std::get_if<ev::UsageReceived>(&e);
            // Stays empty if the event was of another kind, so the comparison below fails without
            // touching a null pointer.
            std::vector<std::string> models;
            if (got)
                for (const auto& r : got->records) models.push_back(r.model);
            EXPECT_EQ(models, c.models);
            if (!first_sent) {
                first_sent = sent_at;
            } else if (c.delay == 20ms) {
                // Woken by the close records, the loop would have answered some 20 ms after the
                // first one; a wait of at least 50 ms shows the batch was held back.
                EXPECT_GE(taken - *first_sent, 50ms) << "the close record woke the loop";
            } else {
                EXPECT_LT(taken - sent_at, strell_test_support::patience(1s)) << "the lone record waited for a tick";
            }
        }
    }());
}

// A flood of usage records must not hold back a due tick or a signal: each
// is taken within a few turns of the loop, whatever the flood.
TEST(NextLoopEvent, AFloodDelaysNeitherTimersNorSignals) {
    runtime::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Feeds f(ex, 3600s);
        const auto tick_due = Clock::now() + 1s;
        // A change of period counts from the time passed in, so giving tick_due - 1s puts the next
        // tick exactly at tick_due.
        f.sources->set_telemetry_period(1s, tick_due - 1s);
        // The flooder owns what it touches and says when it has stopped.
        auto flooding = std::make_shared<std::atomic<bool>>(true);
        auto flooder_ended = std::make_shared<std::atomic<bool>>(false);
        runtime::spawn(ex, "flooder", [](runtime::Sender<daemon::UsageRecord> tx, std::shared_ptr<std::atomic<bool>> on,
                                         std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
            // The flag is looked at between sends only; a send that reports failure also ends the
            // flood.
            while (on->load()) {
                daemon::UsageRecord record = usage_of("flood");
                bool ok = co_await tx.send(std::move(record));
                if (!ok) break;
            }
            ended->store(true);
        }(f.usage, flooding, flooder_ended));

        std::uint64_t usage_events = 0, taken_after_due = 0;
        std::optional<Clock::duration> tick_lateness, hangup_lateness;
        std::optional<Clock::time_point> raised_at;
        // Runs in two stages: the first telemetry tick raises SIGHUP, and the HangUp event that
        // follows ends the loop.
        while (!tick_lateness || !hangup_lateness) {
            auto e = co_await daemon::next_loop_event(*f.sources);
            const auto now = Clock::now();
            if (std::holds_alternative<ev::UsageReceived>(e)) {
                ++usage_events;
                // Counts the turns the flood won while the tick was already due, a measure that
                // does not depend on the machine's speed.
                if (!tick_lateness && now >= tick_due) ++taken_after_due;
            }
            // Only the first tick counts: a later one, due each second, would fail the check on
            // `at` and raise the signal again.
            if (auto* t = std::get_if<ev::TelemetryTick>(&e); t && !tick_lateness) {
                EXPECT_EQ(t->at, tick_due);
                tick_lateness = now - t->at;
                // Read before the raise, so that the lateness includes the signal's delivery.
                // SIGHUP ends a process that does not handle it, so f.sources must still be alive
                // here.
                raised_at = Clock::now();
                ::raise(SIGHUP);
            }
            // raised_at is set by then, because the signal is raised just after it in the branch
            // above.
            if (std::holds_alternative<ev::HangUp>(e)) hangup_lateness = now - *raised_at;
        }
        // Clearing the flag is not enough: the flooder may be suspended in a send on a full
        // channel, and gets back to the flag only once the loop has taken records.
        flooding->store(false);
        // Drain until the flooder has seen the flag and ended.
        while (!flooder_ended->load()) {
            auto drained = co_await daemon::next_loop_event(*f.sources);
            (void)drained;
        }
        // A busy machine gives the flooder fewer turns, but a flood still.
        EXPECT_GT(usage_events, 10u) << "the flood never reached the loop";
        // A due tick is taken within a handful of turns (a few milliseconds);
        // the time bounds only leave room for a loaded machine.
        EXPECT_LT(taken_after_due, 100u);
        // Both optionals hold a value here, since the loop above ends only when they do.
        EXPECT_LT(*tick_lateness, strell_test_support::patience(1s));
        EXPECT_LT(*hangup_lateness, strell_test_support::patience(1s));
    }());
}

}  // namespace
