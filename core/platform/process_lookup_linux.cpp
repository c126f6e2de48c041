/*
 * Answers lookups from one in-memory table filled from /proc. A lookup of a single process
 * refreshes or reuses its row, while the account listing rebuilds the whole table, because it
 * needs the owner and parent link of each process at once. The finders fetch the account set first
 * and then let the shared cache test each process, calling back through TableSource into the
 * public lookups. Those take the table's lock themselves, so a finder must not be started with it
 * held. Locks nest in one order: the account set's, the table's, the scope's.
 */
#include <unistd.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/platform/process.hpp"
#include "core/platform/process_lookup.hpp"
#include "core/platform/process_procfs_linux.hpp"

namespace strell_core::platform {

namespace {

// The kernel keeps 15 bytes of a program's name; a name that long may have
// been cut, so the full name is taken from the program file or the first
// arguments when one of them begins with it (a script's name is in its
// second argument, after the interpreter).
constexpr std::size_t kCommLength = 15;

std::string base_name(std::string_view path) {
    const auto cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// For example, a comm of "systemd-journal" fills all 15 bytes, and the program file
// "/usr/lib/systemd/systemd-journald" gives the longer "systemd-journald", which begins with it
// and is returned. A name of exactly 15 bytes finds no longer candidate and comes back as it is.
std::string full_name(pid_t pid, const std::string& comm, const std::optional<std::vector<std::string>>& args) {
    if (comm.size() < kCommLength) return comm;
    std::vector<std::string> candidates;
    if (auto exe = procfs::read_exe(pid)) {
        std::string_view e = *exe;
        // The kernel adds this mark to the link once the program file is unlinked. Left on, it
        // would become part of the returned name, since the prefix test below would still pass.
        constexpr std::string_view kDeleted = " (deleted)";
        if (e.size() > kDeleted.size() && e.substr(e.size() - kDeleted.size()) == kDeleted)
            e.remove_suffix(kDeleted.size());
        candidates.push_back(base_name(e));
    }
    if (args) {
        for (std::size_t i = 0; i < args->size() && i < 2; ++i) candidates.push_back(base_name((*args)[i]));
    }
    // The program file is tried before the arguments, which a process can set to whatever it
    // likes.
    for (const auto& c : candidates)
        if (c.size() > comm.size() && c.compare(0, comm.size(), comm) == 0) return c;
    return comm;
}

struct TableEntry {
    std::string name;  // raw bytes
    std::uint64_t started = 0;
    std::uint32_t parent = 0;
    // Filled only by the full listing; refreshing a single row leaves it empty.
    std::optional<std::string> account;
    // Raw bytes, present only when they were asked for or when the name may have been cut.
    std::optional<std::vector<std::string>> args;
};

// The process table: what was last read of each process. Created on first
// use; every lookup holds the lock for its whole length.
struct ProcessTable {
    std::mutex mu;
    std::unordered_map<std::uint32_t, TableEntry> entries;
};

ProcessTable& table() {
    static ProcessTable t;
    return t;
}

// An id above the range of pid_t turns negative in the cast and is refused along with 0. A process
// that has ended but hasn't been waited for counts as not running.
std::optional<TableEntry> read_entry(std::uint32_t pid, bool with_args, bool with_account) {
    const auto p = static_cast<pid_t>(pid);
    if (p <= 0) return std::nullopt;
    auto st = procfs::read_stat(p);
    if (!st || st->ended()) return std::nullopt;
    TableEntry e;
    e.started = procfs::start_seconds(st->start_ticks);
    e.parent = static_cast<std::uint32_t>(st->ppid);
    // Has to come before full_name, which looks for a cut name in these arguments.
    if (with_args || st->comm.size() >= kCommLength) e.args = procfs::read_cmdline(p);
    e.name = full_name(p, st->comm, e.args);
    if (with_account) e.account = procfs::read_real_uid(p);
    return e;
}

// Refreshes one id: the entry is replaced, or dropped when the process is gone.
const TableEntry* refresh_one(ProcessTable& t, std::uint32_t pid, bool with_args) {
    auto e = read_entry(pid, with_args, false);
    if (!e) {
        t.entries.erase(pid);
        return nullptr;
    }
    // Rehashing doesn't move elements of an unordered_map, so the pointer holds until the row is
    // erased or the table replaced. Both happen under the lock, so callers must finish with it
    // before unlocking.
    auto& slot = t.entries[pid];
    slot = std::move(*e);
    return &slot;
}

ProcessFacts facts_of(const TableEntry& e) { return {utf8_lossy(e.name), e.started}; }

// The platform:: prefix is needed: without it each method would find its own name first and call
// itself forever. Each call locks the table separately, so the row may change between two calls.
class TableSource final : public ProcessSource {
public:
    std::optional<ProcessFacts> find_process(std::uint32_t pid) override { return platform::find_process(pid); }
    std::optional<ProcessFacts> find_known_process(std::uint32_t pid) override {
        return platform::find_known_process(pid);
    }
    std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) override {
        return platform::process_command_line(pid);
    }
};

AppProcessCache& app_process_cache() {
    static AppProcessCache cache;
    return cache;
}

// Separate from the table's lock because the listing reads the scope while it holds that one, and
// a std::mutex can't be locked twice by the same thread.
std::mutex g_scope_mu;
std::optional<std::uint32_t> g_scope;

std::optional<std::uint32_t> lookup_scope() {
    std::lock_guard lock(g_scope_mu);
    return g_scope;
}

// The process is `ancestor` or descends from it, by the parent links the
// table read (a chain longer than any real one is cut).
bool descends_from(const std::unordered_map<std::uint32_t, TableEntry>& entries, std::uint32_t pid,
                   std::uint32_t ancestor) {
    // Climbs from the process towards the root. With 40 under 30 under 20 and ancestor 20, it
    // visits 40 and 30 and answers true at 20. The bound also ends a loop of reused ids, and a
    // parent missing from the table means no.
    for (int depth = 0; depth < 4096 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        const auto e = entries.find(pid);
        if (e == entries.end()) return false;
        pid = e->second.parent;
    }
    // Reached at id 1 or 0, which the loop doesn't test, so an ancestor of 1 still matches here.
    return pid == ancestor;
}

std::vector<Proc> run_finder(const FinderTest& test) {
    const auto account = own_account_process_ids();
    // Returning before the cache runs also keeps its entries, since a run drops those whose
    // process isn't in the set.
    if (account.empty()) return {};
    TableSource source;
    return app_process_cache().run(source, account, test, std::chrono::steady_clock::now());
}

}  // namespace

std::optional<ProcessFacts> find_process(std::uint32_t pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    const TableEntry* e = refresh_one(t, pid, false);
    if (!e) return std::nullopt;
    return facts_of(*e);
}

bool writer_may_run(std::uint32_t pid, std::int64_t written_unix) {
    if (pid == static_cast<std::uint32_t>(::getpid())) return true;
    // With `written_unix` at 1000, a start at 1001 still passes and one at 1002 doesn't.
    const auto running = find_process(pid);
    // The start time is read in whole seconds.
    return running && static_cast<std::int64_t>(running->started) <= written_unix + 1;
}

std::optional<ProcessFacts> find_known_process(std::uint32_t pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    // A known row is returned as last read, even if the process has ended since; find_process is
    // the one that checks.
    if (auto it = t.entries.find(pid); it != t.entries.end()) return facts_of(it->second);
    const TableEntry* e = refresh_one(t, pid, false);
    if (!e) return std::nullopt;
    return facts_of(*e);
}

std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    const TableEntry* e = refresh_one(t, pid, true);
    if (!e || !e->args || e->args->empty()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(e->args->size());
    for (const auto& a : *e->args) out.push_back(utf8_lossy(a));
    return out;
}

std::set<std::uint32_t> list_own_account_processes() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    // Built aside and then swapped in, so rows of processes that have gone vanish with the old
    // table.
    std::unordered_map<std::uint32_t, TableEntry> fresh;
    for (pid_t pid : procfs::list_pids()) {
        auto e = read_entry(static_cast<std::uint32_t>(pid), false, true);
        if (e) fresh.emplace(static_cast<std::uint32_t>(pid), std::move(*e));
    }
    t.entries = std::move(fresh);
    std::set<std::uint32_t> out;
    const auto self = t.entries.find(static_cast<std::uint32_t>(::getpid()));
    // Without this process's own account there is nothing to compare with. The check also keeps
    // rows with an unreadable account out of the result below, as two empty optionals would
    // compare equal.
    if (self == t.entries.end() || !self->second.account) return out;
    const std::optional<std::uint32_t> scope = lookup_scope();
    for (const auto& [pid, e] : t.entries)
        if (e.account == self->second.account && (!scope || descends_from(t.entries, pid, *scope))) out.insert(pid);
    return out;
}

