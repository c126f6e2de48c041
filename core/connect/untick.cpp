#include "core/connect/untick.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <variant>

#include "core/connect/connect_lock.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "core/log/log.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntickTarget = "strell_core::connect";

std::mutex g_shutdown_mu;
std::vector<fs::path> g_shutdown_unticked_folders;

bool same_project(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return fs::path(*a) == fs::path(*b);
}

bool same_app(const Paused& a, const Paused& b) { return a.tool == b.tool && same_project(a.project, b.project); }

bool has_file(const std::vector<state::PausedFile>& files, const std::string& path) {
    return std::any_of(files.begin(), files.end(),
                       [&](const state::PausedFile& f) { return fs::path(f.path) == fs::path(path); });
}

std::set<std::string, std::less<>> tools_with_waiting_disconnect(const fs::path& dir) {
    std::set<std::string, std::less<>> tools;
    for (const state::Pending& p : load_pending_changes(dir))
        if (std::holds_alternative<state::PendingDisconnect>(p.change)) tools.insert(p.tool);
    return tools;
}

// A file of an app this call already took off joins its entry; the entry's
// first model and context stay.
void merge_into_call(std::vector<Paused>& list, Paused entry) {
    for (Paused& e : list) {
        if (!same_app(e, entry)) continue;
        if (!e.model) e.model = std::move(entry.model);
        if (!e.context) e.context = entry.context;
        e.files.insert(e.files.end(), entry.files.begin(), entry.files.end());
        return;
    }
    list.push_back(std::move(entry));
}

// The newly unticked entry replaces the remembered one of its app, at the
// end of the list, keeping what it doesn't know itself. A remembered entry
// without files stands for the whole tool and goes on doing so.
void fold_into_remembered(std::vector<Paused>& remembered, const Paused& unticked) {
    Paused merged = unticked;
    const auto old = std::find_if(remembered.begin(), remembered.end(),
                                  [&](const Paused& o) { return same_app(o, unticked); });
    if (old != remembered.end()) {
        if (old->files.empty()) {
            merged.files.clear();
        } else {
            for (const state::PausedFile& f : old->files)
                if (!has_file(unticked.files, f.path)) merged.files.push_back(f);
        }
        if (!merged.model) merged.model = old->model;
        if (!merged.context) merged.context = old->context;
        std::erase_if(remembered, [&](const Paused& o) { return same_app(o, unticked); });
    }
    remembered.push_back(std::move(merged));
}

// The options a remembered app is connected again with: its model only
// while a model of that exact name serves, so the tool otherwise makes its
// usual choice.
ConnectOptions options_for(const Paused& entry, const ServingNow& serving) {
    ConnectOptions options;
    if (entry.model && std::any_of(serving.models.begin(), serving.models.end(),
                                   [&](const ServingModel& m) { return m.name == *entry.model; }))
        options.model = entry.model;
    if (entry.project) options.project = fs::path(*entry.project);
    options.context = entry.context;
    return options;
}

void warn_about(std::string_view message, std::string_view tool, const CoreError& error) {
    LOG_WARN(kUntickTarget, message, {"tool", tool}, {"error", error.to_string()});
}

}  // namespace

