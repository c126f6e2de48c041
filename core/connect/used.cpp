#include "core/connect/used.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/connect/connect_lock.hpp"
#include "core/files/fsutil.hpp"
#include "core/json/node.hpp"
#include "core/json/write.hpp"
#include "core/log/log.hpp"
#include "core/platform/known_folders.hpp"
#include "core/base/text.hpp"

namespace strell_core::connect {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsedTarget = "strell_core::connect::used";
constexpr std::string_view kRequestsTarget = "strell_core::requests";
constexpr std::string_view kNoteJob = "app use note";

using UseMap = std::map<std::string, std::uint64_t, std::less<>>;

// What the last read of used.json found, to skip reading it again while the
// file stays the same one with the same last write.
struct UsedCache {
    enum class Seen : std::uint8_t { Nothing, Absent, Present };
    std::mutex mu;
    Seen seen = Seen::Nothing;
    fs::path file;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec written{};
    UseMap map;
};

UsedCache& used_cache() {
    static UsedCache cache;
    return cache;
}

std::atomic<const fs::path*> g_used_folder{nullptr};

// True when `hay` holds `lower_needle` in any ASCII letter case: the test of
// every request's header, so it copies nothing.
bool contains_any_case(std::string_view hay, std::string_view lower_needle) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower_needle.size() > hay.size()) return false;
    for (std::size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
        std::size_t k = 0;
        while (k < lower_needle.size() && lower(hay[i + k]) == lower_needle[k]) ++k;
        if (k == lower_needle.size()) return true;
    }
    return false;
}

// The map a used.json text holds: an object of whole non-negative numbers;
// anything else reads as empty.
UseMap parse_use_map(std::string_view text) {
    auto value = json::parse_value(text);
    if (!value || !value->is_object()) return {};
    UseMap map;
    for (const auto& [key, v] : value->as_object()) {
        if (v.is_uint64()) map.emplace(std::string(key), v.as_uint64());
        else if (v.is_int64() && v.as_int64() >= 0) map.emplace(std::string(key), static_cast<std::uint64_t>(v.as_int64()));
        else return {};
    }
    return map;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The map of the folder's used.json, from the cache while the file is the
// one read last and unchanged since. A missing, unreadable or damaged file
// gives an empty map; `read_error` tells of a file that is there but
// couldn't be read (that read isn't cached). Under the cache's mutex.
const UseMap& load_use_map(UsedCache& cache, const fs::path& connect_dir, std::error_code* read_error = nullptr) {
    const fs::path file = connect_dir / kUsedFile;
    struct stat st {};
    const bool present = ::stat(file.c_str(), &st) == 0;
    if (present && cache.seen == UsedCache::Seen::Present && cache.file == file && cache.device == st.st_dev &&
        cache.inode == st.st_ino && cache.size == st.st_size && same_time(cache.written, st.st_mtim))
        return cache.map;
    cache.map.clear();
    cache.seen = UsedCache::Seen::Absent;
    cache.file = file;
    if (!present) return cache.map;
    auto text = fsutil::read_whole_file(file);
    if (!text) {
        cache.seen = UsedCache::Seen::Nothing;
        if (read_error) *read_error = text.error();
        return cache.map;
    }
    cache.map = parse_use_map(*text);
    cache.seen = UsedCache::Seen::Present;
    cache.device = st.st_dev;
    cache.inode = st.st_ino;
    cache.size = st.st_size;
    cache.written = st.st_mtim;
    return cache.map;
}

// Writes the map as used.json: pretty, members in byte order. The cache is
// read afresh next time.
Result<void> save_use_map(UsedCache& cache, const fs::path& connect_dir, const UseMap& map) {
    cache.seen = UsedCache::Seen::Nothing;
    json::Writer w(true);
    w.begin_object();
    for (const auto& [app, seconds] : map) {
        w.key(app);
        w.number(seconds);
    }
    w.end_object();
    const fs::path file = connect_dir / kUsedFile;
    if (std::error_code ec = fsutil::write_file_creating_dirs(file, w.text()))
        return unexpected(fsutil::write_failure(platform::display_path(file), ec));
    return {};
}

// The apps whose note is under way: a job waiting for connect.lock, which
// another process may hold for long, keeps later requests of its app from
// starting more, so that they can't take up a pool thread each.
struct NotesUnderWay {
    std::mutex mu;
    std::vector<std::string> apps;  // a handful at most
};

NotesUnderWay& notes_under_way() {
    static NotesUnderWay notes;
    return notes;
}

// The mark of one app's note under way, held by its job and dropped with it,
// whether the job ran or the pool let it go unrun.
class NoteUnderWay {
public:
    // None when the app's note is under way already.
    static std::optional<NoteUnderWay> claim(std::string_view app) {
        NotesUnderWay& notes = notes_under_way();
        std::lock_guard lock(notes.mu);
        if (std::find(notes.apps.begin(), notes.apps.end(), app) != notes.apps.end()) return std::nullopt;
        notes.apps.emplace_back(app);
        return NoteUnderWay(std::string(app));
    }
    NoteUnderWay(NoteUnderWay&& o) noexcept : app_(std::move(o.app_)), held_(std::exchange(o.held_, false)) {}
    NoteUnderWay& operator=(NoteUnderWay&&) = delete;
    ~NoteUnderWay() {
        if (!held_) return;
        NotesUnderWay& notes = notes_under_way();
        std::lock_guard lock(notes.mu);
        std::erase(notes.apps, app_);
    }
    const std::string& app() const { return app_; }

private:
    explicit NoteUnderWay(std::string app) : app_(std::move(app)) {}
    std::string app_;
    bool held_ = true;
};

}  // namespace