std::set<std::uint32_t> own_account_process_ids() {
    static std::mutex mu;
    static std::optional<std::chrono::steady_clock::time_point> made;
    static std::set<std::uint32_t> kept;
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    // The lock is held through the listing too, so callers arriving together wait for one read and
    // share its result. A set 499 ms old is reused; at 500 ms it is read again.
    if (made && now >= *made && now - *made < kAccountSetReuse) return kept;
    kept = list_own_account_processes();
    // Aged from when it was complete: reading every process can take a while.
    made = std::chrono::steady_clock::now();
    return kept;
}

void scope_process_lookups(std::optional<std::uint32_t> ancestor) {
    std::lock_guard lock(g_scope_mu);
    g_scope = ancestor;
}

std::vector<Proc> find_process_ids(const std::vector<std::string_view>& names) {
    FinderTest test;
    // Borrows `names`, which is fine because the finder runs to its end within this call. An empty
    // list matches nothing.
    test.name = [&](std::string_view n) {
        for (auto w : names)
            if (process_name_matches(n, w)) return true;
        return false;
    };
    return run_finder(test);
}

std::vector<Proc> find_app_processes(const std::vector<std::string_view>& names, std::string_view excluded) {
    FinderTest test;
    test.name = [&](std::string_view n) {
        for (auto w : names)
            if (process_name_matches(n, w)) return true;
        return false;
    };
    test.keep_args = [&](const std::vector<std::string>& args) {
        for (const auto& a : args)
            if (a == excluded) return false;
        return true;
    };
    return run_finder(test);
}

