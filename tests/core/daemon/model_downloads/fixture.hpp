/*
 * Runs real download tasks on a runtime against a local HTTP server and collects what they report.
 * The store holds the sending end of the outcome channel and the fixture the receiving end, so a
 * test starts work with the context from launch and then reads the results with until_end. The
 * models folder exists before a test body runs, and files laid out there are what the tasks find
 * on disk.
 */
#pragma once
// A models folder, a fake Control on loopback and the outcome channel the
// main loop would read, for the model-download tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/control/client.hpp"
#include "core/daemon/api/job_outcome.hpp"
#include "core/daemon/model_downloads/registry.hpp"
#include "core/log/capture.hpp"
#include "core/settings/paths.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/patience.hpp"

namespace model_downloads_fixture {

namespace fs = std::filesystem;
namespace daemon = strell_core::daemon;
namespace md = strell_core::daemon::model_downloads;
namespace runtime = strell_core::runtime;
namespace job = strell_core::daemon::job_outcome;
using namespace std::chrono_literals;
using strell_core::log::Capture;
using strell_core::log::Level;
using strell_test_support::Gate;
using strell_test_support::read_text;
using strell_test_support::StandInReply;
using strell_test_support::write_text;

class ModelDownloads : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the runtime outlives the store, the receiver, the
    // folder and the server.
    runtime::Runtime rt;
    strell_test_support::HttpStandIn control;
    strell_test_support::TempDir dir{"model-downloads"};
    fs::path root = dir / "root";
    std::optional<daemon::JobOutcomeReceiver> outcomes;
    std::shared_ptr<md::ModelStore> store;

    ModelDownloads() {
        auto channel = runtime::channel<daemon::ModelJobOutcome>(daemon::kJobOutcomeCapacity);
        outcomes.emplace(std::move(channel.second));
        store = std::make_shared<md::ModelStore>(root, std::move(channel.first));
        fs::create_directories(models());
    }

    fs::path models() const { return strell_core::paths::models_dir(root); }

    // The base URL is the local server's, so requests made through this client arrive at
    // `control`.
    strell_core::control::SharedControlClient client(std::string device = "dev-1") {
        strell_core::state::Identity identity;
        identity.device_id = std::move(device);
        identity.api_key = "device-key";
        identity.api_url = control.base_url();
        return std::make_shared<const strell_core::control::ControlClient>(
            strell_core::control::control_client_new(identity));
    }

    // A null client is allowed and stands for a device that isn't onboarded. The 250ms progress
    // interval is short enough for a test to see several reports.
    md::DownloadContext launch(strell_core::control::SharedControlClient c) {
        md::DownloadContext l{rt.executor(), store, std::move(c), &rt.blocking(), {}};
        l.settings.transfer.stall_limit = 10s;
        l.settings.transfer.progress_interval = 250ms;
        return l;
    }

    // Outcomes until a download's final one (Downloaded or DownloadFailed),
    // that one included; at most `limit` of waiting.
    std::vector<daemon::ModelJobOutcome> until_end(std::chrono::milliseconds limit = 20s) {
        std::vector<daemon::ModelJobOutcome> got;
        const strell_test_support::Deadline deadline(limit);
        while (!deadline.passed()) {
            auto next = outcomes->try_recv();
            if (!next) {
                // try_recv doesn't wait, so the loop sleeps briefly between polls.
                std::this_thread::sleep_for(5ms);
                continue;
            }
            got.push_back(std::move(*next));
            // Anything but progress ends the wait, a JobFinished from a removal included. Later
            // outcomes stay in the channel for the next call.
            if (!std::holds_alternative<daemon::job_outcome::DownloadProgress>(got.back())) return got;
        }
        // After a timeout the list may be empty or end in progress, so callers check it before
        // they use back().
        ADD_FAILURE() << "no final outcome within the limit";
        return got;
    }
};

}  // namespace model_downloads_fixture
