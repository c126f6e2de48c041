#pragma once
// The prompt's own page-command bodies: back to the invitation, "Not now",
// and the restart of the app's desktop app.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "app/ui/ui.hpp"

namespace tarnwick::ui::prompt {

// From restart_needed or session_unavailable back to invite; prompt-changed
// is sent in every case.
void prompt_back(App& app);

// Counts a refusal and saves the box for the open prompt, then closes it.
void prompt_not_now(App& app, bool dont_ask);

// At waiting_restart: restarting while the restart job runs, then back to
// waiting_restart with the job's text and a new wait for the old processes.
// "no connection prompt" without a prompt; none otherwise.
boost::asio::awaitable<std::optional<std::string>> run_prompt_restart(App* app);

}  // namespace tarnwick::ui::prompt
