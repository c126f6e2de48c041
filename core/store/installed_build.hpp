#pragma once
// Which build an engine folder holds. The recorded SHA-256 is the
// authority: when the manifest lists a file with exactly that digest, its
// build name wins over the folder's `.artifact-build`, which a repairing call
// rewrites to match.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/manifest.hpp"

namespace strell_core::store {

struct InstalledBuild {
    std::optional<std::string> sha256;
    std::optional<std::string> build;  // none whenever sha256 is none
    friend bool operator==(const InstalledBuild&, const InstalledBuild&) = default;
};

// Blocking; never fails (a failed repair leaves the old marker).
InstalledBuild identify_installed_build(const ArtifactManifest& manifest, std::string_view capability,
                                        std::string_view artifact, const std::filesystem::path& folder, bool repair);

}  // namespace strell_core::store
