/*
 * Keeps a device's membership credential and the verification keys fresh in one loop, and
 * publishes the two as a single set. A turn of run_credential_holder reads the client and the
 * peer-use switch, then either drops what is held or runs refresh_credentials, which asks for the
 * credential if it is due and then for the keys. Both steps write into one HolderState owned by
 * the loop: a failed request leaves the held value there, while a 403 removes it. A turn that
 * isn't cut short ends with a publish and a wait for a new client, a switch change, the timer or
 * stop.
 */
#include "core/daemon/control/credential_holder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/control/device_call.hpp"
#include "core/json/record.hpp"
#include "core/log/log.hpp"
#include "core/base/rfc3339.hpp"

namespace strell_core::daemon {
namespace {

// The reply to the credential request. Only credential and expires_at go on into HeldCredential;
// kid and org_id are read and then dropped.
struct MembershipCredential {
    std::string credential;
    std::string kid;
    std::string expires_at;
    std::optional<std::string> org_id;
};

struct VerificationKeys {
    std::string owner;
    std::string issuer;
    std::string audience;
    std::vector<credential::VerificationKey> keys;
    std::optional<std::string> org_id;
};

}  // namespace
}  // namespace strell_core::daemon

namespace strell_core::json {
// The daemon namespace is closed and reopened around these specialisations because they belong to
// the json namespace and have to be declared before read_reply_record first uses them.
template <>
struct Record<daemon::MembershipCredential> {
    using T = daemon::MembershipCredential;
    static constexpr std::string_view name = "MembershipCredential";
    static constexpr auto members = std::make_tuple(req("credential", &T::credential), req("kid", &T::kid),
                                                    req("expires_at", &T::expires_at), opt("org_id", &T::org_id));
};
template <>
struct Record<credential::VerificationKey> {
    using T = credential::VerificationKey;
    static constexpr std::string_view name = "VerificationKey";
    static constexpr auto members = std::make_tuple(req("kid", &T::kid), req("algorithm", &T::algorithm),
                                                    req("public_key_pem", &T::public_key_pem));
};
template <>
struct Record<daemon::VerificationKeys> {
    using T = daemon::VerificationKeys;
    static constexpr std::string_view name = "VerificationKeys";
    static constexpr auto members =
        std::make_tuple(req("owner", &T::owner), req("issuer", &T::issuer), req("audience", &T::audience),
                        req("keys", &T::keys), opt("org_id", &T::org_id));
};
}  // namespace strell_core::json

