#pragma once
// Connected apps follow what serves. A connected tool's files name the
// models the gateway served when it was connected; once the served models
// change, each connected file is brought up to date through the change
// journal, or, while the app the file belongs to is open and would keep or
// overwrite its old settings, an `update` waits in pending.json until the
// app has closed (the agent's waiting-changes job carries it out then).
//
// Nothing here names a tool: each record's tool is looked up in the
// registry and asked for its edits, its part and whether that part is idle.
//
// Blocking work only: it reads and writes other programs' files, and asking
// whether an app is open may start helper programs.

#include <filesystem>
#include <string>
#include <vector>

#include "core/connect/integration.hpp"
#include "core/base/error.hpp"

namespace strell_core::connect {

// One connected file a run touched.
struct AppSyncEntry {
    std::string tool;
    std::filesystem::path file;
    friend bool operator==(const AppSyncEntry&, const AppSyncEntry&) = default;
};

// One connected file a run couldn't bring up to date, with why.
struct AppSyncFailure {
    std::string tool;
    std::filesystem::path file;
    CoreError error;
};

// What a run did: files written now, files whose update waits for their app
// to close, files that couldn't be updated. A file with nothing to change is
// in no list.
struct AppSyncReport {
    std::vector<AppSyncEntry> applied;
    std::vector<AppSyncEntry> waiting;
    std::vector<AppSyncFailure> failed;
};

// Brings every connected file of a known tool up to date with what serves,
// in listing order. A record is passed over when its file is missing or
// unreadable or the user changed the keys the journal set (the file is
// theirs now). A file changes when its tool's edits change it, when its
// record lists a key the edits no longer set, or when the user picked a
// serving model inside the app that the record doesn't note yet (the
// record then notes it). A file is written under connect.lock, taken for
// that file alone (whether its app is open is asked without it), only while
// its journal record is still as listed, and never once the folder was
// unticked for the shutdown in this process. The only error: the records
// can't be listed.
Result<AppSyncReport> sync_apps_to_serving(const std::filesystem::path& connect_dir, const ServingNow& serving);

}  // namespace strell_core::connect
