/*
 * Listens on a Unix stream socket at the control pipe's path and answers one request line per
 * connection, all on a single thread. The constructor prepares the socket and the wake pipe before
 * it starts the thread, which accepts a connection, reads and parses its line, asks the scripted
 * answer and then replies or holds the connection. The recorded requests are shared with the
 * test's thread under the mutex. Destruction writes to the wake pipe and joins before it closes
 * anything the thread uses.
 */
#include "tests/support/agent_stand_in.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/daemon/ipc/client.hpp"

namespace strell_test_support {

namespace ipc = strell_core::daemon::ipc;

struct AgentStandIn::State {
    Answer answer;
    std::filesystem::path socket;
    int listener = -1;
    int wake[2] = {-1, -1};  // written once to end the thread
    mutable std::mutex mu;
    std::vector<ipc::Request> requests;
    std::vector<int> held;  // connections kept in silence
    std::thread thread;

    // Waits for `fd` to be readable; false once the stand-in is ending.
    bool wait_readable(int fd) const {
        // Polling the wake pipe beside `fd` lets the destructor end a wait that has no timeout.
        // The byte is never read out, so each later wait sees the end too.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        while (::poll(p, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        return (p[1].revents & POLLIN) == 0;
    }

    void serve(int conn) {
        std::string line;
        char buf[4096];
        // A request may arrive in several reads; whatever follows the first newline is ignored.
        while (line.find('\n') == std::string::npos) {
            if (!wait_readable(conn)) return void(::close(conn));
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) return void(::close(conn));
            line.append(buf, static_cast<std::size_t>(n));
        }
        auto request = ipc::read_ipc_request(line.substr(0, line.find('\n')));
        if (!request) return void(::close(conn));
        // Called without the lock, so a scripted answer may itself call requests().
        std::optional<ipc::Reply> reply = answer(*request);
        {
            // Recorded before the reply goes out, so a client that has its reply can count on
            // finding the request in requests().
            std::lock_guard lock(mu);
            requests.push_back(*request);
            if (!reply) {
                held.push_back(conn);
                return;
            }
        }
        std::string text;
        ipc::write_ipc_reply(*reply, text);
        text += '\n';
        (void)!::send(conn, text.data(), text.size(), MSG_NOSIGNAL);
        ::close(conn);
    }

    void run() {
        while (wait_readable(listener)) {
            const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0) serve(conn);
        }
    }
};

AgentStandIn::AgentStandIn(Answer answer) : st_(std::make_unique<State>()) {
    st_->answer = std::move(answer);
    const auto path = ipc::control_pipe_path();
    if (path.own_dir) {
        std::filesystem::create_directories(path.dir);
        ::chmod(path.dir.c_str(), 0700);
    }
    st_->socket = path.socket;
    ::unlink(st_->socket.c_str());
    st_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, st_->socket.c_str(), sizeof addr.sun_path - 1);
    if (st_->listener < 0 || ::bind(st_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(st_->listener, 16) != 0 || ::pipe2(st_->wake, O_CLOEXEC) != 0)
        throw std::runtime_error("agent stand-in: can't listen on " + st_->socket.string() + ": " +
                                 std::strerror(errno));
    ::chmod(st_->socket.c_str(), 0600);
    // The thread borrows the State by raw pointer, which holds because the destructor joins before
    // `st_` is released.
    st_->thread = std::thread([s = st_.get()] { s->run(); });
}

AgentStandIn::~AgentStandIn() {
    (void)!::write(st_->wake[1], "x", 1);
    // After the join nobody else touches `held`, so it is read without the lock.
    st_->thread.join();
    for (int fd : st_->held) ::close(fd);
    ::close(st_->listener);
    ::close(st_->wake[0]);
    ::close(st_->wake[1]);
    ::unlink(st_->socket.c_str());
}

std::vector<ipc::Request> AgentStandIn::requests() const {
    std::lock_guard lock(st_->mu);
    return st_->requests;
}

AgentStandIn::Answer AgentStandIn::always(ipc::Reply reply) {
    return [reply = std::move(reply)](const ipc::Request&) { return std::optional<ipc::Reply>(reply); };
}

}  // namespace strell_test_support
