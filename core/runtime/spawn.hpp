#pragma once
// The one way background tasks start. A task that ends by an exception is
// never silent: the exception is logged at error with the task's name, and a
// task the caller cannot live without hands the failure on through
// `on_failure`, so the run can end instead of going on deaf.
//
//   runtime::spawn(strand, "control pipe server", serve(...),
//                  [stop] { stop->request(); });

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class cancellation_signal;
}

namespace strell_core::runtime {

// Called on the task's executor after the failure was logged.
using OnTaskFailure = std::function<void(std::exception_ptr)>;

// With `cancel`, the task's cancellation slot is bound to it (an emit calls
// off what the task awaits), and the signal is kept until the task has ended.
void spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task,
           OnTaskFailure on_failure = {}, std::shared_ptr<boost::asio::cancellation_signal> cancel = {});

// The text logged for an escaped exception (its what(), or a placeholder for
// exceptions that are not std::exception).
std::string describe_exception(std::exception_ptr e);

}  // namespace strell_core::runtime
