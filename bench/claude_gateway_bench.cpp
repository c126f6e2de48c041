// What the Claude gateway adds to a Claude app's POST /v1/messages: the same
// request sent through the gateway's real listener and straight to the
// upstream it forwards to (a plain loopback server standing in for the
// serving proxy), one keep-alive connection each, in the same run:
//   - a small whole reply: the added median per request;
//   - an event stream of 500 small chunks: the added median per chunk.
//
// Prints, the baseline being the direct request (or chunk) and the ratio
// through against direct:
//   claude gateway added p50 per request: V us (baseline B us, ratio R)
//   claude gateway added time per stream chunk: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.hpp"
#include "core/daemon/claude_gateway.hpp"
#include "core/runtime/runtime.hpp"

// Named, not anonymous: the test build compiles the benchmarks in shared batches.
namespace claude_gateway_bench {

using Clock = std::chrono::steady_clock;
constexpr int kStreamChunks = 500;
constexpr int kRounds = 400;
constexpr int kStreamRounds = 40;
constexpr std::string_view kWholeBody = R"({"type":"message","content":[{"type":"text","text":"hi"}]})";

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads into `buf` until it holds `end`; the bytes up to it are consumed.
bool read_through(int fd, std::string& buf, std::string_view end) {
    char tmp[65536];
    for (;;) {
        if (auto at = buf.find(end); at != std::string::npos) {
            buf.erase(0, at + end.size());
            return true;
        }
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
}

// The upstream: every request answered with a whole body, or with 500
// chunks each in a write of its own when its body asks for a stream.
void serve_upstream(int fd) {
    std::string buf;
    char tmp[65536];
    const std::string event = "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"x\"}}\n\n";
    char size[16];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", event.size());
    const std::string chunk = std::string(size, static_cast<std::size_t>(n)) + event + "\r\n";
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(kWholeBody.size()) + "\r\n\r\n" + std::string(kWholeBody);
    for (;;) {
        std::size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
            if (got <= 0) return ::close(fd), void();
            buf.append(tmp, static_cast<std::size_t>(got));
        }
        std::size_t length = 0;
        for (std::string_view key : {"Content-Length: ", "content-length: "})
            if (auto at = buf.find(key); at != std::string::npos && at < head_end)
                length = std::strtoul(buf.c_str() + at + key.size(), nullptr, 10);
        while (buf.size() < head_end + 4 + length) {
            const ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
            if (got <= 0) return ::close(fd), void();
            buf.append(tmp, static_cast<std::size_t>(got));
        }
        const bool stream = buf.substr(head_end + 4, length).find("\"stream\":true") != std::string::npos;
        buf.erase(0, head_end + 4 + length);
        if (!stream) {
            if (!send_all(fd, whole)) break;
            continue;
        }
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"))
            break;
        bool ok = true;
        for (int i = 0; i < kStreamChunks && ok; ++i) ok = send_all(fd, chunk);
        if (!ok || !send_all(fd, "0\r\n\r\n")) break;
    }
    ::close(fd);
}

void run_upstream(int listener) {
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::thread(serve_upstream, fd).detach();
    }
}

// One request on a kept connection; the microseconds it took.
double timed_post(int fd, const std::string& request, bool stream, std::string& buf) {
    const auto begun = Clock::now();
    if (!send_all(fd, request)) std::abort();
    if (stream) {
        if (!read_through(fd, buf, "\r\n0\r\n\r\n")) std::abort();
    } else {
        if (!read_through(fd, buf, "\r\n\r\n")) std::abort();
        if (!read_through(fd, buf, "}]}")) std::abort();
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - begun).count();
}

double median_of(std::uint16_t port, bool stream, int rounds) {
    const int fd = strell_bench::connect_to_loopback(port);
    if (fd < 0) std::abort();
    const std::string body = stream ? R"({"model":"qwen","stream":true,"max_tokens":8})" : R"({"model":"qwen","max_tokens":8})";
    const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "anthropic-version: 2023-06-01\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buf;
    std::vector<double> times;
    for (int i = 0; i < rounds / 10; ++i) (void)timed_post(fd, request, stream, buf);  // warm-up
    for (int i = 0; i < rounds; ++i) times.push_back(timed_post(fd, request, stream, buf));
    ::close(fd);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace claude_gateway_bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    using namespace claude_gateway_bench;
    std::uint16_t upstream_port = 0;
    const int listener = strell_bench::listen_on_loopback(upstream_port);
    std::thread(run_upstream, listener).detach();

    std::uint16_t gateway_port = 0;
    ::close(strell_bench::listen_on_loopback(gateway_port));
    ::setenv("TARNWICK_CLAUDE_GATEWAY_PORT", std::to_string(gateway_port).c_str(), 1);
    ::setenv("TARNWICK_SERVE_PORT", std::to_string(upstream_port).c_str(), 1);

    using namespace strell_core;
    runtime::Runtime rt;
    connect::ServingModel qwen;
    qwen.name = "qwen";
    serve::anthropic::ServedModelsWatch models{{qwen}};
    runtime::CancellationToken stop;
    boost::asio::co_spawn(boost::asio::make_strand(rt.executor()),
                          daemon::run_claude_gateway_listener(rt.executor(), models, nullptr, {}, stop),
                          boost::asio::detached);
    for (int i = 0; i < 200; ++i) {
        const int fd = strell_bench::connect_to_loopback(gateway_port);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const double direct = median_of(upstream_port, false, kRounds);
    const double through = median_of(gateway_port, false, kRounds);
    std::printf("claude gateway added p50 per request: %.2f us (baseline %.2f us, ratio %.2f)\n", through - direct,
                direct, through / direct);
    const double direct_stream = median_of(upstream_port, true, kStreamRounds);
    const double through_stream = median_of(gateway_port, true, kStreamRounds);
    std::printf("claude gateway added time per stream chunk: %.3f us (baseline %.3f us, ratio %.2f)\n",
                (through_stream - direct_stream) / kStreamChunks, direct_stream / kStreamChunks, through_stream / direct_stream);
    stop.cancel();
    rt.stop();
    return 0;
}
