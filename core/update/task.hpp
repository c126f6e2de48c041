#pragma once
// One update request carried through: the version check, the wait for an
// update on trial to end (the last confirmed program is what an update keeps
// to fall back to, so none is staged over a trial), the refusal of a version
// rolled back here, the signed checksums, the download of the mode's
// release file, the program taken out of it (headless) and proved to start as
// the offered version, staged as `<root>/tarnwick-staged` with the update
// record written. Each failure ends only this request and removes what it
// had written of the staged program and the package.
// Logs under strell_core::daemon::reconciler.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>

#include "core/control/client.hpp"
#include "core/http/download.hpp"
#include "core/http/client.hpp"
#include "core/runtime/blocking_pool.hpp"
#include "core/update/result.hpp"

namespace strell_core::update {

// A release file that brings nothing for this long is given up on: the
// person who asked for the update waits for its answer.
inline constexpr std::chrono::milliseconds kReleaseStallLimit{60'000};

struct StagingSettings {
    // How long the staged program may take to answer --version.
    std::chrono::milliseconds verify_limit{30'000};
    // The release file's download (its 30 s limit on the first answer).
    download::DownloadSettings download{kReleaseStallLimit};
    // While this version is itself on trial, a new update waits for the
    // trial to end, looking this often, for at most this long.
    std::chrono::milliseconds trial_poll{500};
    std::chrono::milliseconds trial_wait_limit{60'000};
};

// What every request of one agent run shares.
struct StagingContext {
    // The download client of the engines and models: the store's files.
    http::Client client;
    std::filesystem::path root;
    runtime::BlockingPool* pool = nullptr;
    StagingSettings settings;
};

// Runs one request to its end; never throws for an ordinary failure.
boost::asio::awaitable<UpdateResult> stage_update(StagingContext ctx, control::SharedControlClient control,
                                                  bool headless);

}  // namespace strell_core::update
