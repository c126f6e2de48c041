#pragma once
// A language model's architecture facts, the few figures context sizing
// needs: trained context, KV-cache bytes per token (full-attention and
// sliding-window layers apart), fixed recurrent state, layer count and window.
// They come from a GGUF file's metadata or from a folder model's config.json.
//
// Everything here blocks on the file system; callers run it on the blocking
// pool. GGUF results are cached per path for as long as the file's size and
// write time stay the same, failures included, so a broken file is read (and
// logged) once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/result.hpp"

namespace strell_core::engines::gguf {

inline constexpr std::uint32_t kNoSlidingWindow = 0xFFFFFFFF;

struct GgufFacts {
    std::optional<std::uint32_t> context_length;  // trained context, tokens
    std::uint64_t full_attention_bytes_per_token = 0;
    std::uint64_t sliding_window_bytes_per_token = 0;
    std::uint64_t recurrent_state_bytes = 0;
    std::uint32_t block_count = 0;
    std::uint32_t sliding_window = kNoSlidingWindow;
    friend bool operator==(const GgufFacts&, const GgufFacts&) = default;
};

// The metadata values worth keeping. Integers and booleans widen to 64 bits
// without sign extension (an 8-bit -1 is 255).
struct Number {
    std::uint64_t value = 0;
    friend bool operator==(const Number&, const Number&) = default;
};
struct Text {
    std::string value;  // at most kMaxKeptText bytes, invalid UTF-8 replaced
    friend bool operator==(const Text&, const Text&) = default;
};
struct IntList {
    std::vector<std::uint64_t> values;
    friend bool operator==(const IntList&, const IntList&) = default;
};
struct BoolList {
    std::vector<bool> values;
    friend bool operator==(const BoolList&, const BoolList&) = default;
};
using GgufValue = std::variant<Number, Text, IntList, BoolList>;

// Key to value in file order; a repeated key keeps its later value. Floats,
// longer strings and arrays, and string arrays are passed over, so their keys
// are absent.
using GgufMetadata = std::unordered_map<std::string, GgufValue>;

inline constexpr std::uint64_t kMaxKeyBytes = 65536;
inline constexpr std::uint64_t kMaxKeptText = 256;
inline constexpr std::uint64_t kMaxKeptArray = 1024;
inline constexpr std::uint64_t kMaxStringArray = 16777216;
inline constexpr std::uint64_t kMaxBlockCount = 4096;

// The header and metadata of a GGUF file (version 2 or later), read front to
// back without touching the tensors; the first problem ends the read with its
// text ("not a GGUF file", "key too long", ...). Not cached.
Expected<GgufMetadata, std::string> read_gguf_metadata(const std::filesystem::path& path);

// The facts the metadata gives, or none when a required key is missing.
std::optional<GgufFacts> gguf_facts_from(const GgufMetadata& metadata);

// Facts of a GGUF file through the process-wide cache. None for a file that
// can't be read as GGUF (logged once at debug) or lacks required keys.
std::optional<GgufFacts> read_gguf_facts(const std::filesystem::path& path);

// Facts of a folder model from its config.json; none, silently, when the file
// can't be read or lacks required members. Not cached.
std::optional<GgufFacts> read_hf_config(const std::filesystem::path& folder);

// True when what the path finally points to is a regular file; any error
// reads as absence.
bool is_regular_file_target(const std::filesystem::path& path);

// True when path/config.json is a regular file (symbolic links followed).
bool has_hf_config(const std::filesystem::path& path);

// The one choice between the two readers.
std::optional<GgufFacts> model_facts(const std::filesystem::path& path);

// Bytes the model takes on disk: a folder model's safetensors (and its draft
// model's), a GGUF file with its projector beside it; none for anything else.
std::optional<std::uint64_t> model_bytes_on_disk(const std::filesystem::path& path);
std::uint64_t folder_model_bytes(const std::filesystem::path& folder);
std::uint64_t safetensors_bytes(const std::filesystem::path& folder);

// The projector companion of a model file: x.gguf -> x.mmproj.gguf.
std::filesystem::path projector_path(const std::filesystem::path& model);

// The value of "<architecture>.<suffix>", when general.architecture is text.
const GgufValue* arch_value(const GgufMetadata& metadata, std::string_view suffix);

// How many of the layers first .. end-1 keep recurrent state instead of a KV cache.
std::uint64_t count_recurrent_layers(const GgufMetadata& metadata, std::uint64_t first, std::uint64_t end);

}  // namespace strell_core::engines::gguf
