#pragma once
// Looking at other processes: whether a remembered process (id and start
// time) still runs, and which processes of this user's account run a given
// app. The lookups share one process-wide table, read from the system under
// one lock, so they are serialised; the app finders keep what they learnt
// about each process in a cache of their own so that a frequent check stays
// cheap. Every lookup blocks while it reads the system: run them on the
// blocking pool. None fails: a process that can't be read is "none" or left
// out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/proc.hpp"

namespace strell_core::platform {

// A running process as the table reports it.
struct ProcessFacts {
    std::string name;  // the program's name, invalid UTF-8 replaced
    // Seconds since 1970 at which it started; with the id it tells a process
    // from a later one that reuses the id.
    std::uint64_t started = 0;
    friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// Reads the process afresh.
std::optional<ProcessFacts> find_process(std::uint32_t pid);
// Whether the process that last wrote a file at `written_unix` (seconds
// since 1970) may still run: a process of that id that started no later than
// that, since a later one only reuses the id. This process always may.
bool writer_may_run(std::uint32_t pid, std::int64_t written_unix);
// Like find_process, but reads the system only when the table doesn't know
// the process yet.
std::optional<ProcessFacts> find_known_process(std::uint32_t pid);
// The process's arguments (invalid UTF-8 replaced); nothing when it doesn't
// run or its argument list is empty or unreadable.
std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid);

// The processes running under this process's account (this one included);
// empty when that account can't be told. Reads every process.
std::set<std::uint32_t> list_own_account_processes();
// The same set, reused while it is younger than the interval below.
std::set<std::uint32_t> own_account_process_ids();
// Narrows the account set, and so every finder below, to the processes
// descended from `ancestor` (itself included): a process table of the
// caller's own, which the programs that run on the machine besides can't
// change. For tests; none gives the whole table back. The set in reuse
// stays until it ages.
void scope_process_lookups(std::optional<std::uint32_t> ancestor);
inline constexpr std::chrono::milliseconds kAccountSetReuse{500};

// Processes of this account whose name matches one of `names`.
std::vector<Proc> find_process_ids(const std::vector<std::string_view>& names);
// The same, without those that have an argument exactly equal to `excluded`.
std::vector<Proc> find_app_processes(const std::vector<std::string_view>& names, std::string_view excluded);
// Processes of this account that run Claude Code.
std::vector<Proc> find_claude_processes();
// Processes of this account whose name matches `name` and whose command
// line passes `keep` (one whose command line can't be read is kept); none
// when this account's processes can't be listed.
std::optional<std::vector<Proc>> find_account_processes(
    std::string_view name, const std::function<bool(const std::vector<std::string>& args)>& keep);
// The process's program file (links resolved by the system); none when it
// doesn't run or can't be read.
std::optional<std::string> process_executable(std::uint32_t pid);

// Name tests.
// The name, without a trailing ".exe" in any case, equals `wanted` ignoring
// ASCII case.
bool process_name_matches(std::string_view name, std::string_view wanted);
// "claude" in any case, or a version-numbered build such as "2.1.3" (digits
// and at least one dot), optionally followed by a lower-case ".exe".
bool is_claude_process_name(std::string_view name);
// The first argument's file name is "claude" (any case), optionally with a
// lower-case ".exe".
bool is_claude_command(const std::vector<std::string>& args);

// Where the finders' cache reads processes from; the process table in use,
// a stand-in in tests.
class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    virtual std::optional<ProcessFacts> find_process(std::uint32_t pid) = 0;
    virtual std::optional<ProcessFacts> find_known_process(std::uint32_t pid) = 0;
    virtual std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) = 0;
};

// What one finder run asks of a process.
struct FinderTest {
    std::function<bool(std::string_view name)> name;
    // When set, applied to a readable command line; the process is kept when
    // it answers true. A process whose command line can't be read is kept.
    std::function<bool(const std::vector<std::string>& args)> keep_args;
};

// The finders' memory of processes, one entry per process id. A process
// whose name passes a finder's test is read again on every run (a reused id
// is noticed at once); one whose name doesn't is read again only in its
// first seconds and then once in a while. Safe to use from any thread.
class AppProcessCache {
public:
    using Time = std::chrono::steady_clock::time_point;
    // A new process is read again on every run for this long (its name may
    // still change as it starts up) ...
    static constexpr std::chrono::seconds kSettle{10};
    // ... and afterwards at this interval.
    static constexpr std::chrono::seconds kRecheck{60};

    // One finder run over the processes of `account`, dropping entries of
    // processes not in it.
    std::vector<Proc> run(ProcessSource& source, const std::set<std::uint32_t>& account,
                                 const FinderTest& test, Time now);

    std::size_t size() const;

private:
    enum class Args : std::uint8_t { NotRead, Unreadable, Read };
    struct Entry {
        std::string name;
        Args args_state = Args::NotRead;
        std::vector<std::string> args;
        Time first_seen;
        Time last_checked;
        std::uint64_t started = 0;
    };
    mutable std::mutex mu_;
    std::map<std::uint32_t, Entry> entries_;
};

}  // namespace strell_core::platform
