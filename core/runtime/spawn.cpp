#include "core/runtime/spawn.hpp"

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
           OnTaskFailure on_failure) {
    boost::asio::co_spawn(std::move(ex), std::move(task),
                          [name = std::move(name), on_failure = std::move(on_failure)](std::exception_ptr e) {
                              if (!e) return;
                              LOG_ERROR(kTarget, "background task failed", {"task", name},
                                        {"error", describe_exception(e)});
                              if (on_failure) on_failure(e);
                          });
}

}  // namespace strell_core::runtime