void start_app_use_note(const fs::path& connect_dir, std::string_view app, runtime::BlockingPool& pool) {
    auto mark = NoteUnderWay::claim(app);
    if (!mark) return;
    pool.detach(std::string(kNoteJob),
                [folder = &connect_dir, mark = std::move(*mark)] { record_app_use_job(*folder, mark.app()); });
}

std::optional<std::string_view> name_app_from_user_agent(std::string_view user_agent) {
    const std::string_view ua = text::trim_unicode_space(user_agent);
    if (ua.starts_with("claude-cli/")) return "claude";
    if (ua.starts_with("codex_") || ua.starts_with("Codex Desktop/")) return "codex";
    if (ua.starts_with("opencode/")) return "opencode";
    if (contains_any_case(ua, "openwhispr") || contains_any_case(ua, "open-whispr")) return kOpenWhispr;
    return std::nullopt;
}

AppsToNote apps_to_note(std::optional<std::string_view> user_agent) {
    AppsToNote out;
    if (user_agent && !text::is_header_text(*user_agent)) user_agent.reset();
    const std::optional<std::string_view> app = user_agent ? name_app_from_user_agent(*user_agent) : std::nullopt;
    if (!app) {
        LOG_DEBUG(kRequestsTarget, "request from an app Strell can't name",
                  user_agent ? log::Field("agent", *user_agent) : log::Field::raw("agent", "none"));
        return out;
    }
    out.ids[out.count++] = *app;
    const std::string_view ua = text::trim_unicode_space(*user_agent);
    if (ua.starts_with("Codex Desktop/") || ua.starts_with("codex_work_desktop")) out.ids[out.count++] = kCodexInChatGpt;
    return out;
}

void set_used_record_folder(const fs::path& connect_dir) {
    if (g_used_folder.load(std::memory_order_acquire)) return;
    // Kept for the process's life: request paths read it without a lock.
    auto* folder = new fs::path(connect_dir);
    const fs::path* none = nullptr;
    if (!g_used_folder.compare_exchange_strong(none, folder, std::memory_order_acq_rel)) delete folder;
}

const fs::path* used_record_folder() { return g_used_folder.load(std::memory_order_acquire); }

void note_app_used(std::optional<std::string_view> user_agent, runtime::BlockingPool& pool) {
    const fs::path* folder = used_record_folder();
    if (!folder) return;
    for (std::string_view app : apps_to_note(user_agent)) start_app_use_note(*folder, app, pool);
}

void note_app_used_as(std::string_view app, runtime::BlockingPool& pool) {
    if (const fs::path* folder = used_record_folder()) start_app_use_note(*folder, app, pool);
}

void record_app_use_job(const fs::path& connect_dir, std::string_view app, const runtime::Clock& clock) {
    const std::int64_t now = clock.unix_seconds();
    auto recorded = record_app_use(connect_dir, app, now > 0 ? static_cast<std::uint64_t>(now) : 0);
    if (!recorded) LOG_DEBUG(kUsedTarget, "app's request not noted", {"app", app}, {"error", recorded.error().to_string()});
}

Result<void> record_app_use(const fs::path& connect_dir, std::string_view app, std::uint64_t seconds) {
    // Once the app is there, every later request ends here without a lock.
    if (app_was_used(connect_dir, app)) return {};
    auto held = ConnectRecordsLock::take(connect_dir);
    if (!held) return unexpected(std::move(held.error()));
    UsedCache& cache = used_cache();
    std::lock_guard lock(cache.mu);
    UseMap map = load_use_map(cache, connect_dir);
    // Another recorder got the lock first: its time stays.
    if (!map.emplace(std::string(app), seconds).second) return {};
    return save_use_map(cache, connect_dir, map);
}

bool app_was_used(const fs::path& connect_dir, std::string_view app) {
    UsedCache& cache = used_cache();
    std::lock_guard lock(cache.mu);
    return load_use_map(cache, connect_dir).contains(app);
}

std::vector<std::string> used_apps(const fs::path& connect_dir) {
    UsedCache& cache = used_cache();
    std::lock_guard lock(cache.mu);
    std::vector<std::string> apps;
    for (const auto& [app, seconds] : load_use_map(cache, connect_dir)) apps.push_back(app);
    return apps;
}

Result<void> forget_app_use(const fs::path& connect_dir, std::string_view app) {
    UsedCache& cache = used_cache();
    std::lock_guard lock(cache.mu);
    // A file that is there but can't be read may still name the app: saying
    // it was forgotten would leave the app shown as used.
    std::error_code unreadable;
    UseMap map = load_use_map(cache, connect_dir, &unreadable);
    if (unreadable)
        return unexpected(fsutil::read_failure(platform::display_path(connect_dir / kUsedFile), unreadable));
    const std::size_t before = map.size();
    std::erase_if(map, [app](const auto& member) {
        const std::string_view name = member.first;
        return name == app || (name.size() > app.size() && name.starts_with(app) && name[app.size()] == ':');
    });
    if (map.size() == before) return {};
    return save_use_map(cache, connect_dir, map);
}

}  // namespace strell_core::connect
