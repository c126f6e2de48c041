#pragma once
// The engine-build store as the build choice reaches it: the artifact
// store's install, its GPU probe and unusable-build records, the engine
// folder's markers and the GPU list.
//
//   auto builds = std::make_shared<StoreEngineBuilds>(store::BuildContext{.client = c, .pool = &pool});
//   co_await choose_engine_build(root, c, *builds, pool);

#include "core/engines/llm/builds.hpp"
#include "core/store/build_context.hpp"

namespace strell_core::engines::llm {

class StoreEngineBuilds final : public EngineBuildStore {
public:
    // `base` gives the pool, the probe and the time limits; each install uses
    // the client it is handed.
    explicit StoreEngineBuilds(store::BuildContext base, gpu::GpuListingSettings listing = {})
        : base_(std::move(base)), listing_(listing) {}

    boost::asio::awaitable<Result<void>> ensure_engine_artifact(http::Client client, std::string component,
                                                                std::optional<std::string> pin,
                                                                std::filesystem::path folder,
                                                                std::vector<SkipEntry> skip,
                                                                UnpackRoutine unpack) override;
    store::GpuProbeSummary device_builds() override;
    std::optional<std::string> read_artifact_build(const std::filesystem::path& folder) override;
    std::optional<std::string> read_artifact_sha256(const std::filesystem::path& folder) override;
    gpu::DeviceCheck check_build_gpu(const std::filesystem::path& folder, std::string_view kind) override;
    std::vector<SkipEntry> unusable_builds(const std::filesystem::path& data_root,
                                           const std::optional<std::string>& driver) override;
    Result<void> record_unusable_build(const std::filesystem::path& data_root, const std::string& flavour,
                                       const std::string& sha256, const std::optional<std::string>& driver,
                                       const std::string& error) override;
    std::optional<std::string> read_build_checked(const std::filesystem::path& folder) override;
    void write_build_checked(const std::filesystem::path& folder, const std::string& key) override;
    void forget_gpus_seen() override;
    void probe_gpus(const std::filesystem::path& folder, std::chrono::seconds max_age) override;

private:
    store::BuildContext base_;
    gpu::GpuListingSettings listing_;
};

}  // namespace strell_core::engines::llm
