#pragma once
// The support diagnostics file: the program's version and platform, the
// status as JSON, and the end of every log of the data root, with secrets
// masked throughout. `status --diagnostics PATH` writes it where the user
// says; the desktop saves it in a folder of its own beside the logs.
//
// Both read the logs and write a file: run them on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/status/wording.hpp"
#include "core/base/result.hpp"

namespace tarnwick::status {

struct DiagnosticsLimits {
    // Lines kept of each log.
    std::size_t lines = 300;
    // What is read of a log's end: a sidecar's log grows while it runs, and
    // 300 lines never need more.
    std::uint64_t tail_bytes = 1024 * 1024;
};

// The file's whole content for this status JSON text. Each file of the logs
// folder named *.log gets a section, in name order, with its last lines, or
// "(unreadable)". Never fails.
std::string write_diagnostics_file(const std::filesystem::path& root, std::string_view status_json,
                                   const DiagnosticsLimits& limits = {});

// How many earlier saves the desktop's diagnostics folder keeps beside a new one.
inline constexpr std::size_t kSavedDiagnosticsKept = 4;

// logs/diagnostics/tarnwick-diagnostics-{unix seconds}.txt, after deleting
// all but the kSavedDiagnosticsKept last-sorting *.txt files there. The new
// file's path, or the failure's text (nothing is written then).
strell_core::Expected<std::filesystem::path, std::string> save_diagnostics_file(const std::filesystem::path& root,
                                                                                std::string_view status_json,
                                                                                Now now = Now::current());

}  // namespace tarnwick::status
