#include "core/store/install.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "core/log/log.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/store/fetch_artifact.hpp"
#include "core/store/installed_build.hpp"
#include "core/store/staging.hpp"

namespace strell_core::store {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kInstallTarget = "strell_core::store";
constexpr std::string_view kNoAnswerInTime = "the store didn't answer in time";

// One permit per engine folder: an engine start and the fetch-ahead job must
// not download into one partial file and unpack into one folder together.
runtime::Semaphore folder_lock(const fs::path& folder) {
    static std::mutex mu;
    static std::vector<std::pair<fs::path, runtime::Semaphore>> locks;
    std::lock_guard lk(mu);
    for (const auto& [p, sem] : locks)
        if (same_folder(p, folder)) return sem;
    locks.emplace_back(folder, runtime::Semaphore(1));
    return locks.back().second;
}

// The manifest within the wait, or the error text to log.
asio::awaitable<Expected<SharedManifest, std::string>> manifest_within(BuildContext ctx) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, ctx.installed_manifest_wait);
    auto raced = co_await (fetch_manifest(ctx.client, ctx.manifest) || timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
        remember_manifest_result(artifact_base(), std::string(kNoAnswerInTime), *ctx.manifest.clock);
        co_return unexpected(std::string(kNoAnswerInTime));
    }
    auto& got = std::get<0>(raced);
    if (!got) co_return unexpected(got.error().to_string());
    co_return *got;
}

