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

#include "core/engines/llm/events.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"

namespace strell_core::runtime {
class BlockingPool;
}

namespace strell_core::engines::llm {

inline constexpr std::string_view kBuildCheckedFile = ".build-checked";

// A build the store must not choose: one exact build (with its digest) or
// every build of the flavour (without).
struct SkipEntry {
    std::string flavour;
    std::optional<std::string> sha256;
    friend bool operator==(const SkipEntry&, const SkipEntry&) = default;
};

// A record of unusable-builds.json.
struct UnusableBuild {
    std::string build;  // flavour
    std::string sha256;
    std::optional<std::string> driver;
    std::string strell;  // the agent version that wrote it
    std::string error;
};

// What a build's own device listing said.
struct GpuCheck {
    enum class Outcome { Listed, NotRun, Failed };
    Outcome outcome = Outcome::NotRun;
    std::string text;       // the failure, for Failed
    bool unusable = false;  // Failed: the build can't run here
};

struct NvidiaDriver {
    std::string version;
    unsigned cuda_major = 0;
    unsigned cuda_minor = 0;
};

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
    // The store's order of build flavours for this device, "" the plain build.
    virtual std::vector<std::string> preference_order() = 0;
    // The NVIDIA driver found once per process; none without one.
    virtual std::optional<NvidiaDriver> nvidia_driver() = 0;
    // `.artifact-build` and `.artifact-sha256` of an installed build.
    virtual std::optional<std::string> read_artifact_build(const std::filesystem::path& folder) = 0;
    virtual std::optional<std::string> read_artifact_sha256(const std::filesystem::path& folder) = 0;
    // The part of a build name after its system-and-architecture prefix.
    virtual std::string build_flavour(const std::string& build_name) = 0;
    virtual GpuCheck check_build_gpu(const std::filesystem::path& folder, GpuKind kind) = 0;
    virtual std::vector<UnusableBuild> read_unusable_builds(const std::filesystem::path& data_root) = 0;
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

// "{version} (CUDA {major}.{minor})".
std::string driver_description(const NvidiaDriver& driver);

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
