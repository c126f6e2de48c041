#include "core/store/fetch_artifact.hpp"

#include <vector>

#include "core/log/log.hpp"
#include "core/store/engine_folder.hpp"

namespace strell_core::store {

namespace fs = std::filesystem;

std::string artifact_url(std::string_view base, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return std::string(base) + "/" + std::string(path);
}

std::string artifact_file_name(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto cut = path.find_first_of("/\\");
        const std::string_view part = path.substr(0, cut);
        if (!part.empty()) parts.push_back(part);
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    while (!parts.empty() && parts.back() == ".") parts.pop_back();
    if (parts.empty() || parts.back() == "..") return "artifact";
    return std::string(parts.back());
}

fs::path archive_path(const fs::path& engine_folder, const fs::path& destination, std::string_view path) {
    const std::string name =
        std::string(same_folder(engine_folder, destination) ? "." : ".next-") + artifact_file_name(path);
    // The folder without trailing separators or "." at its end, so its last
    // component is its own name.
    fs::path folder;
    for (const auto& c : engine_folder)
        if (!c.empty() && c != ".") folder /= c;
    if (!folder.has_filename() || folder == folder.root_path()) return folder / name;
    return folder.parent_path() / name;
}

boost::asio::awaitable<Result<fs::path>> fetch_artifact(BuildContext ctx, ArtifactRef entry, fs::path engine_folder,
                                                        fs::path destination) {
    const std::string url = artifact_url(artifact_base(), entry.path);
    LOG_INFO("strell_core::store", "downloading artifact", {"url", download::redacted_url_text(url)});
    fs::path archive = archive_path(engine_folder, destination, entry.path);
    auto done = co_await download::download_with_timeout(ctx.client, url, entry.sha256, archive, *ctx.pool,
                                                         ctx.download);
    if (!done) co_return unexpected(std::move(done.error()));
    co_return archive;
}

}  // namespace strell_core::store
