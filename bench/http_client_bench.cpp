// The outbound HTTP client against a raw socket on loopback, in the same run:
// the round trip of a small request on a kept-alive connection, and the rate
// of a long streamed body. Both sides talk to the same minimal server and run
// on the same runtime, so the ratio is what the client itself costs.
//
// Prints, after Google Benchmark's own table:
//   http round trip: V us (baseline B us, ratio R)
//   http round trip processor time: V us (baseline B us, ratio R)
//   http streamed throughput: V MB/s (baseline B MB/s, ratio R)

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/collect_runs.hpp"
#include "core/http/client.hpp"
#include "bench/loopback.hpp"
#include "core/runtime/runtime.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace strell_core;

namespace {

// Measures four loops, two through the client and two over a bare socket, against a blocking
// server in the same process. main starts the server and the runtime and puts both in globals,
// because a benchmark function receives nothing but its State. on_runtime then blocks on one
// coroutine per run, which connects its socket or creates its client before the loop and keeps it
// for every iteration. The collected runs become ratios at the end. The server has to outlive its
// clients, since its destructor joins their connection threads.
constexpr std::size_t kStreamBytes = 64u << 20;
// Has to divide kStreamBytes evenly: 67,108,864 / 65,536 is 1024 whole writes. With a remainder
// the last write would run past the announced Content-Length.
constexpr std::size_t kStreamWrite = 64u << 10;
const std::string kSmallReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A blocking server: one thread per connection, keep-alive, GET /small and
// GET /stream (kStreamBytes in kStreamWrite writes).
class LoopbackServer {
public:
    LoopbackServer() {
        // Fills port_ before the thread starts, so port() is valid once the constructor returns.
        // The thread starts in the body because accept_loop uses conns_, which is declared, and so
        // initialized, after accept_.
        fd_ = strell_bench::listen_on_loopback(port_);
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The accept thread appends to conns_ without a lock, so the vector may be walked only
        // after this join. A serve thread ends when its peer closes; a client still holding a
        // connection open would stall the next line.
        accept_.join();
        for (auto& t : conns_) t.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void accept_loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // serve takes over the descriptor and closes it.
            conns_.emplace_back([c] { serve(c); });
        }
    }
    static void serve(int c) {
        std::string in;
        char buf[4096];
        std::string chunk(kStreamWrite, 'x');
        const std::string stream_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStreamBytes) + "\r\n\r\n";
        while (true) {
            // The buffer can hold part of a head or more than one. Reading goes on until a blank
            // line turns up, and only the bytes through it are erased, so the start of a following
            // request is kept. Request bodies aren't handled, so requests must have none.
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                in.append(buf, static_cast<std::size_t>(n));
            }
            const bool stream = in.compare(0, 11, "GET /stream") == 0;
            in.erase(0, end + 4);
            if (!stream) {
                if (::write(c, kSmallReply.data(), kSmallReply.size()) < 0) break;
                continue;
            }
            if (::write(c, stream_head.data(), stream_head.size()) < 0) break;
            for (std::size_t sent = 0; sent < kStreamBytes; sent += kStreamWrite)
                if (::write(c, chunk.data(), kStreamWrite) < 0) break;
        }
        ::close(c);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::vector<std::thread> conns_;
};

LoopbackServer* g_server = nullptr;
runtime::Runtime* g_runtime = nullptr;

std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(g_server->port()) + path; }

std::string request_bytes(const char* path) {
    return std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(g_server->port()) + "\r\n\r\n";
}

asio::awaitable<tcp::socket> raw_connection() {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), g_server->port()), asio::use_awaitable);
    s.set_option(tcp::no_delay(true));
    co_return s;
}

asio::awaitable<void> raw_round_trips(benchmark::State& state) {
    tcp::socket s = co_await raw_connection();
    const std::string req = request_bytes("/small");
    // Exactly one reply long, 40 bytes, so async_read completes when the whole reply is in and
    // leaves nothing over for the next iteration. Nothing is parsed.
    std::string reply(kSmallReply.size(), '\0');
    for (auto _ : state) {
        co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
        co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
    }
}

// One GET of `path` per iteration, its body taken piece by piece as a relay
// would; the body must be `size` bytes.
asio::awaitable<void> client_requests(benchmark::State& state, const char* path, std::size_t size) {
    auto client = http::Client::create();
    const std::string target = url(path);
    for (auto _ : state) {
        http::Request r;
        r.url = target;
        auto reply = co_await client->send(std::move(r));
        if (!reply) {
            state.SkipWithError(reply.error().text().c_str());
            break;
        }
        std::size_t got = 0;
        while (true) {
            auto piece = co_await reply->next_piece();
            // An error and an empty piece both end the loop; a body cut short is then caught by
            // the size check below.
            if (!piece || piece->empty()) break;
            got += piece->size();
        }
        if (got != size) {
            state.SkipWithError("short body");
            break;
        }
    }
}

