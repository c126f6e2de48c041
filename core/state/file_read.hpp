#pragma once
// Reading a state file whole. Shared by the stores in this folder; not a
// public interface of the library.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace strell_core::state::detail {

// The file's bytes, or the operating system's error.
Expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// True when the error says the file, or a folder on its path, does not exist.
bool is_not_found(const std::error_code& ec);

}  // namespace strell_core::state::detail
