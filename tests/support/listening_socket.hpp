#pragma once
// A Unix stream socket listening at a path, for tests that need something to
// be there (a display's socket): it takes connections until it is closed,
// and with `turn_away` closes each one as soon as it comes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace strell_test_support {

class ListeningSocket {
public:
    explicit ListeningSocket(const std::filesystem::path& path, bool turn_away = false) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
        if (listening_ && turn_away) {
            turning_ = std::thread([this] {
                while (!closing_) {
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, 50) > 0) ::close(::accept(fd_, nullptr, nullptr));
                }
            });
        }
    }
    ~ListeningSocket() { close(); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    bool listening() const { return listening_; }
    // Stops listening; the socket file stays, and nobody answers at it.
    void close() {
        closing_ = true;
        if (turning_.joinable()) turning_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::atomic<bool> closing_{false};
    std::thread turning_;
};

}  // namespace strell_test_support
