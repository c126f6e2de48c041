#include "core/runtime/runtime.hpp"

#include "core/log/log.hpp"
#include "core/runtime/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace asio = boost::asio;

namespace strell_core::runtime {

std::size_t worker_threads_for(unsigned logical) noexcept {
    if (logical == 0) return kMaxWorkerThreads;
    return std::min<std::size_t>(logical, kMaxWorkerThreads);
}

// What block_on callers wait on; stop() wakes them once no task can finish.
struct Runtime::BlockOnWaits {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::once_flag stop_once;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
};

Runtime::Runtime(RuntimeSettings settings)
    : blocking_(std::make_unique<BlockingPool>(settings.blocking)), waits_(std::make_unique<BlockOnWaits>()) {
    const std::size_t n = settings.worker_threads ? settings.worker_threads
                                                  : worker_threads_for(std::thread::hardware_concurrency());
    io_ = std::make_unique<asio::io_context>(static_cast<int>(n));
    mark_run_by_several_threads(*io_);
    waits_->keep_running.emplace(io_->get_executor());
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
    stop();
    // The pool first: its finishing jobs post to the (stopped) io_context,
    // and the jobs it drops destroy their coroutines through it.
    blocking_.reset();
    io_.reset();
}

asio::any_io_executor Runtime::executor() const { return io_->get_executor(); }

void Runtime::work() {
    for (;;) {
        try {
            io_->run();
            return;
        } catch (const std::exception& e) {
            LOG_ERROR("strell_core::runtime", "task failed", {"error", e.what()});
        } catch (...) {
            LOG_ERROR("strell_core::runtime", "task failed", {"error", "unknown exception"});
        }
    }
}

void Runtime::block_on(asio::awaitable<void> task) {
    if (io_->get_executor().running_in_this_thread())
        throw std::logic_error("block_on called from a runtime thread");
    std::mutex& mu = waits_->mu;
    bool done = false;
    std::exception_ptr error;
    {
        std::lock_guard lk(mu);
        if (waits_->stopped) throw std::logic_error("block_on called after the runtime stopped");
    }
    // On a strand of its own, as every task is: the waits it races with `||`
    // are then cancelled from the thread the loser runs on, never beside it.
    asio::co_spawn(asio::make_strand(*io_), std::move(task), [&](std::exception_ptr e) {
        std::lock_guard lk(mu);
        error = e;
        done = true;
        waits_->cv.notify_all();
    });
    std::unique_lock lk(mu);
    waits_->cv.wait(lk, [&] { return done || waits_->stopped; });
    if (!done) throw std::runtime_error("the runtime stopped before the task finished");
    if (error) std::rethrow_exception(error);
}

void Runtime::stop() {
    if (io_->get_executor().running_in_this_thread()) throw std::logic_error("stop called from a runtime thread");
    std::call_once(waits_->stop_once, [this] {
        {
            std::lock_guard lk(waits_->mu);
            waits_->keep_running.reset();
        }
        io_->stop();
        for (auto& t : workers_) t.join();
        // Only now, with no worker left to finish a task, release block_on.
        std::lock_guard lk(waits_->mu);
        waits_->stopped = true;
        waits_->cv.notify_all();
    });
}

}  // namespace strell_core::runtime
