#pragma once
// Downloads one build's archive from the artifact store, verified by its
// SHA-256, into the engine folder's parent: "." and the file name for a build
// installed in place, ".next-" and the file name for one staged in the
// folder's `.next`, so the two never share a file.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/store/build_context.hpp"
#include "core/store/manifest.hpp"

namespace strell_core::store {

// "{base}/{path}", the path's leading slashes dropped.
std::string artifact_url(std::string_view base, std::string_view path);

// The path's last component ('/' and '\' both separate; trailing ones and
// "." components ignored), "artifact" when it has none or ends in "..".
std::string artifact_file_name(std::string_view path);

// Where the archive goes for this engine folder and destination.
std::filesystem::path archive_path(const std::filesystem::path& engine_folder,
                                   const std::filesystem::path& destination, std::string_view path);

// The archive's path, or the download's error unchanged. Fetches of one
// file (address and digest) take turns, and a file whose digest failed is
// not downloaded again while its wait lasts (BuildContext): those calls get
// the same error at once. Every engine start and retry of every engine asks
// for its build, so one bad store entry would otherwise cost a download each.
boost::asio::awaitable<Result<std::filesystem::path>> fetch_artifact(BuildContext ctx, ArtifactRef entry,
                                                                     std::filesystem::path engine_folder,
                                                                     std::filesystem::path destination);

}  // namespace strell_core::store
