#pragma once
// Reading llama-server's and llama-swap's logs for why a model or the engine
// failed. llama-server's lines carry a time stamp, a one-letter level and the
// message ("12.345.678 E couldn't bind ..."). Blocking where files are read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace strell_core::engines::llm {

// Logs are read as their last part only: a model or an engine that failed
// over and over can leave a large file.
inline constexpr std::uint64_t kLogTailBytes = 256 * 1024;

// The file's last `limit` bytes from `offset` on (invalid UTF-8 replaced);
// empty when it can't be read.
std::string read_log_tail(const std::filesystem::path& path, std::uint64_t offset = 0,
                          std::uint64_t limit = kLogTailBytes);

// Trimmed, and cut to 300 characters plus "…" when longer.
std::string shorten_log_message(std::string_view text);

// The message of the first error line, worded plainly when it is a failure
// to bind the server's port; none without an error line.
std::optional<std::string> note_port_conflict(std::string_view text);

// The first error line's message when it is a port bind failure, worded as
// note_port_conflict words it; none otherwise.
std::optional<std::string> port_bind_failure(std::string_view text);

// The last line that isn't blank, trimmed, its first 300 characters.
std::optional<std::string> last_log_reason(std::string_view text);

}  // namespace strell_core::engines::llm
