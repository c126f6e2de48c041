/*
 * Turns the records the caller listed into one row per connection, then judges separately what a
 * routing policy means for a tool. For each tool in the registry the records are split by project,
 * and each group is reduced to a state, a model and a text, with notes appended to the text. The
 * used and in-session lists are read once, before the first row, so the rows of one call agree
 * with each other. The routing note shares none of this: it gathers the provider ids from the
 * policy, looks them up in the provider table and tests what those providers support.
 */
#include "core/connect/connection_rows.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/connect/app_sessions.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/used.hpp"
#include "core/settings/paths.hpp"
#include "core/routing/providers.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// state_text looks for this word at the start of a tool's status text and cuts by its length, so a
// tool whose text begins otherwise never gets the "Settings saved" wording.
constexpr std::string_view kConnectedWord = "Connected";

// The records of one connection: the tool's user-wide settings or one project.
struct RecordGroup {
    // None for the tool's user-wide settings.
    std::optional<fs::path> project;
    std::vector<ListedRecord> records;
};

// Starts with one group that has no project, so the first group is the user-wide one even when it
// stays empty. A record whose project_of is none compares equal to it and lands there. Records
// with the projects none, /a, /b, /a give three groups holding 1, 2 and 1 records.
std::vector<RecordGroup> group_by_project(const ToolFiles& tool, std::span<const ListedRecord> records) {
    std::vector<RecordGroup> groups(1);
    for (const ListedRecord& r : records) {
        if (r.record.tool != tool.id()) continue;
        const std::optional<fs::path> project = tool.project_of(fs::path(r.record.path));
        auto group = std::find_if(groups.begin(), groups.end(), [&](const RecordGroup& g) { return g.project == project; });
        // The insert may move the vector's storage, so the iterator is taken again from its result
        // before it is used below.
        if (group == groups.end()) group = groups.insert(groups.end(), RecordGroup{project, {}});
        group->records.push_back(r);
    }
    return groups;
}

// One state stands for several files, and the order of the tests decides which: an edited file
// outranks a missing one, and a missing one outranks an unreadable one. The empty case must come
// first, since no records would otherwise pass every test and read as Connected.
RowState state_of(std::span<const ListedRecord> records) {
    if (records.empty()) return RowState::NotConnected;
    auto any = [&](RecordState s) {
        return std::any_of(records.begin(), records.end(), [s](const ListedRecord& r) { return r.state == s; });
    };
    if (any(RecordState::Edited)) return RowState::Edited;
    if (any(RecordState::Missing)) return RowState::Missing;
    if (any(RecordState::Unreadable)) return RowState::Unreadable;
    return RowState::Connected;
}

// The first record, in listing order, whose document selects a model decides; later ones aren't
// asked.
std::optional<std::string> model_of(const ToolFiles& tool, std::span<const ListedRecord> records) {
    for (const ListedRecord& r : records)
        if (auto model = tool.configured_model(r.written_doc)) return model;
    return std::nullopt;
}

std::vector<std::string> parts_of(const ToolFiles& tool, std::span<const ListedRecord> records) {
    std::vector<std::string> parts;
    for (const ListedRecord& r : records)
        if (auto part = tool.part_of(r.written_doc)) parts.push_back(std::move(*part));
    // std::unique drops only neighbouring equals, so the sort has to come first: "b", "a", "b"
    // becomes "a", "b". Two files of one part thus count once in the scope note.
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    return parts;
}

// What the connect folder says of the apps, read once for all the rows: the
// ones that have called the gateway, and the ones connected for a session.
struct AppMarks {
    std::vector<std::string> used;
    std::vector<std::string> in_session;

    static bool names(const std::vector<std::string>& apps, std::string_view app) {
        return std::find(apps.begin(), apps.end(), app) != apps.end();
    }
};

AppMarks app_marks(const fs::path& connect_dir) {
    return AppMarks{used_apps(connect_dir), apps_in_session(connect_dir)};
}

// Every state but Connected returns from inside the switch, so the model, the serving models and
// the marks affect the text of an intact connection only. An empty text means an installed tool
// with nothing connected.
std::string state_text(const ToolIntegration& tool, const RecordGroup& group, RowState state,
                       const std::optional<std::string>& model, std::optional<std::span<const ServingModel>> serving,
                       const DisplayNames& names, const AppMarks& marks, const RewriteAdvice& rewrite) {
    switch (state) {
        case RowState::NotConnected:
            if (tool.is_installed()) return {};
            return "Not found on this computer (get it from https://" + std::string(tool.info().download_hint) + ")";
        case RowState::Edited:
            return "Connected · its settings were edited since, so they aren't updated automatically";
        case RowState::Missing:
            // The default advice is an empty std::function, and calling one throws, so it is
            // tested before the call.
            return "Its config file is missing; " +
                   (rewrite ? rewrite(tool, group.project) : std::string("switch it off and on to write it again"));
        case RowState::Unreadable:
            return "Its config file can't be read, so it isn't updated automatically";
        case RowState::Connected:
            break;
    }
    // For an app not yet in the used list, only the leading word is swapped and the rest kept:
    // "Connected · m" becomes "Settings saved · m".
    std::string text = tool.status_text(model, serving, names);
    // Until the app has called the gateway, its settings are only written.
    if (text.starts_with(kConnectedWord) && !AppMarks::names(marks.used, tool.id()))
        text = "Settings saved" + text.substr(kConnectedWord.size());
    return text;
}

