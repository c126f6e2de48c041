#pragma once
// One update request carried through: the version check, the refusal of a
// version rolled back here, the signed checksums, the download of the mode's
// release file, the program taken out of it (headless) and proved to start as
// the offered version, staged as `<root>/tarnwick-staged` with the update
// record written. Each failure ends only this request; the files a failure
// leaves are the ones the boot guard's clean-up of a stale staging removes.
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

struct StagingSettings {
    // How long the staged program may take to answer --version.
    std::chrono::milliseconds verify_limit{30'000};
    // The release file's download (its 30 s limit on the first answer).
    download::DownloadSettings download;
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
