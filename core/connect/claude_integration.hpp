#pragma once
// Claude's member of the tool integrations. The tool has two parts: `code`,
// Claude Code, configured by a settings.json in its configuration folder
// (core/connect/claude_code.hpp), and `desktop`, Claude Desktop, configured
// by its configuration library and its claude_desktop_config.json files
// (core/connect/claude_desktop.hpp). Both are pointed at the Claude gateway.
//
// A part whose app is in use is never changed under it: Claude Code waits
// while a session of its folder is open, Claude Desktop while it may be
// running. Such a change waits in pending.json and is carried out by
// apply_waiting_change once the app has closed. A connect that writes
// Claude Desktop (and Claude Code with it) now is one change across the
// files ("claude"), undone as a whole when a later step fails; a failed
// connect also puts the tool's waiting changes back as they were.
//
// The registry's instance asks the process table whether Claude Desktop
// runs; tests build their own with a stand-in answer. Every operation is
// blocking work: it reads files, the process table and runs `claude agents`.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/claude_sessions.hpp"
#include "core/connect/integration.hpp"

namespace strell_core::connect {

// The tool's two parts, as waiting changes and paused files name them.
inline constexpr std::string_view kClaudeCodePart = "code";
inline constexpr std::string_view kClaudeDesktopPart = "desktop";

// How the integration learns whether Claude Desktop runs.
struct ClaudeLookups {
    std::function<bool()> desktop_may_be_running;

    // claude_desktop_may_be_running.
    static ClaudeLookups system();
};

class ClaudeIntegration final : public ToolIntegration {
public:
    explicit ClaudeIntegration(ClaudeLookups lookups = ClaudeLookups::system()) : lookups_(std::move(lookups)) {}

    const ToolInfo& info() const override;

    // ToolFiles
    std::optional<std::string> part_of(const boost::json::value& written) const override;
    std::optional<std::string> configured_model(const boost::json::value& written) const override;
    std::optional<std::vector<ConfigEdit>> refreshed_edits(const std::filesystem::path& connect_dir,
                                                           const boost::json::value& written,
                                                           const boost::json::value& current,
                                                           const ServingNow& serving,
                                                           std::optional<std::uint32_t> context,
                                                           std::optional<std::string_view> preferred) const override;

    // ToolConnection
    Result<ChangeReport> connect(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                 const ServingNow& serving, const ConnectOptions& options) const override;
    Result<ChangeReport> disconnect(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                    const std::optional<std::filesystem::path>& project,
                                    bool apply_now) const override;
    Result<ChangeReport> connect_parts(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                       const ServingNow& serving, const ConnectOptions& options,
                                       std::span<const state::PausedFile> files) const override;
    Result<ConnectPreview> preview_connect(const ServingNow& serving, const ConnectOptions& options) const override;
    bool unticks_when_nothing_serves() const override { return false; }
    Result<void> untick_record(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                               const ListedRecord& record) const override;

    // ToolPresence
    bool is_installed() const override;
    bool is_running() const override;
    std::vector<std::uint32_t> running_processes() const override;
    DesktopApp desktop_app() const override;

    // ToolWaitingChanges
    bool part_idle(const std::filesystem::path& connect_dir, std::string_view part) const override;
    bool part_idle_for(const std::filesystem::path& connect_dir, std::string_view part,
                       const std::filesystem::path& settings_file) const override;
    std::optional<std::filesystem::path> waiting_folder(std::string_view part,
                                                        const std::filesystem::path& settings_file) const override;
    std::chrono::seconds recheck_interval(std::string_view part) const override;
    Result<ChangeReport> apply_waiting_change(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                              const ServingNow& serving, const state::Pending& change) const override;

    // ToolWords
    std::string status_text(std::optional<std::string_view> configured_model,
                            std::optional<std::span<const ServingModel>> serving,
                            const DisplayNames& names) const override;
    std::optional<std::string> scope_note(std::span<const std::string> parts) const override;
    std::string config_location(const std::optional<std::filesystem::path>& project) const override;
    std::string connected_location(std::span<const ListedRecord> records, const std::filesystem::path& data_root,
                                   const std::optional<std::filesystem::path>& project) const override;
    std::string waiting_change_text(const state::Pending& change, const ServingNow& serving,
                                    const std::filesystem::path& connect_dir) const override;

    // "Claude Code" for the code part, "Claude Desktop" for any other.
    std::string part_label(std::string_view part) const;

    // One connect step: Claude Desktop first (when `desktop` is set), then
    // Claude Code's `settings` file (when given), each now or as a waiting
    // change while its app is in use. Fails before changing anything when
    // Claude Code could change now and no model can be had for it.
    Result<ChangeReport> connect_claude_apps(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                             const ServingNow& serving, std::optional<std::string_view> requested,
                                             const std::optional<std::filesystem::path>& settings,
                                             bool desktop) const;
    // Puts Claude Desktop back to its regular sign-in; a file that can't go
    // back fails the call with config_write_failed.
    Result<void> disconnect_claude_desktop_now(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                               ChangeReport& report) const;

private:
    Result<ChangeReport> connect_saving_waiting(const std::filesystem::path& connect_dir,
                                                const std::function<Result<ChangeReport>()>& steps) const;

    ClaudeLookups lookups_;
};

// The registry's instance.
const ToolIntegration& claude_integration();

// Points the settings file at the Claude gateway now, through the journal.
Result<void> connect_claude_code_now(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                     const ServingNow& serving, std::optional<std::string_view> requested,
                                     const std::filesystem::path& settings, ChangeReport& report);
// Puts back every connected Claude Code settings file.
Result<void> disconnect_claude_code_now(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                        ChangeReport& report);
// Writes Claude Desktop's gateway profile now.
Result<void> connect_claude_desktop_now(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                        const ServingNow& serving, ChangeReport& report);

// Some `claude` record is Claude Desktop's; the listing's error otherwise.
Result<bool> claude_desktop_recorded(const std::filesystem::path& connect_dir);

// What a waiting Claude Code connect will do, without a closing period.
std::string claude_code_switch_text(std::span<const ServingModel> models, std::optional<std::string_view> requested);
// The label of the model a connect would choose for the name; the chosen
// name itself when it has no entry (empty when nothing can be chosen).
std::string claude_model_label(std::span<const ServingModel> models, std::optional<std::string_view> name);
// Adds the note on a failed session check when the last check failed.
void note_session_check_failed(ChangeReport& report);

// The folders of the connected and the waiting Claude Code settings files,
// sorted, without duplicates.
std::vector<std::filesystem::path> connected_claude_code_folders(const std::filesystem::path& connect_dir);
// The sessions open in the folders (no folder: Claude Code's default one),
// or none when any folder's check failed.
std::optional<std::vector<Session>> open_sessions_in_folders(std::span<const std::filesystem::path> folders);
// No Claude Code session is open in any connected folder: Claude Code isn't
// found, or every check answered and found none.
bool claude_code_sessions_closed(const std::filesystem::path& connect_dir);
// The notes on sessions that may keep Strell's settings, with how to pick
// each up again.
void add_session_restart_notes(const std::optional<std::vector<Session>>& sessions, ChangeReport& report);
// claude_code_settings_path, or "no home folder".
Result<std::filesystem::path> default_claude_code_settings();

}  // namespace strell_core::connect
