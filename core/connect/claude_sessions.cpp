/*
 * Asks the `claude` command which sessions are open and turns sessions into text and shell
 * commands for the user. A lookup goes first to the calling thread's memo, if a pass has opened
 * one; otherwise it runs the child process, parses its JSON and records in a process-wide status
 * whether that worked. One mutex guards that status and the time limits, while an atomic counter
 * tells when the outcome flips. An empty list means no open session and nullopt a failed check, so
 * callers must keep the two apart.
 */
#include "core/connect/claude_sessions.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/connect/claude_code.hpp"
#include "core/connect/tool_executable.hpp"
#include "core/platform/known_folders.hpp"
#include "core/platform/process_helper.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

using SessionClock = std::chrono::steady_clock;
using CheckResult = std::optional<std::vector<Session>>;

// Folders compare component by component; no folder sorts first.
struct FolderBefore {
    bool operator()(const std::optional<fs::path>& a, const std::optional<fs::path>& b) const {
        // Two missing folders give false and one missing only on the left gives true, the strict
        // ordering std::map needs to treat nullopt as a single key.
        if (!a || !b) return !a && b;
        return a->compare(*b) < 0;
    }
};
using SessionMemo = std::map<std::optional<fs::path>, CheckResult, FolderBefore>;

// A folder present with a nullopt result is a remembered failure, so a failed check isn't run
// again within the pass either.
thread_local std::optional<SessionMemo> t_memo;

struct CheckStatus {
    std::mutex mu;
    std::optional<SessionClock::time_point> last_run;
    bool failed = false;
    ClaudeSessionSettings settings;
};

CheckStatus& check_status() {
    static CheckStatus status;
    return status;
}

std::atomic<std::uint64_t> g_generation{0};

void note_run(bool failed) {
    auto& s = check_status();
    std::lock_guard lock(s.mu);
    // After forget_claude_session_check last_run is empty, so a failure that follows an earlier
    // failure raises the counter once more.
    const bool was = s.last_run && s.failed;
    s.last_run = SessionClock::now();
    s.failed = failed;
    if (was != failed) g_generation.fetch_add(1, std::memory_order_relaxed);
}

CheckResult run_check(const std::optional<fs::path>& folder) {
    const auto exe = find_tool_executable(kClaudeCodeExecutable);
    if (!exe) return std::nullopt;
    platform::Command cmd(*exe, {"agents", "--json"});
    if (folder) {
        const auto home = platform::profile_dir();
        const auto standard = default_claude_config_dir();
        // The comparison looks at the path's text only: the default folder reached under another
        // spelling, such as through a link, is passed on explicitly.
        if (home && standard && folder->compare(*standard) == 0) cmd.env["CLAUDE_CONFIG_DIR"] = std::nullopt;
        else cmd.env["CLAUDE_CONFIG_DIR"] = folder->string();
    }
    // The limit is copied out and the lock released before the child starts, so a slow run doesn't
    // hold up other threads that read the status.
    auto out = platform::run_for_output(std::move(cmd), claude_session_settings().check_limit);
    if (!out) return std::nullopt;
    return read_claude_sessions(*out);
}

