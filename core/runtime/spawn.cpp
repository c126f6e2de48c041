/*
 * Starts a detached task, puts it on a strand when its context is marked as run by several
 * threads, and logs an exception that ends it before calling the optional failure handler. The
 * mark is a service registered on the context, so it has to be set before tasks are spawned there.
 */
#include "core/runtime/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>

#include <utility>

#include "core/log/log.hpp"
#include "core/runtime/pool_executor.hpp"

namespace strell_core::runtime {

namespace {

constexpr std::string_view kTarget = "strell_core::runtime::spawn";

// Present on a context that several threads run.
class RunBySeveralThreads final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    explicit RunBySeveralThreads(boost::asio::execution_context& ctx) : service(ctx) {}

private:
    void shutdown() override {}
};

boost::asio::execution_context::id RunBySeveralThreads::id;

// Where the task runs: a strand it was given, or one of its own when its
// context's threads could otherwise run two of its steps at once.
boost::asio::any_io_executor one_step_at_a_time(boost::asio::any_io_executor ex) {
    // A strand already keeps steps apart; wrapping it in another would add nothing.
    if (is_strand(ex)) return ex;
    // Without the mark the executor is used as it is, with no strand's cost.
    if (!boost::asio::has_service<RunBySeveralThreads>(boost::asio::query(ex, boost::asio::execution::context)))
        return ex;
    return boost::asio::make_strand(std::move(ex));
}

}  // namespace

// use_service creates the service on the first call and finds the same one afterwards, so marking
// twice is harmless.
void mark_run_by_several_threads(boost::asio::execution_context& ctx) {
    (void)boost::asio::use_service<RunBySeveralThreads>(ctx);
}

std::string describe_exception(std::exception_ptr e) {
    if (!e) return "no exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

void spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task,
           OnTaskFailure on_failure, std::shared_ptr<boost::asio::cancellation_signal> cancel) {
    // Capturing cancel keeps the signal alive until the task completes, as the slot bound below
    // only refers to it. It is copied, not moved, because it is still read after this.
    auto done = [name = std::move(name), on_failure = std::move(on_failure), cancel](std::exception_ptr e) {
        if (!e) return;
        LOG_ERROR(kTarget, "background task failed", {"task", name}, {"error", describe_exception(e)});
        if (on_failure) on_failure(e);
    };
    ex = one_step_at_a_time(std::move(ex));
    if (!cancel) {
        boost::asio::co_spawn(std::move(ex), std::move(task), std::move(done));
        return;
    }
    const boost::asio::cancellation_slot slot = cancel->slot();
    // co_spawn takes the slot from its completion handler, so emitting the signal requests the
    // task's cancellation.
    boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace strell_core::runtime
