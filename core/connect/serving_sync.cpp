/*
 * Brings the configuration files of connected tools into line with the models serving now. The
 * listed journal records are walked one by one, and a RecordSync for each plans the edits in
 * memory, then writes them, queues them for an open app or leaves the file alone. Planning happens
 * before the connect lock is taken here, so the write step takes the lock and checks the record
 * again before it touches the file. A failure on one file goes into the report and the rest still
 * run; only a failed listing ends the whole sync.
 */
#include "core/connect/serving_sync.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/connect/config_helpers.hpp"
#include "core/connect/connect_lock.hpp"
#include "core/connect/journal.hpp"
#include "core/connect/listing.hpp"
#include "core/connect/pending.hpp"
#include "core/connect/untick.hpp"
#include "core/files/fsutil.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

// A file that is gone or can't be read has nothing to update, and one whose
// gateway keys the user changed is theirs now.
bool sync_passes_over(const ListedRecord& listed) {
    if (listed.state == RecordState::Missing || listed.state == RecordState::Unreadable) return true;
    return !listed.keys_intact;
}

// Gives an edit's key path the form it is compared with in the record's key list: "a" then "b"
// becomes "a/b".
std::string joined_keys(const ConfigEdit& edit) {
    std::string out;
    for (const std::string& k : edit.keys) {
        if (!out.empty()) out += '/';
        out += k;
    }
    return out;
}

// Decides whether a write is worth making, so that a file already up to date is neither rewritten
// nor queued.
bool sync_change_needed(const Record& record, std::span<const ConfigEdit> edits,
                        const std::optional<std::string>& picked, const boost::json::value& as_read,
                        const boost::json::value& edited) {
    std::vector<std::string> keys;
    for (const ConfigEdit& e : edits) keys.push_back(joined_keys(e));
    // A key the record lists but the new edits no longer set: with "a/b" and "a/c" recorded and
    // only "a/b" edited, "a/c" is stale. This forces a change even when the documents compare
    // equal.
    const bool stale_key = std::any_of(record.keys.begin(), record.keys.end(), [&](const std::string& k) {
        return std::find(keys.begin(), keys.end(), k) == keys.end();
    });
    if (stale_key) return true;
    // No pick is not a difference; only a model actually picked can disagree with the recorded
    // choice.
    if (picked && record.chosen != picked) return true;
    // Parsed values are compared, not text, so differences in layout alone don't cause a write.
    return as_read != edited;
}

// The record's file still holds what the listing read: nobody connected,
// disconnected or refreshed the file in between.
bool record_unchanged_since_listing(const fs::path& connect_dir, const Record& listed) {
    auto text = fsutil::read_file_if_present(record_file_path(connect_dir, listed.tool, fs::path(listed.path)));
    // A record that can't be read and one that is gone both count as changed, which makes the
    // caller leave the file alone.
    if (!text || !*text) return false;
    auto now = read_record(**text);
    return now && *now == listed;
}

// The sync of one record, used for a single run. It keeps references to the caller's folder,
// serving state, listing entry and report, so it must not outlive them. A run adds at most one
// entry to the report: applied, waiting or failed.
class RecordSync {
public:
    RecordSync(const fs::path& connect_dir, const ServingNow& serving, const ToolIntegration& tool,
               const ListedRecord& listed, AppSyncReport& report)
        : dir_(connect_dir), serving_(serving), files_(tool), waiting_(tool), listed_(listed),
          file_(listed.record.path), report_(report) {}

    void run() {
        auto text = read_config_text(file_);
        if (!text) return fail(std::move(text).error());
        // The file went away after the listing: nothing to update, and not a failure.
        if (!*text) return;
        const JsonSyntax json = json_syntax_of(files_.id());
        const boost::json::value current = load_config_as_json(**text, file_, json);

        std::optional<std::string> picked = files_.model_picked_in_app(listed_.written_doc, current);
        // A pick that no longer serves is dropped, so it can't be passed on as the chosen model.
        if (picked && !serving_model_named(serving_.models, *picked)) picked.reset();
        const auto edits = files_.refreshed_edits(dir_, listed_.written_doc, current, serving_, listed_.record.context,
                                                  listed_.record.chosen);
        if (!edits) return;
        // This edited copy serves only for the comparison below; the write is given the edits
        // themselves, not this result.
        auto edited = edit_app_config_value(**text, file_, std::nullopt, *edits, json);
        if (!edited) return fail(std::move(edited).error());
        if (!sync_change_needed(listed_.record, *edits, picked, current, config_doc_to_json(*edited))) return;

        const auto part = files_.part_of(listed_.written_doc);
        // Asked only once a change is known to be needed, so an open app never gets a queued
        // update that would alter nothing. A file without a part is written straight away.
        if (part && !waiting_.part_idle_for(dir_, *part, file_)) return wait_for_app(*part);
        write_now(*edits, std::move(picked));
    }

private:
    void fail(CoreError error) { report_.failed.push_back({std::string(files_.id()), file_, std::move(error)}); }
    void note(std::vector<AppSyncEntry>& list) { list.push_back({std::string(files_.id()), file_}); }

    void write_now(std::span<const ConfigEdit> edits, std::optional<std::string> picked) {
        // The lock comes before the two checks below: made earlier, their answers could be out of
        // date by the time of the write.
        auto lock = ConnectRecordsLock::take(dir_);
        if (!lock) return fail(std::move(lock).error());
        // The shutdown took this folder's apps off for the next agent.
        if (unticked_for_shutdown(dir_)) return;
        // The edits were planned from the listed record, so if it differs now they are dropped
        // without an entry in the report.
        if (!record_unchanged_since_listing(dir_, listed_.record)) return;
        auto written = write_config_journalled(*lock, dir_,
                                               {.tool = files_.id(),
                                                .file = file_,
                                                .edits = edits,
                                                .context = listed_.record.context,
                                                .chosen = std::move(picked)});
        if (!written) return fail(std::move(written).error());
        note(report_.applied);
    }

    // The open app would keep its old settings or save over the new ones.
    void wait_for_app(const std::string& part) {
        state::Pending change = new_part_change(waiting_.id(), part, state::PendingUpdate{});
        // The change carries a folder only when the integration names one for this part and file.
        if (auto folder = waiting_.waiting_folder(part, file_)) change.dir = folder->string();
        if (auto queued = queue_waiting_change_once(dir_, std::move(change)); !queued)
            return fail(std::move(queued).error());
        note(report_.waiting);
    }

    const fs::path& dir_;
    const ServingNow& serving_;
    // What the file says and how it is brought up to date; whether its app
    // lets it change now, and what waits when it doesn't.
    const ToolFiles& files_;
    const ToolWaitingChanges& waiting_;
    const ListedRecord& listed_;
    // Built from the record's path text, so this one is an owned value and not a reference.
    const fs::path file_;
    AppSyncReport& report_;
};

}  // namespace

Result<AppSyncReport> sync_apps_to_serving(const fs::path& connect_dir, const ServingNow& serving) {
    auto records = list_connect_records(connect_dir);
    if (!records) return unexpected(std::move(records).error());
    AppSyncReport report;
    // Checked before any file is read; write_now asks again under the lock, as a shutdown may
    // begin while the loop runs.
    if (unticked_for_shutdown(connect_dir)) return report;
    for (const ListedRecord& listed : *records) {
        const ToolIntegration* tool = integration_for_tool(listed.record.tool);
        // A record whose tool has no integration is skipped without being reported.
        if (!tool || sync_passes_over(listed)) continue;
        RecordSync(connect_dir, serving, *tool, listed, report).run();
    }
    return report;
}

}  // namespace strell_core::connect
