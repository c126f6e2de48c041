#pragma once
// Builds of the language-model engine that proved unable to run here, kept in
// engines/llm/unusable-builds.json with the archive's digest and the driver
// they failed under. A record holds while that driver stays installed (or,
// without an NVIDIA driver, while this program version runs), so the build
// choice passes over the build until a driver update makes it worth trying
// again. Every call reads the file; nothing is kept in memory. All of it
// blocks: asynchronous callers use the pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/store/manifest.hpp"

namespace strell_core::store {

class GpuProbe;

struct Unusable {
    std::string build;  // the build's flavour, e.g. cuda-12.4
    std::optional<std::string> sha256;
    std::optional<std::string> driver;
    std::string strell;
    std::string error;
    friend bool operator==(const Unusable&, const Unusable&) = default;
};

enum class GpuFailureKind { CudaFailure, VulkanFailure };

inline constexpr std::size_t kUnusableErrorChars = 300;

std::filesystem::path unusable_builds_file(const std::filesystem::path& root);

// The records in file order; none at all when the file is missing or any
// part of it is malformed.
std::vector<Unusable> load_unusable_builds(const std::filesystem::path& root);

// Whether a record holds under the current driver description.
bool record_applies(const Unusable& record, const std::optional<std::string>& driver);

// The pairs of the records that apply and carry a digest, in file order.
std::vector<UnusablePair> unusable_build_pairs(const std::filesystem::path& root,
                                               const std::optional<std::string>& driver);

// Adds the record unless one for the same flavour and digest holds already;
// records that no longer apply leave the file with this write.
[[nodiscard]] std::error_code record_unusable_build(const std::filesystem::path& root, std::string_view flavour,
                                                    std::string_view sha256, const std::optional<std::string>& driver,
                                                    std::string_view error);

// The watcher's recording: only a CUDA failure of a cuda flavour or a Vulkan
// failure of the vulkan build counts (false otherwise, nothing written).
Expected<bool, std::error_code> record_failed_build(const std::filesystem::path& root, std::string_view flavour,
                                                    std::string_view sha256, std::string_view error,
                                                    GpuFailureKind kind, GpuProbe& probe);

struct GpuFailure {
    GpuFailureKind kind;
    std::string excerpt;
    friend bool operator==(const GpuFailure&, const GpuFailure&) = default;
};

// The first line of an engine's output that shows a GPU build failing, as
// the excerpt to store: from "CUDA error" on when it says so, else the
// trimmed line; the profile folder shown as "~", at most 300 characters.
std::optional<GpuFailure> mark_build_unusable(std::string_view text);

// Every occurrence of the user's home folder replaced by "~".
std::string redact_profile_folder(std::string_view text);

// The JSON text of the records as the file holds them.
std::string unusable_builds_text(const std::vector<Unusable>& records);

}  // namespace strell_core::store
