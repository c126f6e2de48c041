#pragma once
// What lives in and beside an engine folder: the unpacked build, the marker
// files that name it (`.artifact-build`) and say it is complete
// (`.artifact-sha256`, written last and removed first), `.replacing` while a
// replacement runs, the staging folder `.next` for a newer build, and the
// downloaded archives ("." or ".next-" and the file name) in the folder's
// parent. Also the process-wide claim that keeps two tasks from working on
// one folder's staging at once. The file steps block: run them on the pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/error.hpp"

namespace strell_core::store {

inline constexpr std::string_view kBuildMarker = ".artifact-build";
inline constexpr std::string_view kSha256Marker = ".artifact-sha256";
inline constexpr std::string_view kReplacingMarker = ".replacing";
inline constexpr std::string_view kStagedByMarker = ".staged-by";
inline constexpr std::string_view kStagingName = ".next";

// Writes an archive's contents into a folder: the engine's own unpacking.
using Unpack = std::function<Result<void>(const std::filesystem::path& archive, const std::filesystem::path& folder)>;

// A marker's text trimmed of white space; none when missing, unreadable or
// not UTF-8.
std::optional<std::string> read_marker(const std::filesystem::path& path);
// A read marker as a name: none when absent or blank.
std::optional<std::string> marker_text(const std::optional<std::string>& read);
// The text as the marker's whole content, no line end.
[[nodiscard]] std::error_code write_marker(const std::filesystem::path& path, std::string_view text);

// `.artifact-sha256` (a blank one reads as empty text) and `.artifact-build`
// (a blank one reads as none).
std::optional<std::string> read_artifact_sha256(const std::filesystem::path& folder);
std::optional<std::string> read_artifact_build(const std::filesystem::path& folder);

std::filesystem::path staging_folder(const std::filesystem::path& folder);

// Equal component by component: doubled and trailing separators and "."
// components make no difference.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A folder claimed by one task of the process until the claim is dropped.
class EngineFolderClaim {
public:
    EngineFolderClaim(EngineFolderClaim&& o) noexcept : folder_(std::move(o.folder_)) { o.folder_.reset(); }
    EngineFolderClaim& operator=(EngineFolderClaim&&) = delete;
    EngineFolderClaim(const EngineFolderClaim&) = delete;
    ~EngineFolderClaim();

private:
    friend std::optional<EngineFolderClaim> claim_engine_folder(const std::filesystem::path& folder);
    explicit EngineFolderClaim(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::optional<std::filesystem::path> folder_;
};

// None when another task holds the same folder; claims never wait.
std::optional<EngineFolderClaim> claim_engine_folder(const std::filesystem::path& folder);

// `.artifact-sha256` first (a failure keeps the folder, so it never passes
// for staged), then the rest, whose failure is ignored.
[[nodiscard]] std::error_code discard_staging_folder(const std::filesystem::path& staging);
// An empty staging folder, whatever was there.
[[nodiscard]] std::error_code reset_staging_folder(const std::filesystem::path& staging);

// A complete build: the marker is a file, and the folder holds a plain file
// whose name doesn't begin with ".".
bool installed_build_present(const std::filesystem::path& folder, const std::filesystem::path& marker);

// Removes `.artifact-sha256`, unpacks the archive into the folder, removes
// the archive (also after a failed unpack), writes `.artifact-build` and
// last `.artifact-sha256`. Guarded (a build replaced in place): first
// `.replacing`, the staging folder dropped, every plain file at the top
// removed too (sub-folders stay), and `.replacing` gone again at the end.
Result<void> install_build_files(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                 const Unpack& unpack, std::string_view sha256, std::string_view build, bool guarded);

}  // namespace strell_core::store
