#pragma once
// `invitations.json`: the connect prompt's memory of its offers, one record
// per app: "Don't ask again", how often the offer was shown and refused, and
// when it was last shown. An app is offered at most once in seven days, and
// never again after two refusals or "Don't ask again", until its record is
// forgotten.
//
// One JSON object keyed by app id in byte order, pretty, no final line feed;
// "{}" when empty. A record equal to the default is never kept. Every
// operation reads the file afresh and writes it whole, under one lock for the
// process; nothing is cached. A file that doesn't read (not JSON, a member
// twice, a wrong type) counts as empty; before a change overwrites it, it is
// moved aside as `invitations.damaged` with a warning, so the other apps'
// choices can still be recovered by hand.
//
// Also the prompt's two read-only lookups of pending.json, which take
// neither lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kInvitationsFile = "invitations.json";
inline constexpr std::string_view kInvitationsDamagedFile = "invitations.damaged";
// Seven days.
inline constexpr std::uint64_t kInvitationInterval = 604800;
// Refusals after which an app is not offered again.
inline constexpr std::uint32_t kInvitationRefusalLimit = 2;

// One app's record, as the state records define it.
using Invitation = state::Invitation;

// The app's offers are switched off: "Don't ask again", or refused enough.
bool invitations_off(const Invitation& invitation);

// The app's record, the default when it has none or the file doesn't read.
// Never writes.
Invitation read_invitation(const std::filesystem::path& connect_dir, std::string_view app);

// Applies the offering rule at `now` (seconds since 1970) and, when it
// offers, counts the showing; true when offered. The file is written either
// way; a write error fails the whole call.
Result<bool> take_invitation(const std::filesystem::path& connect_dir, std::string_view app, std::uint64_t now);

// One more "Not now".
Result<void> note_refusal(const std::filesystem::path& connect_dir, std::string_view app);

Result<void> set_dont_ask(const std::filesystem::path& connect_dir, std::string_view app, bool value);

// Drops the app's record: it may be offered again at its next start.
Result<void> forget_invitation(const std::filesystem::path& connect_dir, std::string_view app);

// The app's waiting changes in pending.json, in file order; empty for a
// missing or unreadable file.
std::vector<state::Pending> pending_changes_for_app(const std::filesystem::path& connect_dir, std::string_view app);

// pending.json holds a waiting connect of the app (not a disconnect or an
// update).
bool has_waiting_connect(const std::filesystem::path& connect_dir, std::string_view app);

}  // namespace strell_core::connect
