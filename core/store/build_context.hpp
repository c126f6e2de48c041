#pragma once
// What every engine-build operation works with: the shared HTTP client that
// reaches the store, the blocking pool for file steps, the GPU probe whose
// build order applies, and the time limits (settings that tests shrink).

#include <chrono>
#include <functional>

#include "core/http/download.hpp"
#include "core/http/client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/store/gpu_probe.hpp"
#include "core/store/manifest.hpp"

namespace strell_core::store {

struct BuildContext {
    http::Client client;
    runtime::BlockingPool* pool = nullptr;
    GpuProbe* probe = &process_gpu_probe();
    ManifestFetchSettings manifest{};
    download::DownloadSettings download{};
    // How long a start with a build installed waits for the manifest.
    std::chrono::milliseconds installed_manifest_wait{3'000};
    // Before the second and third attempt to move a staged entry.
    std::chrono::milliseconds move_retry_pause{200};
    // Told, on the check's own task, when the background store check has
    // staged a newer build; it must not wait.
    std::function<void()> on_staged{};
    // A build file that didn't match its digest is not asked for again until
    // the manifest names another digest or this wait is over; it doubles
    // with each failure in a row, up to the largest.
    std::chrono::milliseconds digest_retry_first{std::chrono::minutes(10)};
    std::chrono::milliseconds digest_retry_max{std::chrono::hours(6)};
};

// The plain-text error of a blocking step that did not complete.
inline CoreError blocking_step_failed() { return CoreError::other("background task failed"); }

}  // namespace strell_core::store
