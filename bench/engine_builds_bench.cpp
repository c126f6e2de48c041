// The artifact manifest and an engine start with its build up to date, each
// beside a baseline from the same run:
//   - read_manifest on a 2 MiB manifest, against parsing the same bytes with
//     boost::json::parse;
//   - the lookups of one engine start (default version, candidates, chosen
//     entry, the installed build by digest) on that manifest, against one
//     direct JSON-pointer lookup of the chosen entry;
//   - ensure_engine_artifact with the build installed and unchanged, the
//     manifest fetched from a loopback store on every call (its record aged
//     past its minute) and taken from the record, against a plain GET of the
//     manifest and against reading the folder's markers alone.
//
// Prints, after Google Benchmark's own table:
//   read manifest 2 MiB: V us (baseline B us, ratio R)
//   manifest lookups: V us (baseline B us, ratio R)
//   ensure up to date, manifest fetched: V us (baseline B us, ratio R)
//   ensure up to date, manifest cached: V us (baseline B us, ratio R)

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/collect_runs.hpp"
#include "bench/loopback.hpp"
#include "core/files/fsutil.hpp"
#include "core/platform/os.hpp"
#include "core/runtime/runtime.hpp"
#include "core/store/engine_folder.hpp"
#include "core/store/install.hpp"
#include "core/store/installed_build.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace strell_core;

namespace {

const std::string kTag(platform::platform_tag());

std::string hex64(std::size_t n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064zx", n);
    return buf;
}

// Versions v0 ... of llama-cpp, five builds each, until the text passes 2 MiB;
// the default is the last version.
struct Fixture {
    std::string text;
    std::string last_version;
    std::string chosen_sha;
    Fixture() {
        std::string versions;
        std::size_t n = 0;
        while (versions.size() < (2u << 20)) {
            last_version = "b" + std::to_string(n);
            if (!versions.empty()) versions += ",";
            versions += "\"" + last_version + "\":{";
            const char* suffixes[] = {"-cuda-13.5", "-cuda-13.4", "-cuda-12.4", "-vulkan", ""};
            bool first = true;
            for (const char* s : suffixes) {
                if (!first) versions += ",";
                first = false;
                chosen_sha = hex64(++n);
                versions += "\"" + kTag + s + "\":{\"path\":\"engines/llama-cpp/" + last_version + "/" + s +
                            ".zip\",\"sha256\":\"" + chosen_sha + "\"}";
            }
            versions += "}";
        }
        text = R"({"schema":1,"defaults":{"engines":{"llama-cpp":")" + last_version +
               R"("}},"min_strell":{"engines":{"llama-cpp":{}}},"engines":{"llama-cpp":{)" + versions + "}}}";
    }
};

const Fixture& fixture() {
    static Fixture f;
    return f;
}

const std::vector<std::string> kSuffixes = {"-vulkan", ""};

void manifest_read(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(store::read_manifest(fixture().text));
}

void manifest_plain_parse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(fixture().text));
}

void manifest_lookups(benchmark::State& state) {
    const auto m = *store::read_manifest(fixture().text);
    for (auto _ : state) {
        auto version = store::default_version(m, "engines", "llama-cpp");
        auto builds = store::candidate_builds(kSuffixes, {}, m, "engines", "llama-cpp", *version);
        auto chosen = store::resolve_artifact(m, "engines", "llama-cpp", *version, builds);
        // The CPU build's digest is the document's last: the longest walk.
        benchmark::DoNotOptimize(store::build_for_sha256(m, "engines", "llama-cpp", chosen->ref.sha256));
    }
}

void manifest_pointer_lookup(benchmark::State& state) {
    const auto m = *store::read_manifest(fixture().text);
    const std::string pointer = "/engines/llama-cpp/" + fixture().last_version + "/" + kTag;
    boost::system::error_code ec;
    for (auto _ : state) benchmark::DoNotOptimize(m.doc().find_pointer(pointer, ec));
}

// Answers every request on a kept-alive connection with the manifest.
class ManifestServer {
public:
    explicit ManifestServer(std::string body) : body_(std::move(body)) {
        fd_ = strell_bench::listen_on_loopback(port_);
        accept_ = std::thread([this] {
            while (true) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                conns_.emplace_back([this, c] { serve(c); });
            }
        });
    }
    ~ManifestServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        accept_.join();
        for (auto& t : conns_) t.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve(int c) {
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
        std::string in;
        char buf[4096];
        while (true) {
            const auto end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                in.erase(0, end + 4);
                if (::write(c, reply.data(), reply.size()) < 0) break;
                continue;
            }
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
    }
    std::string body_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread accept_;
    std::vector<std::thread> conns_;
};