std::vector<Proc> find_claude_processes() {
    FinderTest test;
    test.name = [](std::string_view n) { return is_claude_process_name(n); };
    // The name alone isn't enough, as a version number such as "2.1.3" could belong to another
    // program; the first argument settles it.
    test.keep_args = [](const std::vector<std::string>& args) { return is_claude_command(args); };
    return run_finder(test);
}

std::optional<std::vector<Proc>> find_account_processes(
    std::string_view name, const std::function<bool(const std::vector<std::string>& args)>& keep) {
    const auto account = own_account_process_ids();
    // Differs from run_finder here: none says the account couldn't be listed, while an empty
    // vector says that nothing matched.
    if (account.empty()) return std::nullopt;
    FinderTest test;
    test.name = [&](std::string_view n) { return process_name_matches(n, name); };
    test.keep_args = keep;
    TableSource source;
    return app_process_cache().run(source, account, test, std::chrono::steady_clock::now());
}

// Reads the link directly, without the table or its lock.
std::optional<std::string> process_executable(std::uint32_t pid) {
    const auto p = static_cast<pid_t>(pid);
    if (p <= 0) return std::nullopt;
    auto exe = procfs::read_exe(p);
    if (!exe) return std::nullopt;
    // A program file replaced while it runs reads with this mark.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->ends_with(kDeleted)) exe->resize(exe->size() - kDeleted.size());
    return exe;
}

}  // namespace strell_core::platform
