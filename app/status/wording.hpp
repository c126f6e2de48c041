#pragma once
// How the console words the agent's state: sizes, durations and ages, the
// GPUs, one line per model, where the engine stands with a model, and the
// health block. Shared by `status` and the `models` commands, so that a
// model reads the same wherever it is listed.
//
// Nothing here fails: a member the record lacks leaves its part out.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "core/daemon/status/snapshot.hpp"

namespace tarnwick::status {

namespace st = strell_core::daemon::status;

// The system clock as the wording reads it: seconds since the Unix epoch
// with their fraction, or 0 with `before_epoch` set while the clock reads
// earlier (which turns off every "how long until" and "how long ago").
struct Now {
    double secs = 0;
    bool before_epoch = false;

    // The whole seconds, rounded down.
    std::uint64_t whole_secs() const;

    static Now at(std::chrono::system_clock::time_point t);
    static Now current() { return at(std::chrono::system_clock::now()); }
};

// "59s ago", "59m ago", "23h ago", "1d ago": the largest unit that the age
// reaches, rounded down.
std::string format_age(std::uint64_t secs);
// "59 s" under a minute; else whole minutes rounded up: "2 min", "1 h 0 min".
std::string format_duration(std::uint64_t secs);
// Decimal units with one decimal place: "0.0 MB" to "1000.0 MB", then "1.0 GB".
std::string format_size(std::uint64_t bytes);
// "NVIDIA RTX 4070 (CUDA0), 10.7 GB free; ..." or "CPU only" for no GPU.
std::string gpu_summary(const std::vector<st::GpuView>& gpus);

// The name a device model is shown by: its display name, else its serving
// alias, else its file name.
std::string shown_model_name(const st::ModelView& model);

// "Qwen 3 (qwen3, 4.9 GB) [p1]: serving on 8201, ...": the model's subject
// and its state text, joined by ": ".
std::string describe_model_state(const st::StatusSnapshot& snapshot, const st::ModelView& model, Now now);

// "Qwen 3 (qwen3, 4.9 GB) [p1]": the model's name, its alias (when the name
// isn't already the alias) and size, and its pipeline id.
std::string model_subject(const st::ModelView& model);

// What the model is doing: "serving on 8201, ...", "downloading 42%, ...".
// Besides the model only the snapshot's engines are read: a serving model
// counts as running while a running engine holds its alias.
std::string model_state_text(const st::StatusSnapshot& snapshot, const st::ModelView& model, Now now);

// How far a model that is loading into memory has come by the engine's
// estimate, 0 to 99; none while it isn't loading or has no estimate.
std::optional<unsigned> load_percent(const st::ModelView& model, Now now);

// Where the language-model engine stands with the model ("loading into
// memory, about 27%", "loads on the next request"); none without a state.
std::optional<std::string> describe_load_state(const st::ModelView& model, Now now);

// How many recent problems the health block lists.
inline constexpr std::size_t kProblemsShown = 10;

// "  health: {verdict}", the conditions, up to kProblemsShown recent problems
// with their ages, and the logs folder unless all is healthy.
void print_health_block(const st::Health& health, const std::filesystem::path& root, std::ostream& out, Now now);

}  // namespace tarnwick::status
