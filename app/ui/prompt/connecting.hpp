#pragma once
// Connecting from the prompt: the attempt that decides and makes the
// connection on the blocking pool, the step that tells a connection in use
// from saved settings, the threads that move the prompt on later (the first
// use of the gateway, the end of the app's old processes), the restart job,
// and the record of a connection made for one session. Every later move of
// the prompt goes through advance_prompt with the attempt's generation.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/ui/prompt/model.hpp"
#include "core/daemon/status/snapshot.hpp"
#include "core/base/error.hpp"

namespace tarnwick::ui::prompt {

struct AttemptInputs {
    std::filesystem::path root;
    strell_core::daemon::status::StatusSnapshot snapshot;
    std::string app;
    std::uint64_t generation = 0;
    Lasts lasts = Lasts::Always;
    bool dont_ask = false;
    bool save_mode = false;  // prompt_save: the box isn't touched, a running app doesn't stop it
};

struct PromptConnectOutcome {
    PromptStep step = PromptStep::Failed;
    std::optional<std::string> reason;
    std::vector<ProcessMark> marks;  // waiting_restart only
};

inline constexpr std::string_view kNoConnectionPrompt = "no connection prompt";
inline constexpr std::string_view kCantRestart = "This app can't be restarted from Strell.";

// The body of prompt_connect and prompt_save: "no connection prompt", or
// none once the attempt has its outcome (or when one is under way already).
boost::asio::awaitable<std::optional<std::string>> run_prompt_connect(App* app, Lasts lasts, bool dont_ask,
                                                                      bool save_mode);

// Blocking.
PromptConnectOutcome prompt_connect_job(const AttemptInputs& in);

// Connected when the tool has used the gateway since it was connected, else
// settings saved with a watch for its first use.
bool settle_prompt_connection(App& app, const std::string& app_id, std::uint64_t generation, PromptStep from);

// The body of prompt_check.
void check_prompt_restart(App& app);

// A thread that settles the connection once none of the marks runs and no
// connect of the app waits, or once the wait's limit has passed.
void start_restart_wait(App& app, std::string app_id, std::uint64_t generation, std::vector<ProcessMark> marks);

// Blocking: makes the app's held change now and says what the user must do.
std::string prompt_restart_job(const std::filesystem::path& root,
                               const strell_core::daemon::status::StatusSnapshot& snapshot, const std::string& app_id);

// Puts the app's session in sessions.json in place of any it had.
strell_core::Result<void> record_app_session(const std::filesystem::path& connect_dir, std::string_view app,
                                             std::span<const ProcessMark> marks);

}  // namespace tarnwick::ui::prompt