Result<std::vector<Paused>> untick_when_nothing_serves(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                       bool at_shutdown) {
    std::vector<Paused> remembered = load_paused(connect_dir);
    const auto disconnecting = tools_with_waiting_disconnect(connect_dir);
    auto records = list_connect_records(connect_dir);
    if (!records) return unexpected(std::move(records).error());

    struct TakeOff {
        const ListedRecord* record;
        const ToolConnection* tool;
        Paused entry;
    };
    std::vector<TakeOff> take_off;
    // What this call means to take off, as it will be remembered.
    std::vector<Paused> planned;
    for (const ListedRecord& record : *records) {
        // A file someone changed since, or that is gone, is theirs now.
        if (record.state != RecordState::Intact) continue;
        const ToolIntegration* tool = integration_for_tool(record.record.tool);
        if (!tool) continue;
        if (!(at_shutdown ? tool->unticks_at_shutdown() : tool->unticks_when_nothing_serves())) continue;

        Paused entry;
        entry.tool = record.record.tool;
        entry.files.push_back(state::PausedFile{record.record.path, tool->part_of(record.written_doc)});
        if (auto project = tool->project_of(fs::path(record.record.path))) entry.project = project->string();
        entry.model = tool->configured_model(record.written_doc);
        entry.context = record.record.context;
        if (!disconnecting.contains(entry.tool)) merge_into_call(planned, entry);
        take_off.push_back({&record, tool, std::move(entry)});
    }

    // The apps are remembered before their first file goes back: a run cut
    // short in between (the shutdown killed, a crash, a power cut) leaves
    // them for the next agent to tick again, where remembering them last
    // would leave them off for good. One that isn't taken off after all is
    // forgotten again below, and one remembered while still connected is
    // merely connected again. A disconnect the user asked for stays a
    // disconnect, so its tool is never remembered.
    std::vector<Paused> ahead = remembered;
    for (const Paused& entry : planned) fold_into_remembered(ahead, entry);
    if (ahead != remembered)
        if (auto saved = save_paused(held, connect_dir, ahead); !saved) return unexpected(std::move(saved).error());

    std::vector<Paused> unticked;
    for (TakeOff& t : take_off) {
        if (auto taken_off = t.tool->untick_record(held, connect_dir, *t.record); !taken_off) {
            warn_about("not unticked", t.entry.tool, taken_off.error());
            continue;
        }
        if (disconnecting.contains(t.entry.tool)) continue;
        merge_into_call(unticked, std::move(t.entry));
    }

    for (const Paused& entry : unticked) fold_into_remembered(remembered, entry);
    if (remembered != ahead)
        if (auto saved = save_paused(held, connect_dir, remembered); !saved)
            return unexpected(std::move(saved).error());
    return unticked;
}

Result<std::vector<Paused>> reconnect_after_restart(const ConnectRecordsLock& held, const fs::path& connect_dir,
                                                    const ServingNow& serving) {
    // The shutdown took these apps off for the next agent to tick again.
    if (unticked_for_shutdown(connect_dir)) return std::vector<Paused>{};
    std::vector<Paused> remembered = load_paused(connect_dir);
    if (remembered.empty()) return std::vector<Paused>{};

    std::vector<Paused> ticked, kept;
    for (Paused& entry : remembered) {
        const ToolIntegration* tool = integration_for_tool(entry.tool);
        if (!tool) continue;
        if (!tool->has_usable_model(serving)) {
            kept.push_back(std::move(entry));
            continue;
        }
        auto connected = tool->connect_parts(held, connect_dir, serving, options_for(entry, serving), entry.files);
        if (!connected) {
            warn_about("not reconnected after the restart", entry.tool, connected.error());
            kept.push_back(std::move(entry));
            continue;
        }
        ticked.push_back(std::move(entry));
    }
    if (auto saved = save_paused(held, connect_dir, kept); !saved) return unexpected(std::move(saved).error());
    return ticked;
}

Result<std::vector<Paused>> untick_for_shutdown(const fs::path& connect_dir) {
    auto lock = ConnectRecordsLock::take(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    {
        std::lock_guard guard(g_shutdown_mu);
        g_shutdown_unticked_folders.push_back(connect_dir);
    }
    return untick_when_nothing_serves(*lock, connect_dir, true);
}

bool unticked_for_shutdown(const fs::path& connect_dir) {
    std::lock_guard guard(g_shutdown_mu);
    return std::find(g_shutdown_unticked_folders.begin(), g_shutdown_unticked_folders.end(), connect_dir) !=
           g_shutdown_unticked_folders.end();
}

Result<std::vector<Paused>> sync_paused_with_serving(const fs::path& connect_dir, const ServingNow& serving) {
    auto lock = ConnectRecordsLock::take(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    std::vector<Paused> result;
    if (serving.models.empty()) {
        auto unticked = untick_when_nothing_serves(*lock, connect_dir, false);
        if (!unticked) return unexpected(std::move(unticked).error());
        result = std::move(*unticked);
    }
    auto ticked = reconnect_after_restart(*lock, connect_dir, serving);
    if (!ticked) return unexpected(std::move(ticked).error());
    std::move(ticked->begin(), ticked->end(), std::back_inserter(result));
    return result;
}

}  // namespace strell_core::connect
