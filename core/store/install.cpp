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

// One call of ensure_engine_artifact, as its steps read it.
struct ArtifactAsk {
    std::string capability;
    std::string artifact;
    std::optional<std::string> version;
    fs::path folder;
    // The builds known not to work on this device; none: the caller didn't
    // say, and an install needs no guard against them.
    std::optional<std::vector<UnusablePair>> unusable;
    Unpack unpack;

    // An engine's start, which asks no version: an installed build serves
    // while the store is slow, and a newer one is fetched for the next start.
    bool engine_start() const { return capability == "engines" && !version; }
    // The unusable builds, an empty list when none were given.
    const std::vector<UnusablePair>& pairs() const {
        static const std::vector<UnusablePair> kNone;
        return unusable ? *unusable : kNone;
    }
};

// The store's build for this call, and its version.
struct StoreChoice {
    std::string version;
    ResolvedArtifact build;
};

// Moves a staged build in and checks the folder's: true when a build is
// installed.
asio::awaitable<bool> apply_staged(const BuildContext& ctx, const ArtifactAsk& ask) {
    GpuProbe* probe = ctx.probe;
    const auto pause = ctx.move_retry_pause;
    auto staged_step = [folder = ask.folder, marker = ask.folder / kSha256Marker, pairs = ask.pairs(),
                        apply = ask.engine_start(), probe, pause] {
        return apply_staged_then_check(folder, marker, pairs, apply, *probe, pause);
    };
    auto staged_done = co_await run_blocking(*ctx.pool, staged_step);
    co_return staged_done && *staged_done;
}

// The store's manifest; none when the installed build serves without it: at
// an engine start whose store didn't answer in time (a background check
// tries again), or where no version was asked and the store can't be reached.
asio::awaitable<Result<std::optional<SharedManifest>>> manifest_for(const BuildContext& ctx, const ArtifactAsk& ask,
                                                                    bool installed) {
    if (ask.engine_start() && installed) {
        auto got = co_await manifest_within(ctx);
        if (got) co_return std::optional<SharedManifest>(*got);
        LOG_WARN(kInstallTarget, "store not reached; using the installed engine, and checking the store in the background",
                 {"capability", ask.capability}, {"artifact", ask.artifact}, {"error", got.error()});
        spawn_background_store_check(co_await asio::this_coro::executor, ctx, ask.capability, ask.artifact, ask.folder,
                                     ask.pairs(), ask.unpack);
        co_return std::optional<SharedManifest>();
    }
    auto got = co_await fetch_manifest(ctx.client, ctx.manifest);
    if (got) co_return std::optional<SharedManifest>(*got);
    if (!ask.version && installed) {
        LOG_WARN(kInstallTarget, "store unreachable; using the installed artifact", {"capability", ask.capability},
                 {"artifact", ask.artifact}, {"error", got.error().to_string()});
        co_return std::optional<SharedManifest>();
    }
    co_return unexpected(std::move(got.error()));
}

// The build the store offers this device, of the version asked or else its
// default; none when that version needs a newer Strell and the installed
// build serves instead.
asio::awaitable<Result<std::optional<StoreChoice>>> choose_store_build(const BuildContext& ctx, const ArtifactAsk& ask,
                                                                       const ArtifactManifest& m, bool installed) {
    std::string version_text;
    if (ask.version) {
        version_text = *ask.version;
    } else {
        auto d = default_version(m, ask.capability, ask.artifact);
        if (!d) co_return unexpected(std::move(d.error()));
        version_text = *d;
    }
    if (auto needs = required_strell_version(m, ask.capability, ask.artifact, version_text, STRELL_VERSION)) {
        if (installed && !ask.version) {
            LOG_INFO(kInstallTarget, "the store's version needs a newer Strell; keeping the installed one",
                     {"capability", ask.capability}, {"artifact", ask.artifact}, {"version", version_text},
                     {"needs", *needs});
            co_return std::optional<StoreChoice>();
        }
        co_return unexpected(CoreError::artifact_store(ask.capability + "/" + ask.artifact + " " + version_text +
                                                       " needs Strell " + *needs + " or newer; update Strell"));
    }
    GpuProbe* probe = ctx.probe;
    auto probe_job = [probe] { return probe->suffixes(); };
    auto suffixes = co_await run_blocking(*ctx.pool, probe_job);
    if (!suffixes) co_return unexpected(blocking_step_failed());
    const auto candidates = candidate_builds(*suffixes, ask.pairs(), m, ask.capability, ask.artifact, version_text);
    auto chosen = resolve_artifact(m, ask.capability, ask.artifact, version_text, candidates);
    if (!chosen) co_return unexpected(std::move(chosen.error()));
    co_return std::optional<StoreChoice>(StoreChoice{std::move(version_text), std::move(*chosen)});
}

asio::awaitable<InstalledBuild> identify_installed(const BuildContext& ctx, const ArtifactAsk& ask,
                                                   SharedManifest manifest) {
    auto identify = [manifest, capability = ask.capability, artifact = ask.artifact, folder = ask.folder] {
        return identify_installed_build(*manifest, capability, artifact, folder, true);
    };
    auto identified = co_await run_blocking(*ctx.pool, identify);
    co_return identified ? *identified : InstalledBuild{};
}

