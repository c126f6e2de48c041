#pragma once
// The coding tools the agent can point at its gateway, as the shared code
// sees them. The shared code (the connection listing, connect and disconnect
// from the command line and the desktop, the connect prompt, waiting
// changes, unticking and ticking again) never names a tool: it walks the
// registry or looks a tool up by id, and reads the tool through the role it
// needs:
//
//   ToolFiles           what the tool's connected files say: the connection
//                       rows, the untick, the serving sync
//   ToolConnection      making and undoing its connection: the change
//                       runner, the untick and tick again, `connect --print`
//   ToolPresence        whether it is here, ready and open: the connect
//                       prompt, the desktop's connect, the rows, the walks
//   ToolWaitingChanges  a change that waits for its app to close: the
//                       waiting walk, the serving sync
//   ToolWords           what people read of it: the connection rows, the
//                       status rows, the command line's listing and undo
//
// Each role starts from ToolIdentity (which tool it is); ToolIntegration is
// all of them, and every integration implements the whole of it.
//
// Each integration is stateless, with one static instance; every operation
// reads the tool's files or the machine afresh. Operations that change files
// take the hold on connect.lock their caller took; queries take no lock,
// never fail, and may run on any thread (blocking ones on the blocking pool).
//
// How callers use it: a connect or disconnect takes connect.lock, recovers
// changes cut short, calls `connect` or `disconnect`, then on success
// forgets the app's sessions and clears its last use (clear_app_last_use).

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connect/config_doc.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/serving_model.hpp"
#include "core/connect/tool_info.hpp"
#include "core/base/error.hpp"
#include "core/state/records.hpp"

namespace strell_core::connect {

// What a connect asks for.
struct ConnectOptions {
    std::optional<std::string> model;
    std::optional<std::filesystem::path> project;  // tools with takes_project only
    std::optional<std::uint32_t> context;          // tools with takes_context only
};

// What `connect --print` shows: the configuration file connect would write,
// whole, with its notes and the files it would write.
struct ConnectPreview {
    std::string text;
    std::vector<std::string> notes;
    std::vector<std::filesystem::path> files;
};

// What a change says, in four lists: `done` (what was changed), `next` (what
// open and new sessions will do, or what waits), `notes` (advice) and
// `warnings` (conflicts the user must resolve).
struct ChangeReport {
    std::vector<std::string> done;
    std::vector<std::string> next;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    friend bool operator==(const ChangeReport&, const ChangeReport&) = default;
};

// The models that serve now and the gateway's loopback base address the
// tools are pointed at ("http://127.0.0.1:{serve port}"), and the Claude
// gateway's, as the agent that serves them says; empty: this process's own
// settings give it.
struct ServingNow {
    std::vector<ServingModel> models;
    std::string base_url;
    std::string claude_base_url = {};
};

// A tool's desktop app, as the desktop names it when it closes and reopens it.
struct DesktopApp {
    std::string_view id;
    std::string_view name;
};

// How often a waiting disconnect is checked again unless a part says otherwise.
inline constexpr std::chrono::seconds kDefaultRecheckInterval{5};

// Which tool a role belongs to; every role starts from it.
class ToolIdentity {
public:
    virtual ~ToolIdentity() = default;

