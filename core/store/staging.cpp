/*
 * Keeps an installed engine up to date in two phases: a background check unpacks a newer archive
 * of the same build into a staging folder, and a later call moves those files into the engine
 * folder. The phases share no memory; they meet in marker files that record the staged digest, the
 * build name and the program version that staged it. Both claim the engine folder first and give
 * up when the claim is refused, so a move and a background check don't work on one folder
 * together. Network waits are awaited, while probing and disk work in the check go to a blocking
 * pool.
 */
#include "core/store/staging.hpp"

#include <algorithm>
#include <thread>

#include "core/log/log.hpp"
#include "core/runtime/spawn.hpp"
#include "core/store/fetch_artifact.hpp"
#include "core/store/installed_build.hpp"
#include "core/base/version_compare.hpp"

namespace strell_core::store {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingTarget = "strell_core::store";
constexpr int kMoveAttempts = 3;

// Uses symlink_status so that a link to a folder counts as a link and not as a folder. A missing
// path or a failed query also gives false, which sends move_entry to its plain rename.
bool real_directory(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && fs::is_directory(st);
}

// Appends to the whole file name, so `lib` becomes `lib.old` and `a.b` becomes `a.b.old`. The
// result stays in the same parent folder, so setting aside is a rename within one directory.
fs::path with_old_suffix(const fs::path& target) {
    fs::path old = target;
    old.replace_filename(target.filename().string() + ".old");
    return old;
}

// One attempt to move a staged entry onto its target; a sub-folder replaces
// the installed one whole, the installed one set aside until it has.
bool move_entry(const fs::path& entry, const fs::path& target) {
    std::error_code ec;
    if (real_directory(entry) && real_directory(target)) {
        const fs::path old = with_old_suffix(target);
        // A leftover from an earlier attempt would block the rename below. A failed removal isn't
        // reported here, because that rename then fails and reports it.
        fs::remove_all(old, ec);
        ec.clear();
        fs::rename(target, old, ec);
        if (ec) return false;
        fs::rename(entry, target, ec);
        if (!ec) {
            fs::remove_all(old, ec);
            return true;
        }
        // Putting the old folder back has its own error code because the attempt has failed either
        // way; if it works, the next attempt starts from the same state.
        std::error_code ignored;
        fs::rename(old, target, ignored);
        return false;
    }
    // Covers files, links and folders with no installed counterpart; an existing file at the
    // target is replaced by the rename.
    fs::rename(entry, target, ec);
    return !ec;
}

// Gives up a staged update that can't be used. A failed discard is logged and not returned, since
// the caller reports "not applied" in both cases.
void drop_staged(const fs::path& folder, const fs::path& marker, const fs::path& staging,
                 const std::optional<std::string>& staged) {
    LOG_INFO(kStagingTarget, "staged engine update isn't for the build installed, or this device no longer takes it; dropped",
             {"staged", staged.value_or("unknown")});
    if (!installed_build_present(folder, marker)) (void)write_marker(folder / kReplacingMarker, "");
    if (auto ec = discard_staging_folder(staging))
        LOG_WARN(kStagingTarget, "staged engine update not removed; dropped at the next start",
                 {"error", CoreError::io(ec).to_string()});
}

// Takes everything by value because it runs detached from the caller that spawned it. The claim
// travels as a parameter, which keeps the folder claimed across every suspension of the check.
asio::awaitable<void> check_store_in_background(BuildContext ctx, std::string capability, std::string artifact,
                                                fs::path folder, std::vector<UnusablePair> pairs, Unpack unpack,
                                                EngineFolderClaim claim) {
    StageOutcome outcome = co_await stage_newer_engine(ctx, capability, artifact, folder, std::move(pairs),
                                                       std::move(unpack));
    // The folder is free again before the outcome is told: a start that
    // follows the news must find it unclaimed to move the update in.
    { EngineFolderClaim released = std::move(claim); }
    if (auto* staged = std::get_if<Staged>(&outcome)) {
        LOG_INFO(kStagingTarget, "newer engine staged; it's used from the engine's next start", {"artifact", artifact},
                 {"version", staged->version});
        if (ctx.on_staged) ctx.on_staged();
    }
    else if (auto* failed = std::get_if<CoreError>(&outcome))
        LOG_DEBUG(kStagingTarget, "background store check failed; checked again at the next start",
                  {"artifact", artifact}, {"error", failed->to_string()});
}

}  // namespace

