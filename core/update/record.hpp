#pragma once
// The update record, state/update.json: it follows one update of the agent
// from the moment it is staged until the new version has proved itself
// (the record is then dropped) or has been rolled back (the record stays,
// so that the same version is not staged again). Only one agent runs at a
// time, so nothing locks it.
//
// On disk: {"from": ..., "to": ..., "phase": ..., "attempts": ...} and, once
// rolled back, "rolled_back_at" and, when a person asked for the rollback,
// "by_choice": true; two-space pretty JSON without a final line feed. Read strictly: members in any order,
// unknown ones ignored, none repeated, nothing after the value; the array of
// the four values and a phase written {"pending": null} read too. A record
// that does not read is no record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace strell_core::update {

// The unorderly start at which an unconfirmed version is rolled back.
inline constexpr std::uint32_t kRollBackAtStart = 4;

enum class UpdatePhase : std::uint8_t {
    // Staged, or swapped in and on trial.
    pending,
    // The boot guard has put the previous program back.
    rolled_back,
};

struct Journal {
    // The version that ran when the update was staged: the one to fall back to.
    std::string from;
    // The version staged; compared byte for byte with the running one.
    std::string to;
    UpdatePhase phase = UpdatePhase::pending;
    // Starts of version `to` since the update was staged that didn't end in
    // an orderly stop; kRollBackAtStart or more once a rollback is decided.
    std::uint32_t attempts = 0;
    // When the previous program was put back (whole seconds since 1970).
    std::optional<std::uint64_t> rolled_back_at = std::nullopt;
    // Set when a person rolled the update back: nothing failed, so the
    // version is not refused when it is asked for again.
    bool by_choice = false;
    friend bool operator==(const Journal&, const Journal&) = default;
};

// A rollback that refuses its version `to` from now on: one that failed, not
// one a person chose.
bool refuses_its_version(const Journal& record);

// The record in `text`; none when it isn't one.
std::optional<Journal> parse_update_record(std::string_view text);
std::string update_record_text(const Journal& record);

// The record of `root`; none when the file is missing, unreadable or damaged.
std::optional<Journal> read_update_record(const std::filesystem::path& root);
// Writes the whole file in one step (0600).
Result<void> write_update_record(const std::filesystem::path& root, const Journal& record);
// Each ignores every failure, a missing file included.
void remove_update_record(const std::filesystem::path& root);
void remove_previous_binary(const std::filesystem::path& root);

}  // namespace strell_core::update
