#pragma once
// Codex's member of the tool integrations: its terminal command, editor
// extension and desktop app (which runs inside the ChatGPT app) all read
// ~/.codex/config.toml, so one connection covers them all. A connect is one
// change across config.toml, the model catalogue beside it
// (core/connect/codex_catalog.hpp) and the catalogue's note, finished or
// undone as a whole; a disconnect puts config.toml back through the journal
// and then removes the catalogue by its note.
//
// The registry's instance looks at the processes running; tests build their
// own with stand-in lookups and shorter limits.

#include <functional>
#include <vector>

#include "core/connect/codex_catalog.hpp"
#include "core/connect/integration.hpp"
#include "core/platform/proc.hpp"

namespace strell_core::connect {

// How the integration learns what runs.
struct CodexProcessLookups {
    // Codex's own processes (the "codex" command but for its background
    // server, and the ChatGPT app).
    std::function<std::vector<platform::Proc>()> codex;
    // The ChatGPT app runs.
    std::function<bool()> chatgpt_running;

    // The process table's answers.
    static CodexProcessLookups system();
};

class CodexIntegration final : public ToolIntegration {
public:
    explicit CodexIntegration(CodexProcessLookups lookups = CodexProcessLookups::system(),
                              CodexCatalogSettings catalog = {})
        : lookups_(std::move(lookups)), catalog_(catalog) {}

    const ToolInfo& info() const override;

    // ToolFiles
    std::optional<std::string> configured_model(const boost::json::value& written) const override;
    std::optional<std::string> model_picked_in_app(const boost::json::value& written,
                                                   const boost::json::value& current) const override;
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
    bool unticks_when_nothing_serves() const override { return true; }
    Result<void> untick_record(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                               const ListedRecord& record) const override;

    // ToolPresence
    bool is_installed() const override;
    bool is_running() const override;
    std::vector<std::uint32_t> running_processes() const override;
    std::optional<std::string> host_app_running() const override;
    DesktopApp desktop_app() const override;

    // ToolWaitingChanges
    Result<ChangeReport> apply_waiting_change(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                              const ServingNow& serving, const state::Pending& change) const override;

    // ToolWords
    std::string status_text(std::optional<std::string_view> configured_model,
                            std::optional<std::span<const ServingModel>> serving,
                            const DisplayNames& names) const override;
    std::string config_location(const std::optional<std::filesystem::path>& project) const override;
    std::string connected_location(std::span<const ListedRecord> records, const std::filesystem::path& data_root,
                                   const std::optional<std::filesystem::path>& project) const override;
    std::string waiting_change_text(const state::Pending& change, const ServingNow& serving,
                                    const std::filesystem::path& connect_dir) const override;

private:
    CodexProcessLookups lookups_;
    CodexCatalogSettings catalog_;
};

// The registry's instance.
const ToolIntegration& codex_integration();

}  // namespace strell_core::connect
