// The streaming download and the SHA-256 module against plain baselines in
// the same run: a download from a loopback server to the data disk beside a
// plain loopback read and a plain write of the same size (the lower of the
// two bounds what a download can reach), and hashing a file beside
// `sha256sum` on the same file, whose rate also bounds a hashed download.
// Each figure is the best of three runs.
//
// Prints:
//   download: V MB/s (baseline B MB/s, ratio R)
//   download with sha256: V MB/s (baseline B MB/s, ratio R)
//   model download: V MB/s (baseline B MB/s, ratio R)
//   sha256: V MB/s (baseline B MB/s, ratio R)
//   download with sha256, sha256sum bound: V MB/s (baseline B MB/s, ratio R)
//
// The folder written to is BENCH_DIR when set, else "bench" in the data root;
// the files written are removed afterwards, and the folder when it was made
// here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/control/client.hpp"
#include "core/daemon/deploy/deploy_flow.hpp"
#include "core/daemon/model_downloads/registry.hpp"
#include "core/http/download.hpp"
#include "core/http/client.hpp"
#include "core/settings/paths.hpp"
#include "bench/loopback.hpp"
#include "core/runtime/runtime.hpp"
#include "core/base/sha256.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace strell_core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBytes = 512u << 20;
constexpr std::size_t kWriteSize = 256u << 10;

// One GET per connection: a head with Content-Length, then kBytes.
class FileServer {
public:
    FileServer() {
        fd_ = strell_bench::listen_on_loopback(port_);
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~FileServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        for (auto& t : conns_) t.join();
    }
    std::uint16_t port() const { return port_; }
    std::size_t head_size() const { return head().size(); }

private:
    static std::string head() { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) + "\r\n\r\n"; }
    void accept_loop() {
        while (true) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            conns_.emplace_back([c] { serve(c); });
        }
    }
    static void serve(int c) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) {
                ::close(c);
                return;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        const std::string h = head();
        std::string chunk(kWriteSize, 'x');
        bool ok = ::write(c, h.data(), h.size()) >= 0;
        for (std::size_t sent = 0; ok && sent < kBytes; sent += kWriteSize) ok = ::write(c, chunk.data(), kWriteSize) >= 0;
        ::shutdown(c, SHUT_WR);
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_;
    std::vector<std::thread> conns_;
};

double best_mb_per_s(std::size_t bytes, const std::function<bool()>& run) {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (!run()) return 0;
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(bytes) / secs / 1e6);
    }
    return best;
}

bool plain_read(const FileServer& server) {
    const int s = strell_bench::connect_to_loopback(server.port());
    if (s < 0) return false;
    const std::string req = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(s, req.data(), req.size()) < 0) return false;
    std::vector<char> buf(64u << 10);
    std::size_t got = 0;
    const std::size_t want = server.head_size() + kBytes;
    while (got < want) {
        ssize_t n = ::read(s, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(s);
    return got == want;
}

bool plain_write(const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::string block(1u << 20, 'x');
    bool ok = true;
    for (std::size_t done = 0; ok && done < kBytes; done += block.size())
        ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

asio::awaitable<bool> fetch(http::Client client, std::string url, std::optional<std::string> digest, fs::path dest,
                            runtime::BlockingPool* pool) {
    download::DownloadSettings settings;
    auto done = co_await download::download_with_timeout(std::move(client), std::move(url), std::move(digest),
                                                         std::move(dest), *pool, settings);
    if (!done) std::fprintf(stderr, "download failed: %s\n", done.error().to_string().c_str());
    co_return done.has_value();
}

// One model download as the agent makes it: the task streams the file and
// reports, the outcomes go through the main loop's bookkeeping until the
// pipeline is installed.
asio::awaitable<bool> model_download(daemon::model_downloads::DownloadContext launch,
                                     daemon::JobOutcomeReceiver* outcomes, fs::path root) {
    namespace md = daemon::model_downloads;
    state::LanguageModel lm;
    lm.pipeline_id = "bench";
    lm.model_name = "bench.gguf";
    state::DesiredState desired;
    desired.pipelines.push_back(state::PipelineEntry{lm});
    md::DownloadRegistry registry;
    md::start_or_join_download(registry, launch, "bench", "bench.gguf", std::nullopt);
    daemon::LocalWaiters waiters;
    std::optional<state::Session> session;
    std::vector<engines::EngineHealth> engines;
    daemon::CommandContext context;
    context.root = root;
    context.launch = launch;
    for (;;) {
        std::optional<daemon::ModelJobOutcome> outcome = co_await outcomes->recv();
        if (!outcome) co_return false;
        const bool failed = std::holds_alternative<daemon::job_outcome::DownloadFailed>(*outcome);
        if (failed) std::fprintf(stderr, "model download failed: %s\n",
                                 std::get<daemon::job_outcome::DownloadFailed>(*outcome).error.c_str());
        daemon::DeployScope scope{daemon::CommandState{desired, registry, waiters, session}, engines, context, nullptr,
                                  Clock::now()};
        auto deploying = daemon::run_deploy(scope, std::move(*outcome));
        co_await std::move(deploying);
        if (failed) co_return false;
        if (desired.pipelines[0].installed) co_return true;
    }
}

bool hash_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::vector<char> buf(1u << 20);
    sha256::Sha256 h;
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return h.finish_hex().size() == 64;
}

}  // namespace

