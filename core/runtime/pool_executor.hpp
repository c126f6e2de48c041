#pragma once
// The runtime's own executor under a task's strand, and a strand of its own
// made from it.
//
// A task started on a strand (as block_on starts its task) hands its
// executor to what it starts; a strand made of that strand would still queue
// behind it, so tasks meant to run beside each other start from the
// executor under it instead.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <type_traits>
#include <utility>

namespace strell_core::runtime {

namespace detail {
using PlainExecutor = boost::asio::io_context::executor_type;
// What a coroutine sees: the strand with work tracking asked of it.
using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
    std::declval<PlainExecutor>(), boost::asio::execution::outstanding_work.tracked))>;
}  // namespace detail

inline boost::asio::any_io_executor pool_executor(boost::asio::any_io_executor ex) {
    namespace asio = boost::asio;
    for (;;) {
        if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
            ex = strand->get_inner_executor();
            continue;
        }
        if (const auto* strand = ex.target<asio::strand<detail::TrackedExecutor>>()) return strand->get_inner_executor();
        if (const auto* strand = ex.target<asio::strand<detail::PlainExecutor>>()) return strand->get_inner_executor();
        return ex;
    }
}

// True for a strand (of the runtime's executor, or of a strand).
inline bool is_strand(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    return ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<detail::TrackedExecutor>>() ||
           ex.target<asio::strand<detail::PlainExecutor>>();
}

// A strand of its own for a task that runs beside the one starting it.
inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& ex) {
    return boost::asio::make_strand(pool_executor(ex));
}

}  // namespace strell_core::runtime
