#include "core/runtime/spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <utility>

#include "core/log/log.hpp"

namespace strell_core::runtime {

namespace {
constexpr std::string_view kTarget = "strell_core::runtime::spawn";
}

std::string describe_exception(std::exception_ptr e) {
    if (!e) return "no exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

void spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task,
           OnTaskFailure on_failure, std::shared_ptr<boost::asio::cancellation_signal> cancel) {
    auto done = [name = std::move(name), on_failure = std::move(on_failure), cancel](std::exception_ptr e) {
        if (!e) return;
        LOG_ERROR(kTarget, "background task failed", {"task", name}, {"error", describe_exception(e)});
        if (on_failure) on_failure(e);
    };
    if (!cancel) {
        boost::asio::co_spawn(std::move(ex), std::move(task), std::move(done));
        return;
    }
    const boost::asio::cancellation_slot slot = cancel->slot();
    boost::asio::co_spawn(std::move(ex), std::move(task), boost::asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace strell_core::runtime
