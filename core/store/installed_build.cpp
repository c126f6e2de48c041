#include "core/store/installed_build.hpp"

#include "core/store/engine_folder.hpp"

namespace strell_core::store {

InstalledBuild identify_installed_build(const ArtifactManifest& manifest, std::string_view capability,
                                        std::string_view artifact, const std::filesystem::path& folder, bool repair) {
    std::optional<std::string> sha = read_artifact_sha256(folder);
    std::optional<std::string> marker = read_artifact_build(folder);
    if (!sha) return {};
    std::optional<std::string> named = build_for_sha256(manifest, capability, artifact, *sha, marker);
    if (!named) return InstalledBuild{std::move(sha), std::move(marker)};
    if (repair && marker != named) (void)write_marker(folder / kBuildMarker, *named);
    return InstalledBuild{std::move(sha), std::move(named)};
}

}  // namespace strell_core::store