// The state and the model are worked out before the text, which is built from both. The notes are
// then appended in a fixed order: read-only file, scope, connection note, session.
ToolRow describe_group(const ToolIntegration& tool, const RecordGroup& group, const fs::path& data_root,
                       const AppMarks& marks, std::optional<std::span<const ServingModel>> serving,
                       const DisplayNames& names, const RewriteAdvice& rewrite) {
    ToolRow row;
    row.tool = &tool;
    row.project = group.project;
    row.row_state = state_of(group.records);
    row.model = model_of(tool, group.records);
    row.text = state_text(tool, group, row.row_state, row.model, serving, names, marks, rewrite);
    // A file that reads but that its user made read-only is left as it is:
    // the row says so, and what to do.
    if (row.row_state == RowState::Connected &&
        std::any_of(group.records.begin(), group.records.end(),
                    [](const ListedRecord& r) { return made_read_only(r.record.path); }))
        row.text += " · its config file is read-only, so Strell can't keep it up to date; make it writable";
    // These notes also follow the text of an edited, missing or unreadable connection; only the
    // read-only note above is kept to intact ones.
    if (row.row_state != RowState::NotConnected) {
        if (auto note = tool.scope_note(parts_of(tool, group.records))) row.text += " · " + *note;
        if (auto note = tool.connection_note(group.records, row.model)) row.text += " · " + *note;
        // The session list holds app ids without a project, so the mark goes on the user-wide row
        // alone.
        if (!group.project && AppMarks::names(marks.in_session, tool.id())) row.text += " · This session only";
    }
    // Asked for unconnected rows too, where the tool gets an empty list of records.
    row.location = tool.connected_location(group.records, data_root, group.project);
    return row;
}

// The provider ids of every cloud destination requests can go to: the
// override alone while there is one.
std::vector<std::string_view> cloud_destinations(const state::RoutingPolicyDocument& policy) {
    // The ids are views, to be used only while the policy lives. Repeats are kept, which is
    // harmless to a caller that asks whether any provider fits. Destinations of another kind than
    // a provider key add nothing.
    std::vector<std::string_view> out;
    auto of_destination = [&](const state::Destination& d) {
        if (const auto* key = std::get_if<state::DestinationKey>(&d)) out.push_back(key->provider);
    };
    if (policy.override) {
        of_destination(*policy.override);
        return out;
    }
    of_destination(policy.default_destination);
    for (const state::BackupDestination& b : policy.default_backups)
        if (const auto* key = std::get_if<state::BackupKey>(&b)) out.push_back(key->provider);
    // Each rule counts with its target and its whole chain, whether or not a request would ever
    // match it.
    for (const state::Rule& rule : policy.rules) {
        of_destination(rule.to);
        for (const state::ChainDestination& c : rule.chain)
            if (const auto* key = std::get_if<state::ChainKey>(&c)) out.push_back(key->provider);
    }
    return out;
}

}  // namespace

std::vector<ToolRow> describe_tool_connections(const fs::path& data_root, std::span<const ListedRecord> records,
                                               std::optional<std::span<const ServingModel>> serving,
                                               const DisplayNames& names, const RewriteAdvice& rewrite) {
    const AppMarks marks = app_marks(paths::connect_state_dir(data_root));
    std::vector<ToolRow> rows;
    for (const ToolIntegration* tool : all_integrations()) {
        const bool has_records = std::any_of(records.begin(), records.end(),
                                             [&](const ListedRecord& r) { return r.record.tool == tool->id(); });
        // A tool without records is left out only when it doesn't ask to be listed always.
        if (!has_records && !tool->always_listed()) continue;
        // The user-wide group always exists, so a tool connected for the project /a alone gives
        // two rows: a NotConnected one first, then the one for /a.
        for (const RecordGroup& group : group_by_project(*tool, records))
            rows.push_back(describe_group(*tool, group, data_root, marks, serving, names, rewrite));
    }
    return rows;
}

// At most one note is given and the Anthropic test comes first, so a tool that speaks both
// protocols gets the second note only when no provider in the policy is native to Anthropic.
std::optional<std::string> routing_note_for_tool(const ToolIdentity& tool,
                                                 const state::RoutingPolicyDocument& policy) {
    // A provider id the table doesn't know can't be sent to, so it says nothing.
    std::vector<const routing::ProviderEntry*> providers;
    for (std::string_view id : cloud_destinations(policy))
        if (const routing::ProviderEntry* p = routing::cloud_provider(id)) providers.push_back(p);
    // False when no provider is left, so a policy without known cloud destinations gives no note.
    auto any = [&](auto pred) { return std::any_of(providers.begin(), providers.end(), pred); };
    const std::string label(tool.label());
    if (tool.info().speaks_anthropic && any([](const auto* p) { return p->native_anthropic; }))
        return "Requests routed to Anthropic go as " + label +
               " sends them, so any Anthropic features it turns on are billed to your organisation's key.";
    // One provider without native Responses support is enough, even when others in the policy have
    // it.
    if (tool.info().speaks_responses && any([](const auto* p) { return !p->native_responses; }))
        return "Requests your routing policy sends to a cloud provider other than OpenAI fail in " + label +
               " for now, with an error saying so.";
    return std::nullopt;
}

}  // namespace strell_core::connect
