#pragma once
// The addresses the window commands open, and the start-at-login answers, as
// plain functions for the commands and their tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tarnwick::ui::commands {

inline constexpr std::string_view kUnknownRoutingIntent = "unknown routing intent";
inline constexpr std::string_view kOnlyInstalledStartsAtLogin = "Only the installed Tarnwick Strell starts at login.";

// "{control}/devices/{id}/routing?intent={intent}" for a device id of ASCII
// letters, digits, '-' and '_'; Control's web address alone otherwise.
std::string routing_page_address(std::string_view control, const std::optional<std::string>& device_id,
                                 std::string_view intent);

// The part after "https://" (exact, lower case) up to the first '/'; none
// when the text doesn't start so, the part is empty or holds '@'.
std::optional<std::string_view> https_authority(std::string_view url);
// Both authorities there and equal, ASCII letters compared without case.
bool same_https_authority(std::string_view a, std::string_view b);

// The approval page's address when it may be opened (on Control's address or
// on its built-in one); else the sentence the page shows, after logging the
// refusal.
strell_core::Expected<void, std::string> check_verification_url(std::string_view url, std::string_view control);

// Whether the autostart entry is on, for a program that is the installed
// copy or not; a missing entry is the entry's own failure text.
strell_core::Expected<bool, std::string> run_at_login_answer(bool installed_copy);
// Switches an existing entry on or off; never writes one that isn't there.
strell_core::Expected<void, std::string> set_run_at_login_answer(bool installed_copy,
                                                                const std::filesystem::path& root, bool enabled);

}  // namespace tarnwick::ui::commands
