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

inline boost::asio::any_io_executor pool_executor(boost::asio::any_io_executor ex) {
    namespace asio = boost::asio;
    using Plain = asio::io_context::executor_type;
    // What a coroutine sees: the strand with work tracking asked of it.
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    for (;;) {
        if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
            ex = strand->get_inner_executor();
            continue;
        }
        if (const auto* strand = ex.target<asio::strand<Tracked>>()) return strand->get_inner_executor();
        if (const auto* strand = ex.target<asio::strand<Plain>>()) return strand->get_inner_executor();
        return ex;
    }
}

// A strand of its own for a task that runs beside the one starting it.
inline boost::asio::strand<boost::asio::any_io_executor> own_strand(const boost::asio::any_io_executor& ex) {
    return boost::asio::make_strand(pool_executor(ex));
}

}  // namespace strell_core::runtime
