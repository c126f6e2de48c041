// What the gateway's check of who connected costs at accept: a loopback
// connection made, accepted and closed, with and without the question to
// the kernel for the owner of the connecting socket, and that question
// alone. The gateway asks once per connection, never per request.
//
// Prints, after Google Benchmark's own table:
//   accept with owner check: V us (baseline B us, ratio R)
//   owner check alone: V us (baseline B us, ratio R)   [baseline: the accept]

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/collect_runs.hpp"
#include "core/platform/socket_owner.hpp"

using namespace strell_core;

namespace {

struct Listener {
    int fd = -1;
    sockaddr_in at{};
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::listen(fd, 128);
        socklen_t len = sizeof at;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
    }
    ~Listener() { ::close(fd); }
};

// One connection made and accepted; the owner asked when `check`.
void connect_and_accept(const Listener& l, bool check, benchmark::State& state) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No TIME_WAIT pile-up over a long run: the client's close resets.
    const linger hard{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&l.at), sizeof l.at) != 0) state.SkipWithError("connect");
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int accepted = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (check) {
        const platform::LocalPeer owner = platform::look_up_local_peer(accepted);
        if (owner.owner != platform::own_user()) state.SkipWithError("the owner wasn't this user");
        benchmark::DoNotOptimize(owner);
    }
    ::close(client);
    ::close(accepted);
}

void accept_plain(benchmark::State& state) {
    Listener l;
    for (auto _ : state) connect_and_accept(l, false, state);
}

void accept_checked(benchmark::State& state) {
    Listener l;
    for (auto _ : state) connect_and_accept(l, true, state);
}

void owner_alone(benchmark::State& state) {
    Listener l;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<const sockaddr*>(&l.at), sizeof l.at);
    const int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    for (auto _ : state) benchmark::DoNotOptimize(platform::look_up_local_peer(accepted));
    ::close(client);
    ::close(accepted);
}

BENCHMARK(accept_plain)->Name("accept/plain");
BENCHMARK(accept_checked)->Name("accept/owner_checked");
BENCHMARK(owner_alone)->Name("accept/owner_check_alone");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    strell_bench::print_ratio_us(collect.runs, "accept with owner check", "accept/owner_checked", "accept/plain");
    strell_bench::print_ratio_us(collect.runs, "owner check alone", "accept/owner_check_alone", "accept/plain");
    benchmark::Shutdown();
    return 0;
}
