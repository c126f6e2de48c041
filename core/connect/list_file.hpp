#pragma once
// The list files of the connect state folder (pending.json, paused.json,
// sessions.json): a JSON array of records in the writer's pretty layout, no
// final line feed, written whole through the whole-file writer; the file is
// removed when the list becomes empty, and a missing file reads as an empty
// list. Readers ignore unknown members.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kListPathNotText = "path contains invalid UTF-8 characters";

// Where an unparsable list goes instead of being overwritten by the next
// save, and the warning that says so.
struct ListAside {
    std::string_view name;  // beside the list, replacing an older one
    std::string_view warning;
};

// Sets an unparsable list aside; logs the warning with `error` when the
// rename worked, nothing when it didn't (the file then stays).
void set_list_aside(const std::filesystem::path& file, const ListAside& aside, const std::string& error);

// The file's text; none when it can't be read, missing included.
std::optional<std::string> read_list_text(const std::filesystem::path& file);
// Writes `text` whole, creating the folder; an I/O error when that fails.
Result<void> write_list_text(const std::filesystem::path& file, std::string_view text);
// Removes the file; one already gone is no error, any other failure an I/O
// error.
Result<void> remove_list_file(const std::filesystem::path& file);

// The list, empty when the file is missing, can't be read or doesn't parse;
// with `aside`, an unparsable file is set aside first.
template <class T>
std::vector<T> load_list_file(const std::filesystem::path& file, const ListAside* aside = nullptr) {
    auto text = read_list_text(file);
    if (!text) return {};
    auto list = json::read_text<std::vector<T>>(*text);
    if (list) return std::move(*list);
    if (aside) set_list_aside(file, *aside, list.error().text());
    return {};
}

// Removes the file for an empty list (one already gone is no error), else
// writes the list.
template <class T>
Result<void> save_list_file(const std::filesystem::path& file, std::span<const T> list) {
    if (list.empty()) return remove_list_file(file);
    return write_list_text(file, json::write_pretty(std::vector<T>(list.begin(), list.end())));
}

}  // namespace strell_core::connect
