#pragma once
// What a set-up run leaves behind once its agent has stopped: after a
// registration the program installs itself into the data root and hands over
// to the installed copy; when set-up closed before registering, what the run
// created goes; with a session that can't be read, nothing is touched.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/ui/ui.hpp"
#include "core/base/error.hpp"

namespace tarnwick::ui {

// The steps set-up completion hands to others.
struct SetupCompletionSteps {
    // Copies the program into the data root, starts it at login and now.
    std::function<strell_core::Result<void>(const std::filesystem::path& program, const std::filesystem::path& root)>
        install;
    // Removes a folder this run created, once nothing of this process needs it.
    std::function<void(const std::filesystem::path& folder)> schedule_removal;
    // A modal box the user closes.
    std::function<void(const std::string& text)> show_error_box;
    // The web views' data folder; none when no data folder is known.
    std::optional<std::filesystem::path> web_data_dir;
};

// Blocks while it works (file copies, the start-at-login entry); reports its
// own failures and gives nothing back.
void finish_setup_run(const std::filesystem::path& root, const SetupRun& run, const SetupCompletionSteps& steps);

}  // namespace tarnwick::ui