asio::awaitable<void> client_round_trips(benchmark::State& state) { co_await client_requests(state, "/small", 2); }

asio::awaitable<void> raw_streams(benchmark::State& state) {
    tcp::socket s = co_await raw_connection();
    const std::string req = request_bytes("/stream");
    // Must equal the head serve builds, 45 bytes here, as the loop finds the end of a reply by
    // counting alone.
    const std::size_t head = ("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kStreamBytes) + "\r\n\r\n").size();
    std::vector<char> buf(64 * 1024);
    for (auto _ : state) {
        co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
        std::size_t got = 0;
        while (got < head + kStreamBytes) {
            std::size_t want = std::min(buf.size(), head + kStreamBytes - got);
            got += co_await s.async_read_some(asio::buffer(buf.data(), want), asio::use_awaitable);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

asio::awaitable<void> client_streams(benchmark::State& state) {
    co_await client_requests(state, "/stream", kStreamBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// Processor time of the whole process (client, runtime threads and server).
double process_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // User and system time added up: 1.5 s of user and 0.25 s of system time give 1.75.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The coroutine is a template argument so that each instantiation is a plain function BENCHMARK
// can register. Processor time spans the whole block_on, setup included, while elapsed time covers
// just the loop. The floor of 1 keeps the division defined when no iteration ran.
template <asio::awaitable<void> (*Body)(benchmark::State&)>
void on_runtime(benchmark::State& state) {
    const double before = process_cpu_seconds();
    g_runtime->block_on(Body(state));
    // Processor time per iteration in microseconds; less disturbed by other
    // load on the machine than the elapsed time.
    state.counters["process_cpu_us"] =
        (process_cpu_seconds() - before) * 1e6 / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// Elapsed time is used because the server works on threads of its own, which the default clock,
// the calling thread's processor time, leaves out.
BENCHMARK(on_runtime<raw_round_trips>)->Name("round_trip/raw_socket")->UseRealTime()->MinTime(1.0);
BENCHMARK(on_runtime<client_round_trips>)->Name("round_trip/client")->UseRealTime()->MinTime(1.0);
BENCHMARK(on_runtime<raw_streams>)->Name("stream/raw_socket")->UseRealTime()->MinTime(2.0);
BENCHMARK(on_runtime<client_streams>)->Name("stream/client")->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Declared before the runtime so that it is destroyed after it.
    LoopbackServer server;
    runtime::Runtime rt;
    g_server = &server;
    g_runtime = &rt;
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);

    // real_accumulated_time is the total in seconds over the run: 0.5 s for 10,000 iterations
    // gives 50 us.
    auto per_iteration_us = [&](const std::string& name) {
        const auto& r = collect.runs.at(name);
        return r.real_accumulated_time / static_cast<double>(r.iterations) * 1e6;
    };
    // Decimal megabytes: 10 bodies of 67,108,864 bytes in 1 s come to about 671 MB/s.
    auto mb_per_s = [&](const std::string& name) {
        const auto& r = collect.runs.at(name);
        return static_cast<double>(r.iterations) * kStreamBytes / r.real_accumulated_time / 1e6;
    };
    // A filter on the command line can leave out either side, and at() throws on a missing name.
    // For times a ratio above 1 means the client is slower; for throughput, one below 1.
    if (collect.runs.count("round_trip/client") && collect.runs.count("round_trip/raw_socket")) {
        double c = per_iteration_us("round_trip/client"), b = per_iteration_us("round_trip/raw_socket");
        std::printf("http round trip: %.1f us (baseline %.1f us, ratio %.2f)\n", c, b, c / b);
        double cc = collect.runs.at("round_trip/client").counters.at("process_cpu_us");
        double cb = collect.runs.at("round_trip/raw_socket").counters.at("process_cpu_us");
        std::printf("http round trip processor time: %.1f us (baseline %.1f us, ratio %.2f)\n", cc, cb, cc / cb);
    }
    if (collect.runs.count("stream/client") && collect.runs.count("stream/raw_socket")) {
        double c = mb_per_s("stream/client"), b = mb_per_s("stream/raw_socket");
        std::printf("http streamed throughput: %.0f MB/s (baseline %.0f MB/s, ratio %.2f)\n", c, b, c / b);
    }
    benchmark::Shutdown();
    return 0;
}