namespace strell_core::daemon {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kHolder = kCredentialHolderTarget;
constexpr std::string_view kTokenKept = "membership credential fetch failed; keeping current token";
constexpr std::string_view kKeysKept = "verification key fetch failed; keeping current keys";

// The fetch failed and what is held stays; a pass that the holder's own stop
// or a change of its inputs called off says nothing.
void warn_kept(std::string_view text, const CoreError& error) {
    if (error.kind() == CoreError::Kind::Cancelled) return;
    LOG_WARN(kHolder, text, {"error", error.to_string()});
}

// Whether a 403's {"detail": …} speaks of the organisation; a body that
// doesn't read counts as one that doesn't.
bool refusal_names_organization(const std::string& body) {
    auto detail = control::read_detail(body);
    if (!detail) return false;
    // Folds A to Z by hand, so the locale has no say and bytes outside ASCII stay as they are.
    // "Organization revoked" matches; the spelling with an s doesn't.
    std::string lowered = std::move(*detail);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lowered.find("organization") != std::string::npos;
}

// When a credential just fetched is due again: an hour on, or sooner when it
// expires before that, leaving it the margin (at most half its life) to be
// renewed while it is still presentable.
steady_clock::duration renewal_delay(system_clock::time_point expires_at, system_clock::time_point now,
                                     const CredentialHolderSettings& s) {
    const steady_clock::duration cycle = s.cycle;
    const auto remaining = std::chrono::duration_cast<steady_clock::duration>(expires_at - now);
    // Already expired by this clock: it waits a full cycle instead of asking again at once, and
    // presentable_credential holds it back meanwhile.
    if (remaining <= steady_clock::duration::zero()) return cycle;
    // With the default settings, 24 hours left gives the full hour, 30 minutes left gives 25, 6
    // minutes left gives 3 (the margin is cut to half), and 12 seconds left gives 6, raised to the
    // 10-second floor. std::clamp needs shortest_renewal to be no greater than cycle.
    const steady_clock::duration margin = std::min<steady_clock::duration>(s.renewal_margin, remaining / 2);
    return std::clamp<steady_clock::duration>(remaining - margin, s.shortest_renewal, cycle);
}

// The expiry Control gave. One beyond the system clock's range (a credential
// meant never to expire, "9999-12-31T23:59:59Z") is still a date-time: it is
// held as the clock's last instant (or, for one long past, as 1970).
std::optional<system_clock::time_point> expiry_of(std::string_view text) {
    if (auto at = parse_rfc3339(text)) return at;
    const auto seconds = parse_rfc3339_seconds(text);
    if (!seconds) return std::nullopt;
    // The sign of the seconds tells which end of the range was passed. The clock's maximum leaves
    // so much time that renewal_delay returns a full cycle; the 1970 value counts as expired.
    return seconds->time_since_epoch().count() > 0 ? system_clock::time_point::max() : system_clock::time_point{};
}

// The credential step; true when it pauses the holder.
asio::awaitable<bool> fetch_credential(const control::ControlClient& client, HolderState& state,
                                       steady_clock::time_point start, const CredentialHolderSettings& s) {
    const steady_clock::duration cycle = s.cycle;
    auto sent = co_await control::send_device_request(client, http::Method::Get, "/membership-credential");
    if (!sent) {
        warn_kept(kTokenKept, sent.error());
        state.next_due = start + cycle;
        co_return false;
    }
    const unsigned status = sent->status();
    if (status == 403) {
        auto body = co_await control::read_reply_text(std::move(*sent), control::kRefusalBodyLimit);
        const bool organization = body && refusal_names_organization(*body);
        // Either kind of 403 ends the use of the held credential. When the organisation is named,
        // the keys go too and next_due stays in the past, so the first pass after the pause asks
        // for the credential at once. Otherwise the keys stay and only the credential waits for
        // refused_retry.
        state.credential.reset();
        if (organization) {
            state.keys.reset();
            co_return true;
        }
        state.next_due = start + steady_clock::duration(s.refused_retry);
        co_return false;
    }
    // Set before the replies are sorted out, so the exits below, the unlogged 503 among them, try
    // again one cycle after the start of the pass; only a credential with a readable expiry
    // replaces this value at the end.
    state.next_due = start + cycle;
    if (status == 503) co_return false;
    if (status != 200) {
        CoreError refused = co_await control::control_api_error(std::move(*sent));
        LOG_WARN(kHolder, kTokenKept, {"error", refused.to_string()});
        co_return false;
    }
    auto body = co_await control::read_reply_text(std::move(*sent));
    Result<MembershipCredential> doc = body ? control::read_reply_record<MembershipCredential>(*body)
                                            : Result<MembershipCredential>(unexpected(std::move(body.error())));
    if (!doc) {
        warn_kept(kTokenKept, doc.error());
        co_return false;
    }
    const auto expires = expiry_of(doc->expires_at);
    if (!expires) {
        // Without a readable expiry nothing could tell when to stop presenting the new credential,
        // and the one held before goes as well.
        state.credential.reset();
        LOG_WARN(kHolder, "membership credential has an unparseable expiry; not presenting it",
                 {"error", "not an RFC 3339 date-time with offset: " + doc->expires_at});
        co_return false;
    }
    state.credential = HeldCredential{std::move(doc->credential), *expires};
    state.next_due = start + renewal_delay(*expires, system_clock::now(), s);
    co_return false;
}

// The keys step; true when it pauses the holder.
asio::awaitable<bool> fetch_keys(const control::ControlClient& client, HolderState& state) {
    auto sent = co_await control::send_device_request(client, http::Method::Get, "/org-verification-keys");
    if (!sent) {
        warn_kept(kKeysKept, sent.error());
        co_return false;
    }
    const unsigned status = sent->status();
    if (status == 403) {
        // The credential goes too, even one this same pass has just fetched, so the next set
        // published has neither keys nor anything to present.
        state.keys.reset();
        state.credential.reset();
        LOG_WARN(kHolder, "organization verification keys refused (device revoked or de-listed); dropping keys and pausing "
                    "peer verification");
        co_return true;
    }
    if (status == 503) co_return false;
    if (status != 200) {
        CoreError refused = co_await control::control_api_error(std::move(*sent));
        LOG_WARN(kHolder, kKeysKept, {"error", refused.to_string()});
        co_return false;
    }
    auto body = co_await control::read_reply_text(std::move(*sent));
    Result<VerificationKeys> doc =
        body ? control::read_reply_record<VerificationKeys>(*body) : Result<VerificationKeys>(unexpected(std::move(body.error())));
    if (!doc) {
        warn_kept(kKeysKept, doc.error());
        co_return false;
    }
    state.keys = HeldKeys{std::move(doc->owner), std::move(doc->issuer), std::move(doc->audience),
                          std::move(doc->keys)};
    co_return false;
}

void drop_held(HolderState& state) {
    state.credential.reset();
    state.keys.reset();
}

}  // namespace

