#pragma once
// A few event loops of one thread each, for work that should stay on the
// thread it started on: a served connection, its request and the upstream
// request it makes complete on one thread, so that no completion wakes
// another thread or waits behind a strand hand-over.
//
//   runtime::ThreadContexts loops(runtime::worker_threads_for(std::thread::hardware_concurrency()));
//   auto ex = loops.next();  // round robin
//
// Each loop is its own strand. Destroying the set stops the loops, joins
// their threads and then destroys what is still pending on them (coroutine
// frames included) on the destroying thread.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace strell_core::runtime {

class ThreadContexts {
public:
    explicit ThreadContexts(std::size_t threads);
    ~ThreadContexts();
    ThreadContexts(const ThreadContexts&) = delete;
    ThreadContexts& operator=(const ThreadContexts&) = delete;

    std::size_t size() const noexcept { return contexts_.size(); }
    // The loops in turn.
    boost::asio::any_io_executor next();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> turn_{0};
};

}  // namespace strell_core::runtime
