#include "app/connect/finish_disconnects.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <exception>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/uninstall/removal.hpp"
#include "core/connect/waiting.hpp"
#include "core/settings/paths.hpp"
#include "core/platform/process.hpp"
#include "core/platform/process_helper.hpp"

namespace tarnwick::connect {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sc = strell_core;
namespace calls = strell_core::daemon::agent_calls;
namespace ipc = strell_core::daemon::ipc;
using sc::Result;

namespace {

sc::CoreError errno_io() { return sc::CoreError::io(std::error_code(errno, std::generic_category())); }

// The lock of the root's finishing run, or none when another process holds
// it. Never truncated nor written: the lock alone says that one runs.
Result<std::optional<sc::platform::UniqueFd>> lock_finishing(const fs::path& root) {
    const fs::path file = sc::paths::connect_state_dir(root) / kFinishDisconnectsLockFile;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return sc::unexpected(errno_io());
    sc::platform::UniqueFd held(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<sc::platform::UniqueFd>();
        return sc::unexpected(errno_io());
    }
    return std::optional<sc::platform::UniqueFd>(std::move(held));
}

// Whether there is still anything to work in: the root is there, not being
// removed, and holds its connect folder.
bool folder_still_there(const fs::path& root) {
    std::error_code ec;
    if (fs::exists(uninstall::removal_mark_path(root), ec) || ec) return false;
    return fs::is_directory(sc::paths::connect_state_dir(root), ec);
}

Result<std::optional<std::chrono::seconds>> one_round(const fs::path& root) {
    try {
        return sc::connect::finish_disconnects_round(root);
    } catch (const std::exception& e) {
        return sc::unexpected(sc::CoreError::other(e.what()));
    }
}

// Rounds until none is needed, an agent answers or a round fails.
asio::awaitable<Result<void>> finishing_rounds(fs::path root, sc::runtime::BlockingPool& blocking,
                                               calls::AgentCallSettings agent, FinishDisconnectsSettings settings) {
    Result<void> result;
    bool more = true;
    while (more && folder_still_there(root)) {
        // An agent that answers carries the waiting changes out itself.
        ipc::Request question = ipc::request::Status{};
        auto answered = co_await calls::ask_agent(std::move(question), agent);
        if (answered) break;
        auto job = [root] { return one_round(root); };
        auto round = co_await blocking.run(std::move(job));
        if (!round) {
            result = sc::unexpected(std::move(round).error());
            break;
        }
        more = round->has_value();
        if (more) {
            asio::steady_timer timer(co_await asio::this_coro::executor, settings.pause(**round));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return result;
}

}  // namespace

asio::awaitable<Result<void>> run_finish_disconnects(std::optional<std::uint32_t> after, fs::path root,
                                                     sc::runtime::BlockingPool& blocking,
                                                     calls::AgentCallSettings agent,
                                                     FinishDisconnectsSettings settings) {
    if (!folder_still_there(root)) co_return Result<void>{};
    auto lock = lock_finishing(root);
    if (!lock) co_return sc::unexpected(std::move(lock).error());
    if (!*lock) co_return Result<void>{};  // another one does the work
    // The quitting agent may still answer on the pipe while it shuts down.
    if (after) {
        auto wait = [pid = *after, limit = settings.after_limit] { sc::platform::wait_for_process_exit(pid, limit); };
        co_await blocking.run(std::move(wait));
    }
    co_return co_await finishing_rounds(std::move(root), blocking, std::move(agent), std::move(settings));
}

}  // namespace tarnwick::connect
