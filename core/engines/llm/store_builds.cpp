#include "core/engines/llm/store_builds.hpp"

#include "core/files/fsutil.hpp"
#include "core/store/engine_folder.hpp"
#include "core/store/install.hpp"
#include "core/store/unusable_builds.hpp"

namespace strell_core::engines::llm {

namespace fs = std::filesystem;

boost::asio::awaitable<Result<void>> StoreEngineBuilds::ensure_engine_artifact(http::Client client,
                                                                               std::string component,
                                                                               std::optional<std::string> /*pin*/,
                                                                               fs::path folder,
                                                                               std::vector<SkipEntry> skip,
                                                                               UnpackRoutine unpack) {
    // The pin needs no passing on: the probe's order already follows it. The
    // store's own version choice stays its default.
    store::BuildContext ctx = base_;
    ctx.client = std::move(client);
    // Only the llama.cpp build has flavours to skip. llama-swap shares its
    // folder with the engine's own files, so its install must never run the
    // guarded replacement, which clears the folder's top level.
    std::optional<std::vector<store::UnusablePair>> pairs;
    if (component == "llama-cpp") pairs = std::move(skip);
    std::optional<std::string> default_version;
    std::string kind = "engines";
    Result<void> done = co_await store::ensure_engine_artifact(std::move(ctx), std::move(kind), std::move(component),
                                                               std::move(default_version), std::move(folder),
                                                               std::move(pairs), std::move(unpack));
    co_return done;
}

store::GpuProbeSummary StoreEngineBuilds::device_builds() { return base_.probe->summary(); }

std::optional<std::string> StoreEngineBuilds::read_artifact_build(const fs::path& folder) {
    return store::read_artifact_build(folder);
}

std::optional<std::string> StoreEngineBuilds::read_artifact_sha256(const fs::path& folder) {
    return store::read_artifact_sha256(folder);
}

gpu::DeviceCheck StoreEngineBuilds::check_build_gpu(const fs::path& folder, std::string_view kind) {
    return gpu::check_build_devices(folder, kind, listing_);
}

std::vector<SkipEntry> StoreEngineBuilds::unusable_builds(const fs::path& data_root,
                                                          const std::optional<std::string>& driver) {
    return store::unusable_build_pairs(data_root, driver);
}

Result<void> StoreEngineBuilds::record_unusable_build(const fs::path& data_root, const std::string& flavour,
                                                      const std::string& sha256,
                                                      const std::optional<std::string>& driver,
                                                      const std::string& error) {
    if (auto ec = store::record_unusable_build(data_root, flavour, sha256, driver, error))
        return unexpected(CoreError::io(ec));
    return {};
}

// The marker is compared whole: its key ends in a space when no driver is
// known, so it is read as it stands, not trimmed.
std::optional<std::string> StoreEngineBuilds::read_build_checked(const fs::path& folder) {
    auto text = fsutil::read_whole_file(folder / kBuildCheckedFile);
    if (!text) return std::nullopt;
    return std::move(*text);
}

void StoreEngineBuilds::write_build_checked(const fs::path& folder, const std::string& key) {
    (void)fsutil::write_file_creating_dirs(folder / kBuildCheckedFile, key);
}

void StoreEngineBuilds::forget_gpus_seen() { gpu::forget_gpus(); }

void StoreEngineBuilds::probe_gpus(const fs::path& folder, std::chrono::seconds max_age) {
    gpu::refresh_gpus(folder, max_age, listing_);
}

}  // namespace strell_core::engines::llm
