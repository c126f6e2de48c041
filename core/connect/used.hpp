#pragma once
// Which coding app sends the gateway's requests, and `used.json` in the
// connect state folder: for each app, the time of its first request since it
// was last connected or disconnected (whole seconds since 1970), so that a
// freshly connected app shows as connected only once it has really called.
//
// Only the agent keeps the record: its main loop registers the folder once
// as it starts; before that, and in any process that never registers one,
// requests leave no trace. Noting a request never delays it: the header is
// looked at on the request's path, the file work runs detached on the
// blocking pool.
//
// Locks: connect.lock of the folder first, then the process-wide mutex that
// serialises every read and write of used.json (app_was_used and
// forget_app_use take only the mutex, so their callers may hold connect.lock).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/runtime/clock.hpp"

namespace strell_core::connect {

inline constexpr std::string_view kUsedFile = "used.json";
// The app ids that only name a calling app; no integration edits their files.
inline constexpr std::string_view kCodexInChatGpt = "codex:chatgpt";
inline constexpr std::string_view kOpenWhispr = "openwhispr";

// The app a User-Agent names, from its product prefix (case-sensitive) or,
// for OpenWhispr, a mention anywhere in any case; none for anything else.
std::optional<std::string_view> name_app_from_user_agent(std::string_view user_agent);

// The app ids a request's User-Agent asks to note, in order: none, one, or
// Codex together with "codex:chatgpt" for Codex inside the ChatGPT app. A
// header that is absent, isn't header text or names no app logs the debug
// line "request from an app Strell can't name".
struct AppsToNote {
    std::array<std::string_view, 2> ids{};
    std::size_t count = 0;
    const std::string_view* begin() const { return ids.data(); }
    const std::string_view* end() const { return ids.data() + count; }
};
AppsToNote apps_to_note(std::optional<std::string_view> user_agent);

// Registers the process's connect state folder; only the first call counts.
void set_used_record_folder(const std::filesystem::path& connect_dir);
// The registered folder, or nullptr.
const std::filesystem::path* used_record_folder();

// For each local inference request: names the app and starts noting its use
// on `pool`, without waiting. Does nothing at all until a folder is
// registered.
void note_app_used(std::optional<std::string_view> user_agent, runtime::BlockingPool& pool);
// The same for an app the caller names itself.
void note_app_used_as(std::string_view app, runtime::BlockingPool& pool);

// Starts the note of the app's use in `connect_dir` on `pool`, without
// waiting, unless a note of the same app (in any folder) is still under way:
// one pool thread per app at most while connect.lock is held elsewhere. The
// app id is copied; `connect_dir` must outlive the job.
void start_app_use_note(const std::filesystem::path& connect_dir, std::string_view app, runtime::BlockingPool& pool);

// The detached note: records the app's use at the clock's time (0 before
// 1970); a failure leaves the debug line "app's request not noted".
void record_app_use_job(const std::filesystem::path& connect_dir, std::string_view app,
                        const runtime::Clock& clock = runtime::real_clock());

// Adds the app with `seconds` unless used.json names it already; the first
// of several concurrent recorders writes, the others find it there.
Result<void> record_app_use(const std::filesystem::path& connect_dir, std::string_view app, std::uint64_t seconds);
// used.json has a member named exactly `app`.
bool app_was_used(const std::filesystem::path& connect_dir, std::string_view app);
// Every app the record names, for a look at many apps at once.
std::vector<std::string> used_apps(const std::filesystem::path& connect_dir);
// Removes the app and every "{app}:…" app inside it; writes nothing when
// neither was there. A used.json that is there but can't be read fails with
// its I/O error.
Result<void> forget_app_use(const std::filesystem::path& connect_dir, std::string_view app);

}  // namespace strell_core::connect
