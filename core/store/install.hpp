#pragma once
// Before each engine start: make sure the component's build is installed in
// its engine folder. A device with a build installed starts without waiting
// on the store: a staged newer file is moved in first, the manifest gets a
// few seconds, a store that is slow, failing or offering only another file of
// the installed build leaves the installed one running (a background check
// stages the new file for the next start), and a failed download keeps it.
// A download and install happen at once only when nothing is installed, the
// chosen build changed, or the installed one is recorded unusable here.
//
//   auto done = co_await ensure_engine_artifact(ctx, "engines", "llama-cpp", std::nullopt,
//                                               root / "engines/llm/llama", pairs, unpack_zip);

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/build_context.hpp"
#include "core/store/engine_folder.hpp"
#include "core/store/installed_build.hpp"
#include "core/store/manifest.hpp"

namespace strell_core::store {

// The folder's markers say which build it is afterwards. Calls for one
// folder run one at a time.
boost::asio::awaitable<Result<void>> ensure_engine_artifact(BuildContext ctx, std::string capability,
                                                            std::string artifact, std::optional<std::string> version,
                                                            std::filesystem::path folder,
                                                            std::optional<std::vector<UnusablePair>> pairs,
                                                            Unpack unpack);

// Whether a pair names the installed build's flavour and its digest (or
// every digest).
bool installed_build_unusable(const std::optional<std::string>& build, const std::optional<std::string>& sha256,
                              const std::vector<UnusablePair>& pairs);

// What a call does with the folder's build once the store's choice is known:
// keeps it (the same bytes under the same name), renames it (the same bytes,
// which the store names another build), leaves it serving while a background
// check fetches the store's file for the next start (an engine start whose
// build is the store's choice and isn't recorded unusable here), or
// downloads and installs the choice now. `installed`: the folder holds a
// whole build; `current`: what its markers say it is.
enum class InstalledBuildStep { Keep, Rename, FetchForNextStart, InstallNow };
InstalledBuildStep installed_build_step(bool installed, bool engine_start, const InstalledBuild& current,
                                        const ResolvedArtifact& chosen, const std::vector<UnusablePair>& pairs);

}  // namespace strell_core::store
