#pragma once
// The runtime's own executor under a task's strand.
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

inline boost::asio::any_io_executor pool_executor(const boost::asio::any_io_executor& ex) {
    namespace asio = boost::asio;
    using Plain = asio::io_context::executor_type;
    // What a coroutine sees: the strand with work tracking asked of it.
    using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
    if (const auto* strand = ex.target<asio::strand<Tracked>>()) return strand->get_inner_executor();
    if (const auto* strand = ex.target<asio::strand<Plain>>()) return strand->get_inner_executor();
    return ex;
}

}  // namespace strell_core::runtime