struct StartBench {
    runtime::Runtime rt;
    runtime::ManualClock clock;
    std::string sha = hex64(1);
    ManifestServer server{R"({"schema":1,"defaults":{"engines":{"llama-cpp":"b1"}},"engines":{"llama-cpp":{"b1":{")" + kTag +
                          R"(":{"path":"cpu.zip","sha256":")" + sha + R"("}}}}})"};
    fs::path root = fs::temp_directory_path() / ("strell-bench-builds-" + std::to_string(::getpid()));
    fs::path folder = root / "engines" / "llm" / "llama";
    store::GpuProbe probe;
    store::BuildContext ctx;

    StartBench() : ctx{.client = *http::Client::create(), .pool = &rt.blocking(), .probe = &probe} {
        ::setenv("TARNWICK_ARTIFACT_BASE", server.base().c_str(), 1);
        ::setenv("TARNWICK_ENGINE_BUILD", "cpu", 1);
        (void)fsutil::write_file_creating_dirs(folder / "llama-server", "server");
        (void)fsutil::write_file_creating_dirs(folder / ".artifact-build", kTag);
        (void)fsutil::write_file_creating_dirs(folder / ".artifact-sha256", sha);
        ctx.manifest.clock = &clock;
    }
    ~StartBench() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool ensure() {
        const store::Unpack unpack = [](const fs::path&, const fs::path&) { return Result<void>{}; };
        return rt.block_on(run(ctx, folder, unpack));
    }
    static asio::awaitable<bool> run(store::BuildContext c, fs::path folder, store::Unpack unpack) {
        auto done = co_await store::ensure_engine_artifact(c, "engines", "llama-cpp", std::nullopt, folder,
                                                           std::vector<store::UnusablePair>{}, unpack);
        co_return done.has_value();
    }
    bool plain_get() { return rt.block_on(get(ctx.client, server.base() + "/index/manifest.v1.json")); }
    static asio::awaitable<bool> get(http::Client client, std::string url) {
        http::Request req;
        req.url = std::move(url);
        auto reply = co_await client.send(std::move(req));
        if (!reply) co_return false;
        auto body = co_await reply->read_body();
        co_return body.has_value();
    }
};

StartBench& start_bench() {
    static StartBench b;
    return b;
}

void ensure_fetched(benchmark::State& state) {
    auto& b = start_bench();
    for (auto _ : state) {
        b.clock.advance(std::chrono::seconds(61));
        if (!b.ensure()) state.SkipWithError("ensure failed");
    }
}

void ensure_cached(benchmark::State& state) {
    auto& b = start_bench();
    (void)b.ensure();
    for (auto _ : state)
        if (!b.ensure()) state.SkipWithError("ensure failed");
}

void manifest_plain_get(benchmark::State& state) {
    auto& b = start_bench();
    for (auto _ : state)
        if (!b.plain_get()) state.SkipWithError("get failed");
}

void markers_only(benchmark::State& state) {
    auto& b = start_bench();
    for (auto _ : state) {
        benchmark::DoNotOptimize(store::installed_build_present(b.folder, b.folder / ".artifact-sha256"));
        benchmark::DoNotOptimize(store::read_artifact_sha256(b.folder));
        benchmark::DoNotOptimize(store::read_artifact_build(b.folder));
    }
}

BENCHMARK(manifest_read)->Name("manifest/read")->Unit(benchmark::kMicrosecond);
BENCHMARK(manifest_plain_parse)->Name("manifest/plain_parse")->Unit(benchmark::kMicrosecond);
BENCHMARK(manifest_lookups)->Name("manifest/lookups")->Unit(benchmark::kMicrosecond);
BENCHMARK(manifest_pointer_lookup)->Name("manifest/pointer")->Unit(benchmark::kMicrosecond);
BENCHMARK(ensure_fetched)->Name("ensure/fetched")->Unit(benchmark::kMicrosecond);
BENCHMARK(manifest_plain_get)->Name("ensure/plain_get")->Unit(benchmark::kMicrosecond);
BENCHMARK(ensure_cached)->Name("ensure/cached")->Unit(benchmark::kMicrosecond);
BENCHMARK(markers_only)->Name("ensure/markers")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    strell_bench::CollectRuns collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    const auto line = [&](const char* label, const std::string& measured, const std::string& baseline) {
        strell_bench::print_ratio_us(collect.runs, label, measured, baseline);
    };
    line("read manifest 2 MiB", "manifest/read", "manifest/plain_parse");
    line("manifest lookups", "manifest/lookups", "manifest/pointer");
    line("ensure up to date, manifest fetched", "ensure/fetched", "ensure/plain_get");
    line("ensure up to date, manifest cached", "ensure/cached", "ensure/markers");
    benchmark::Shutdown();
    return 0;
}
