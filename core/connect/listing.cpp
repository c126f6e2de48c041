#include "core/connect/listing.hpp"

#include <algorithm>

#include "core/connect/config_doc.hpp"
#include "core/connect/config_helpers.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/tool_info.hpp"
#include "core/files/fsutil.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

bool is_rewritten_by_tool(const ToolInfo* info, std::string_view key) {
    if (!info) return false;
    const auto& keys = info->app_rewritten_keys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Sets the record's state from its configuration file as it is now, read
// as its tool reads it. Whether the user edited the connection is a matter
// of the journal's own keys: a comment, or a setting of the user's own, is
// no edit of them. The tool's descriptor says which keys the tool rewrites
// itself; an unknown tool has none, and any change of its file counts.
void read_state(ListedRecord& listed) {
    const Record& r = listed.record;
    auto now = fsutil::read_file_if_present(r.path);
    if (!now) {
        listed.state = RecordState::Unreadable;
        return;
    }
    if (!*now) {
        listed.state = RecordState::Missing;
        return;
    }
    if (**now == r.written) {
        listed.state = RecordState::Intact;
        listed.keys_intact = true;
        return;
    }
    const boost::json::value current = load_config_as_json(**now, r.path, json_syntax_of(r.tool));
    const ToolInfo* info = find_tool_info(r.tool);
    listed.keys_intact = std::all_of(r.keys.begin(), r.keys.end(), [&](const std::string& key) {
        return is_rewritten_by_tool(info, key) || recorded_key_agrees(current, listed.written_doc, key);
    });
    listed.state = listed.keys_intact && info ? RecordState::Intact : RecordState::Edited;
}

}  // namespace

Result<std::vector<ListedRecord>> list_connect_records(const fs::path& connect_dir) {
    auto records = read_journal_records(connect_dir);
    if (!records) return unexpected(std::move(records).error());
    std::vector<ListedRecord> out;
    out.reserve(records->size());
    for (Record& record : *records) {
        ListedRecord listed;
        listed.record = std::move(record);
        listed.written_doc =
            load_config_as_json(listed.record.written, listed.record.path, json_syntax_of(listed.record.tool));
        read_state(listed);
        out.push_back(std::move(listed));
    }
    std::stable_sort(out.begin(), out.end(), [](const ListedRecord& a, const ListedRecord& b) {
        if (a.record.tool != b.record.tool) return a.record.tool < b.record.tool;
        return fs::path(a.record.path) < fs::path(b.record.path);
    });
    return out;
}

Result<std::vector<ListedRecord>> list_settled_connect_records(const fs::path& connect_dir, RecoveryReport* recovered) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(connect_dir, ec))) return std::vector<ListedRecord>{};
    // Something else in the folder's place: the listing's error names it.
    if (!fs::is_directory(connect_dir, ec)) return list_connect_records(connect_dir);
    auto lock = ConnectRecordsLock::take(connect_dir);
    if (!lock) return unexpected(std::move(lock).error());
    RecoveryReport report = recover_cut_short_changes(*lock, connect_dir);
    if (recovered) *recovered = std::move(report);
    return list_connect_records(connect_dir);
}

state::OperationAction connect_action_for(const fs::path& connect_dir, std::string_view tool,
                                          std::optional<std::string_view> model) {
    if (!model) return state::OperationAction::Connect;
    auto records = list_connect_records(connect_dir);
    if (!records) return state::OperationAction::Connect;
    const bool connected = std::any_of(records->begin(), records->end(),
                                       [&](const ListedRecord& r) { return r.record.tool == tool; });
    return connected ? state::OperationAction::ChangeModel : state::OperationAction::Connect;
}

bool claude_app_connected(const fs::path& connect_dir) {
    auto records = list_connect_records(connect_dir);
    if (!records) return false;
    return std::any_of(records->begin(), records->end(), [](const ListedRecord& r) {
        const ToolInfo* info = find_tool_info(r.record.tool);
        return info && info->needs_claude_gateway && r.keys_intact;
    });
}

}  // namespace strell_core::connect
