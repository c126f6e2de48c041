/*
 * Recognises processes by name or command line, and remembers what was read about a set of ids so
 * that repeated searches need fewer lookups. run() brings the cache in line with the given ids,
 * applies the caller's tests and returns the matches in ascending id order. The entries are
 * guarded by mu_, which stays held during the source's lookups.
 */
#include "core/platform/process_lookup.hpp"

#include "core/base/text.hpp"

namespace strell_core::platform {

namespace {

using text::iequals_ascii;

bool ends_with_exe_exactly(std::string_view s) { return s.size() >= 4 && s.substr(s.size() - 4) == ".exe"; }

}  // namespace

bool process_name_matches(std::string_view name, std::string_view wanted) {
    // The suffix is dropped from name only: "Foo.EXE" matches "foo", but a wanted "foo.exe"
    // doesn't match "foo.exe".
    if (name.size() >= 4 && iequals_ascii(name.substr(name.size() - 4), ".exe")) name.remove_suffix(4);
    return iequals_ascii(name, wanted);
}

bool is_claude_process_name(std::string_view name) {
    if (name.size() > 3 && ends_with_exe_exactly(name)) name.remove_suffix(4);
    if (name.empty()) return false;
    if (iequals_ascii(name, "claude")) return true;
    // A version-like name also counts: "2.1.0" passes, while "210" has no dot and fails.
    bool dot = false;
    for (char c : name) {
        if (c == '.') dot = true;
        else if (c < '0' || c > '9') return false;
    }
    return dot;
}

bool is_claude_command(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    std::string_view first = args.front();
    if (const auto cut = first.find_last_of("/\\"); cut != std::string_view::npos) first.remove_prefix(cut + 1);
    if (first.size() <= 3) return false;
    // Ten characters for "claude.exe", six for "claude"; "claude-x" has eight and fails.
    const std::size_t want = ends_with_exe_exactly(first) ? 10 : 6;
    return first.size() == want && iequals_ascii(first.substr(0, 6), "claude");
}

std::vector<Proc> AppProcessCache::run(ProcessSource& source, const std::set<std::uint32_t>& account,
                                              const FinderTest& test, Time now) {
    std::vector<Proc> out;
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (account.count(it->first)) ++it;
        else it = entries_.erase(it);
    }
    for (const std::uint32_t id : account) {
        auto it = entries_.find(id);
        if (it != entries_.end()) {
            Entry& e = it->second;
            // A clock value before first_seen counts as settling, so the entry is looked up again.
            const bool settling = now < e.first_seen || now - e.first_seen < kSettle;
            const bool stale = now >= e.last_checked && now - e.last_checked >= kRecheck;
            if (test.name(e.name) || settling || stale) {
                auto facts = source.find_process(id);
                // Left out of this result, but the entry stays while its id is in account.
                if (!facts) continue;
                e.last_checked = now;
                if (facts->name != e.name || facts->started != e.started) {
                    // Another program, or the id was reused: what was read
                    // of the old one no longer holds.
                    e.name = std::move(facts->name);
                    e.started = facts->started;
                    e.args_state = Args::NotRead;
                    e.args.clear();
                }
            }
        } else {
            auto facts = source.find_known_process(id);
            if (!facts) continue;
            it = entries_.emplace(id, Entry{std::move(facts->name), Args::NotRead, {}, now, now, facts->started}).first;
        }
        Entry& e = it->second;
        // Tested after any refresh, so command lines are read only for processes whose current
        // name matches.
        if (!test.name(e.name)) continue;
        if (test.keep_args) {
            if (e.args_state == Args::NotRead) {
                if (auto args = source.process_command_line(id)) {
                    e.args = std::move(*args);
                    e.args_state = Args::Read;
                } else {
                    // Not tried again until the name or start time changes; meanwhile the process
                    // is kept on its name alone.
                    e.args_state = Args::Unreadable;
                }
            }
            if (e.args_state == Args::Read && !test.keep_args(e.args)) continue;
        }
        out.push_back(Proc{id, e.started});
    }
    return out;
}

std::size_t AppProcessCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

}  // namespace strell_core::platform