// A session id as Claude Code makes them; anything else could turn the
// resume command into another one.
bool plain_session_id(std::string_view id) {
    // all_of is true for an empty range, so an empty id has to be refused here.
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// A straight single quote, or one of U+2018 to U+201B, which a shell or a
// copy through an editor may take for one.
bool holds_single_quote(std::string_view text) {
    if (text.find('\'') != std::string_view::npos) return true;
    // In UTF-8 these quotes are E2 80 98 to E2 80 9B: the search finds the shared two bytes and
    // the third decides, so an en dash (E2 80 93) passes. The unsigned cast is needed where char
    // is signed, as 0x98 would be negative there.
    for (std::size_t at = text.find("\xE2\x80"); at != std::string_view::npos; at = text.find("\xE2\x80", at + 1))
        if (at + 2 < text.size()) {
            const auto third = static_cast<unsigned char>(text[at + 2]);
            if (third >= 0x98 && third <= 0x9B) return true;
        }
    return false;
}

// Escapes nothing; the caller must have ruled out single quotes in the text.
std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

std::string describe_claude_session(const Session& session) {
    std::string name;
    if (session.name) name = *session.name;
    else if (session.session_id) name = *session.session_id;
    else if (session.pid) name = "a session (process " + std::to_string(*session.pid) + ")";
    else name = "a session";
    if (!session.cwd) return name;
    return name + " in " + platform::display_path(fs::path(*session.cwd));
}

std::optional<std::string> claude_resume_command(const Session& session) {
    if (!session.session_id || !plain_session_id(*session.session_id)) return std::nullopt;
    const std::string resume = "claude --resume " + *session.session_id;
    if (!session.cwd || session.cwd->empty()) return resume;
    // A backslash is part of a folder's name here, and single quotes keep it as it is.
    const std::string folder = platform::display_path(fs::path(*session.cwd));
    if (holds_single_quote(folder)) return std::nullopt;
    std::string quoted;
    // A shell expands the tilde only outside quotes, so "~/my app" becomes cd ~/'my app'.
    if (folder == "~" || folder == "~/") quoted = "~";
    else if (folder.starts_with("~/")) quoted = "~/" + single_quoted(std::string_view(folder).substr(2));
    else quoted = single_quoted(folder);
    return "cd " + quoted + "; " + resume;
}

std::optional<std::vector<Session>> read_claude_sessions(std::string_view answer) {
    auto sessions = json::read_text<std::vector<Session>>(answer);
    if (!sessions) return std::nullopt;
    return std::move(*sessions);
}

ClaudeSessionSettings claude_session_settings() {
    auto& s = check_status();
    std::lock_guard lock(s.mu);
    return s.settings;
}

void set_claude_session_settings(ClaudeSessionSettings settings) {
    auto& s = check_status();
    std::lock_guard lock(s.mu);
    s.settings = settings;
}

std::optional<std::vector<Session>> claude_code_sessions(const std::optional<fs::path>& folder) {
    if (t_memo) {
        // A memo hit skips note_run, so last_run keeps the time of a real run.
        if (auto it = t_memo->find(folder); it != t_memo->end()) return it->second;
    }
    CheckResult result = run_check(folder);
    note_run(!result);
    if (t_memo) (*t_memo)[folder] = result;
    return result;
}

bool claude_session_check_failed() {
    if (!find_tool_executable(kClaudeCodeExecutable)) return false;
    {
        // This scope must close before claude_code_sessions is called, which locks the same
        // non-recursive mutex and would deadlock.
        auto& s = check_status();
        std::lock_guard lock(s.mu);
        const auto now = SessionClock::now();
        // The last run may have been for another folder. With the default reuse of 30 s, a run 29
        // s old still answers and one exactly 30 s old doesn't.
        if (s.last_run && (now < *s.last_run || now - *s.last_run < s.settings.reuse)) return s.failed;
    }
    return !claude_code_sessions(std::nullopt);
}

std::uint64_t session_check_generation() { return g_generation.load(std::memory_order_relaxed); }

void forget_claude_session_check() {
    auto& s = check_status();
    std::lock_guard lock(s.mu);
    s.last_run.reset();
    s.failed = false;
}

ClaudeSessionCachePass::ClaudeSessionCachePass() : opened_(!t_memo) {
    if (opened_) t_memo.emplace();
}

ClaudeSessionCachePass::~ClaudeSessionCachePass() {
    if (opened_) t_memo.reset();
}

std::vector<fs::path> claude_code_config_dirs(std::span<const ListedRecord> listing,
                                              std::span<const state::Pending> waiting) {
    std::vector<fs::path> out;
    for (const ListedRecord& r : listing) {
        if (r.record.tool != "claude" || !is_claude_code_doc(r.written_doc)) continue;
        const fs::path settings(r.record.path);
        // A bare file name has no parent folder and adds nothing.
        if (settings.has_parent_path()) out.push_back(settings.parent_path());
    }
    for (const state::Pending& p : waiting)
        if (p.tool == "claude" && p.part == "code" && p.dir) out.emplace_back(*p.dir);
    return out;
}

}  // namespace strell_core::connect
