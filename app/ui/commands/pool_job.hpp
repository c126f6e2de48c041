#pragma once
// A command's file work on the blocking pool, so that a slow disk or a held
// connect.lock never stalls the runtime's few threads. A job that throws (or
// is dropped with the pool) ends with the runtime's description of that end.
// The job is a named object that is moved from: g++ 12 destroys a lambda
// handed straight to a coroutine inside a co_await twice.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "core/base/result.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/spawn.hpp"

namespace tarnwick::ui::commands {

template <class F>
boost::asio::awaitable<strell_core::Expected<std::invoke_result_t<F&>, std::string>> run_pool_job(
    strell_core::runtime::BlockingPool& pool, F& job) {
    std::optional<std::invoke_result_t<F&>> out;
    std::exception_ptr failure;
    try {
        out.emplace(co_await pool.run(std::move(job)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!out)
        co_return strell_core::unexpected(failure ? strell_core::runtime::describe_exception(failure)
                                                  : std::string("the work was dropped before it ran"));
    co_return std::move(*out);
}

}  // namespace tarnwick::ui::commands
