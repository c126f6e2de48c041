#include "core/runtime/thread_contexts.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>

#include "core/log/log.hpp"

namespace strell_core::runtime {

namespace asio = boost::asio;

ThreadContexts::ThreadContexts(std::size_t threads) {
    const std::size_t n = std::max<std::size_t>(threads, 1);
    contexts_.reserve(n);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A hint of 1: one thread runs it, so its scheduler takes no locks
        // for the handlers it runs itself.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        asio::io_context& io = *contexts_.back();
        threads_.emplace_back([&io] {
            auto keep = asio::make_work_guard(io);
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (const std::exception& e) {
                    LOG_ERROR("strell_core::runtime", "task failed", {"error", e.what()});
                } catch (...) {
                    LOG_ERROR("strell_core::runtime", "task failed", {"error", "unknown exception"});
                }
            }
        });
    }
}

ThreadContexts::~ThreadContexts() {
    for (auto& io : contexts_) io->stop();
    for (auto& t : threads_) t.join();
    // Pending work is destroyed here, with every loop's thread gone.
    contexts_.clear();
}

asio::any_io_executor ThreadContexts::next() {
    const std::size_t i = turn_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
    return contexts_[i]->get_executor();
}

}  // namespace strell_core::runtime
