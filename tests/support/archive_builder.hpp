#pragma once
// Small zip and gzip-compressed tar archives written by tests, with the
// entry kinds engine builds carry (files with modes, folders, links).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace strell_test_support {

struct ArchiveEntry {
    ArchiveEntry(std::string entry_name, std::string bytes, std::optional<std::uint32_t> unix_mode = 0100644,
                 char type = '0', std::string link_to = {})
        : name(std::move(entry_name)), content(std::move(bytes)), mode(unix_mode), tar_type(type),
          link(std::move(link_to)) {}

    std::string name;
    std::string content;
    // Unix mode bits of the entry (file type included for zip links); none
    // stores no Unix mode in a zip (a DOS entry).
    std::optional<std::uint32_t> mode;
    // Tar type flag: '0' file, '2' symbolic link, '5' folder ...
    char tar_type;
    std::string link;  // the file a tar link stands for
};

void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);
void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// The entry as a tar header and its padded data, uncompressed.
std::string tar_record(const ArchiveEntry& entry);

}  // namespace strell_test_support