// Returns true when every staged entry and the digest marker are in place. Entries leave the
// staging folder as they move, so a call after a partial failure continues with what is left.
bool apply_staged_engine_update(const fs::path& folder, const fs::path& marker, const std::vector<std::string>& builds,
                                std::chrono::milliseconds retry_pause) {
    // Held until return, so it also covers dropping the update and the pauses between attempts.
    auto claim = claim_engine_folder(folder);
    if (!claim) return false;
    const fs::path staging = staging_folder(folder);
    const auto staged_sha = read_marker(staging / kSha256Marker);
    if (!staged_sha) return false;
    // An update staged by 1.3.0 is left untouched when 1.2.0 runs, and not dropped. Without this
    // marker the check is skipped.
    if (auto by = read_marker(staging / kStagedByMarker); by && version_compare::version_is_newer(*by, STRELL_VERSION)) {
        LOG_INFO(kStagingTarget, "staged engine update is from a newer Strell; left for it", {"staged_by", *by});
        return false;
    }
    const auto staged = marker_text(read_marker(staging / kBuildMarker));
    const auto installed = marker_text(read_marker(folder / kBuildMarker));
    const bool taken = staged && std::find(builds.begin(), builds.end(), *staged) != builds.end();
    // The build must be among the accepted ones and equal the installed one. A folder with no
    // build marker differs from any staged name, so its update is dropped too.
    if (!taken || staged != installed) {
        drop_staged(folder, marker, staging, staged);
        return false;
    }

    std::vector<fs::path> entries;
    {
        std::error_code ec;
        fs::directory_iterator it(staging, ec), end;
        if (ec) return false;
        for (; it != end; it.increment(ec)) {
            if (ec) return false;
            const fs::path name = it->path().filename();
            // Markers describe the update and aren't moved as files. The build marker already
            // equals the installed one, and the digest is written separately at the end.
            if (name == kStagedByMarker || name == kBuildMarker || name == kSha256Marker) continue;
            entries.push_back(name);
        }
    }
    // Directory iteration has no specified order; sorting makes the order of moves the same on
    // each run.
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    bool moved_any = false;
    for (const auto& name : entries) {
        const fs::path target = folder / name;
        bool moved = false;
        for (int attempt = 1; attempt <= kMoveAttempts && !moved; ++attempt) {
            // Blocks the calling thread. Three attempts mean at most two pauses per entry: with a
            // 200 ms pause, 400 ms before giving up.
            if (attempt > 1) std::this_thread::sleep_for(retry_pause);
            moved = move_entry(staging / name, target);
        }
        if (!moved) {
            // A folder of old and new files must not pass for the old build.
            if (moved_any) {
                std::error_code ignored;
                fs::remove(marker, ignored);
            }
            LOG_WARN(kStagingTarget, "staged engine update not moved into place; tried again at the next start",
                     {"file", target.string()});
            return false;
        }
        moved_any = true;
    }
    // Written after the last move, so the new digest never describes a half-moved folder. On
    // failure the staging folder stays, and a repeat call finds no entries left and just writes
    // the marker again.
    if (write_marker(marker, *staged_sha)) return false;
    (void)discard_staging_folder(staging);
    LOG_INFO(kStagingTarget, "staged engine update moved into place", {"dir", folder.string()});
    return true;
}

// The result of applying is ignored on purpose: what counts is whether a usable build is present
// afterwards, updated or not.
bool apply_staged_then_check(const fs::path& folder, const fs::path& marker, const std::vector<UnusablePair>& pairs,
                             bool apply, GpuProbe& probe, std::chrono::milliseconds retry_pause) {
    if (apply) (void)apply_staged_build(folder, marker, pairs, probe, retry_pause);
    return installed_build_present(folder, marker);
}

// These markers are read before the folder is claimed and serve just to build the accepted list;
// apply_staged_engine_update reads them again under its claim.
bool apply_staged_build(const fs::path& folder, const fs::path& marker, const std::vector<UnusablePair>& pairs,
                        GpuProbe& probe, std::chrono::milliseconds retry_pause) {
    const fs::path staging = staging_folder(folder);
    const auto staged_build = marker_text(read_marker(staging / kBuildMarker));
    const auto staged_sha = read_marker(staging / kSha256Marker);
    const auto builds = candidate_builds_for_staged(probe.suffixes(), pairs, staged_build, staged_sha);
    return apply_staged_engine_update(folder, marker, builds, retry_pause);
}

