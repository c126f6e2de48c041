#pragma once
// A proxy for tests, on 127.0.0.1 only: CONNECT tunnels and plain requests in
// absolute form, every one of them logged. It reaches loopback only: a
// tunnel to host:port, or a request for http://host:port/..., connects to
// 127.0.0.1:port whatever the host, so tests can use names that resolve
// nowhere. It can refuse every tunnel with a status of the test's choice.
// It runs on a thread of its own; every method may be called from the test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_stand_in.hpp"

namespace strell_test_support {

class ConnectProxy {
public:
    struct Entry {
        std::uint64_t connection = 0;
        std::string method;  // "CONNECT", or the plain request's method
        std::string target;  // "host:port", or the absolute address
        HttpHeaders headers;
    };

    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // From now on every request is answered with this status (none: served).
    void refuse_with(std::optional<unsigned> status);

    std::vector<Entry> log() const;
    bool wait_for_entries(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace strell_test_support
