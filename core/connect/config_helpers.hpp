#pragma once
// Small helpers the change journal and the coding-tool integrations share
// when they edit or restore another program's configuration files. Paths
// are compared as paths, component by component, not as text. Paths shown to
// users ("~/.codex/config.toml") are platform::display_path's.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/config_doc.hpp"

namespace strell_core::connect {

// Removes the folders the journal made for `file`: from the file's folder up
// to and including `created_dir` (which must be the file's folder or one of
// its ancestors), innermost first, each only while it is empty. Stops at the
// first folder that stays; a folder already gone is passed over. Nothing
// when no folder was made. Reports nothing.
void remove_created_dirs(const std::filesystem::path& file, const std::optional<std::filesystem::path>& created_dir);

// The entries of `dir` whose extension (the text after the last ".", for a
// name whose only "." isn't its first character) is exactly `extension`, in
// listing order. A folder that can't be listed gives none.
std::vector<std::filesystem::path> list_files_with_extension(const std::filesystem::path& dir,
                                                             std::string_view extension);

// The file's text; none when it (or a folder on its path) doesn't exist. A
// file that can't be read, or whose bytes aren't UTF-8, is an I/O error
// naming it as display_path shows it.
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// Why something failed, to follow the name of the file it concerns: the
// system's own words for a failure of the file system (which the name
// already places), the whole text for anything else.
std::string failure_reason(const CoreError& error);

// The JSON the tool of that id reads (plain for a tool the agent doesn't
// know).
JsonSyntax json_syntax_of(std::string_view tool);

// Loads the document from the file's text (none for a file that doesn't
// exist), JSON as `json` says, and applies the edits in order; the first
// failure is returned and the document dropped.
Result<ConfigDoc> edit_app_config_value(std::optional<std::string_view> text, const std::filesystem::path& path,
                                        std::optional<std::string_view> schema, std::span<const ConfigEdit> edits,
                                        JsonSyntax json = JsonSyntax::Strict);

}  // namespace strell_core::connect
