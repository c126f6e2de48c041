#pragma once
// Sampling settings that cloud models refuse. The store has two sources: the
// published list (models that take neither `temperature` nor `top_p`, fetched
// from the artifact store) and the settings the gateway learned from 400
// replies, one model at a time. Both are kept in the data root's `state`
// folder so they survive a restart. The route executor asks the store which
// members to leave out of a request before sending it to a cloud model.
//
// Locks: the published list behind a read-write lock, the learned settings
// behind a mutex; a lookup takes the read lock and, inside it, the mutex;
// files are written from copies after the locks are released.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/serve/message.hpp"

namespace strell_core::serve {

// The settings the store knows, in the order lookups give them.
inline constexpr std::string_view kKnownSettings[] = {"temperature", "top_p", "top_k", "frequency_penalty",
                                                      "presence_penalty"};

inline constexpr std::string_view kRefusedSettingsFile = "refused-settings.json";
inline constexpr std::string_view kRefusedSettingsListFile = "refused-settings-list.json";

struct RefusedList {
    std::string fetched;  // the list's version; newer lists compare greater, byte by byte
    std::map<std::string, std::set<std::string>> providers;  // provider id to models
    friend bool operator==(const RefusedList&, const RefusedList&) = default;
};

class RefusedSettings {
public:
    // `folder`: where the two files live; without one nothing is written.
    explicit RefusedSettings(std::optional<std::filesystem::path> folder);
    RefusedSettings(const RefusedSettings&) = delete;
    RefusedSettings& operator=(const RefusedSettings&) = delete;

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // Copies, for tests and diagnostics.
    RefusedList list() const;
    std::map<std::string, std::set<std::string>> learned() const;

private:
    std::optional<std::filesystem::path> folder_;
    mutable std::shared_mutex list_mu_;
    RefusedList list_;
    mutable std::mutex learned_mu_;
    std::map<std::string, std::set<std::string>> learned_;  // "{provider}/{model}" to setting names
    // Whether either holds anything, each kept under its lock.
    std::atomic<bool> listed_{false};
    std::atomic<bool> learned_any_{false};

    friend void load_refused_settings(RefusedSettings&);
    friend bool save_refused_settings_list(RefusedSettings&, std::string_view);
    friend void save_refused_settings(RefusedSettings&, std::string_view, std::string_view, std::string_view);
    friend std::vector<std::string_view> settings_refused_by(const RefusedSettings&, std::string_view,
                                                             std::string_view);
    friend std::string read_refused_settings(const RefusedSettings&);
};

// The settings the store holds as refused by this model of this provider:
// names among kKnownSettings only, in that order, each once.
std::vector<std::string_view> settings_refused_by(const RefusedSettings& store, std::string_view provider,
                                                  std::string_view model);

// The `fetched` text of the list in place (empty when none).
std::string read_refused_settings(const RefusedSettings& store);

// Start-up: reads both files from the folder. A file that is missing,
// unreadable or of another shape leaves its part empty, without an error.
// Blocking file I/O: run it on the blocking pool.
void load_refused_settings(RefusedSettings& store);

// Takes a fetched published list when it reads, names a version and at least
// one provider, and is newer than the one in place: writes it to the list
// file (a failed write is logged and the list is taken all the same) and puts
// it in place. True when it took the list.
bool save_refused_settings_list(RefusedSettings& store, std::string_view body);

// Learns that this model of this provider refuses `setting`; a name new for
// the model is written to the learned file at once (logged on failure).
void save_refused_settings(RefusedSettings& store, std::string_view provider, std::string_view model,
                           std::string_view setting);

// ---- the published list's daily refresh ----

inline constexpr std::string_view kRefusedListPath = "index/refused-settings.v1.json";
inline constexpr std::size_t kRefusedListMaxBytes = 1048576;

struct RefusedListRefresh {
    std::chrono::milliseconds request_limit{15'000};  // sending to the end of the reply
    std::chrono::milliseconds period{86'400'000};     // end of one attempt to the start of the next
};

// The reply to one GET, its body read on demand.
struct FetchedReply {
    std::uint16_t status = 0;
    std::unique_ptr<ReplyStream> body;
};

// How the refresh asks for the list: one GET of a whole URL. Fails with the
// HTTP client's error when no reply came.
class ListFetcher {
public:
    virtual ~ListFetcher() = default;
    virtual boost::asio::awaitable<Result<FetchedReply>> get(std::string url) = 0;
};

// "{base}/index/refused-settings.v1.json?cb={unix seconds}".
std::string refused_settings_list_url(std::string_view artifact_base, std::uint64_t unix_seconds);

// One attempt: fetches the list from the artifact base in force and hands it
// to the store. Logs a newer list taken (info) or a failed fetch (debug).
boost::asio::awaitable<void> refresh_refused_settings_once(std::shared_ptr<RefusedSettings> store,
                                                           std::shared_ptr<ListFetcher> fetcher,
                                                           RefusedListRefresh settings);

// The agent's task: an attempt at once, then one a period after each.
boost::asio::awaitable<void> refresh_refused_settings_list(std::shared_ptr<RefusedSettings> store,
                                                           std::shared_ptr<ListFetcher> fetcher,
                                                           RefusedListRefresh settings);

}  // namespace strell_core::serve
