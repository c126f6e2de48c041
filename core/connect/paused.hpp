#pragma once
// `paused.json`: the coding apps taken off the gateway (unticked) while no
// language model serves, each with what it takes to point it at the gateway
// again (tick it again) once one does: its project, model, context and the
// files that were put back. At most one entry per tool and project.
//
// A JSON array, pretty, without a final line feed; the file is gone while
// the list is empty. A list that can't be read is moved aside whole as
// `paused.damaged`, with a warning, and reads as empty from then on.
//
// Every change of the list happens under connect.lock, whose hold
// save_paused and forget_paused_app take: the untick and tick-again steps
// hold it around their load_paused and save_paused.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/json/record.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kPausedFile = "paused.json";
inline constexpr std::string_view kPausedDamagedFile = "paused.damaged";

// One app to tick again.
struct Paused {
    std::string tool;
    std::optional<std::string> project;  // connected for this project only; none: as a whole
    std::optional<std::string> model;    // the model its configuration named, when it could be read
    std::optional<std::uint32_t> context;
    std::vector<state::PausedFile> files;  // the files put back when it was taken off
    friend bool operator==(const Paused&, const Paused&) = default;
};

// The list; empty for a missing or unreadable file. An unparsable one is
// renamed to paused.damaged (replacing an older one) with a warning; when
// that rename fails it stays, silently, and keeps reading as empty.
std::vector<Paused> load_paused(const std::filesystem::path& connect_dir);

// Writes the list (an empty one removes the file). A path that isn't valid
// UTF-8 fails with a JSON error.
Result<void> save_paused(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                         std::span<const Paused> list);

// Removes the tool's entries for the tool as a whole (entries for a project
// stay), or with `project` those for that project folder alone (compared as
// paths); true when one went. Nothing is written when none did.
Result<bool> forget_paused_app(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                               std::string_view tool,
                               const std::optional<std::filesystem::path>& project = std::nullopt);

// The list has an entry (reading may move a damaged file aside).
bool any_paused_apps(const std::filesystem::path& connect_dir);

// The tool as a whole (not one of its projects) waits to be ticked again.
bool is_tool_paused(const std::filesystem::path& connect_dir, std::string_view tool);

}  // namespace strell_core::connect

namespace strell_core::json {

template <>
struct Record<state::PausedFile> {
    using T = state::PausedFile;
    static constexpr std::string_view name = "PausedFile";
    static constexpr auto members = std::make_tuple(req("path", &T::path), opt("part", &T::part).omit_none());
};

template <>
struct Record<connect::Paused> {
    using T = connect::Paused;
    static constexpr std::string_view name = "Paused";
    static constexpr auto members =
        std::make_tuple(req("tool", &T::tool), opt("project", &T::project).omit_none(),
                        opt("model", &T::model).omit_none(), opt("context", &T::context).omit_none(),
                        def("files", &T::files).omit_empty());
};

}  // namespace strell_core::json