SharedKeySet empty_key_set() {
    static const SharedKeySet empty = std::make_shared<const credential::VerificationKeySet>();
    return empty;
}

// Needs a client that isn't null, which run_credential_holder checks with client_has_identity.
// Taking it by value keeps that client alive across the awaits even when the watch moves on to
// another; state is a reference and has to outlive the coroutine.
asio::awaitable<bool> refresh_credentials(control::SharedControlClient client, HolderState& state,
                                          CredentialHolderSettings settings) {
    const steady_clock::time_point start = steady_clock::now();
    if (start >= state.next_due) {
        const bool paused = co_await fetch_credential(*client, state, start, settings);
        if (paused) co_return true;
    }
    const bool paused = co_await fetch_keys(*client, state);
    co_return paused;
}

std::optional<std::string> presentable_credential(const std::optional<HeldCredential>& held,
                                                  system_clock::time_point now) {
    if (!held || !(now < held->expires_at)) return std::nullopt;
    return held->credential;
}

void publish_key_set(const KeySetWatch& key_set, std::optional<std::string> own_credential,
                     const std::optional<HeldKeys>& keys) {
    credential::VerificationKeySet set;
    if (keys) set = credential::load_verification_keys(keys->owner, keys->issuer, keys->audience, keys->keys);
    // Has to follow the load, which assigns the whole set and would wipe the credential. Without
    // keys the credential still travels, in a set that accepts no peer.
    set.own_credential = std::move(own_credential);
    key_set.send(std::make_shared<const credential::VerificationKeySet>(std::move(set)));
}

asio::awaitable<void> run_credential_holder(ClientWatch clients, runtime::Watch<bool> peer_use, KeySetWatch key_set,
                                            runtime::CancellationToken stop, CredentialHolderSettings settings) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    HolderState state;
    state.next_due = steady_clock::now();
    // Read before the client itself: a client swapped in between the two reads has a newer
    // version, so the wait at the end of the turn returns at once instead of missing it.
    std::uint64_t seen_client = clients.version();
    for (;;) {
        const control::SharedControlClient client = clients.get();
        // Value and version come from one snapshot, so a flip after this line is seen as a change
        // by both waits below.
        const auto switch_now = peer_use.snapshot();
        const std::uint64_t seen_switch = switch_now.version;
        bool armed = false;
        if (!*switch_now) {
            drop_held(state);
            // Brings the due time back to now, so that the 24 hours after a plain 403 don't
            // outlast the switch being turned off and on.
            state.next_due = steady_clock::now();
        } else if (!client_has_identity(client)) {
            drop_held(state);
        } else {
            auto pass = refresh_credentials(client, state, settings);
            auto switched = peer_use.changed(seen_switch);
            auto stopped = stop.cancelled();
            // The first of the three to finish cancels the others, and the index tells which it
            // was. A pass cut off midway leaves in state what it had already stored: if the
            // credential was in, next_due has moved on with it, and a new pass with the switch
            // still on goes straight to the keys.
            auto first = co_await (std::move(pass) || std::move(switched) || std::move(stopped));
            if (first.index() == 2) co_return;
            // A switch that changed mid-pass is looked at again before
            // anything is published.
            if (first.index() == 1) continue;
            armed = !std::get<0>(first);
        }
        publish_key_set(key_set, presentable_credential(state.credential, system_clock::now()), state.keys);

        if (armed) {
            // The next cycle, or sooner when the credential falls due first.
            const steady_clock::time_point now = steady_clock::now();
            const steady_clock::duration cycle = settings.cycle;
            // With next_due 25 minutes off it wakes in 25 minutes. With next_due 24 hours off,
            // after a plain 403, it wakes after one cycle and fetches only the keys. With next_due
            // already past it wakes at once.
            timer.expires_at(now + std::clamp<steady_clock::duration>(state.next_due - now,
                                                                      steady_clock::duration::zero(), cycle));
        } else {
            // Idle or paused: the timer is out of play, which leaves a new client, the switch or
            // stop to end the wait.
            timer.expires_at(steady_clock::time_point::max());
        }
        auto client_changed = clients.changed(seen_client);
        auto switch_changed = peer_use.changed(seen_switch);
        auto timed_out = timer.async_wait(asio::use_awaitable);
        auto stopped = stop.cancelled();
        auto woke = co_await (std::move(client_changed) || std::move(switch_changed) || std::move(timed_out) ||
                              std::move(stopped));
        if (woke.index() == 3) co_return;
        if (woke.index() == 0) {
            // Another identity (or the same one reloaded) starts from nothing.
            seen_client = std::get<0>(woke).version;
            drop_held(state);
            state.next_due = steady_clock::now();
        }
    }
}

}  // namespace strell_core::daemon
