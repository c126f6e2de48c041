#pragma once
// The local requests that reach the agent's main loop, and the one channel
// they travel on: from the control pipe, the desktop pages and the agent's own
// background tasks. The main loop owns the receiving end; every sender holds
// a copy of the channel's sender.
//
// These are the agent's own names (strell_core::daemon); they sit in a folder
// of their own so that the pipe and later modules include them without the
// agent's implementation.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/connect/app_change.hpp"
#include "core/connect/serving_model.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/state/model_settings.hpp"

namespace strell_core::daemon {

// A removal's outcome: none when the model is gone, else a sentence for the
// user saying why it is not.
using RemovalAnswer = std::optional<std::string>;

// The main loop's word on a serving or settings change: none when it took the
// change (the status shows it soon), else the sentence saying why it refused.
using ChangeAnswer = std::optional<std::string>;
using ChangeAnswerSender = std::optional<runtime::OneShotSender<ChangeAnswer>>;

// What came of an update check or an update, for the one who asked: a
// sentence for the user, and whether it is a refusal.
struct UpdateAnswer {
    bool refused = false;
    std::string text;
    friend bool operator==(const UpdateAnswer&, const UpdateAnswer&) = default;
};
using UpdateAnswerSender = std::optional<runtime::OneShotSender<UpdateAnswer>>;

namespace local {
// Each is answered once its check or staging has ended; none when nobody asks.
struct UpdateNow {
    UpdateAnswerSender answer;
};
struct UpdateApply {
    UpdateAnswerSender answer;
};
struct Reload {};
struct Shutdown {};
struct SetServing {
    bool serve = false;
    std::string pipeline_id;
    // Told whether the loop took the change; none when nobody asks.
    ChangeAnswerSender answer;
};
struct RemoveModel {
    // The main loop answers here once the removal has ended.
    runtime::OneShotSender<RemovalAnswer> answer;
    std::string pipeline_id;
};
struct CancelDeploy {
    std::string pipeline_id;
};
// Display names from Control's catalogue, by model key.
struct CatalogueNames {
    std::map<std::string, std::string> names;
};
struct SetModelSettings {
    state::ModelSettings settings;
    std::string pipeline_id;
    // Told whether the loop took the change; none when nobody asks.
    ChangeAnswerSender answer;
};
struct ConnectChanged {};
struct AppChanges {
    std::vector<connect::AppChange> changes;
};
struct LoadModel {
    std::string pipeline_id;
};
// A staged engine update has put a new build in place.
struct ReapplyEngines {};
struct ShowWindow {};
struct SetupStarted {};
struct SetupPathChosen {
    std::string path;  // "local" or "cloud"
};
struct SetupLeft {
    bool deferred = false;
};
// The update check's answer: the newer version, or none when there is none.
struct UpdateAvailable {
    std::optional<std::string> version;
};
// The GPU list was read again (the process's list holds the reading).
struct GpuMemoryRead {};
// A run of the connected-apps sync ended: the models it brought the apps in
// line with, and whether the apps changed, the run failed (retry with
// back-off) or an app waits to be ticked again (check again later).
struct ConnectedToolsUpdated {
    std::vector<connect::ServingModel> models;
    bool changed = false;
    bool failed = false;
    bool still_paused = false;
};
// The loop answers as it takes it: it isn't stuck.
struct Ping {
    runtime::OneShotSender<bool> answer;
};
}  // namespace local

using LocalRequest =
    std::variant<local::UpdateNow, local::UpdateApply, local::Reload, local::Shutdown, local::SetServing,
                 local::RemoveModel, local::CancelDeploy, local::CatalogueNames, local::SetModelSettings,
                 local::ConnectChanged, local::AppChanges, local::LoadModel, local::ReapplyEngines,
                 local::ShowWindow, local::SetupStarted, local::SetupPathChosen, local::SetupLeft,
                 local::UpdateAvailable, local::GpuMemoryRead, local::ConnectedToolsUpdated, local::Ping>;

// The variant's name, for log lines.
std::string_view local_request_name(const LocalRequest& request);

inline constexpr std::size_t kRequestChannelCapacity = 8;

using RequestSender = runtime::Sender<LocalRequest>;
using RequestReceiver = runtime::Receiver<LocalRequest>;

// The one request channel of an agent run, room for kRequestChannelCapacity.
std::pair<RequestSender, RequestReceiver> request_channel();

// Puts a request on the channel, waiting while it is full. False once the main
// loop no longer takes requests (its receiver closed or gone); the request is
// dropped then.
boost::asio::awaitable<bool> send_local_request(RequestSender sender, LocalRequest request);

}  // namespace strell_core::daemon
