#pragma once
// The credential holder: fetches this device's membership credential and the
// organisation's verification keys from Control while peer features are in
// use, keeps them current, and publishes them together as one immutable
// VerificationKeySet on the key-set channel, which the gateway reads for
// every request from another device.
//
//   runtime::spawn(ex, "credential holder",
//                  run_credential_holder(clients, peer_use, key_set, stop));

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/client.hpp"
#include "core/control/credential.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/watch.hpp"

namespace strell_core::daemon {

inline constexpr std::string_view kCredentialHolderTarget = "strell_core::daemon::credential_holder";

// The agent's current Control client; none before set-up. Replaced, never
// changed, when the session is reloaded.
using ClientWatch = runtime::Watch<control::SharedControlClient>;
using SharedKeySet = std::shared_ptr<const credential::VerificationKeySet>;
using KeySetWatch = runtime::Watch<SharedKeySet>;

// The same condition under which device-scoped calls fail "not onboarded".
inline bool client_has_identity(const control::SharedControlClient& client) { return client && client->identity; }

// The empty set: no owner, so it accepts no peer, and nothing to present.
SharedKeySet empty_key_set();

struct CredentialHolderSettings {
    // A cycle while nothing changes; the keys are fetched in every cycle.
    std::chrono::milliseconds cycle{std::chrono::hours(1)};
    // After a plain 403 for the credential.
    std::chrono::milliseconds refused_retry{std::chrono::hours(24)};
    // A credential is fetched again this long before it expires, or half its
    // remaining life before when that is shorter...
    std::chrono::milliseconds renewal_margin{std::chrono::minutes(5)};
    // ...but never sooner than this after a fetch, so a credential that
    // comes with almost no life left does not make the holder spin.
    std::chrono::milliseconds shortest_renewal{std::chrono::seconds(10)};
};

struct HeldCredential {
    std::string credential;
    std::chrono::system_clock::time_point expires_at;
};

// The verification-key document as Control sent it (its org_id dropped).
struct HeldKeys {
    std::string owner;
    std::string issuer;
    std::string audience;
    std::vector<credential::VerificationKey> keys;
};

struct HolderState {
    std::optional<HeldCredential> credential;
    std::optional<HeldKeys> keys;
    // When the credential is next fetched.
    std::chrono::steady_clock::time_point next_due{};
};

// One pass: the credential when it is due, then the keys, one request after
// the other. True when the holder must stop refreshing until the client or
// the peer-use switch changes (Control refused the device's organisation).
boost::asio::awaitable<bool> refresh_credentials(control::SharedControlClient client, HolderState& state,
                                                 CredentialHolderSettings settings);

// The held credential while `now` is strictly before its expiry.
std::optional<std::string> presentable_credential(const std::optional<HeldCredential>& held,
                                                  std::chrono::system_clock::time_point now);

// The set built from the held keys (the empty set without them), carrying
// `own_credential`, sent on the channel.
void publish_key_set(const KeySetWatch& key_set, std::optional<std::string> own_credential,
                     const std::optional<HeldKeys>& keys);

// The holder until `stop`. Idle (the empty set published) while the switch is
// off or the client has no identity; a new client drops what was held and
// fetches both at once.
boost::asio::awaitable<void> run_credential_holder(ClientWatch clients, runtime::Watch<bool> peer_use,
                                                   KeySetWatch key_set, runtime::CancellationToken stop,
                                                   CredentialHolderSettings settings = {});

// An RFC 3339 date-time with its offset ("Z" or ±hh:mm, a fraction of a
// second allowed); none for anything else.

}  // namespace strell_core::daemon
