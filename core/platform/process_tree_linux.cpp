#include "core/platform/process_tree.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <thread>
#include <unordered_set>

#include "core/platform/process_procfs_linux.hpp"

namespace strell_core::platform {

namespace asio = boost::asio;

void end_process_tree(std::uint32_t pid, bool leads_group) {
    const auto root = static_cast<pid_t>(pid);
    if (root <= 1) return;
    // Stop each process before looking below it again: a stopped process
    // can't start new ones, so a few rounds reach the whole tree even while
    // it is busy forking.
    std::unordered_set<pid_t> stopped;
    std::vector<pid_t> order;
    for (int round = 0; round < 16; ++round) {
        const auto links = procfs::read_links();
        bool added = false;
        for (pid_t p : procfs::descendants(links, root)) {
            if (!stopped.insert(p).second) continue;
            ::kill(p, SIGSTOP);
            order.push_back(p);
            added = true;
        }
        if (!added) break;
    }
    if (leads_group) ::killpg(root, SIGKILL);
    if (!stopped.count(root)) ::kill(root, SIGKILL);
    for (pid_t p : order) ::kill(p, SIGKILL);
}

namespace {

// Waits for the child's end without holding a thread: on the descriptor the
// kernel makes readable at its exit, else by polling.
asio::awaitable<void> await_exit(Child& child) {
    auto ex = co_await asio::this_coro::executor;
    if (child.exit_fd() >= 0) {
        const int fd = ::dup(child.exit_fd());
        if (fd >= 0) {
            asio::posix::stream_descriptor sd(ex, fd);
            boost::system::error_code ec;
            co_await sd.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
            (void)child.try_wait();
            if (child.status()) co_return;
        }
    }
    asio::steady_timer timer(ex);
    for (;;) {
        auto st = child.try_wait();
        if (!st || *st) co_return;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<void> kill_process_tree(ChildSlot& slot) {
    if (!slot) co_return;
    Child child = std::move(*slot);
    slot.reset();
    auto st = child.try_wait();
    if (!st || *st) co_return;  // already ended (or not ours to wait for)
    end_process_tree(child.pid(), child.leads_group());
    co_await await_exit(child);
}

bool adopt_orphaned_descendants(bool on) { return ::prctl(PR_SET_CHILD_SUBREAPER, on ? 1 : 0, 0, 0, 0) == 0; }

void end_own_descendants(std::chrono::milliseconds patience) {
    const pid_t self = ::getpid();
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto links = procfs::read_links();
        bool any = false;
        for (const auto& l : links) {
            if (l.ppid != self) continue;
            any = true;
            if (!l.ended) end_process_tree(static_cast<std::uint32_t>(l.pid), l.pgrp == l.pid);
            // Orphans below the ones ended here come to this process and are
            // collected on a later round.
            int status = 0;
            while (::waitpid(l.pid, &status, WNOHANG) < 0 && errno == EINTR) {
            }
        }
        if (!any || std::chrono::steady_clock::now() >= give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void end_held_child(ChildSlot& slot) {
    if (slot && !slot->status()) {
        end_process_tree(slot->pid(), slot->leads_group());
        (void)slot->wait();
    }
    slot.reset();
}

}  // namespace strell_core::platform
