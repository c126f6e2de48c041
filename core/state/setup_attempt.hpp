#pragma once
// The set-up attempt in progress, kept in state/setup-attempt.json so that it
// survives a restart of the agent. The file exists only while an attempt runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace strell_core::state {

struct SetupAttempt {
    std::string id;  // random version-4 UUID, hyphenated
    std::optional<std::string> device_id;
    std::uint64_t started_ms = 0;  // milliseconds since 1970-01-01 UTC
    bool analytics_at_start = false;
    std::optional<std::uint64_t> config_version_at_start;
    std::optional<std::string> setup_path;
    friend bool operator==(const SetupAttempt&, const SetupAttempt&) = default;
};

Expected<SetupAttempt, json::ReadError> read_setup_attempt(std::string_view text);
// Compact; absent optional members are left out.
std::string write_setup_attempt(const SetupAttempt& attempt);

// Milliseconds since 1970 of a clock reading; 0 before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point t);

// Writes the attempt whole; a failure is logged ("setup attempt not saved").
void save_setup_attempt(const std::filesystem::path& root, const SetupAttempt& attempt);

// The attempt in progress, or none for a missing, unreadable or malformed
// file; silent, and the file is left as it is.
std::optional<SetupAttempt> load_setup_attempt(const std::filesystem::path& root);

// Deletes the file; a missing file is fine, another failure is logged
// ("setup attempt not removed").
void remove_setup_attempt(const std::filesystem::path& root);

}  // namespace strell_core::state

template <>
struct strell_core::json::Record<strell_core::state::SetupAttempt> {
    using T = strell_core::state::SetupAttempt;
    static constexpr std::string_view name = "SetupAttempt";
    static constexpr auto members = std::make_tuple(
        req("id", &T::id), opt("device_id", &T::device_id).omit_none(), req("started_ms", &T::started_ms),
        req("analytics_at_start", &T::analytics_at_start),
        opt("config_version_at_start", &T::config_version_at_start).omit_none().array_optional(),
        opt("setup_path", &T::setup_path).omit_none().array_optional());
};
