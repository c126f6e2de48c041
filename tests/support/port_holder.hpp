#pragma once
// Other programs' listeners on loopback ports: one that holds a port, for
// tests of what happens when a port is taken, and one that never answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace strell_test_support {

class PortHolder {
public:
    // 0: a port the system chooses. Connections wait in a queue of
    // `backlog` until someone accepts them from fd().
    explicit PortHolder(std::uint16_t port = 0, int backlog = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // As servers do: a port free_tcp_port reserved is taken all the same.
        const int on = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        socklen_t len = sizeof at;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, backlog) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            ADD_FAILURE() << "no listener on port " << port;
        port_ = ntohs(at.sin_port);
    }
    ~PortHolder() { release(); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback listener that never accepts, its queue filled: connects to it
// neither succeed nor fail until their caller gives up.
class HangingListener {
public:
    HangingListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(listener_.port());
        // Non-blocking connects fill the queue without waiting for it.
        for (int i = 0; i < 4; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
    }
    ~HangingListener() {
        for (int c : fillers_) ::close(c);
    }
    HangingListener(const HangingListener&) = delete;
    HangingListener& operator=(const HangingListener&) = delete;

    std::uint16_t port() const { return listener_.port(); }

private:
    PortHolder listener_{0, 0};
    std::vector<int> fillers_;
};

}  // namespace strell_test_support
