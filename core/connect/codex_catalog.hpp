#pragma once
// The model catalogue written for Codex: `tarnwick-models.json` beside
// config.toml, which `model_catalog_json` points Codex's model picker at, so
// that Codex lists the serving models with their labels and true context
// sizes. Each entry is made from a model description Codex itself ships
// (its base instructions and tool settings kept); Codex's own models stay
// in the file, hidden. Every Codex program found must accept the file before
// it is used.
//
// The catalogue leaves no journal record: what ends it is the note
// `codex-catalog.sha256` in the connect state folder, the digest of the
// bytes written, by which a disconnect tells the file it wrote from one the
// user changed since.
//
// Blocking work (Codex runs, file I/O): call it from blocking work.

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/connect/connect_lock.hpp"
#include "core/connect/serving_model.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kCodexCatalogFile = "tarnwick-models.json";
inline constexpr std::string_view kCodexCatalogNote = "codex-catalog.sha256";

struct CodexCatalogSettings {
    // Each run of a Codex program, to list its catalogue or to check ours.
    std::chrono::nanoseconds run_limit = std::chrono::seconds(20);
};

// The catalogue for the serving models made from Codex's own (the output of
// `codex debug models --bundled`), as the text written to the file: the
// serving models' entries in catalogue order, then Codex's own models
// hidden. None when Codex's catalogue holds no model that can serve as the
// template.
std::optional<std::string> build_codex_catalog(const boost::json::value& bundled,
                                               std::span<const ServingModel> models);

// Writes the catalogue beside `config_toml` once every Codex program accepts
// it and leaves its note in `connect_dir`: both through the journal when
// given connect.lock's hold, `journalled`, so that a change across several
// files can undo them together, else in place. None when no Codex program
// gives a template, one refuses the file, or the file can't be written or
// put in place; never an error.
std::optional<std::filesystem::path> codex_catalog(const std::filesystem::path& config_toml,
                                                   std::span<const ServingModel> models,
                                                   const std::filesystem::path& connect_dir,
                                                   const ConnectRecordsLock* journalled,
                                                   const CodexCatalogSettings& settings = {});

// After a disconnect: removes the catalogue and its note while the file is
// the one written (or has no note), keeps a changed or unreadable one and
// says so. Nothing without a Codex home.
std::optional<std::string> check_codex_catalog(const std::filesystem::path& connect_dir);

// Puts `source` in `target`'s place as a step of the journal, so that a
// change across several files holding the target can undo it, also after a
// crash. No record is left for the target, now or after a recovery. Errors:
// I/O (a target that isn't UTF-8 text included), the journal's.
Result<void> replace_file_journalled(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                     std::string_view tool, const std::filesystem::path& target,
                                     const std::filesystem::path& source);

}  // namespace strell_core::connect
