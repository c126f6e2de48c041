#pragma once
// A fake Control whose answers per path the test changes while a task runs,
// and the client for one of its devices.

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/control/client.hpp"
#include "tests/support/http_stand_in.hpp"

namespace strell_test_support {

class ScriptedControl {
public:
    ScriptedControl() {
        server.on("*", "/*", [this](const StandInRequest& r) {
            std::lock_guard lk(mu_);
            auto it = answers_.find(r.path);
            if (it == answers_.end()) return StandInReply::json(R"({"detail":"not scripted"})", 404);
            if (it->second.second == kSilent) {
                StandInReply none = StandInReply::nothing();
                none.silence();
                return none;
            }
            return StandInReply::json(it->second.first, it->second.second);
        });
    }

    void answer(const std::string& path, std::string body, unsigned status = 200) {
        std::lock_guard lk(mu_);
        answers_[path] = {std::move(body), status};
    }

    // Requests for the path get no answer at all.
    void fall_silent(const std::string& path) { answer(path, "", kSilent); }

    // The paths asked so far, in order.
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.path);
        return out;
    }

    strell_core::control::SharedControlClient client(const std::string& device, const std::string& key = "api-key") {
        strell_core::state::Identity id{device, key, server.base_url(), std::nullopt, std::nullopt};
        return std::make_shared<const strell_core::control::ControlClient>(strell_core::control::control_client_new(id));
    }

private:
    static constexpr unsigned kSilent = 0;
    std::mutex mu_;
    std::map<std::string, std::pair<std::string, unsigned>> answers_;

public:
    // Last, so that it stops answering before the answers go.
    HttpStandIn server;
};

}  // namespace strell_test_support
