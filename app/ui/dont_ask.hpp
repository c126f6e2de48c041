#pragma once
// The connect prompt's "Don't ask again" as it is saved: only a change is
// written, and a failed write is a warning, never the prompt's failure.

#include <filesystem>
#include <string_view>

namespace tarnwick::ui::prompt {

inline constexpr std::string_view kPromptTarget = "tarnwick::ui::prompt";

// Sets the app's "Don't ask again" in the invitation store unless it holds
// `value` already (then nothing is written); a failed write is logged as
// "Don't ask again not saved".
void save_dont_ask(const std::filesystem::path& connect_dir, std::string_view app, bool value);

}  // namespace tarnwick::ui::prompt