asio::awaitable<Result<void>> ensure_locked(BuildContext ctx, std::string capability, std::string artifact,
                                            std::optional<std::string> version, fs::path folder,
                                            std::optional<std::vector<UnusablePair>> given_pairs, Unpack unpack) {
    auto ex = co_await asio::this_coro::executor;
    const bool apply = capability == "engines" && !version;
    const std::vector<UnusablePair> pairs = given_pairs.value_or(std::vector<UnusablePair>{});
    const fs::path marker = folder / kSha256Marker;

    GpuProbe* probe = ctx.probe;
    const auto pause = ctx.move_retry_pause;
    auto staged_step = [folder, marker, pairs, apply, probe, pause] {
        return apply_staged_then_check(folder, marker, pairs, apply, *probe, pause);
    };
    auto staged_done = co_await run_blocking(*ctx.pool, staged_step);
    const bool installed = staged_done && *staged_done;

    SharedManifest manifest;
    if (apply && installed) {
        auto got = co_await manifest_within(ctx);
        if (!got) {
            LOG_WARN(kInstallTarget, "store not reached; using the installed engine, and checking the store in the background",
                     {"capability", capability}, {"artifact", artifact}, {"error", got.error()});
            spawn_background_store_check(ex, ctx, capability, artifact, folder, pairs, unpack);
            co_return Result<void>{};
        }
        manifest = *got;
    } else {
        auto got = co_await fetch_manifest(ctx.client, ctx.manifest);
        if (!got) {
            if (!version && installed) {
                LOG_WARN(kInstallTarget, "store unreachable; using the installed artifact", {"capability", capability},
                         {"artifact", artifact}, {"error", got.error().to_string()});
                co_return Result<void>{};
            }
            co_return unexpected(std::move(got.error()));
        }
        manifest = *got;
    }
    const ArtifactManifest& m = *manifest;

    std::string version_text;
    if (version) {
        version_text = *version;
    } else {
        auto d = default_version(m, capability, artifact);
        if (!d) co_return unexpected(std::move(d.error()));
        version_text = *d;
    }
    if (auto needs = required_strell_version(m, capability, artifact, version_text, STRELL_VERSION)) {
        if (installed && !version) {
            LOG_INFO(kInstallTarget, "the store's version needs a newer Strell; keeping the installed one",
                     {"capability", capability}, {"artifact", artifact}, {"version", version_text}, {"needs", *needs});
            co_return Result<void>{};
        }
        co_return unexpected(CoreError::artifact_store(capability + "/" + artifact + " " + version_text + " needs Strell " +
                                                       *needs + " or newer; update Strell"));
    }

    auto probe_job = [probe] { return probe->suffixes(); };
    auto suffixes = co_await run_blocking(*ctx.pool, probe_job);
    if (!suffixes) co_return unexpected(blocking_step_failed());
    const auto candidates = candidate_builds(*suffixes, pairs, m, capability, artifact, version_text);
    auto chosen = resolve_artifact(m, capability, artifact, version_text, candidates);
    if (!chosen) co_return unexpected(std::move(chosen.error()));

    auto identify = [manifest, capability, artifact, folder] {
        return identify_installed_build(*manifest, capability, artifact, folder, true);
    };
    auto identified = co_await run_blocking(*ctx.pool, identify);
    const InstalledBuild current = identified ? *identified : InstalledBuild{};

    // The marker alone doesn't make a build: a folder without the build's
    // files is installed again. The same bytes under another build's name
    // are that build once the name says so.
    if (installed && current.sha256 && *current.sha256 == chosen->ref.sha256) {
        if (current.build == chosen->build) co_return Result<void>{};
        const fs::path build_marker = folder / kBuildMarker;
        const std::string name = chosen->build;
        auto rename = [build_marker, name] { return write_marker(build_marker, name); };
        auto renamed = co_await run_blocking(*ctx.pool, rename);
        if (!renamed) co_return unexpected(blocking_step_failed());
        if (*renamed) co_return unexpected(CoreError::io(*renamed));
        co_return Result<void>{};
    }

    const bool differs = current.build && *current.build != chosen->build;
    const bool unusable = installed_build_unusable(current.build, current.sha256, pairs);
    if (apply && installed && current.build && !differs && !unusable) {
        LOG_INFO(kInstallTarget, "newer engine in the store; fetching it for the next start", {"capability", capability},
                 {"artifact", artifact}, {"version", version_text});
        spawn_background_store_check(ex, ctx, capability, artifact, folder, pairs, unpack);
        co_return Result<void>{};
    }
    if (differs)
        LOG_INFO(kInstallTarget, "switching the engine to another build", {"capability", capability},
                 {"artifact", artifact}, {"version", version_text}, {"build", chosen->build});

    bool replacing = false;
    if (given_pairs) {
        const fs::path replacing_marker = folder / kReplacingMarker;
        auto check = [replacing_marker] {
            std::error_code ec;
            return fs::exists(replacing_marker, ec) && !ec;
        };
        auto found = co_await run_blocking(*ctx.pool, check);
        replacing = found && *found;
    }

    LOG_INFO(kInstallTarget, "fetching artifact from store", {"capability", capability}, {"artifact", artifact},
             {"version", version_text});
    auto archive = co_await fetch_artifact(ctx, chosen->ref, folder, folder);
    if (!archive) {
        if (installed && !version) {
            LOG_WARN(kInstallTarget, "engine not downloaded; using the installed one", {"capability", capability},
                     {"artifact", artifact}, {"error", archive.error().to_string()});
            co_return Result<void>{};
        }
        co_return unexpected(std::move(archive.error()));
    }

    const bool guarded = given_pairs.has_value() && (differs || replacing);
    const fs::path archive_file = *archive;
    const std::string sha = chosen->ref.sha256;
    const std::string build = chosen->build;
    auto install = [archive_file, folder, unpack, sha, build, guarded] {
        return install_build_files(archive_file, folder, unpack, sha, build, guarded);
    };
    auto done = co_await run_blocking(*ctx.pool, install);
    if (!done) co_return unexpected(blocking_step_failed());
    co_return std::move(*done);
}

}  // namespace

bool installed_build_unusable(const std::optional<std::string>& build, const std::optional<std::string>& sha256,
                              const std::vector<UnusablePair>& pairs) {
    if (!build || !sha256 || pairs.empty()) return false;
    const std::string_view flavour = build_flavour(*build);
    for (const auto& p : pairs)
        if (p.flavour == flavour && (!p.sha256 || *p.sha256 == *sha256)) return true;
    return false;
}

asio::awaitable<Result<void>> ensure_engine_artifact(BuildContext ctx, std::string capability, std::string artifact,
                                                     std::optional<std::string> version, fs::path folder,
                                                     std::optional<std::vector<UnusablePair>> pairs, Unpack unpack) {
    runtime::Semaphore lock = folder_lock(folder);
    runtime::Semaphore::Permit permit = co_await lock.acquire();
    auto done = co_await ensure_locked(std::move(ctx), std::move(capability), std::move(artifact), std::move(version),
                                       std::move(folder), std::move(pairs), std::move(unpack));
    co_return done;
}

}  // namespace strell_core::store
