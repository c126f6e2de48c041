#pragma once
// The device-code sign-in the set-up window has under way, kept in the
// desktop's state between its begin and wait steps.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/control/sign_in.hpp"

namespace tarnwick::ui {

// A sign-in the set-up window has begun; the wait step fills in the rest.
struct PendingSignIn {
    std::string device_code;
    std::optional<std::string> access_token;
    std::optional<std::string> registration_key;
    std::uint64_t interval = strell_core::control::kDefaultPollInterval;
};

// The desktop state's slot for it. The lock is held only to copy or replace.
class PendingSignInSlot {
public:
    std::optional<PendingSignIn> get() const {
        std::lock_guard lock(mu_);
        return pending_;
    }
    void replace(PendingSignIn pending) {
        std::lock_guard lock(mu_);
        pending_ = std::move(pending);
    }
    // Forgets a sign-in under way (the set-up window went away).
    void clear() {
        std::lock_guard lock(mu_);
        pending_.reset();
    }

private:
    mutable std::mutex mu_;
    std::optional<PendingSignIn> pending_;
};

}  // namespace tarnwick::ui
