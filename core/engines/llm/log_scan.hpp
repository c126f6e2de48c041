#pragma once
// Reading llama-server's and llama-swap's logs for why a model or the engine
// failed. llama-server's lines carry a time stamp, a one-letter level and the
// message ("12.345.678 E couldn't bind ..."). Blocking where files are read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engines/llm/events.hpp"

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

// (layers offloaded, total layers) from the first line that reads
// "... offloaded N/M layers to GPU".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_gpu_offload(std::string_view text);

// The file's length from its metadata; 0 when it can't be read.
std::uint64_t log_length(const std::filesystem::path& path);

// The first offload line of a model's server log, read line by line in
// bounded memory and stopping there: a model that ran for days can leave a
// log far larger than anything worth holding. Empty when the file can't be
// read, holds no such line, or isn't UTF-8 up to it.
std::string first_offload_line(const std::filesystem::path& path);

// The first of `models` whose server log's first error line says another
// program holds the port it needs; none when no log says so. Blocks.
std::optional<std::string> find_port_conflict(const std::filesystem::path& root, const std::vector<std::string>& models);

// What the watcher knows of each model on one connection to llama-swap.
using SwapStates = std::map<std::string, SwapModelState>;
using SwapStatusList = std::vector<std::pair<std::string, SwapModelState>>;
using LogOffsets = std::map<std::string, std::uint64_t>;
using ModelTexts = std::map<std::string, std::string>;

// The logs of a data root: llama-swap's llm.log and each model's server log.
struct SwapLogs {
    std::filesystem::path root;
    std::filesystem::path swap_log() const;
    std::filesystem::path model_log(std::string_view model) const;
};

// The log texts of the models whose state changed in a way that matters
// (became ready: the first offload line of its log; failed to start or
// dropped out: its log's tail and llama-swap's since the model was seen
// starting), and the new offsets. `states` is what was known before `list`.
ModelTexts collect_model_texts(const SwapStatusList& list, const SwapStates& states, LogOffsets& offsets,
                               std::uint64_t prev_len, const SwapLogs& logs);

// A GPU build that can't run here, found in a failing model's log: the
// watcher weighs it before it becomes a GpuBuildFailed.
struct GpuBuildCandidate {
    std::string model;
    std::string reason;
    GpuKind kind = GpuKind::Cuda;
};

// One status message's events: the load failures and GPU build candidates
// in list order, then the whole list as ModelStates, then the offloads.
struct ModelEvents {
    std::vector<std::variant<swap_event::LoadFailed, GpuBuildCandidate>> before;
    swap_event::ModelStates states;
    std::vector<swap_event::Offload> after;
};

// Updates `states` from `list` and gives the message's events from `texts`.
ModelEvents collect_model_events(const SwapStatusList& list, SwapStates& states, const ModelTexts& texts);

}  // namespace strell_core::engines::llm