// The same bytes under another build's name are that build once the name
// says so.
asio::awaitable<Result<void>> rename_installed(const BuildContext& ctx, const fs::path& folder, std::string name) {
    auto rename = [build_marker = folder / kBuildMarker, name] { return write_marker(build_marker, name); };
    auto renamed = co_await run_blocking(*ctx.pool, rename);
    if (!renamed) co_return unexpected(blocking_step_failed());
    if (*renamed) co_return unexpected(CoreError::io(*renamed));
    co_return Result<void>{};
}

// Downloads the store's build and installs it in the folder; where no
// version was asked, a failed download keeps an installed build.
asio::awaitable<Result<void>> install_store_build(const BuildContext& ctx, const ArtifactAsk& ask,
                                                  const StoreChoice& choice, const InstalledBuild& current,
                                                  bool installed) {
    const bool differs = current.build && *current.build != choice.build.build;
    if (differs)
        LOG_INFO(kInstallTarget, "switching the engine to another build", {"capability", ask.capability},
                 {"artifact", ask.artifact}, {"version", choice.version}, {"build", choice.build.build});
    bool replacing = false;
    if (ask.unusable) {
        auto check = [replacing_marker = ask.folder / kReplacingMarker] {
            std::error_code ec;
            return fs::exists(replacing_marker, ec) && !ec;
        };
        auto found = co_await run_blocking(*ctx.pool, check);
        replacing = found && *found;
    }

    LOG_INFO(kInstallTarget, "fetching artifact from store", {"capability", ask.capability}, {"artifact", ask.artifact},
             {"version", choice.version});
    auto archive = co_await fetch_artifact(ctx, choice.build.ref, ask.folder, ask.folder);
    if (!archive) {
        if (installed && !ask.version) {
            LOG_WARN(kInstallTarget, "engine not downloaded; using the installed one", {"capability", ask.capability},
                     {"artifact", ask.artifact}, {"error", archive.error().to_string()});
            co_return Result<void>{};
        }
        co_return unexpected(std::move(archive.error()));
    }

    const bool guarded = ask.unusable && (differs || replacing);
    auto install = [archive_file = *archive, folder = ask.folder, unpack = ask.unpack, sha = choice.build.ref.sha256,
                    build = choice.build.build, guarded] {
        return install_build_files(archive_file, folder, unpack, sha, build, guarded);
    };
    auto done = co_await run_blocking(*ctx.pool, install);
    if (!done) co_return unexpected(blocking_step_failed());
    co_return std::move(*done);
}

asio::awaitable<Result<void>> ensure_locked(BuildContext ctx, ArtifactAsk ask) {
    const bool installed = co_await apply_staged(ctx, ask);
    auto fetched = co_await manifest_for(ctx, ask, installed);
    if (!fetched) co_return unexpected(std::move(fetched).error());
    if (!*fetched) co_return Result<void>{};
    const SharedManifest manifest = std::move(**fetched);
    auto chosen = co_await choose_store_build(ctx, ask, *manifest, installed);
    if (!chosen) co_return unexpected(std::move(chosen).error());
    if (!*chosen) co_return Result<void>{};
    const StoreChoice& choice = **chosen;
    const InstalledBuild current = co_await identify_installed(ctx, ask, manifest);

    switch (installed_build_step(installed, ask.engine_start(), current, choice.build, ask.pairs())) {
    case InstalledBuildStep::Keep: co_return Result<void>{};
    case InstalledBuildStep::Rename: co_return co_await rename_installed(ctx, ask.folder, choice.build.build);
    case InstalledBuildStep::FetchForNextStart:
        LOG_INFO(kInstallTarget, "newer engine in the store; fetching it for the next start",
                 {"capability", ask.capability}, {"artifact", ask.artifact}, {"version", choice.version});
        spawn_background_store_check(co_await asio::this_coro::executor, ctx, ask.capability, ask.artifact, ask.folder,
                                     ask.pairs(), ask.unpack);
        co_return Result<void>{};
    case InstalledBuildStep::InstallNow: break;
    }
    co_return co_await install_store_build(ctx, ask, choice, current, installed);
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

InstalledBuildStep installed_build_step(bool installed, bool engine_start, const InstalledBuild& current,
                                        const ResolvedArtifact& chosen, const std::vector<UnusablePair>& pairs) {
    // The marker alone doesn't make a build: a folder without the build's
    // files counts as nothing installed.
    if (installed && current.sha256 && *current.sha256 == chosen.ref.sha256)
        return current.build == chosen.build ? InstalledBuildStep::Keep : InstalledBuildStep::Rename;
    const bool differs = current.build && *current.build != chosen.build;
    if (engine_start && installed && current.build && !differs &&
        !installed_build_unusable(current.build, current.sha256, pairs))
        return InstalledBuildStep::FetchForNextStart;
    return InstalledBuildStep::InstallNow;
}

asio::awaitable<Result<void>> ensure_engine_artifact(BuildContext ctx, std::string capability, std::string artifact,
                                                     std::optional<std::string> version, fs::path folder,
                                                     std::optional<std::vector<UnusablePair>> pairs, Unpack unpack) {
    runtime::Semaphore lock = folder_lock(folder);
    runtime::Semaphore::Permit permit = co_await lock.acquire();
    ArtifactAsk ask{std::move(capability), std::move(artifact), std::move(version), std::move(folder),
                    std::move(pairs), std::move(unpack)};
    auto done = co_await ensure_locked(std::move(ctx), std::move(ask));
    co_return done;
}

}  // namespace strell_core::store
