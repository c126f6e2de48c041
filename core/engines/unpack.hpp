#pragma once
// Unpacking an engine build's archive (a zip file, or a gzip-compressed tar
// file) flat into its build folder: every regular file lands directly in the
// folder under its bare name, whatever folder it had in the archive, so the
// programs find the libraries beside them. Later files of the same name win.
//
// Entry names are judged as Windows paths (both "/" and "\" separate, "C:"
// is a drive), since the builds are made for several systems. Files get mode
// 0755 when the archive gives them an execute bit or no Unix mode at all,
// else 0644.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace strell_core::engines {

// Creates `dest` with its missing parents, then unpacks. A zip archive is one
// whose file name ends in ".zip" in any letter case (a name that is only
// ".zip" is not); anything else is read as gzip-compressed tar. Stops at the
// first failure; files written before it stay.
Result<void> unpack_engine_archive(const std::filesystem::path& archive, const std::filesystem::path& dest);

// A zip entry that holds a file: not a folder, not a symbolic link, and
// named inside the archive (is_enclosed_name).
struct ZipFileEntry {
    std::string name;
    std::optional<std::uint32_t> unix_mode;  // none: the archive records none
};
// Where an entry's content goes, created or truncated with `mode`; `last`
// ends the pass once it is written.
struct ZipTarget {
    std::filesystem::path path;
    mode_t mode = 0644;
    bool last = false;
};
// Which entries are copied out, and where; none skips the entry.
using ZipPick = std::function<std::optional<ZipTarget>(const ZipFileEntry&)>;

// Goes through a zip archive's file entries in order, copying each that
// `pick` places. The open file's error when it can't be read, "zip open: {}"
// for a file that isn't a zip archive, "zip entry: {}" for an entry that
// can't be read, a write's io error; files written before a failure stay.
Result<void> unpack_zip_entries(const std::filesystem::path& archive, const ZipPick& pick);

// The name's last component when it is a usable file name; empty for names
// ending in a separator, ".", "..", or that are only a drive.
std::string archive_file_name(std::string_view name);

// True when the name stays inside the folder it is unpacked into: relative,
// no drive or root, never climbing above its start with "..".
bool is_enclosed_name(std::string_view name);

}  // namespace strell_core::engines
