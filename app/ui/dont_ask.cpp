/*
 * Compares the wanted value with the suppressed flag in the app's stored invitation before it
 * writes, so repeating a saved choice leaves the store alone.
 */
#include "app/ui/dont_ask.hpp"

#include "core/connect/invitations.hpp"
#include "core/log/log.hpp"

namespace tarnwick::ui::prompt {

void save_dont_ask(const std::filesystem::path& connect_dir, std::string_view app, bool value) {
    if (strell_core::connect::read_invitation(connect_dir, app).suppressed == value) return;
    // The error ends here: the caller gets no result to check.
    if (auto saved = strell_core::connect::set_dont_ask(connect_dir, app, value); !saved)
        LOG_WARN(kPromptTarget, "Don't ask again not saved", {"app", app}, {"error", saved.error().to_string()});
}

}  // namespace tarnwick::ui::prompt
