#pragma once
// The device-code sign-in the set-up window has under way, kept in the
// desktop's state between its begin and wait steps.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

    // True while the slot holds the sign-in of this device code.
    bool is_current(std::string_view device_code) const {
        std::lock_guard lock(mu_);
        return holds(device_code);
    }
    // What the wait step learnt, kept only for its own sign-in: a token or key
    // that arrives after a newer sign-in began belongs to the old grant (maybe
    // another account) and must not let the new one skip its approval.
    void store_token(std::string_view device_code, std::string token) {
        std::lock_guard lock(mu_);
        if (holds(device_code)) pending_->access_token = std::move(token);
    }
    void store_registration_key(std::string_view device_code, std::string key) {
        std::lock_guard lock(mu_);
        if (holds(device_code)) pending_->registration_key = std::move(key);
    }
    // Ends this sign-in; a newer one stays.
    void finish(std::string_view device_code) {
        std::lock_guard lock(mu_);
        if (holds(device_code)) pending_.reset();
    }

private:
    bool holds(std::string_view device_code) const { return pending_ && pending_->device_code == device_code; }

    mutable std::mutex mu_;
    std::optional<PendingSignIn> pending_;
};

}  // namespace tarnwick::ui
