#pragma once
// Choosing the llama.cpp build the language-model engine starts. The build
// store knows the builds and their order of preference for this device
// (CUDA by version, then Vulkan, then the plain CPU build); this module
// decides whether what the store installed can use the GPU here. Each GPU
// build's own device listing runs once per build digest and driver (a passed
// check is remembered in `.build-checked`), a build that can't run here is
// recorded as unusable, and the store is asked again without it until a
// build passes, the candidates run out, or a pin makes the choice final.
//
// The store's operations come through EngineBuildStore.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/gpu.hpp"
#include "core/base/error.hpp"
#include "core/http/client.hpp"
#include "core/store/gpu_probe.hpp"
#include "core/store/manifest.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::engines::llm {

inline constexpr std::string_view kBuildCheckedFile = ".build-checked";

// A build the store must not choose: one exact build (with its digest) or
// every build of the flavour (without).
using SkipEntry = store::UnusablePair;

using UnpackRoutine = std::function<Result<void>(const std::filesystem::path& archive, const std::filesystem::path& dest)>;

// The engine-build store's side. Every operation but ensure_engine_artifact
// blocks and is called on the blocking pool.
class EngineBuildStore {
public:
    virtual ~EngineBuildStore() = default;

    // Makes sure a build of `component` ("llama-cpp", "llama-swap") is
    // installed in `folder` (store kind "engines"), never choosing one that a
    // skip entry matches unless nothing else can be had.
    virtual boost::asio::awaitable<Result<void>> ensure_engine_artifact(http::Client client, std::string component,
                                                                        std::optional<std::string> pin,
                                                                        std::filesystem::path folder,
                                                                        std::vector<SkipEntry> skip,
                                                                        UnpackRoutine unpack) = 0;
    // The GPU builds in the store's order for this device and the NVIDIA
    // driver's description, both found once per process.
    virtual store::GpuProbeSummary device_builds() = 0;
    // `.artifact-build` and `.artifact-sha256` of an installed build.
    virtual std::optional<std::string> read_artifact_build(const std::filesystem::path& folder) = 0;
    virtual std::optional<std::string> read_artifact_sha256(const std::filesystem::path& folder) = 0;
    // The build's own device listing, for a kind "CUDA" or "Vulkan".
    virtual gpu::DeviceCheck check_build_gpu(const std::filesystem::path& folder, std::string_view kind) = 0;
    // The unusable-build records that hold under `driver` and name a digest.
    virtual std::vector<SkipEntry> unusable_builds(const std::filesystem::path& data_root,
                                                   const std::optional<std::string>& driver) = 0;
    virtual Result<void> record_unusable_build(const std::filesystem::path& data_root, const std::string& flavour,
                                               const std::string& sha256, const std::optional<std::string>& driver,
                                               const std::string& error) = 0;
    // The marker of a passed check in the build folder, and writing it.
    virtual std::optional<std::string> read_build_checked(const std::filesystem::path& folder) = 0;
    virtual void write_build_checked(const std::filesystem::path& folder, const std::string& key) = 0;
    virtual void forget_gpus_seen() = 0;
    // Lists the GPUs again from the build folder unless the list is younger
    // than `max_age`.
    virtual void probe_gpus(const std::filesystem::path& folder, std::chrono::seconds max_age) = 0;
};

// The content of `.build-checked` for a build: digest, flavour and driver.
std::string build_checked_key(const std::string& digest, const std::string& flavour,
                              const std::optional<std::string>& driver);

// Installs and checks the llama.cpp build, then llama-swap. The name of the
// installed llama.cpp build (none when it can't be read), or the store's
// error unchanged. One choice at a time in the process.
boost::asio::awaitable<Result<std::optional<std::string>>> choose_engine_build(std::filesystem::path data_root,
                                                                               http::Client client,
                                                                               EngineBuildStore& store,
                                                                               runtime::BlockingPool& pool);

}  // namespace strell_core::engines::llm
