/*
 * Turns the text files and links under /proc into typed values. Each reader builds a path from the
 * id, reads it afresh and gives none when the read or the parsing fails, so a process that exits
 * between two calls simply drops out. Only the boot time and the tick rate are kept, for
 * start_seconds. Tree walks take two steps: read_links makes a snapshot of parent links, and
 * descendants searches that snapshot without touching /proc again.
 */
#include "core/platform/process_procfs_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/files/fsutil.hpp"

namespace strell_core::platform::procfs {

namespace {

// /proc files report a size of 0; the whole-file reader reads to the end.
std::optional<std::string> read_small_file(const std::string& path) {
    auto bytes = fsutil::read_whole_file(path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string proc_path(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// The whole text must be a number in range, so "" and "12a" fail. For "12a" `out` has already
// become 12, so use it only when the answer is true.
template <class T>
bool parse_number(std::string_view s, T& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<Stat> parse_stat(std::string_view text) {
    // "pid (comm) state ppid pgrp ...": the name ends at the last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    Stat st;
    // "7 (a) b) S 1 ..." gives the name "a) b", because the search for the closing parenthesis
    // runs from the end.
    st.comm = std::string(text.substr(open + 1, close - open - 1));
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::size_t i = close + 1;
    // fields[n] holds field n + 3, so twenty of them reach field 22, the start time, at index 19.
    while (i < text.size() && fields.size() < 20) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    st.state = fields[0][0];
    if (!parse_number(fields[1], st.ppid) || !parse_number(fields[2], st.pgrp) ||
        !parse_number(fields[19], st.start_ticks))
        return std::nullopt;
    return st;
}

std::optional<Stat> read_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto text = read_small_file(proc_path(pid, "stat"));
    if (!text) return std::nullopt;
    return parse_stat(*text);
}

std::vector<pid_t> list_pids() {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        pid_t pid = 0;
        const std::string_view name(e->d_name);
        // Drops entries such as "self" and "meminfo", which aren't plain numbers.
        if (!name.empty() && parse_number(name, pid) && pid > 0) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

namespace {

// A NUL-separated list: the argument list, the environment.
std::optional<std::vector<std::string>> read_nul_list(pid_t pid, const char* leaf) {
    auto text = read_small_file(proc_path(pid, leaf));
    if (!text) return std::nullopt;
    std::vector<std::string> args;
    std::size_t start = 0;
    // "a\0\0b\0" gives "a", "" and "b": an empty argument in the middle is kept, while the final
    // NUL adds none because `start` then equals the size. A last piece without a NUL runs to the
    // end of the text.
    while (start < text->size()) {
        auto end = text->find('\0', start);
        if (end == std::string::npos) end = text->size();
        args.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

std::optional<std::vector<std::string>> read_cmdline(pid_t pid) { return read_nul_list(pid, "cmdline"); }

std::optional<std::vector<std::string>> read_environ(pid_t pid) { return read_nul_list(pid, "environ"); }

std::optional<std::string> read_real_uid(pid_t pid) {
    auto text = read_small_file(proc_path(pid, "status"));
    if (!text) return std::nullopt;
    // The newline ties the match to the start of a line; the 5 below is the length of this
    // pattern. The line lists the real, effective, saved and file system ids, so the first number
    // is the one wanted.
    const auto at = text->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < text->size() && ((*text)[i] == '\t' || (*text)[i] == ' ')) ++i;
    std::size_t j = i;
    while (j < text->size() && (*text)[j] >= '0' && (*text)[j] <= '9') ++j;
    if (j == i) return std::nullopt;
    return text->substr(i, j - i);
}

std::optional<std::string> read_exe(pid_t pid) {
    const std::string path = proc_path(pid, "exe");
    std::string buf(4096, '\0');
    // readlink writes no terminating NUL, so the returned count alone gives the length.
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

namespace {

std::uint64_t boot_time_seconds() {
    auto text = read_small_file("/proc/stat");
    if (!text) return 0;
    const auto at = text->find("\nbtime ");
    if (at == std::string::npos) return 0;
    // Skips the 7 characters of the pattern, leaving `i` on the first digit.
    std::size_t i = at + 7, j = i;
    while (j < text->size() && (*text)[j] >= '0' && (*text)[j] <= '9') ++j;
    std::uint64_t v = 0;
    return parse_number(std::string_view(*text).substr(i, j - i), v) ? v : 0;
}

}  // namespace

// At 100 ticks a second, 12345 ticks are 123 whole seconds, so a boot time of 1000 gives 1123. The
// fallback rate keeps the divisor above zero if sysconf fails.
std::uint64_t start_seconds(std::uint64_t start_ticks) {
    static const std::uint64_t boot = boot_time_seconds();
    static const long hz = [] {
        const long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    return boot + start_ticks / static_cast<std::uint64_t>(hz);
}

std::vector<Link> read_links() {
    std::vector<Link> out;
    // A process that exits after the listing has no stat left and is skipped; one that has ended
    // but still awaits its parent is included and marked.
    for (pid_t pid : list_pids())
        if (auto st = read_stat(pid)) out.push_back({pid, st->ppid, st->pgrp, st->ended()});
    return out;
}

std::vector<pid_t> descendants(const std::vector<Link>& links, pid_t root) {
    std::unordered_multimap<pid_t, pid_t> children;
    for (const auto& l : links) children.emplace(l.ppid, l.pid);
    // The snapshot is not taken at one instant, so guard against a loop made
    // of reused ids.
    std::unordered_set<pid_t> seen{root};
    std::vector<pid_t> out{root};
    // `out` is both the result and the queue, so parents come before their children. It grows
    // during the loop, which is why it is walked by index: push_back may move the elements and
    // break iterators. Links 6 under 5 and 7 under 6 with root 5 give 5, 6, 7. The root is
    // returned even when no link mentions it.
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [b, e] = children.equal_range(out[i]);
        for (auto it = b; it != e; ++it)
            if (seen.insert(it->second).second) out.push_back(it->second);
    }
    return out;
}

}  // namespace strell_core::platform::procfs
