#include "core/engines/llm/store_builds.hpp"

#include <system_error>

#include "core/engines/gpu.hpp"
#include "core/store/build_context.hpp"
#include "core/store/engine_folder.hpp"
#include "core/store/gpu_probe.hpp"
#include "core/store/install.hpp"
#include "core/store/manifest.hpp"
#include "core/store/unusable_builds.hpp"

namespace strell_core::engines::llm {

namespace {

namespace fs = std::filesystem;

class ArtifactBuildStore final : public EngineBuildStore {
public:
    explicit ArtifactBuildStore(runtime::BlockingPool& pool) : pool_(pool) {}

    // The pin needs no passing on: the process's GPU probe already lists
    // only the pinned build and the plain one.
    boost::asio::awaitable<Result<void>> ensure_engine_artifact(http::Client client, std::string component,
                                                                std::optional<std::string>, fs::path folder,
                                                                std::vector<SkipEntry> skip,
                                                                UnpackRoutine unpack) override {
        store::BuildContext ctx{std::move(client), &pool_};
        std::vector<store::UnusablePair> pairs;
        pairs.reserve(skip.size());
        for (auto& s : skip) pairs.push_back(store::UnusablePair{std::move(s.flavour), std::move(s.sha256)});
        store::Unpack store_unpack = std::move(unpack);
        std::string capability = "engines";
        std::optional<std::string> default_version;
        auto done = co_await store::ensure_engine_artifact(std::move(ctx), std::move(capability), std::move(component),
                                                           std::move(default_version), std::move(folder),
                                                           std::move(pairs), std::move(store_unpack));
        co_return done;
    }

    std::vector<std::string> preference_order() override { return store::process_gpu_probe().suffixes(); }

    std::optional<NvidiaDriver> nvidia_driver() override {
        const auto& cuda = store::process_gpu_probe().cuda();
        if (!cuda) return std::nullopt;
        return NvidiaDriver{cuda->driver, cuda->cuda_major, cuda->cuda_minor};
    }

    std::optional<std::string> read_artifact_build(const fs::path& folder) override {
        return store::read_artifact_build(folder);
    }
    std::optional<std::string> read_artifact_sha256(const fs::path& folder) override {
        return store::read_artifact_sha256(folder);
    }
    std::string build_flavour(const std::string& build_name) override {
        return std::string(store::build_flavour(build_name));
    }

    GpuCheck check_build_gpu(const fs::path& folder, GpuKind kind) override {
        const gpu::DeviceCheck seen = gpu::check_build_devices(folder, kind == GpuKind::Cuda ? "CUDA" : "Vulkan");
        switch (seen.outcome) {
            case gpu::DeviceCheck::Outcome::Seen: return {GpuCheck::Outcome::Listed, {}, false};
            case gpu::DeviceCheck::Outcome::NotRun: return {GpuCheck::Outcome::NotRun, {}, false};
            case gpu::DeviceCheck::Outcome::Failed: return {GpuCheck::Outcome::Failed, seen.reason, seen.gpu_failure};
        }
        return {};
    }

    std::vector<UnusableBuild> read_unusable_builds(const fs::path& data_root) override {
        std::vector<UnusableBuild> out;
        for (auto& r : store::load_unusable_builds(data_root))
            out.push_back(UnusableBuild{std::move(r.build), r.sha256.value_or(""), std::move(r.driver),
                                        std::move(r.strell), std::move(r.error)});
        return out;
    }

    Result<void> record_unusable_build(const fs::path& data_root, const std::string& flavour,
                                       const std::string& sha256, const std::optional<std::string>& driver,
                                       const std::string& error) override {
        if (auto ec = store::record_unusable_build(data_root, flavour, sha256, driver, error))
            return unexpected(CoreError::io(ec));
        return {};
    }

    std::optional<std::string> read_build_checked(const fs::path& folder) override {
        return store::marker_text(store::read_marker(folder / kBuildCheckedFile));
    }
    // A lost marker only costs a check at the next start.
    void write_build_checked(const fs::path& folder, const std::string& key) override {
        (void)store::write_marker(folder / kBuildCheckedFile, key);
    }

    void forget_gpus_seen() override { gpu::forget_gpus(); }
    void probe_gpus(const fs::path& folder, std::chrono::seconds max_age) override {
        gpu::refresh_gpus(folder, max_age);
    }

private:
    runtime::BlockingPool& pool_;
};

}  // namespace

std::shared_ptr<EngineBuildStore> artifact_build_store(runtime::BlockingPool& pool) {
    return std::make_shared<ArtifactBuildStore>(pool);
}

}  // namespace strell_core::engines::llm