    // The tool, its connect and disconnect options, and where its settings live.
    virtual const ToolInfo& info() const = 0;
    std::string_view id() const { return info().id; }
    std::string_view label() const { return info().label; }
};

// What the tool's connected files say.
class ToolFiles : public virtual ToolIdentity {
public:
    // The project a connected file belongs to; none by default (user-level files).
    virtual std::optional<std::filesystem::path> project_of(const std::filesystem::path& file) const {
        return std::nullopt;
    }
    // The part a written document belongs to; none for tools without parts.
    virtual std::optional<std::string> part_of(const boost::json::value& written) const { return std::nullopt; }
    // The model the gateway settings in a written document select.
    virtual std::optional<std::string> configured_model(const boost::json::value& written) const = 0;
    // A model the user picked inside the tool since the connect; none by default.
    virtual std::optional<std::string> model_picked_in_app(const boost::json::value& written,
                                                           const boost::json::value& current) const {
        return std::nullopt;
    }
    // Edits that bring a connected file up to date with what serves; none when
    // the file isn't one the tool can refresh.
    virtual std::optional<std::vector<ConfigEdit>> refreshed_edits(const std::filesystem::path& connect_dir,
                                                                   const boost::json::value& written,
                                                                   const boost::json::value& current,
                                                                   const ServingNow& serving,
                                                                   std::optional<std::uint32_t> context,
                                                                   std::optional<std::string_view> preferred) const = 0;
};

// Making and undoing the tool's connection.
class ToolConnection : public virtual ToolIdentity {
public:
    // Points the whole tool at the gateway.
    virtual Result<ChangeReport> connect(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                         const ServingNow& serving, const ConnectOptions& options) const = 0;
    // Puts the tool's files back; without `apply_now` a part whose app is open
    // may get a waiting change instead.
    virtual Result<ChangeReport> disconnect(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                            const std::optional<std::filesystem::path>& project,
                                            bool apply_now) const = 0;
    // Connects again what was unticked; no files means the whole tool.
    virtual Result<ChangeReport> connect_parts(const ConnectRecordsLock& held,
                                               const std::filesystem::path& connect_dir, const ServingNow& serving,
                                               const ConnectOptions& options,
                                               std::span<const state::PausedFile> files) const = 0;
    // What a connect would write, for `connect --print`.
    virtual Result<ConnectPreview> preview_connect(const ServingNow& serving, const ConnectOptions& options) const = 0;
    virtual bool unticks_at_shutdown() const { return true; }
    virtual bool unticks_when_nothing_serves() const = 0;
    // Takes one connected file off the gateway.
    virtual Result<void> untick_record(const ConnectRecordsLock& held, const std::filesystem::path& connect_dir,
                                       const ListedRecord& record) const = 0;
};

// Whether the tool is on this computer, ready, and open.
class ToolPresence : public virtual ToolIdentity {
public:
    // True when the tool (any part of it) is on this computer.
    virtual bool is_installed() const = 0;
    // What keeps the tool from being offered or connected; none by default.
    virtual std::optional<CoreError> connect_obstacle() const { return std::nullopt; }
    // Something serves that the tool can use.
    virtual bool has_usable_model(const ServingNow& serving) const { return !serving.models.empty(); }
    // The tool is open in a way that keeps a change from taking effect.
    virtual bool is_running() const = 0;
    virtual std::vector<std::uint32_t> running_processes() const = 0;
    // The app the tool runs inside, while it runs; none by default.
    virtual std::optional<std::string> host_app_running() const { return std::nullopt; }
    virtual DesktopApp desktop_app() const = 0;
};

// A change of one of the tool's parts that waits for its app to close.
class ToolWaitingChanges : public virtual ToolIdentity {
public:
    // The part can be changed now; true by default.
    virtual bool part_idle(const std::filesystem::path& connect_dir, std::string_view part) const { return true; }
    // The same for that settings file.
    virtual bool part_idle_for(const std::filesystem::path& connect_dir, std::string_view part,
                               const std::filesystem::path& settings_file) const {
        return true;
    }
    // The settings folder a waiting change of the part for that file names,
    // so that only that folder's app is asked about; none by default.
    virtual std::optional<std::filesystem::path> waiting_folder(std::string_view part,
                                                                const std::filesystem::path& settings_file) const {
        return std::nullopt;
    }
    virtual std::chrono::seconds recheck_interval(std::string_view part) const { return kDefaultRecheckInterval; }
    // Carries a waiting change out (an update changes nothing here).
    virtual Result<ChangeReport> apply_waiting_change(const ConnectRecordsLock& held,
                                                      const std::filesystem::path& connect_dir,
                                                      const ServingNow& serving,
                                                      const state::Pending& change) const = 0;
};

// What people read of the tool.
class ToolWords : public virtual ToolIdentity {
public:
    // The status text of a connected, intact connection.
    virtual std::string status_text(std::optional<std::string_view> configured_model,
                                    std::optional<std::span<const ServingModel>> serving,
                                    const DisplayNames& names) const = 0;
    // A note on which parts a connection covers; none by default.
    virtual std::optional<std::string> scope_note(std::span<const std::string> parts) const { return std::nullopt; }
    // What keeps a connection (its records, the model they select) from
    // taking effect, and how to change that; none by default.
    virtual std::optional<std::string> connection_note(std::span<const ListedRecord> records,
                                                       std::optional<std::string_view> configured_model) const {
        return std::nullopt;
    }
    // Where the tool's settings live, paths in "~" form ("?" when unknown).
    virtual std::string config_location(const std::optional<std::filesystem::path>& project) const = 0;
    // Where this connection (the records of one connection) was written,
    // in the same form.
    virtual std::string connected_location(std::span<const ListedRecord> records,
                                           const std::filesystem::path& data_root,
                                           const std::optional<std::filesystem::path>& project) const = 0;
    // The sentence that says what a waiting change of the tool will do.
    virtual std::string waiting_change_text(const state::Pending& change, const ServingNow& serving,
                                            const std::filesystem::path& connect_dir) const = 0;
    // The tool gets a row in the connection listing even when not connected.
    virtual bool always_listed() const { return true; }
};

// A coding tool in every role: what each integration implements, and what
// the registry holds.
class ToolIntegration : public ToolFiles,
                        public ToolConnection,
                        public ToolPresence,
                        public ToolWaitingChanges,
                        public ToolWords {};

// Every integration, in the order OpenCode, Claude, Codex.
std::span<const ToolIntegration* const> all_integrations();

// The integration whose id is exactly `id`; none for app ids that only name
// a calling app and for anything else.
const ToolIntegration* integration_for_tool(std::string_view id);

// Puts stand-in integrations in the registry's place while it lives, for tests.
class ScopedIntegrations {
public:
    explicit ScopedIntegrations(std::vector<const ToolIntegration*> integrations);
    ~ScopedIntegrations();
    ScopedIntegrations(const ScopedIntegrations&) = delete;
    ScopedIntegrations& operator=(const ScopedIntegrations&) = delete;

private:
    std::vector<const ToolIntegration*> list_;
};

// A tool and the part of it that owns a file.
struct ToolPart {
    std::string tool;
    std::optional<std::string> part;
    friend bool operator==(const ToolPart&, const ToolPart&) = default;
};

// For each record (in order) whose file is one of either list's paths,
// compared component by component: its tool and the part of its written
// document. Records of tools without an integration are passed over.
std::vector<ToolPart> tools_of_files(std::span<const ListedRecord> records,
                                     std::span<const std::filesystem::path> first,
                                     std::span<const std::filesystem::path> second);

// A new waiting change of one part of a tool, made now.
state::Pending new_part_change(std::string_view tool, std::string_view part, state::PendingChange change);

// Removes the app's entries from used.json; a failure is only logged.
void clear_app_last_use(const std::filesystem::path& connect_dir, std::string_view app);

// The sentence describing a waiting change of a tool whose every change
// waits for its app to close (one settings file, no parts): the model a
// waiting connect will take, by its label.
std::string closed_app_waiting_text(std::string_view label, const state::PendingChange& change,
                                    std::span<const ServingModel> models);

// The status text of a tool connected to one model: "Connected", or
// "Connected · {model}" with " · model not serving now" when the serving
// models are known and none is that one.
std::string model_status_text(std::optional<std::string_view> configured_model,
                              std::optional<std::span<const ServingModel>> serving, const DisplayNames& names);

// The command line's print of a change: notes as "note: {}" on `err`, then
// `done` and `next` on `out`, then warnings as "warning: {}" on `err`.
void print_change_outcome(const ChangeReport& report, std::ostream& out, std::ostream& err);

}  // namespace strell_core::connect