// Takes no claim itself, so the caller must hold one for the folder. Cheap reasons to stop come
// first, and the staging folder isn't touched until a download is certain to be wanted.
asio::awaitable<StageOutcome> stage_newer_engine(BuildContext ctx, std::string capability, std::string artifact,
                                                 fs::path folder, std::vector<UnusablePair> pairs, Unpack unpack) {
    auto manifest = co_await fetch_manifest_afresh(ctx.client, ctx.manifest);
    if (!manifest) co_return StageOutcome(std::move(manifest.error()));
    const ArtifactManifest& m = **manifest;
    auto version = default_version(m, capability, artifact);
    if (!version) co_return StageOutcome(std::move(version.error()));
    // A version that needs a newer program is not an error; there is simply nothing this program
    // can stage.
    if (required_strell_version(m, capability, artifact, *version, STRELL_VERSION)) co_return StageOutcome(NothingToStage{});

    GpuProbe* probe = ctx.probe;
    auto probe_job = [probe] { return probe->suffixes(); };
    auto suffixes = co_await run_blocking(*ctx.pool, probe_job);
    if (!suffixes) co_return StageOutcome(blocking_step_failed());
    const auto candidates = candidate_builds(*suffixes, pairs, m, capability, artifact, *version);
    auto chosen = resolve_artifact(m, capability, artifact, *version, candidates);
    if (!chosen) co_return StageOutcome(std::move(chosen.error()));

    // The job shares ownership of the manifest, whose digest index points into its own document.
    SharedManifest held = *manifest;
    auto identify = [held, capability, artifact, folder] {
        return identify_installed_build(*held, capability, artifact, folder, false);
    };
    auto installed = co_await run_blocking(*ctx.pool, identify);
    if (!installed) co_return StageOutcome(blocking_step_failed());
    if (installed->sha256 && *installed->sha256 == chosen->ref.sha256) co_return StageOutcome(NothingToStage{});
    // Staging changes the version, never the build: if the installed build is `x` and the store's
    // choice is `y`, nothing is staged. An unidentified build also stops here.
    if (!installed->build || *installed->build != chosen->build) co_return StageOutcome(NothingToStage{});

    const fs::path staging = staging_folder(folder);
    const std::string wanted_sha = chosen->ref.sha256;
    auto already = [staging, wanted_sha] {
        const auto sha = read_marker(staging / kSha256Marker);
        return sha && *sha == wanted_sha;
    };
    auto staged_already = co_await run_blocking(*ctx.pool, already);
    // A job that didn't run counts as "not staged", so the folder is reset and the archive fetched
    // again.
    if (staged_already && *staged_already) co_return StageOutcome(NothingToStage{});

    // Resetting comes before the version marker, which would otherwise be wiped. Both steps return
    // an error code, where a set one means failure.
    auto reset = [staging] {
        if (auto ec = reset_staging_folder(staging)) return ec;
        return write_marker(staging / kStagedByMarker, STRELL_VERSION);
    };
    auto reset_done = co_await run_blocking(*ctx.pool, reset);
    if (!reset_done) co_return StageOutcome(blocking_step_failed());
    if (*reset_done) co_return StageOutcome(CoreError::io(*reset_done));

    auto archive = co_await fetch_artifact(ctx, chosen->ref, folder, staging);
    if (!archive) co_return StageOutcome(std::move(archive.error()));

    const fs::path archive_file = *archive;
    const std::string build = chosen->build;
    auto install = [archive_file, staging, unpack, wanted_sha, build] {
        return install_build_files(archive_file, staging, unpack, wanted_sha, build, false);
    };
    auto installed_files = co_await run_blocking(*ctx.pool, install);
    if (!installed_files) co_return StageOutcome(blocking_step_failed());
    if (!*installed_files) co_return StageOutcome(std::move(installed_files->error()));
    co_return StageOutcome(Staged{*version});
}

void spawn_background_store_check(asio::any_io_executor ex, BuildContext ctx, std::string capability,
                                  std::string artifact, fs::path folder, std::vector<UnusablePair> pairs,
                                  Unpack unpack) {
    // Claimed before spawning, so a folder already in use costs no task and the claim is in force
    // when this function returns.
    auto claim = claim_engine_folder(folder);
    if (!claim) return;
    runtime::spawn(ex, "background store check",
                   check_store_in_background(std::move(ctx), std::move(capability), std::move(artifact),
                                             std::move(folder), std::move(pairs), std::move(unpack),
                                             std::move(*claim)));
}

}  // namespace strell_core::store