int main() {
    const char* chosen = std::getenv("BENCH_DIR");
    const fs::path dir = chosen && *chosen ? fs::path(chosen) : paths::data_root() / "bench";
    std::error_code made;
    const bool created = fs::create_directories(dir, made);
    FileServer server;
    runtime::Runtime rt;
    auto client = http::Client::create();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
    const fs::path target = dir / "download.bin";
    const std::string digest = sha256::sha256_hex(std::string(kBytes, 'x'));

    const double read = best_mb_per_s(kBytes, [&] { return plain_read(server); });
    const double write = best_mb_per_s(kBytes, [&] { return plain_write(dir / "plain.bin"); });
    const double bound = std::min(read, write);
    const double plain = best_mb_per_s(kBytes, [&] {
        return rt.block_on(fetch(*client, url, std::nullopt, target, &rt.blocking()));
    });
    const double hashed = best_mb_per_s(kBytes, [&] {
        return rt.block_on(fetch(*client, url, digest, target, &rt.blocking()));
    });

    const fs::path model_root = dir / "model-root";
    fs::create_directories(model_root / "state", made);
    auto outcome_channel = runtime::channel<daemon::ModelJobOutcome>(daemon::kJobOutcomeCapacity);
    daemon::JobOutcomeReceiver outcomes = std::move(outcome_channel.second);
    state::Identity identity;
    identity.device_id = "bench-device";
    identity.api_key = "bench-key";
    identity.api_url = "http://127.0.0.1:" + std::to_string(server.port());
    const daemon::model_downloads::DownloadContext launch{
        rt.executor(),
        std::make_shared<daemon::model_downloads::ModelStore>(model_root, std::move(outcome_channel.first)),
        std::make_shared<const control::ControlClient>(control::control_client_new(identity)), &rt.blocking(), {}};
    const double through_loop = best_mb_per_s(kBytes, [&] {
        std::error_code gone;
        fs::remove_all(paths::models_dir(model_root), gone);
        return rt.block_on(model_download(launch, &outcomes, model_root));
    });

    std::printf("plain loopback read: %.0f MB/s, plain write: %.0f MB/s\n", read, write);
    std::printf("download: %.0f MB/s (baseline %.0f MB/s, ratio %.2f)\n", plain, bound, plain / bound);
    std::printf("download with sha256: %.0f MB/s (baseline %.0f MB/s, ratio %.2f)\n", hashed, bound, hashed / bound);
    std::printf("model download: %.0f MB/s (baseline %.0f MB/s, ratio %.2f)\n", through_loop, plain,
                through_loop / plain);

    const std::string sum = "sha256sum '" + target.string() + "' > /dev/null";
    const double own = best_mb_per_s(kBytes, [&] { return hash_file(target); });
    const double tool = best_mb_per_s(kBytes, [&] { return std::system(sum.c_str()) == 0; });
    std::printf("sha256: %.0f MB/s (baseline %.0f MB/s, ratio %.2f)\n", own, tool, own / tool);
    // A hashed download can go no faster than the slowest of reading, writing
    // and hashing; the tool's own rate stands for hashing, as sha256sum piped
    // from the socket would.
    const double hashed_bound = std::min(bound, tool);
    std::printf("download with sha256, sha256sum bound: %.0f MB/s (baseline %.0f MB/s, ratio %.2f)\n", hashed,
                hashed_bound, hashed / hashed_bound);

    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(dir / "plain.bin", ec);
    fs::remove_all(model_root, ec);
    if (created) fs::remove(dir, ec);
    return 0;
}
