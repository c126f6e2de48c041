#pragma once
// The one way background tasks start. A task that ends by an exception is
// never silent: the exception is logged at error with the task's name, and a
// task the caller cannot live without hands the failure on through
// `on_failure`, so the run can end instead of going on deaf.
//
// Every task runs one step at a time: given a strand it runs on it, and given
// the bare executor of a context that several threads run (the runtime's) it
// gets a strand of its own. The two sides of a race (`a || b`) then never run
// at once, so the loser's cancellation never reaches an operation that is
// completing on another thread, whose socket may already be gone.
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
class execution_context;
}

namespace strell_core::runtime {

// Called on the task's executor after the failure was logged.
using OnTaskFailure = std::function<void(std::exception_ptr)>;

// With `cancel`, the task's cancellation slot is bound to it (an emit calls
// off what the task awaits), and the signal is kept until the task has ended.
void spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task,
           OnTaskFailure on_failure = {}, std::shared_ptr<boost::asio::cancellation_signal> cancel = {});

// Says that several threads run `ctx`, so tasks spawned on its bare executor
// get strands of their own. The runtime marks its io_context so.
void mark_run_by_several_threads(boost::asio::execution_context& ctx);

// The text logged for an escaped exception (its what(), or a placeholder for
// exceptions that are not std::exception).
std::string describe_exception(std::exception_ptr e);

}  // namespace strell_core::runtime
