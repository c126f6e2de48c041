#pragma once
// The process's asynchronous runtime: one io_context run by a few worker
// threads, and the blocking pool beside it.
//
//   Runtime rt;
//   int code = rt.block_on(agent_main(rt));  // from the main thread
//
// Tasks are coroutines spawned on executor(); blocking work goes through
// blocking().run(...).

#include "core/runtime/blocking_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace strell_core::runtime {

inline constexpr std::size_t kMaxWorkerThreads = 4;

// Worker threads for a machine reporting `logical` processors (0 when the
// count is unknown).
std::size_t worker_threads_for(unsigned logical) noexcept;

struct RuntimeSettings {
    // 0: worker_threads_for(std::thread::hardware_concurrency()).
    std::size_t worker_threads = 0;
    BlockingPoolSettings blocking;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
}  // namespace detail

class Runtime {
public:
    // Starts the worker threads.
    explicit Runtime(RuntimeSettings settings = {});
    // stop(), then destroys what is still pending.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() noexcept { return *io_; }
    boost::asio::any_io_executor executor() const;
    BlockingPool& blocking() noexcept { return *blocking_; }
    std::size_t worker_count() const noexcept { return workers_.size(); }

    // Runs `task` on a strand of the runtime and waits for it on the calling
    // thread, returning its result or rethrowing its exception. Not from a
    // worker thread (that would wait on itself): that throws std::logic_error,
    // as does a call after stop(). Throws std::runtime_error when stop() ends
    // the runtime before the task finished.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        std::optional<T> out;
        block_on(detail::store_result(std::move(task), out));
        return std::move(*out);
    }
    void block_on(boost::asio::awaitable<void> task);

    // Stops the workers and joins them; tasks still pending stay suspended
    // and are destroyed with the runtime. Idempotent; not from a worker.
    void stop();

private:
    struct BlockOnWaits;

    void work();

    std::unique_ptr<boost::asio::io_context> io_;
    std::unique_ptr<BlockingPool> blocking_;
    std::unique_ptr<BlockOnWaits> waits_;
    std::vector<std::thread> workers_;
};

}  // namespace strell_core::runtime
