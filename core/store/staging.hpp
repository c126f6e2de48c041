#pragma once
// Newer files of the installed build, fetched while the engine runs and
// swapped in at its next start. The background check stages the store's
// current file of the installed build in `<folder>/.next`, marked with this
// program's version in `.staged-by`; the next start moves it into place when
// it is still the installed build and one this device takes, and drops it
// otherwise.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/store/build_context.hpp"
#include "core/store/engine_folder.hpp"
#include "core/store/manifest.hpp"

namespace strell_core::store {

// Blocking. With `apply`, a staged build is moved into place, dropped or
// left first; then whether a complete build is installed.
bool apply_staged_then_check(const std::filesystem::path& folder, const std::filesystem::path& marker,
                             const std::vector<UnusablePair>& pairs, bool apply, GpuProbe& probe,
                             std::chrono::milliseconds retry_pause);

// Blocking. A staged build moved into place, dropped or left, with the
// builds this device takes from the probe and the unusable-build pairs;
// true when it was moved into place.
bool apply_staged_build(const std::filesystem::path& folder, const std::filesystem::path& marker,
                        const std::vector<UnusablePair>& pairs, GpuProbe& probe, std::chrono::milliseconds retry_pause);

// Blocking. `builds`: the builds this device takes, in order. True when the
// staged build was moved into place.
bool apply_staged_engine_update(const std::filesystem::path& folder, const std::filesystem::path& marker,
                                const std::vector<std::string>& builds, std::chrono::milliseconds retry_pause);

struct Staged {
    std::string version;
};
struct NothingToStage {};
using StageOutcome = std::variant<Staged, NothingToStage, CoreError>;

// One pass of the background check.
boost::asio::awaitable<StageOutcome> stage_newer_engine(BuildContext ctx, std::string capability,
                                                        std::string artifact, std::filesystem::path folder,
                                                        std::vector<UnusablePair> pairs, Unpack unpack);

// Starts the check for one folder on `ex` unless another task of the process
// holds the folder; returns at once, and nothing waits for the check.
void spawn_background_store_check(boost::asio::any_io_executor ex, BuildContext ctx, std::string capability,
                                  std::string artifact, std::filesystem::path folder,
                                  std::vector<UnusablePair> pairs, Unpack unpack);

}  // namespace strell_core::store
