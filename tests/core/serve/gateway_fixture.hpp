#pragma once
// The real gateway on a free loopback port, with a scriptable stand-in as
// this computer's engine (or, when a test routes there, as a cloud
// provider), and a raw client that reads the reply's bytes as they come.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "core/log/capture.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serve/forward/inference.hpp"
#include "core/serve/server.hpp"
#include "tests/support/gateway_client.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/eventually.hpp"

namespace serve_test {

namespace asio = boost::asio;
namespace sv = strell_core::serve;
namespace routing = strell_core::routing;
namespace runtime = strell_core::runtime;
using strell_core::log::Capture;
using strell_test_support::eventually;
using strell_test_support::HttpStandIn;
using strell_test_support::ScopedEnv;
using namespace std::chrono_literals;

// A raw client that reads the reply's bytes as they come.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool post(std::string_view path, std::string_view body) {
        std::string req = "POST " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        return connected_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    // Reads until `what` has arrived (true) or the limit passed.
    bool read_until(std::string_view what, std::chrono::milliseconds limit = 10s) {
        const strell_test_support::Deadline end(limit);
        while (got.find(what) == std::string::npos) {
            const auto left = end.left();
            if (left <= 0ms) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got.find(what) != std::string::npos;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string got;

private:
    int fd_ = -1;
    bool connected_ = false;
};

struct Gateway : ::testing::Test {
    runtime::Runtime rt;
    HttpStandIn engine;
    std::uint16_t port = strell_test_support::free_tcp_port();
    runtime::Watch<bool> peer_serving{false};
    runtime::Watch<bool> lan_bound{false};
    std::shared_ptr<sv::GatewayContext> gateway = std::make_shared<sv::GatewayContext>();
    std::pair<runtime::Sender<sv::UsageRecord>, runtime::Receiver<sv::UsageRecord>> usage =
        runtime::channel<sv::UsageRecord>(16);
    runtime::CancellationToken stop;
    std::future<strell_core::Result<void>> run;
    Capture logs{"strell_core::serve", "strell_core::requests"};
    sv::ForwardingSetup setup;
    // The gateway's own route: this computer's engine unless a test says otherwise.
    routing::GatewayRouting own;
    // The engine as the agent tells it. Routes name the stand-in's port
    // unless a test moves the engine off the configured port.
    sv::LocalEngine local_engine = [] {
        sv::LocalEngine e;
        e.key = "engine-key";
        return e;
    }();

    ~Gateway() override {
        stop.cancel();
        if (run.valid()) run.wait_for(10s);
    }
    void start() {
        own.local_port = local_engine.configured_port != 0 ? local_engine.configured_port : engine.port();
        gateway->gateway_routing.send(own);
        gateway->local_engine.send(local_engine);
        gateway->local_serving.send(true);
        gateway->usage = std::make_shared<const sv::UsageSender>(usage.first);
        setup.environment = {};  // read as the agent reads it at its start, after the test's variables
        gateway->inference = std::make_shared<sv::ForwardingInference>(setup);
        run = asio::co_spawn(asio::make_strand(rt.executor()),
                             sv::run_gateway_server(rt.executor(), port, peer_serving, lan_bound, gateway, stop, {}),
                             asio::use_future);
        ASSERT_TRUE(logs.wait_for("serving proxy bound")) << logs.text();
    }
};

}  // namespace serve_test
