#include "app/ui/setup_completion.hpp"

#include "core/log/log.hpp"
#include "core/platform/app_identity.hpp"
#include "core/state/session.hpp"

namespace tarnwick::ui {

namespace sc = strell_core;

void finish_setup_run(const std::filesystem::path& root, const SetupRun& run, const SetupCompletionSteps& steps) {
    auto session = sc::state::load_session(root);
    // The files stay, so that a later start can still use or mend them.
    if (!session) {
        LOG_ERROR(kUiTarget, "session unreadable after setup; leaving the files in place",
                  {"error", session.error().to_string()});
        return;
    }
    if (!*session) {
        LOG_INFO(kUiTarget, "setup closed before registering; removing what it created");
        // A data root that was there before this run is never removed.
        if (run.root_was_new) steps.schedule_removal(root);
        if (steps.web_data_dir) steps.schedule_removal(*steps.web_data_dir);
        return;
    }
    if (auto installed = steps.install(run.program_path, root); !installed) {
        const std::string text = installed.error().to_string();
        LOG_ERROR(kUiTarget, "install after setup failed", {"error", text});
        steps.show_error_box(std::string(sc::platform::kProductName) + " could not finish installing.\n\n" + text);
        return;
    }
    LOG_INFO(kUiTarget, "setup finished; installed and handed over");
}

}  // namespace tarnwick::ui
