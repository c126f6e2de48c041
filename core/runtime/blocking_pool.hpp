#pragma once
// Threads for work that blocks (reading other programs' files, process
// lookups, probes), so that it never runs on the runtime's threads.
//
//   auto text = co_await pool.run([path] { return read_whole_file(path); });
//
// Threads start on demand up to a cap and leave after a spell without work.
// A job that has started runs to the end: awaiting run() is not cancellable,
// so a losing branch of `||` still waits for its job.
//
// Destroy the pool before the io_context its callers run on: jobs queued but
// not started are dropped then (their waiting coroutines are destroyed), and
// running ones are waited for.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace strell_core::runtime {

struct BlockingPoolSettings {
    std::size_t max_threads = 512;
    // A thread with no work for this long exits.
    std::chrono::milliseconds idle_timeout{10'000};
};

namespace detail {

struct BlockingJobBase {
    virtual void run() noexcept = 0;
    std::exception_ptr error;

protected:
    ~BlockingJobBase() = default;
};

// A job nobody waits for.
struct DetachedJobBase {
    virtual ~DetachedJobBase() = default;
    virtual void run() = 0;
    std::string name;  // for the log line of an exception it lets escape
};

template <class F>
struct DetachedJob final : DetachedJobBase {
    explicit DetachedJob(F&& fn) : f(std::move(fn)) {}
    void run() override { f(); }
    F f;
};

template <class F, class R>
struct BlockingJob final : BlockingJobBase {
    explicit BlockingJob(F&& fn) : f(std::move(fn)) {}
    void run() noexcept override {
        try {
            if constexpr (std::is_void_v<R>)
                f();
            else
                result.emplace(f());
        } catch (...) {
            error = std::current_exception();
        }
    }
    R take() {
        if (error) std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }

    F f;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
};

}  // namespace detail

class BlockingPool {
public:
    explicit BlockingPool(BlockingPoolSettings settings = {});
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `f` on a pool thread; the result (or the exception it threw)
    // comes back to the awaiting coroutine on that coroutine's executor.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
        using R = std::invoke_result_t<F&>;
        static_assert(!std::is_reference_v<R>, "blocking jobs return values, not references");
        detail::BlockingJob<F, R> job(std::move(f));
        co_await submit(job);
        co_return job.take();
    }

    // Runs `f` on a pool thread with nobody waiting for it: the caller goes
    // on at once. An exception it lets escape is logged at error with `name`.
    // A job still queued when the pool is destroyed never runs.
    template <class F>
    void detach(std::string name, F f) {
        auto job = std::make_unique<detail::DetachedJob<F>>(std::move(f));
        job->name = std::move(name);
        detach_job(std::move(job));
    }

    // Threads alive now, and those of them waiting for work.
    std::size_t thread_count() const;
    std::size_t idle_count() const;
    const BlockingPoolSettings& settings() const noexcept { return settings_; }

    struct Task;  // a queued job with its completion

private:
    boost::asio::awaitable<void> submit(detail::BlockingJobBase& job);
    void detach_job(std::unique_ptr<detail::DetachedJobBase> job);
    void enqueue(std::unique_ptr<Task> task);
    void worker();

    const BlockingPoolSettings settings_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable exit_cv_;
    std::deque<std::unique_ptr<Task>> queue_;
    std::map<std::thread::id, std::thread> workers_;
    std::vector<std::thread::id> exited_;  // finished, not yet joined
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;  // waiting for work
    std::size_t busy_ = 0;  // running a job
    bool stopping_ = false;
};

// Runs a blocking step on the pool; none when it did not complete (it threw,
// or was dropped with the pool). The step is a named object that is moved
// from: g++ 12 destroys a temporary lambda handed straight to a coroutine
// inside a co_await twice.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F& job) {
    std::optional<std::invoke_result_t<F&>> out;
    try {
        out.emplace(co_await pool.run(std::move(job)));
    } catch (const std::exception&) {
    }
    co_return out;
}

}  // namespace strell_core::runtime
